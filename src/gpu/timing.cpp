/*
 * Stores the last recorded ApplyTimings per thread; each record overwrites it and each read copies
 * it.
 */
#include "gpu/timing.hpp"

#include "gpu/timing_record.hpp"

namespace lumo::gpu {

namespace {
thread_local ApplyTimings last_timings;
}

ApplyTimings last_apply_timings() { return last_timings; }

void record_apply_timings(const ApplyTimings& t) { last_timings = t; }

}  // namespace lumo::gpu
