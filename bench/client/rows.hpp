#pragma once
// What every measuring program prints on standard output: one tab-separated row
// per figure, collected and aligned by scripts/bench.

#include <string>
#include <vector>

namespace kc::bench {

struct Row {
  std::string number;  // "1", "3a", ...
  std::string figure;
  std::string value;
  std::string anchor = "-";
  std::string ratio = "-";
  std::string target;
  std::string verdict;  // met, missed or report
};

void print_row(const Row& row);

double median(std::vector<double> values);

// `value` with `digits` decimals.
std::string fixed(double value, int digits);

// "0.72×".
std::string ratio_text(double ratio);

// "met" or "missed".
std::string verdict(bool met);

}  // namespace kc::bench
