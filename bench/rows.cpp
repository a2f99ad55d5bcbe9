/*
 * Formats and prints the result rows, and decides from the given patterns which figures a run
 * measures.
 */
#include "rows.hpp"

#include <algorithm>
#include <cstdio>

namespace kc::bench {

void print_row(const Row& row) {
  std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.name.c_str(), row.figure.c_str(), row.value.c_str(),
              row.anchor.c_str(), row.ratio.c_str(), row.target.c_str(), row.verdict.c_str());
  // Standard output is block-buffered when piped, so without the flush a reader would not see rows
  // as they are measured.
  std::fflush(stdout);
}

bool FigureSelection::matches(std::string_view pattern, std::string_view name) {
  // A prefix has to end at a dot: "server" matches "server" and "server.logins", but not
  // "servers.logins". The size check keeps the index within the name.
  return name == pattern || (name.size() > pattern.size() && name.starts_with(pattern) && name[pattern.size()] == '.');
}

bool FigureSelection::wants(std::string_view name) const {
  return patterns_.empty() ||
         std::any_of(patterns_.begin(), patterns_.end(), [&](const std::string& p) { return matches(p, name); });
}

bool FigureSelection::wants_any(const std::vector<std::string_view>& names) const {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return wants(name); });
}

std::string FigureSelection::unmatched(const std::vector<std::string_view>& names) const {
  for (const auto& pattern : patterns_) {
    if (std::none_of(names.begin(), names.end(), [&](std::string_view name) { return matches(pattern, name); })) {
      return pattern;
    }
  }
  return {};
}

std::string fixed(double value, int digits) {
  // snprintf cuts anything longer than 63 characters instead of writing past the array.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string ratio_text(double ratio) { return fixed(ratio, 2) + "×"; }

std::string verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace kc::bench
