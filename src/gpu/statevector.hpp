#pragma once
// The GPU state-vector backend: applies a list of flat operations to a 32-bit
// host state in one submission and reads the result back over it.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "core/complex.hpp"
#include "gpu/errors.hpp"
#include "gpu/ops.hpp"
#include "gpu/platform_error.hpp"
#include "gpu/timing.hpp"

namespace lumo::gpu {

class WgpuStatevectorBackend {
    struct Private {};

public:
    // Brings up a context ("morva-sim wgpu device") and compiles the 15
    // pipelines. Throws GpuError (NoAdapter, DeviceCreation) or PlatformError.
    static std::shared_ptr<const WgpuStatevectorBackend> create();

    // Applies ops in order in one submission; the number of state buffers K
    // follows from n = log2(state.size()): 1 for n <= 27, 2 for 28-29, 4 for
    // 30-31, 8 from 32. Throws GpuError (Unsupported, BufferIo) with state
    // unchanged, or PlatformError.
    void apply_circuit(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops) const;

    // The same with K forced (1, 2, 4 or 8; state.size() >= 2K); lets tests
    // run the split kernels at small n.
    void apply_circuit_with_split(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops, unsigned k) const;

    const CreationTimings& creation_timings() const noexcept { return creation_timings_; }

    explicit WgpuStatevectorBackend(Private);
    ~WgpuStatevectorBackend();
    WgpuStatevectorBackend(const WgpuStatevectorBackend&) = delete;
    WgpuStatevectorBackend& operator=(const WgpuStatevectorBackend&) = delete;

private:
    struct Impl;
    void run(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops, unsigned k) const;

    std::unique_ptr<Impl> impl_;
    CreationTimings creation_timings_;
};

// The process-wide backend (created on first use, then shared). Throws
// GpuError; a non-GpuError failure during construction poisons the slot.
std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend();

// The split the backend chooses for n qubits (1, 2, 4 or 8).
unsigned statevector_split_for(std::size_t n_qubits);

namespace testing {
// Runs make as the construction of the real state-vector slot. For tests in a
// process of their own: a make that throws a non-GpuError poisons the slot.
std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend_with(
    const std::function<std::shared_ptr<const WgpuStatevectorBackend>()>& make);
}  // namespace testing

}  // namespace lumo::gpu
