// kc_server_bench: the server's performance figures, one row each on standard output.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "server_bench.hpp"

// Reads the command line, checks it and hands over to run_server_bench. Exit code 2 means the
// command line was wrong, which keeps it apart from the 0 and 1 of a measuring run.
int main(int argc, char** argv) {
  CLI::App app{"kc_server_bench: measures kalumbatiro-server on loopback", "kc_server_bench"};
  kc::bench::BenchOptions options;
  std::string server;
  std::vector<std::string> only;
  app.add_option("--server", server, "the kalumbatiro-server program")->required();
  app.add_flag("--quick", options.quick, "minimal sizes: a few seconds, for the test command");
  app.add_option("--only", only, "measure only the figures with these names or name prefixes (server.post-to-event, server.acknowledged, server.fan-out, server.idle-memory, server.logins; server.postgresql.* and server.cluster.* the same)");
  app.add_flag("--postgresql", options.postgresql,
               "also measure one server on a PostgreSQL database and two behind HAProxy, on the PostgreSQL server "
               "the PG* environment names (a fresh database each)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Parsing also throws for --help. CLI11 then prints the help and gives 0, which is kept; its
    // other codes all become 2.
    int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  }
  options.server = server;
  for (auto& name : only) options.only.add(std::move(name));
  // Checked before measuring starts, so a mistyped name ends the program at once instead of after
  // a run without rows.
  if (std::string unknown = options.only.unmatched(kc::bench::SERVER_FIGURES); !unknown.empty()) {
    std::cerr << "kc_server_bench: --only " << unknown << " names no figure\n";
    return 2;
  }
  return kc::bench::run_server_bench(options);
}
