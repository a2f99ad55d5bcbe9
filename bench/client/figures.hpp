#pragma once
// The client's figures, each measured in the same run as its anchor.

#include <cstddef>
#include <string>
#include <string_view>

namespace kc::bench {

struct Setup {
  std::string server_url;      // http://127.0.0.1:PORT, a running server with the demo data
  std::string client;          // the Release client executable
  std::string curl = "curl";
  std::string session_dir;     // a data directory with a saved session of the bench user
  std::string access_token;
  std::string refresh_token;
  bool quick = false;          // minimal sizes: only proves that everything still runs
  std::string only;            // one group to measure ("1", "3", "4" or "6"); empty: all
  bool wants(std::string_view group) const { return only.empty() || only == group; }
};

// Figures 1 and 2: exec → login prompt, exec → chat list with the saved session.
void startup_figures(const Setup& setup);
// Figure 3: authorised chat list requests over the kept connection.
void request_figures(const Setup& setup);
// Figure 4: inbound realtime events to the shell's event queue.
void event_figures(const Setup& setup);
// Figure 6: the client at the chat screen: memory, threads, idle CPU, size.
void footprint_figures(const Setup& setup);

}  // namespace kc::bench
