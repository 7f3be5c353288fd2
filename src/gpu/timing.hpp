#pragma once
// Phase timings for benchmarks. Recording costs a few clock reads per call, so
// it is always on; nothing here changes what a call computes.

#include <cstddef>

namespace lumo::gpu {

// Backend construction: instance, adapter and device, then the pipelines.
struct CreationTimings {
    double bring_up_ms = 0.0;
    double pipelines_ms = 0.0;
};

// One apply_circuit call, split into its phases:
//   upload    - state buffers created with the host state as contents;
//   encode    - uniform blocks, uniform buffers, bind groups, command recording;
//   dispatch  - submit until the queue reports the work done;
//   read_back - mapping the staging buffers and copying over the host state.
struct ApplyTimings {
    double upload_ms = 0.0;
    double encode_ms = 0.0;
    double dispatch_ms = 0.0;
    double read_back_ms = 0.0;
    std::size_t dispatches = 0;  // compute dispatches recorded by the call
};

// Timings of the last apply_circuit call (either backend) that reached the GPU
// on the calling thread; all zero before the first one.
ApplyTimings last_apply_timings();

}  // namespace lumo::gpu
