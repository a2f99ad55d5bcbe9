/*
 * Cleans outside text for the log and assembles finished lines. log_text walks its input one UTF-8
 * sequence at a time: sequence_length tells how many bytes belong together, and each sequence is
 * then copied or replaced. log_line does no cleaning in its plain form, so outside text has to
 * pass through log_text first.
 */
#include "server/core/log_text.hpp"

#include "util/json.hpp"

namespace kc::server {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when there is none.
std::size_t sequence_length(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads s[0] unchecked, so `s` must not be empty; the loop in log_text sees to that.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  // Overlong forms could smuggle in a control character: e0 80 8a would decode to 0x0a, a line
  // break.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  const bool out_of_range = cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff);
  return overlong || out_of_range ? 0 : length;
}

}  // namespace

std::string log_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars));
  std::size_t chars = 0;
  while (!text.empty()) {
    // Tested only while input remains, so a text of exactly `max_chars` characters gets no mark.
    if (chars == max_chars) {
      out += "…";
      break;
    }
    char32_t cp = 0;
    std::size_t length = sequence_length(text, cp);
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (length == 0 || control) {
      out += '?';
      // A bad byte is skipped alone, so decoding resumes at the next one. An encoded control such
      // as c2 85 is skipped whole and leaves a single "?".
      length = length == 0 ? 1 : length;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
    ++chars;
  }
  return out;
}

std::string log_line(LogFormat format, std::string_view time, std::string_view text) {
  if (format == LogFormat::Text) return std::string(time) + " " + std::string(text);
  return Json{{"time", time}, {"message", text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kc::server
