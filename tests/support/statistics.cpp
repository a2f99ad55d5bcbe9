/*
 * Reduces samples to one figure by sorting a copy, so the caller's order is kept.
 */
#include "support/statistics.hpp"

#include <algorithm>
#include <cstddef>

namespace kc::support {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds up: p 95 of 10 samples gives 9.5 and rank 10, while p 50 gives exactly rank 5.
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace kc::support
