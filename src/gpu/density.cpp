#include "gpu/density.hpp"

#include "gpu/backend_cache.hpp"
#include "gpu/context.hpp"

namespace lumo::gpu {

WgpuDensityBackend::WgpuDensityBackend(Private) {}
WgpuDensityBackend::~WgpuDensityBackend() = default;

std::shared_ptr<const WgpuDensityBackend> WgpuDensityBackend::create() { throw GpuError::no_adapter(); }

void WgpuDensityBackend::apply_circuit(std::span<core::C32>, std::size_t, std::span<const WgpuDensityOp>) const {
    throw GpuError::no_adapter();
}

namespace {
BackendCache<WgpuDensityBackend>& density_slot() {
    static BackendCache<WgpuDensityBackend> slot("density");
    return slot;
}
}  // namespace

std::shared_ptr<const WgpuDensityBackend> cached_wgpu_density_backend() {
    return density_slot().get([] { return WgpuDensityBackend::create(); });
}

namespace testing {
std::shared_ptr<const WgpuDensityBackend> cached_wgpu_density_backend_with(
    const std::function<std::shared_ptr<const WgpuDensityBackend>()>& make) {
    return density_slot().get(make);
}
}  // namespace testing

}  // namespace lumo::gpu
