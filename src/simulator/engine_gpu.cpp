#include "simulator/engine_gpu.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "gpu/density.hpp"
#include "gpu/statevector.hpp"
#include "simulator/cpu_backends.hpp"
#include "simulator/execution.hpp"

namespace lumo::simulator {

namespace {

constexpr const char* kSvThreeQubit[] = {
    "wgpu statevector: 3-qubit gate ",
    " 는 v0.5.x patch — qc.transpile() 으로 분해 후 backend='wgpu' 사용 또는 backend='cpu' 사용"};
constexpr const char* kDmThreeQubit[] = {"wgpu density: 3-qubit gate ", " 는 v0.5.x — backend='cpu' 사용"};

// An index that does not fit the GPU's 32-bit fields must still be refused by
// the backend's range check, not wrap onto a valid qubit.
std::uint32_t gpu_index(std::size_t q) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(q, std::numeric_limits<std::uint32_t>::max()));
}

// The core's gate table (kernel_op at 32 bits), each kernel shape mapped to
// its GPU op; the two three-qubit shapes have none. Into either op family
// (gpu::sv or gpu::dm).
template <class Single, class Two, class Controlled, class Op>
void lower_into(const core::Gate& gate, std::span<const std::size_t> qubits, std::vector<Op>& batch,
                const char* const (&refusal)[2]) {
    const core::KernelOp<float> op = core::kernel_op<float>(gate, qubits);
    switch (op.shape) {
        case core::KernelShape::Single: batch.push_back(Single{gpu_index(op.q[0]), op.m}); return;
        case core::KernelShape::Controlled:
            batch.push_back(Controlled{gpu_index(op.q[0]), gpu_index(op.q[1]), op.m});
            return;
        case core::KernelShape::TwoQubit: batch.push_back(Two{gpu_index(op.q[0]), gpu_index(op.q[1]), op.u}); return;
        case core::KernelShape::DoublyControlled:
        case core::KernelShape::ControlledSwap:
            throw gpu::GpuError::unsupported(refusal[0] + std::string(core::gate_info(gate.kind).name) + refusal[1]);
    }
}

// Every top-level gate lowered once before anything runs, so that a gate the
// GPU cannot take is refused before any GPU work.
template <class Lower>
void refuse_unsupported(const Circuit& circuit, Lower lower) {
    for (const Instruction& ins : circuit.instructions()) {
        if (const auto* g = ins.get_if<ApplyGate>()) lower(*g);
    }
}

bool has_top_level_gates(const Circuit& circuit) {
    return std::any_of(circuit.instructions().begin(), circuit.instructions().end(),
                       [](const Instruction& ins) { return ins.is<ApplyGate>(); });
}

// The GPU state vector as a state backend: the state lives on the host
// between batches; a stretch of gates is one upload, one submission and one
// read-back. Everything else runs on the host copy with the CPU's dispatch.
// Shots share the device, so they run one after another.
class GpuStatevectorBackend : public CpuStatevectorBackend<float> {
public:
    using Stretch = std::vector<gpu::WgpuStatevectorOp>;

    GpuStatevectorBackend(std::shared_ptr<const gpu::WgpuStatevectorBackend> device, const Circuit& circuit)
        : CpuStatevectorBackend<float>(circuit.n_qubits(), circuit.n_cbits(), circuit.global_phase()),
          device_(std::move(device)) {}

    bool parallel_shots() const { return false; }
    std::size_t static_stretch(bool) const { return std::numeric_limits<std::size_t>::max(); }
    Stretch prepare(std::span<const Instruction> gates) const {
        Stretch batch;
        for (const Instruction& ins : gates) {
            const auto& g = std::get<ApplyGate>(ins.node);
            convert_gate_to_wgpu_ops(g.gate, g.targets, batch);
        }
        return batch;
    }
    void apply(State& s, const Stretch& batch) const { device_->apply_circuit(s.amplitudes(), batch); }

private:
    std::shared_ptr<const gpu::WgpuStatevectorBackend> device_;
};

// The GPU density matrix: gates and noise channels travel in stretches (both
// are exact maps there); measurements, resets and classical control run on
// the host copy with the CPU density matrix's dispatch.
class GpuDensityBackend : public CpuDensityBackend<float> {
public:
    using Stretch = std::vector<gpu::WgpuDensityOp>;

    GpuDensityBackend(std::shared_ptr<const gpu::WgpuDensityBackend> device, const Circuit& circuit)
        : CpuDensityBackend<float>(circuit.n_qubits(), circuit.n_cbits()), device_(std::move(device)) {}

    bool parallel_shots() const { return false; }
    std::size_t static_stretch(bool) const { return std::numeric_limits<std::size_t>::max(); }
    bool joins_stretch(const Instruction& ins) const { return ins.is<ApplyGate>() || ins.is<ApplyNoise>(); }
    Stretch prepare(std::span<const Instruction> list) const {
        Stretch batch;
        for (const Instruction& ins : list) {
            if (const auto* g = ins.get_if<ApplyGate>()) {
                convert_gate_to_wgpu_density_ops(g->gate, g->targets, batch);
            } else {
                const auto& a = std::get<ApplyNoise>(ins.node);
                batch.push_back(gpu::dm::Kraus1q{gpu_index(a.target), a.channel.kraus_operators<float>()});
            }
        }
        return batch;
    }
    void apply(State& s, const Stretch& batch) const { device_->apply_circuit(s.entries(), n_qubits(), batch); }

private:
    std::shared_ptr<const gpu::WgpuDensityBackend> device_;
};

