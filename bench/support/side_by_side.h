// Side-by-side measurement of two ways of doing the same work, for a machine that other work
// shares: the two sides run in turn, round after round, and the side that goes first alternates,
// so that neither is always the one on a warmer cache or a quieter moment. The report gives the
// minimum, median and maximum of each side and ends with the ratio of the medians.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kivo::bench {

struct Side {
    std::string label;
    std::vector<double> samples;
};

struct Summary {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Summary Summarize(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    const double median =
        n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return {samples.front(), median, samples.back()};
}

// Runs `rounds` rounds; each calls measureFirst() and measureSecond() once, each returning one
// sample, the first side first in even rounds and the second side first in odd ones.
template <typename First, typename Second>
void Alternate(int rounds, Side& first, First&& measureFirst, Side& second,
               Second&& measureSecond) {
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            first.samples.push_back(measureFirst());
            second.samples.push_back(measureSecond());
        } else {
            second.samples.push_back(measureSecond());
            first.samples.push_back(measureFirst());
        }
    }
}

// One line per side: its label, then minimum, median and maximum in the unit given.
inline void PrintSides(const char* unit, const Side& first, const Side& second) {
    std::size_t width = 8;
    for (const Side* side : {&first, &second}) width = std::max(width, side->label.size());
    std::printf("  %-*s %12s %12s %12s  (%s, %zu samples)\n", static_cast<int>(width), "", "min",
                "median", "max", unit, first.samples.size());
    for (const Side* side : {&first, &second}) {
        const Summary s = Summarize(side->samples);
        std::printf("  %-*s %12.3f %12.3f %12.3f\n", static_cast<int>(width),
                    side->label.c_str(), s.min, s.median, s.max);
    }
}

// The last line of a comparison: the ratio of the medians, first side over second side.
inline double PrintRatio(const Side& first, const Side& second) {
    const double a = Summarize(first.samples).median;
    const double b = Summarize(second.samples).median;
    const double ratio = b > 0 ? a / b : 0;
    std::printf("ratio %s / %s (medians): %.3f\n", first.label.c_str(), second.label.c_str(),
                ratio);
    std::fflush(stdout);
    return ratio;
}

}  // namespace kivo::bench
