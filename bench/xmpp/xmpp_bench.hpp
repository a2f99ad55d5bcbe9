#pragma once
// An XMPP server's figures in the shapes of kc_server_bench: one-to-one latency,
// acknowledged messages, group fan-out, idle memory and logins, each printed as
// "PEER\t<key>\t<label>\t<number>\t<text>" on standard output.

#include <chrono>
#include <cstdint>
#include <string>

namespace kc::bench::xmpp {

struct XmppBenchOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5222;
  std::string domain;
  std::string muc_service;  // "conference.<domain>"
  std::string room;
  std::string label;        // names the server in the rows
  long server_pid = 0;      // whose resident memory is measured
  std::string password = "bench password 1";
  bool quick = false;
  bool register_users = false;  // XEP-0077 registration of every user first
  std::chrono::milliseconds step_limit{20000};
};

// 0 when every figure was measured, 1 when one could not be.
int run_xmpp_bench(const XmppBenchOptions& options);

}  // namespace kc::bench::xmpp
