#include "gpu/statevector.hpp"

#include "gpu/backend_cache.hpp"
#include "gpu/context.hpp"

namespace lumo::gpu {

WgpuStatevectorBackend::WgpuStatevectorBackend(Private) {}
WgpuStatevectorBackend::~WgpuStatevectorBackend() = default;

std::shared_ptr<const WgpuStatevectorBackend> WgpuStatevectorBackend::create() { throw GpuError::no_adapter(); }

void WgpuStatevectorBackend::apply_circuit(std::span<core::C32>, std::span<const WgpuStatevectorOp>) const {
    throw GpuError::no_adapter();
}

void WgpuStatevectorBackend::apply_circuit_with_split(std::span<core::C32>, std::span<const WgpuStatevectorOp>,
                                                      unsigned) const {
    throw GpuError::no_adapter();
}

unsigned statevector_split_for(std::size_t n_qubits) {
    if (n_qubits <= 27) return 1;
    if (n_qubits <= 29) return 2;
    if (n_qubits <= 31) return 4;
    return 8;
}

namespace {
BackendCache<WgpuStatevectorBackend>& statevector_slot() {
    static BackendCache<WgpuStatevectorBackend> slot("statevector");
    return slot;
}
}  // namespace

std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend() {
    return statevector_slot().get([] { return WgpuStatevectorBackend::create(); });
}

namespace testing {
std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend_with(
    const std::function<std::shared_ptr<const WgpuStatevectorBackend>()>& make) {
    return statevector_slot().get(make);
}
}  // namespace testing

}  // namespace lumo::gpu
