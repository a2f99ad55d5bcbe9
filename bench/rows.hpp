#pragma once
// What every measuring program prints on standard output: one tab-separated row
// per figure, collected and aligned by scripts/bench. Each figure has a stable
// dotted name ("startup.login-prompt", "server.logins"); a run may be narrowed to
// some figures by names or name prefixes ("startup", "server.fan-out").

#include <string>
#include <string_view>
#include <vector>

#include "support/statistics.hpp"

namespace kc::bench {

using support::median;
using support::percentile;

struct Row {
  std::string name;  // the figure's dotted name
  std::string figure;
  std::string value;
  std::string anchor = "-";
  std::string ratio = "-";
  std::string target;
  std::string verdict;  // met, missed or report
};

void print_row(const Row& row);

// The figures a run measures: all, or those named by a name or a prefix of names.
class FigureSelection {
 public:
  void add(std::string pattern) { patterns_.push_back(std::move(pattern)); }
  bool wants(std::string_view name) const;
  bool wants_any(const std::vector<std::string_view>& names) const;
  // The first pattern that names none of `names`; empty when every one does.
  std::string unmatched(const std::vector<std::string_view>& names) const;

 private:
  static bool matches(std::string_view pattern, std::string_view name);
  std::vector<std::string> patterns_;
};

// `value` with `digits` decimals.
std::string fixed(double value, int digits);

// "0.72×".
std::string ratio_text(double ratio);

// "met" or "missed".
std::string verdict(bool met);

}  // namespace kc::bench
