// Rendering a long chat list to a string.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "null_console.hpp"
#include "tui/chat_list.hpp"

namespace {

// Item i takes one of three JSON shapes by i % 3, so the list mixes groups, direct chats and items
// with only a title. With a count of 10,000 that gives 3,334 of the first shape and 3,333 of each
// other.
std::vector<kc::protocol::ChatItem> chat_items(std::size_t count) {
  std::vector<kc::protocol::ChatItem> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        // Since i is a multiple of 3 here, i % 7 still runs through 0 to 6: items 0, 3, 6 and 9
        // get 0, 3, 6 and 2 unread.
        items.push_back(kc::protocol::read_chat_item(kc::Json{{"chat", {{"type", "group"}, {"title", "Группа " + n}}},
                                 {"unread_count", i % 7},
                                 {"last_message", {{"text", "Сообщение номер " + n + ", довольно длинное, чтобы его обрезать"}}}}));
        break;
      case 1:
        items.push_back(kc::protocol::read_chat_item(kc::Json{{"type", "direct"},
                                 {"peer", {{"id", "p" + n}, {"username", "user" + n}}},
                                 {"last_message", {{"text", "short " + n}}}}));
        break;
      default:
        // This shape has no type, peer or last message, and its unread count is an explicit zero.
        items.push_back(kc::protocol::read_chat_item(kc::Json{{"title", "Канал " + n}, {"unread_count", 0}}));
        break;
    }
  }
  return items;
}

void BM_RenderChatList10000(benchmark::State& state) {
  // Built before the timed loop, so parsing the JSON is not part of the figure.
  const std::vector<kc::protocol::ChatItem> items = chat_items(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(kc::render_chat_list(items, "alice"));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_RenderChatList10000)->Unit(benchmark::kMillisecond);

// The whole screen: rendering, neutralising and printing, then the prompt.
void BM_ShowChatList10000(benchmark::State& state) {
  const std::vector<kc::protocol::ChatItem> items = chat_items(10'000);
  kc::bench::NullConsole console;
  for (auto _ : state) benchmark::DoNotOptimize(kc::show_chat_list(items, "alice", console));
}
BENCHMARK(BM_ShowChatList10000)->Unit(benchmark::kMicrosecond);

}  // namespace
