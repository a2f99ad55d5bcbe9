#pragma once
// Summaries of measured samples.

#include <vector>

namespace kc::support {

// The middle value, or the mean of the two middle ones; 0 for no samples.
double median(std::vector<double> values);

// The nearest-rank percentile `p` (0 < p <= 100); 0 for no samples.
double percentile(std::vector<double> values, double p);

}  // namespace kc::support
