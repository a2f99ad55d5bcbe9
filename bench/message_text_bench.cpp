// Display texts over a mix of the messages a chat typically holds.
#include <benchmark/benchmark.h>

#include <vector>

#include "messages/message_text.hpp"

namespace {

// Each record stands for another shape of text: plain, padded, multi-line, marked up, a bare link,
// a link inside a sentence, deleted, or with attachments. The result is a sum over the mix, so
// adding or dropping a record makes new timings incomparable with earlier ones.
std::vector<kc::Json> typical_messages() {
  return {
      kc::Json{{"id", "1"}, {"text", "привет, как дела?"}},
      kc::Json{{"id", "2"}, {"text", "  ok, see you at 5  \n"}},
      kc::Json{{"id", "3"}, {"text", "Длинное сообщение в несколько строк.\nВторая строка с подробностями.\n"
                                      "Третья строка, чтобы было что приводить к нижнему регистру."}},
      kc::Json{{"id", "4"}, {"text", R"([[attach]]{"caption":" фото с отпуска ","url":"/uploads/a.jpg"})"}},
      kc::Json{{"id", "5"}, {"text", "[[sticker:cat_42]]"}},
      kc::Json{{"id", "6"}, {"text", "https://chat.example/uploads/2024/05/photo.png"}},
      kc::Json{{"id", "7"}, {"text", "смотри https://chat.example/uploads/doc.pdf до завтра"}},
      kc::Json{{"id", "8"}, {"deleted_at", "2024-05-01T10:00:00Z"}, {"text", "удалено"}},
      kc::Json{{"id", "9"}, {"attachments", {{{"url", "/uploads/b.png"}}}}, {"text", "картинка"}},
      kc::Json{{"id", "10"}, {"text", "звонок [[call]] 3 мин"}},
  };
}

void BM_MessageTextTypicalMix(benchmark::State& state) {
  std::vector<kc::protocol::Message> messages;
  // Records are parsed before the timed loop, so the figure covers message_text alone.
  for (const kc::Json& record : typical_messages()) messages.push_back(kc::protocol::read_message(record));
  for (auto _ : state) {
    for (const kc::protocol::Message& message : messages) benchmark::DoNotOptimize(kc::message_text(message));
  }
  // One iteration handles the whole mix, so 1,000 iterations over 10 records count as 10,000 items
  // and the rate reads as messages per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}
BENCHMARK(BM_MessageTextTypicalMix);

}  // namespace
