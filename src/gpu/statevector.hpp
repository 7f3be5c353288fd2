#pragma once
// The GPU state-vector backend: applies a list of flat operations to a 32-bit
// host state in one submission and reads the result back over it.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "core/complex.hpp"
#include "gpu/device_limits.hpp"
#include "gpu/errors.hpp"
#include "gpu/ops.hpp"
#include "gpu/platform_error.hpp"
#include "gpu/timing.hpp"

namespace lumo::gpu {

class WgpuStatevectorBackend {
    struct Private {};

public:
    // Brings up a context ("morva-sim wgpu device") and compiles the 15
    // pipelines; the tile kernel of each split is compiled on its first use.
    // Throws GpuError (NoAdapter, DeviceCreation) or PlatformError.
    static std::shared_ptr<const WgpuStatevectorBackend> create();

    // Applies ops in order in one submission. The number of state buffers K
    // is the smallest of 1, 2, 4, 8 (never below the qubit-count rule of
    // statevector_split_for) whose parts fit the device's binding and buffer
    // limits; consecutive ops that fit one tile share a dispatch. Throws
    // GpuError (Unsupported, also for a state no K fits or beyond 31 qubits,
    // before any GPU work; BufferIo) with state unchanged, or PlatformError.
    void apply_circuit(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops) const;

    struct Options {
        unsigned split = 0;  // 1, 2, 4 or 8 (state.size() >= 2K), unchecked against the device; 0: the device's
        bool tiles = true;   // false: one dispatch per op, as without tile kernels
        unsigned tile_bits = 0;  // smaller tiles than the device's (2 .. tile_bits()); 0: the device's
    };
    // apply_circuit with the choices forced; lets tests run the split kernels
    // at small n and benchmarks compare against one dispatch per op.
    void apply_circuit_with(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops,
                            const Options& options) const;
    // apply_circuit_with(state, ops, {k, true}).
    void apply_circuit_with_split(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops, unsigned k) const;

    const DeviceLimits& device_limits() const noexcept;
    // Qubits per tile on this device (0: no tile kernels).
    unsigned tile_bits() const noexcept;

    const CreationTimings& creation_timings() const noexcept { return creation_timings_; }

    explicit WgpuStatevectorBackend(Private);
    ~WgpuStatevectorBackend();
    WgpuStatevectorBackend(const WgpuStatevectorBackend&) = delete;
    WgpuStatevectorBackend& operator=(const WgpuStatevectorBackend&) = delete;

private:
    struct Impl;
    void run(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops, unsigned k, unsigned tile_bits) const;

    std::unique_ptr<Impl> impl_;
    CreationTimings creation_timings_;
};

// The process-wide backend (created on first use, then shared). Throws
// GpuError; a non-GpuError failure during construction poisons the slot.
std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend();

namespace testing {
// Runs make as the construction of the real state-vector slot. For tests in a
// process of their own: a make that throws a non-GpuError poisons the slot.
std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend_with(
    const std::function<std::shared_ptr<const WgpuStatevectorBackend>()>& make);
}  // namespace testing

}  // namespace lumo::gpu
