#pragma once
// The engine's seam to the GPU backends. Each path returns the 32-bit result
// or throws gpu::GpuError; anything else unwinding out of it is turned into
// GpuError::Other by run_checked through panic_to_gpu_error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/errors.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"

namespace lumo::simulator {

StatevectorF32 run_wgpu_statevector(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots);
DensityF32 run_wgpu_density(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots);

// GpuError::Other "{context} panic: {text}{hint}\n  (...)" for a failure that
// unwound out of a GPU path; an empty optional stands for a payload without
// text.
gpu::GpuError panic_to_gpu_error(std::string_view context, const std::optional<std::string>& text);

}  // namespace lumo::simulator
