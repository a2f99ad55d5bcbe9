// Console input bytes decoded into keys. A zero byte stands for the pause that
// settles a lone Escape; every character key must carry a Unicode scalar value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/key_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kc::platform::KeyDecoder decoder;
  std::vector<kc::platform::KeyEvent> keys;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && decoder.awaiting_escape_decision()) {
      decoder.timeout(keys);
    } else {
      decoder.feed(data[i], keys);
    }
  }
  if (decoder.awaiting_escape_decision()) decoder.timeout(keys);
  for (const kc::platform::KeyEvent& key : keys) {
    if (key.kind != kc::platform::KeyEvent::Kind::Char) continue;
    kc::fuzz::require(key.ch <= 0x10FFFF && (key.ch < 0xD800 || key.ch > 0xDFFF));
  }
  return 0;
}
