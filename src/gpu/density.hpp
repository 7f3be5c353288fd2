#pragma once
// The GPU density-matrix backend: evolves a 32-bit host density matrix by a
// list of flat operations in one submission.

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

class WgpuDensityBackend {
    struct Private {};

public:
    // Brings up a context ("morva-sim wgpu density device") and compiles the 7
    // pipelines. Throws GpuError (NoAdapter, DeviceCreation) or PlatformError.
    static std::shared_ptr<const WgpuDensityBackend> create();

    // rho: dim*dim row-major entries, dim = 2^n_qubits. Throws GpuError
    // (Unsupported, also beyond 15 qubits where dim*dim wraps the kernels'
    // 32-bit fields; BufferIo) with rho unchanged, or PlatformError (a matrix
    // over the device's binding limit).
    void apply_circuit(std::span<core::C32> rho, std::size_t n_qubits, std::span<const WgpuDensityOp> ops) const;

    const DeviceLimits& device_limits() const noexcept;

    const CreationTimings& creation_timings() const noexcept { return creation_timings_; }

    explicit WgpuDensityBackend(Private);
    ~WgpuDensityBackend();
    WgpuDensityBackend(const WgpuDensityBackend&) = delete;
    WgpuDensityBackend& operator=(const WgpuDensityBackend&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    CreationTimings creation_timings_;
};

// The process-wide backend (created on first use, then shared). Throws
// GpuError; a non-GpuError failure during construction poisons the slot.
std::shared_ptr<const WgpuDensityBackend> cached_wgpu_density_backend();

namespace testing {
// Runs make as the construction of the real density slot (see statevector.hpp).
std::shared_ptr<const WgpuDensityBackend> cached_wgpu_density_backend_with(
    const std::function<std::shared_ptr<const WgpuDensityBackend>()>& make);
}  // namespace testing

}  // namespace lumo::gpu
