#pragma once
// The figures the parts print: latency quantiles of a series of requests.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace orvel::bench::soak {

// The value at fraction q (0..1) of the sorted figures; 0 when there are none.
inline double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline std::string LatencyText(const std::vector<double>& ms) {
  char text[160];
  std::snprintf(text, sizeof text, "%zu requests, median %.2f ms, 99th percentile %.2f ms, max %.2f ms", ms.size(),
                Quantile(ms, 0.5), Quantile(ms, 0.99), Quantile(ms, 1.0));
  return text;
}

}  // namespace orvel::bench::soak
