#include "simulator/engine_gpu.hpp"

namespace lumo::simulator {

// Until the GPU backends are built in, no adapter is ever available: both
// paths answer with NoAdapter before touching the circuit.
StatevectorF32 run_wgpu_statevector(std::optional<std::uint64_t> /*seed*/, const Circuit& /*circuit*/,
                                    std::size_t /*shots*/) {
    throw gpu::GpuError::no_adapter();
}

DensityF32 run_wgpu_density(std::optional<std::uint64_t> /*seed*/, const Circuit& /*circuit*/,
                            std::size_t /*shots*/) {
    throw gpu::GpuError::no_adapter();
}

gpu::GpuError panic_to_gpu_error(std::string_view context, const std::optional<std::string>& text) {
    const std::string failure = text ? *text : std::string("(non-string panic payload)");
    auto has = [&](std::string_view s) { return failure.find(s) != std::string::npos; };
    std::string hint;
    if (has("Buffer size") || has("max buffer size")) {
        hint = " — 회로 크기가 GPU buffer 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
    } else if (has("dispatch group size") || has("workgroups_per_dimension")) {
        hint = " — workgroup dispatch 한계 초과.  실 GPU 에선 보통 풀려있음 — driver 업데이트 시도, 또는 "
               "method='statevector' (CPU) 사용.";
    } else if (has("buffer_binding_size") || has("Buffer binding")) {
        hint = " — storage buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
    }
    return gpu::GpuError::other(std::string(context) + " panic: " + failure + hint +
                                "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)");
}

}  // namespace lumo::simulator
