/*
 * Turns measured values into text and prints them as tab-separated ROW lines, with a median to
 * reduce repeated rounds to one number.
 */
#include "rows.hpp"

#include <algorithm>
#include <cstdio>

namespace kc::bench {

void print_row(const Row& row) {
  std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.number.c_str(), row.figure.c_str(), row.value.c_str(),
              row.anchor.c_str(), row.ratio.c_str(), row.target.c_str(), row.verdict.c_str());
  // Flushed at once so that a row gets through a pipe before the next figure is measured.
  std::fflush(stdout);
}

// Sorts its own copy, leaving the caller's order alone. An even count averages the middle two, so
// 1, 2, 4, 9 gives 3.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string ratio_text(double ratio) { return fixed(ratio, 2) + "×"; }

std::string verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace kc::bench
