#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace desktop::chat {

// A scale factor kept as a fraction, so that sizes truncate as exact arithmetic does.
struct Ratio {
    std::int64_t num = 1;
    std::int64_t den = 1;

    int of(int size) const { return int(std::int64_t(size) * num / den); }
};

inline Ratio smallest(std::initializer_list<Ratio> ratios) {
    Ratio best = *ratios.begin();
    for (const Ratio& r : ratios) {
        if (r.num * best.den < best.num * r.den) {
            best = r;
        }
    }
    return best;
}

}  // namespace desktop::chat
