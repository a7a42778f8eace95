// A plain timing harness for measuring our code beside a reference doing the same work, in one run.
//
// Each side is a round: a function that does a batch of operations and returns the seconds one
// operation took. The two sides alternate (ours first in even rounds, the reference first in odd
// ones), so that a machine that slows down or speeds up during the run weighs on both alike; the
// figures are the medians over the rounds, and the spread is the range of the per-round ratios.
//
// Every comparison prints a readable line to stderr and one tab-separated row to stdout,
//     ROW <what> <ours> <reference> <ratio> <spread>
// which scripts/bench gathers into one table. SVX_BENCH_ROUNDS sets the number of rounds (7).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace svxbench {

// Seconds on the monotonic clock.
inline double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One round: the seconds per operation, or nothing when the side cannot run (it says why).
using Round = std::function<std::optional<double>()>;

struct Comparison {
    std::string what;
    std::string reference;  // what the reference is, as shown in the table
    Round ours;
    Round theirs;
};

inline int roundsFromEnvironment() {
    const char* value = std::getenv("SVX_BENCH_ROUNDS");
    const int rounds = value ? std::atoi(value) : 0;
    return rounds > 0 ? rounds : 7;
}

inline std::string formatSeconds(double seconds) {
    char buffer[64];
    if (seconds < 1e-6)
        std::snprintf(buffer, sizeof buffer, "%.1f ns", seconds * 1e9);
    else if (seconds < 1e-3)
        std::snprintf(buffer, sizeof buffer, "%.1f us", seconds * 1e6);
    else
        std::snprintf(buffer, sizeof buffer, "%.2f ms", seconds * 1e3);
    return buffer;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline void printRow(const std::string& what, const std::string& ours, const std::string& reference,
                     const std::string& ratio, const std::string& spread) {
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", what.c_str(), ours.c_str(), reference.c_str(), ratio.c_str(),
                spread.c_str());
    std::fflush(stdout);
}

// Runs one comparison: a warm-up round of each side, then `rounds` alternating rounds.
inline void run(const Comparison& c, int rounds = roundsFromEnvironment()) {
    if (!c.ours() || !c.theirs()) {
        printRow(c.what, "-", c.reference, "skipped", "-");
        return;
    }
    std::vector<double> ours, theirs, ratios;
    for (int r = 0; r < rounds; ++r) {
        std::optional<double> a, b;
        if (r % 2 == 0) {
            a = c.ours();
            b = c.theirs();
        } else {
            b = c.theirs();
            a = c.ours();
        }
        if (!a || !b) {
            printRow(c.what, "-", c.reference, "failed", "-");
            return;
        }
        ours.push_back(*a);
        theirs.push_back(*b);
        ratios.push_back(*a / *b);
    }
    const double o = median(ours), t = median(theirs);
    char ratio[32], spread[64];
    std::snprintf(ratio, sizeof ratio, "%.2f", o / t);
    std::snprintf(spread, sizeof spread, "%.2f-%.2f", *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
    std::fprintf(stderr, "%s: ours %s, %s %s, ratio %s (rounds %s)\n", c.what.c_str(),
                 formatSeconds(o).c_str(), c.reference.c_str(), formatSeconds(t).c_str(), ratio, spread);
    printRow(c.what, formatSeconds(o), c.reference + ", " + formatSeconds(t), ratio, spread);
}

}  // namespace svxbench
