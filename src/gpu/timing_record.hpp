#pragma once
// Internal: the clock of apply_circuit's phases and the per-thread record.

#include <chrono>

#include "gpu/timing.hpp"

namespace lumo::gpu {

inline double milliseconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Milliseconds since construction or the previous lap.
class PhaseClock {
public:
    double lap() {
        const auto now = std::chrono::steady_clock::now();
        const double ms = milliseconds_between(last_, now);
        last_ = now;
        return ms;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

void record_apply_timings(const ApplyTimings& t);

}  // namespace lumo::gpu
