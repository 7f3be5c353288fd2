#include "gpu/timing.hpp"

namespace lumo::gpu {

namespace {
thread_local ApplyTimings last_timings;
}

ApplyTimings last_apply_timings() { return last_timings; }

}  // namespace lumo::gpu
