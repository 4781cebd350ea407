// What every benchmark prints: the samples of a measurement as min/median/max, and a
// ratio to a baseline measured in the same run, sample by sample (so a drift of the
// machine's speed meets both sides alike), checked against its target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Samples {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    double at(double q) const {
        if (values.empty()) return 0;
        std::vector<double> s = values;
        std::sort(s.begin(), s.end());
        return s[static_cast<size_t>(q * static_cast<double>(s.size() - 1) + 0.5)];
    }
    double min() const { return at(0); }
    double median() const { return at(0.5); }
    double max() const { return at(1); }
};

inline double elapsedMs(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// "name  min / median / max unit".
inline void print(const std::string& name, const Samples& s, const char* unit = "ms") {
    std::printf("  %-44s %10.2f / %10.2f / %10.2f %s (min/median/max, %zu samples)\n", name.c_str(),
                s.min(), s.median(), s.max(), unit, s.values.size());
}

// Pair by pair a[i] / b[i].
inline Samples ratios(const Samples& a, const Samples& b) {
    Samples r;
    for (size_t i = 0; i < a.values.size() && i < b.values.size(); ++i) {
        r.add(b.values[i] > 0 ? a.values[i] / b.values[i] : 0);
    }
    return r;
}

// Prints the ratio's min/median/max and whether its median meets the target (at most
// `limit` when `atMost`, else at least); answers that.
inline bool check(const std::string& name, const Samples& ratio, double limit, bool atMost = true) {
    const double m = ratio.median();
    const bool ok = atMost ? m <= limit : m >= limit;
    std::printf("  %-44s %10.3f / %10.3f / %10.3f ratio, target %s %.2f: %s\n", name.c_str(),
                ratio.min(), m, ratio.max(), atMost ? "<=" : ">=", limit, ok ? "met" : "MISSED");
    return ok;
}

// A ratio printed for information, with no target.
inline void inform(const std::string& name, const Samples& ratio) {
    std::printf("  %-44s %10.3f / %10.3f / %10.3f ratio (information)\n", name.c_str(), ratio.min(),
                ratio.median(), ratio.max());
}

// A count checked against a bound, printed like a ratio.
inline bool checkCount(const std::string& name, double value, double limit) {
    const bool ok = value <= limit;
    std::printf("  %-44s %10.0f, target <= %.0f: %s\n", name.c_str(), value, limit,
                ok ? "met" : "MISSED");
    return ok;
}

inline int verdict(bool ok) {
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

}  // namespace bench
