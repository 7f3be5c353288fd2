#pragma once
// A device and its queue, brought up once per backend.

namespace lumo::gpu {

struct GpuContext {};

}  // namespace lumo::gpu
