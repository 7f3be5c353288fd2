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

// An index that does not fit the GPU's 32-bit fields must still be refused by
// the backend's range check, not wrap onto a valid qubit.
std::uint32_t gpu_index(std::size_t q) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(q, std::numeric_limits<std::uint32_t>::max()));
}

// The core's gate table (kernel_op at 32 bits), each kernel shape mapped to
// its GPU op, into either op family (gpu::sv or gpu::dm). The two three-qubit
// shapes have no GPU op of their own: they go as an exact product of
// controlled gates (a doubly controlled U as CV(c0) CX(c0, c1) CV^dagger(c1)
// CX(c0, c1) CV(c1) with V^2 = U; a controlled swap as CX(b, a), the doubly
// controlled X, CX(b, a)), equal to the CPU's result within 32-bit rounding.
template <class Single, class Two, class Controlled, class Op>
void lower_into(const core::Gate& gate, std::span<const std::size_t> qubits, std::vector<Op>& batch) {
    const core::KernelOp<float> op = core::kernel_op<float>(gate, qubits);
    const std::uint32_t a = gpu_index(op.q[0]), b = gpu_index(op.q[1]), c = gpu_index(op.q[2]);
    const auto matrix = [](core::GateKind kind) { return core::matrix_2x2_f32(core::make_gate(kind)); };
    const auto doubly_controlled_x = [&](std::uint32_t c0, std::uint32_t c1, std::uint32_t target) {
        batch.push_back(Controlled{c0, target, matrix(core::GateKind::Sx)});
        batch.push_back(Controlled{c0, c1, matrix(core::GateKind::X)});
        batch.push_back(Controlled{c1, target, matrix(core::GateKind::Sxdg)});
        batch.push_back(Controlled{c0, c1, matrix(core::GateKind::X)});
        batch.push_back(Controlled{c1, target, matrix(core::GateKind::Sx)});
    };
    switch (op.shape) {
        case core::KernelShape::Single: batch.push_back(Single{a, op.m}); return;
        case core::KernelShape::Controlled: batch.push_back(Controlled{a, b, op.m}); return;
        case core::KernelShape::TwoQubit: batch.push_back(Two{a, b, op.u}); return;
        case core::KernelShape::DoublyControlled:
            // Toffoli is the one gate of this shape; its block is X.
            doubly_controlled_x(a, b, c);
            return;
        case core::KernelShape::ControlledSwap:
            batch.push_back(Controlled{c, b, matrix(core::GateKind::X)});
            doubly_controlled_x(a, b, c);
            batch.push_back(Controlled{c, b, matrix(core::GateKind::X)});
            return;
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

// One-qubit channels of at most four operators are the GPU's Kraus op; wider
// ones run on the host copy, as the CPU density matrix applies them.
bool gpu_kraus_channel(const Instruction& ins) {
    const auto* a = ins.get_if<ApplyNoise>();
    return a && a->channel.n_qubits() == 1 && a->targets.size() == 1 && a->channel.kraus_matrices().size() <= 4;
}

// The GPU density matrix: gates and noise channels travel in stretches (both
// are exact maps there); measurements, resets, classical control and wider
// channels run on the host copy with the CPU density matrix's dispatch.
class GpuDensityBackend : public CpuDensityBackend<float> {
public:
    using Stretch = std::vector<gpu::WgpuDensityOp>;

    GpuDensityBackend(std::shared_ptr<const gpu::WgpuDensityBackend> device, const Circuit& circuit)
        : CpuDensityBackend<float>(circuit.n_qubits(), circuit.n_cbits()), device_(std::move(device)) {}

    bool parallel_shots() const { return false; }
    std::size_t static_stretch(bool) const { return std::numeric_limits<std::size_t>::max(); }
    bool joins_stretch(const Instruction& ins) const { return ins.is<ApplyGate>() || gpu_kraus_channel(ins); }
    Stretch prepare(std::span<const Instruction> list) const {
        Stretch batch;
        for (const Instruction& ins : list) {
            if (const auto* g = ins.get_if<ApplyGate>()) {
                convert_gate_to_wgpu_density_ops(g->gate, g->targets, batch);
            } else {
                const auto& a = std::get<ApplyNoise>(ins.node);
                batch.push_back(gpu::dm::Kraus1q{gpu_index(a.targets[0]), a.channel.kraus_operators<float>()});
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
// a dynamic circuit records its outcomes as the CPU does.
ShotProgram statevector_program(const Circuit& circuit, bool terminal) {
    if (!terminal) return flagged_program(circuit);
    ShotProgram program;
    const std::span<const Instruction> top(circuit.instructions());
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
    lower_into<gpu::sv::Single, gpu::sv::Two, gpu::sv::Controlled1q>(gate, qubits, batch);
}

void convert_gate_to_wgpu_density_ops(const core::Gate& gate, std::span<const std::size_t> qubits,
                                      std::vector<gpu::WgpuDensityOp>& batch) {
    lower_into<gpu::dm::Single, gpu::dm::Two, gpu::dm::Controlled1q>(gate, qubits, batch);
}

StatevectorF32 run_wgpu_statevector(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                                    const ProgressHook& hook, ShotOptions options, const CompiledObservables& obs) {
    const bool terminal = !Circuit::is_dynamic(circuit.instructions());
    const bool per_shot = runs_per_shot(circuit.instructions(), circuit.n_cbits(), Representation::Statevector);
    auto device = gpu::cached_wgpu_statevector_backend();
    check_host_state(*device, circuit);
    const GpuStatevectorBackend backend(std::move(device), circuit);
    core::ChaCha12Rng rng = make_generator(seed);
    const ShotProgram program = statevector_program(circuit, terminal);
    auto r = run_circuit(backend, circuit, shots, rng, per_shot ? &program : nullptr, hook, options, obs);
    return {std::move(r.counts), std::move(r.state), {}, std::move(r.expectations)};
}

DensityF32 run_wgpu_density(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                            const ProgressHook& hook, ShotOptions options, const CompiledObservables& obs) {
    const std::size_t n = circuit.n_qubits();
    core::DensityMatrix<float>::check_creatable(n);  // refuses 0 qubits
    check_register_fits(n, circuit.n_cbits());
    const GpuDensityBackend backend(gpu::cached_wgpu_density_backend(), circuit);
    core::ChaCha12Rng rng = make_generator(seed);
    // Dynamic circuits run shot by shot with the CPU density matrix's rules.
    const bool per_shot = runs_per_shot(circuit.instructions(), circuit.n_cbits(), Representation::Density);
    const ShotProgram program = flagged_program(circuit);
    auto r = run_circuit(backend, circuit, shots, rng, per_shot ? &program : nullptr, hook, options, obs);
    return {std::move(r.counts), std::move(r.state), std::move(r.expectations)};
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
