// Realtime frames from a hostile peer, one per line, decoded and merged into an
// open chat, then printed (standard output goes to /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tui/chat_view.hpp"
#include "protocol/events.hpp"
#include "tui/terminal.hpp"

// Points standard output at /dev/null once, before the first input; when the open fails, output
// stays where it was. Each input is then cut into lines, decoded into events, merged into a fixed
// two-message chat and rendered.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null_sink = ::open("/dev/null", O_WRONLY);
  if (null_sink >= 0) ::dup2(null_sink, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<kc::protocol::Event> events;
  for (std::string_view frame : kc::fuzz::split(bytes, '\n')) {
    // A line that does not decode is skipped, so one bad frame does not keep later ones from the
    // merge.
    if (std::optional<kc::protocol::Event> event = kc::protocol::decode_event(frame)) events.push_back(std::move(*event));
  }
  // Built anew for each input, so merged changes do not carry over to the next.
  std::vector<kc::protocol::Message> messages = {
      kc::protocol::read_message(kc::Json{
          {"id", "m1"}, {"chat_id", "c1"}, {"sender_id", "u1"}, {"text", "привет"}, {"created_at", "2026-01-01T10:00:00Z"}}),
      kc::protocol::read_message(
          kc::Json{{"id", "m2"}, {"chat_id", "c1"}, {"sender_id", "u2"}, {"text", "hi"}, {"is_read", true}}),
  };
  kc::apply_chat_events(messages, "c1", events);
  const kc::UserNames names{{"u1", "olga"}, {"u2", "ivan"}};
  (void)kc::render_messages(messages, names, "u1");
  // u1 sent m1 and u2 sent m2, so rendering for both shows each message once to its sender and
  // once to the other user.
  kc::print_out(kc::render_messages(messages, names, "u2"));
  return 0;
}
