// kc_xmpp_bench: an XMPP server's figures in the shapes of kc_server_bench.
#include <CLI/CLI.hpp>

#include <iostream>

#include "xmpp_bench.hpp"

// Parses the options, runs the bench and passes on its result: 0 for success, 1 for a failed run,
// 2 for a wrong command line.
int main(int argc, char** argv) {
  CLI::App app{"kc_xmpp_bench: measures an XMPP server on loopback in the shapes of kc_server_bench", "kc_xmpp_bench"};
  kc::bench::xmpp::XmppBenchOptions options;
  // The parser fills a plain number. Starting from the option's own default lets the help text
  // show it, and the parsed value goes back into step_limit before the run.
  long step_ms = options.step_limit.count();
  app.add_option("--host", options.host, "the server's IP address")->capture_default_str();
  app.add_option("--port", options.port, "the server's client port")->required();
  app.add_option("--domain", options.domain, "the XMPP domain the users live in")->required();
  app.add_option("--muc-service", options.muc_service, "the group chat service, e.g. conference.DOMAIN")->required();
  app.add_option("--room", options.room, "the room's name on that service")->required();
  app.add_option("--label", options.label, "the server's name in the rows")->required();
  app.add_option("--server-pid", options.server_pid, "the server's process, for its resident memory")->required();
  app.add_option("--password", options.password, "every user's password")->capture_default_str();
  app.add_option("--step-limit-ms", step_ms, "the longest one network exchange may take")->capture_default_str();
  app.add_flag("--quick", options.quick, "minimal sizes: a few seconds");
  app.add_flag("--register", options.register_users, "register every user by XEP-0077 first (existing ones are fine)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError; exit prints the text and returns 0 for it,
    // so 0 is kept and other codes become 2.
    int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  }
  options.step_limit = std::chrono::milliseconds(step_ms);
  return kc::bench::xmpp::run_xmpp_bench(options);
}
