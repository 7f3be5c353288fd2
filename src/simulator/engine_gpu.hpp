#pragma once
// The engine's GPU paths. The circuit is lowered here to the backends' flat
// operations (the GPU library knows no circuits); states come back to the
// host for sampling with the CPU functions. Each path returns the 32-bit
// result or throws gpu::GpuError; anything else unwinding out of it is turned
// into GpuError::Other by run_checked through panic_to_gpu_error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gates.hpp"
#include "gpu/errors.hpp"
#include "gpu/ops.hpp"
#include "simulator/circuit.hpp"
#include "simulator/executor.hpp"
#include "simulator/progress.hpp"
#include "simulator/result.hpp"

namespace lumo::simulator {

// Terminal noiseless circuits run as one GPU batch and are sampled on the
// host; noisy or dynamic ones run shot by shot, gates batched on the GPU and
// every other instruction on a host copy of the state. The hook, when set,
// hears of the run's progress and may throw to cancel it.
// `options` choose how the shot loop may go faster (every choice gives the
// same bits; a shot's state never runs in parallel with another on the device).
// `obs`: the expectation values the result carries.
StatevectorF32 run_wgpu_statevector(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                                    const ProgressHook& hook = {}, ShotOptions options = {},
                                    const CompiledObservables& obs = {});
// Terminal circuits (noise included) run as one batch; dynamic ones shot by
// shot, gates and noise on the GPU, measurements, resets and classical
// control on a host copy of the density matrix.
DensityF32 run_wgpu_density(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                            const ProgressHook& hook = {}, ShotOptions options = {},
                            const CompiledObservables& obs = {});

// Appends the gate's GPU op (the core's gate table at 32 bits) to `batch`;
// Toffoli and Fredkin become an exact product of controlled gates. `qubits` are the instruction's targets in the gate's order.
void convert_gate_to_wgpu_ops(const core::Gate& gate, std::span<const std::size_t> qubits,
                              std::vector<gpu::WgpuStatevectorOp>& batch);
// The same lowering into density ops.
void convert_gate_to_wgpu_density_ops(const core::Gate& gate, std::span<const std::size_t> qubits,
                                      std::vector<gpu::WgpuDensityOp>& batch);

// GpuError::Other "{context} panic: {text}{hint}\n  (...)" for a failure that
// unwound out of a GPU path; an empty optional stands for a payload without
// text.
gpu::GpuError panic_to_gpu_error(std::string_view context, const std::optional<std::string>& text);

}  // namespace lumo::simulator
