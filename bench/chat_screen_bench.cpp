// One redraw of the chat screen after a burst of realtime events: 1,000 events
// merged into a 50-message chat, then the messages printed to a null console.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "null_console.hpp"
#include "tui/chat_view.hpp"

namespace {

constexpr const char* kChat = "c-open";

// Every message gets the same timestamp and the open chat's id; a caller wanting another chat must
// overwrite chat_id afterwards.
kc::Json message(const std::string& id, const std::string& sender, const std::string& text) {
  return kc::Json{{"id", id}, {"chat_id", kChat}, {"sender_id", sender}, {"text", text},
                  {"created_at", "2026-12-16T10:00:00Z"}, {"is_read", true}};
}

std::vector<kc::protocol::Message> history() {
  std::vector<kc::protocol::Message> messages;
  for (int i = 0; i < 50; ++i) {
    // The ids run from h0 to h49, even ones from u-own and odd ones from u-peer; the edits and
    // deletions in burst() refer to these ids.
    messages.push_back(kc::protocol::read_message(message("h" + std::to_string(i), i % 2 == 0 ? "u-own" : "u-peer",
                                                          "Сообщение из истории номер " + std::to_string(i))));
  }
  return messages;
}

// Mostly new messages of the open chat, some for other chats, some repeats,
// edits and deletions of listed messages.
std::vector<kc::protocol::Event> burst() {
  std::vector<kc::protocol::Event> events;
  // Each event goes through JSON text and decode_event. The result is dereferenced directly, so a
  // payload passed here must be one that decodes.
  auto push = [&events](std::string_view type, const kc::Json& payload) {
    events.push_back(*kc::protocol::decode_event(kc::Json{{"type", type}, {"payload", payload}}.dump()));
  };
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
      case 0:
        // i is a multiple of 10, so i % 50 picks only h0, h10, h20, h30 and h40, each edited 20
        // times.
        push("message.edited", message("h" + std::to_string(i % 50), "u-own", "исправлено " + n));
        break;
      case 1:
        // For i = 1, 11, 21, 31 and 41 this picks h7, h27, h47, h17 and h37, then repeats. These
        // never overlap the edited ids, and after the first 50 events each deletion names a
        // message already deleted.
        push("message.deleted", message("h" + std::to_string((i * 7) % 50), "u-peer", ""));
        break;
      case 2: {
        kc::Json other = message("o" + n, "u-peer", "в другом чате " + n);
        other["chat_id"] = "c-other";
        push("message.new", other);
        break;
      }
      case 3:
        push("message.new", message("n" + std::to_string(i - 1), "u-peer", "повтор"));
        break;
      default:
        push("message.new", message("n" + n, "u-peer", "новое сообщение " + n));
        break;
    }
  }
  return events;
}

void BM_ChatScreenEventsAndRedraw(benchmark::State& state) {
  const std::vector<kc::protocol::Message> loaded = history();
  // Decoded once, outside the timed loop, so the figure covers applying events and drawing, not
  // decoding.
  const std::vector<kc::protocol::Event> events = burst();
  const kc::UserNames names{{"u-own", "alice"}, {"u-peer", "bob"}};
  kc::bench::NullConsole console;
  for (auto _ : state) {
    state.PauseTiming();
    // Applying the events changes the list in place, so each iteration needs a fresh copy of the
    // 50 messages; the copying is kept off the clock.
    std::vector<kc::protocol::Message> messages = loaded;
    state.ResumeTiming();
    kc::apply_chat_events(messages, kChat, events);
    console.print_out(kc::render_messages(messages, names, "u-own"));
    benchmark::DoNotOptimize(messages.data());
  }
}
BENCHMARK(BM_ChatScreenEventsAndRedraw)->Unit(benchmark::kMicrosecond);

}  // namespace