// |0...0> must be creatable on the host, after the CPU paths' memory checks.
// With 0 qubits there is no state: the device refuses the one-amplitude
// length when it has work to do, else the state's own check refuses the
// qubit count.
void check_host_state(const gpu::WgpuStatevectorBackend& device, const Circuit& circuit) {
    if (circuit.n_qubits() == 0 && has_top_level_gates(circuit)) {
        std::vector<core::C32> single{{1.0f, 0.0f}};
        device.apply_circuit(single, {});
    }
    core::StateVector<float>::check_creatable(circuit.n_qubits());
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
}

// The per-shot program of the GPU state vector. A terminal circuit's
// measurements are sampled from each shot's final state (one draw per shot);
// a dynamic circuit records its register whenever it has classical bits.
ShotProgram statevector_program(const Circuit& circuit, bool terminal) {
    ShotProgram program;
    const std::span<const Instruction> top(circuit.instructions());
    if (!terminal) {
        program.body = top;
        program.outcome = circuit.n_cbits() > 0 ? ShotOutcome::Register : ShotOutcome::None;
        return program;
    }
    std::size_t end = 0;
    while (end < top.size() && !program.terminal.note(top[end])) ++end;
    for (std::size_t i = end + 1; i < top.size(); ++i) program.terminal.note(top[i]);
    program.body = top.first(end);
    program.outcome = program.terminal.measure_all        ? ShotOutcome::SampleAll
                      : !program.terminal.cbit_map.empty() ? ShotOutcome::SampleMap
                                                           : ShotOutcome::None;
    return program;
}

}  // namespace

void convert_gate_to_wgpu_ops(const core::Gate& gate, std::span<const std::size_t> qubits,
                              std::vector<gpu::WgpuStatevectorOp>& batch) {
    lower_into<gpu::sv::Single, gpu::sv::Two, gpu::sv::Controlled1q>(gate, qubits, batch, kSvThreeQubit);
}

void convert_gate_to_wgpu_density_ops(const core::Gate& gate, std::span<const std::size_t> qubits,
                                      std::vector<gpu::WgpuDensityOp>& batch) {
    lower_into<gpu::dm::Single, gpu::dm::Two, gpu::dm::Controlled1q>(gate, qubits, batch, kDmThreeQubit);
}

StatevectorF32 run_wgpu_statevector(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                                    const ProgressHook& hook, ShotOptions options) {
    const bool terminal = !Circuit::is_dynamic(circuit.instructions());
    const bool per_shot = !terminal || outcome_flags(circuit.instructions()).noise;
    std::vector<gpu::WgpuStatevectorOp> scratch;
    const auto lower = [&](const ApplyGate& g) {
        scratch.clear();
        convert_gate_to_wgpu_ops(g.gate, g.targets, scratch);
    };
    // The single batch refuses a gate before the device is asked for; the
    // per-shot path asks for the device first.
    if (!per_shot) refuse_unsupported(circuit, lower);
    auto device = gpu::cached_wgpu_statevector_backend();
    if (per_shot) refuse_unsupported(circuit, lower);
    check_host_state(*device, circuit);
    const GpuStatevectorBackend backend(std::move(device), circuit);
    core::ChaCha12Rng rng = make_generator(seed);
    const ShotProgram program = statevector_program(circuit, terminal);
    auto r = run_circuit(backend, circuit, shots, rng, per_shot ? &program : nullptr, hook, options);
    return {std::move(r.counts), std::move(r.state)};
}

DensityF32 run_wgpu_density(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                            const ProgressHook& hook, ShotOptions options) {
    std::vector<gpu::WgpuDensityOp> scratch;
    refuse_unsupported(circuit, [&](const ApplyGate& g) {
        scratch.clear();
        convert_gate_to_wgpu_density_ops(g.gate, g.targets, scratch);
    });
    const std::size_t n = circuit.n_qubits();
    core::DensityMatrix<float>::check_creatable(n);  // refuses 0 qubits
    check_register_fits(n, circuit.n_cbits());
    const GpuDensityBackend backend(gpu::cached_wgpu_density_backend(), circuit);
    core::ChaCha12Rng rng = make_generator(seed);
    // Dynamic circuits run shot by shot with the CPU density matrix's rules.
    const ShotProgram program = flagged_program(circuit);
    auto r = run_circuit(backend, circuit, shots, rng, circuit.has_dynamic() ? &program : nullptr, hook, options);
    return {std::move(r.counts), std::move(r.state)};
}

gpu::GpuError panic_to_gpu_error(std::string_view context, const std::optional<std::string>& text) {
    const std::string failure = text ? *text : std::string("(non-string panic payload)");
    auto has = [&](std::string_view s) { return failure.find(s) != std::string::npos; };
    std::string hint;
    if (has("Buffer size") || has("max buffer size")) {
        hint = " — 회로 크기가 GPU buffer 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
    } else if (has("dispatch group size") || has("workgroups_per_dimension") ||
               has("max compute workgroups per dimension")) {
        hint = " — workgroup dispatch 한계 초과.  실 GPU 에선 보통 풀려있음 — driver 업데이트 시도, 또는 "
               "method='statevector' (CPU) 사용.";
    } else if (has("buffer_binding_size") || has("Buffer binding") || has("storage buffer binding size")) {
        hint = " — storage buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
    }
    return gpu::GpuError::other(std::string(context) + " panic: " + failure + hint +
                                "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)");
}

}  // namespace lumo::simulator
