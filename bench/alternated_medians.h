#pragma once
// Two cases measured in rounds whose order flips every other round, so that drift in the
// machine's load hits both; each case's median.

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace orv::bench {

inline double median_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The medians of `first` and `second` (each giving seconds) over `rounds` rounds.
inline std::pair<double, double> alternated_medians(int rounds,
                                                    const std::function<double()>& first,
                                                    const std::function<double()>& second) {
  std::vector<double> a;
  std::vector<double> b;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      a.push_back(first());
      b.push_back(second());
    } else {
      b.push_back(second());
      a.push_back(first());
    }
  }
  return {median_of(std::move(a)), median_of(std::move(b))};
}

}  // namespace orv::bench
