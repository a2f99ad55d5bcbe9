// kc_server_bench: the server's performance figures, one row each on standard output.
#include <CLI/CLI.hpp>

#include <iostream>

#include "server_bench.hpp"

int main(int argc, char** argv) {
  CLI::App app{"kc_server_bench: measures kalumbatiro-server on loopback", "kc_server_bench"};
  kc::bench::BenchOptions options;
  std::string server;
  std::vector<int> only;
  app.add_option("--server", server, "the kalumbatiro-server program")->required();
  app.add_flag("--quick", options.quick, "minimal sizes: a few seconds, for the test command");
  app.add_option("--only", only, "measure only these figures (7 to 11)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  }
  options.server = server;
  options.only.insert(only.begin(), only.end());
  return kc::bench::run_server_bench(options);
}
