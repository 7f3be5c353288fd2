#include "simulator/engine_gpu.hpp"

#include "core/gates.hpp"

namespace lumo::simulator {

namespace {

bool is_three_qubit(const core::Gate& gate) {
    return gate.kind == core::GateKind::Toffoli || gate.kind == core::GateKind::Fredkin;
}

// The GPU kernels have no three-qubit shape; this is the part of the gate
// conversion that needs no device, so it answers the same with or without one.
void refuse_three_qubit_gates(const Circuit& circuit, const char* prefix, const char* suffix) {
    for (const Instruction& ins : circuit.instructions()) {
        const auto* g = ins.get_if<ApplyGate>();
        if (g && is_three_qubit(g->gate)) {
            throw gpu::GpuError::unsupported(std::string(prefix) + std::string(core::gate_info(g->gate.kind).name) +
                                             suffix);
        }
    }
}

bool has_noise(const Circuit& circuit) {
    for (const Instruction& ins : circuit.instructions()) {
        if (ins.is<ApplyNoise>()) return true;
    }
    return false;
}

}  // namespace

// Until the GPU backends are built in, no adapter is ever available. The
// checks that come before any GPU work still run, so those refusals read the
// same as on a machine with a GPU.
StatevectorF32 run_wgpu_statevector(std::optional<std::uint64_t> /*seed*/, const Circuit& circuit,
                                    std::size_t /*shots*/) {
    // A noiseless terminal circuit converts every gate before asking for the
    // device; the per-shot path asks for the device first.
    if (!has_noise(circuit) && !Circuit::is_dynamic(circuit.instructions())) {
        refuse_three_qubit_gates(circuit, "wgpu statevector: 3-qubit gate ",
                                 " 는 v0.5.x patch — qc.transpile() 으로 분해 후 backend='wgpu' 사용 또는 "
                                 "backend='cpu' 사용");
    }
    throw gpu::GpuError::no_adapter();
}

DensityF32 run_wgpu_density(std::optional<std::uint64_t> /*seed*/, const Circuit& circuit, std::size_t /*shots*/) {
    if (Circuit::is_dynamic(circuit.instructions())) {
        throw gpu::GpuError::unsupported(
            "wgpu density: dynamic 회로 (reset / classical control / loops) 는 v0.5.x patch — backend='cpu' + "
            "method='density_matrix' 사용");
    }
    refuse_three_qubit_gates(circuit, "wgpu density: 3-qubit gate ", " 는 v0.5.x — backend='cpu' 사용");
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
