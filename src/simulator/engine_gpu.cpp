#include "simulator/engine_gpu.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/fault.hpp"
#include "core/rng.hpp"
#include "gpu/density.hpp"
#include "gpu/statevector.hpp"
#include "simulator/density_ops.hpp"
#include "simulator/executor.hpp"

namespace lumo::simulator {

namespace {

constexpr const char* kSvThreeQubit[] = {
    "wgpu statevector: 3-qubit gate ",
    " 는 v0.5.x patch — qc.transpile() 으로 분해 후 backend='wgpu' 사용 또는 backend='cpu' 사용"};
constexpr const char* kDmThreeQubit[] = {"wgpu density: 3-qubit gate ", " 는 v0.5.x — backend='cpu' 사용"};
constexpr const char* kDmDynamic =
    "wgpu density: dynamic 회로 (reset / classical control / loops) 는 v0.5.x patch — backend='cpu' + "
    "method='density_matrix' 사용";

// A gate in one of the three shapes both GPU backends share.
struct LoweredGate {
    enum class Shape { Single, Two, Controlled } shape;
    std::uint32_t a = 0;  // target, q0 or ctrl
    std::uint32_t b = 0;  // q1 or tgt
    core::Mat2<float> m2{};
    core::Mat4<float> m4{};
};

// An index that does not fit the GPU's 32-bit fields must still be refused by
// the backend's range check, not wrap onto a valid qubit.
std::uint32_t gpu_index(std::size_t q) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(q, std::numeric_limits<std::uint32_t>::max()));
}

// Same matrices and target use as the CPU gate-to-kernel table; an empty
// optional for the three-qubit gates, which have no GPU shape.
std::optional<LoweredGate> lower_gate(const core::Gate& gate, std::span<const std::size_t> qubits) {
    using core::GateKind;
    if (gate.kind == GateKind::Toffoli || gate.kind == GateKind::Fredkin) return std::nullopt;
    if (qubits.size() < gate.n_qubits()) {
        core::fault("convert_gate_to_wgpu_ops: " + std::string(core::gate_info(gate.kind).name) + " needs " +
                    std::to_string(gate.n_qubits()) + " qubits, got " + std::to_string(qubits.size()));
    }
    LoweredGate out{LoweredGate::Shape::Single};
    out.a = gpu_index(qubits[0]);
    if (gate.is_single_qubit()) {
        out.m2 = core::matrix_2x2_f32(gate);
        return out;
    }
    out.b = gpu_index(qubits[1]);
    out.shape = LoweredGate::Shape::Controlled;
    const auto& p = gate.params;
    const auto block = [](core::Gate single) { return core::matrix_2x2_f32(single); };
    const core::C32 one{1.0f, 0.0f}, zero{}, minus_one{-1.0f, 0.0f};
    switch (gate.kind) {
        case GateKind::CNOT: out.m2 = block(core::make_gate(GateKind::X)); break;
        case GateKind::CY: out.m2 = block(core::make_gate(GateKind::Y)); break;
        case GateKind::CH: out.m2 = block(core::make_gate(GateKind::H)); break;
        case GateKind::CRx: out.m2 = block(core::make_gate(GateKind::Rx, p[0])); break;
        case GateKind::CRy: out.m2 = block(core::make_gate(GateKind::Ry, p[0])); break;
        case GateKind::CRz: out.m2 = block(core::make_gate(GateKind::Rz, p[0])); break;
        case GateKind::CP: out.m2 = block(core::make_gate(GateKind::P, p[0])); break;
        case GateKind::CU3: out.m2 = block(core::make_gate(GateKind::U, p[0], p[1], p[2])); break;
        case GateKind::CU: out.m2 = core::cu_block_f32(gate); break;
        case GateKind::CZ:
            out.shape = LoweredGate::Shape::Two;
            out.m4 = {one, zero, zero, zero, zero, one, zero, zero, zero, zero, one, zero, zero, zero, zero, minus_one};
            break;
        case GateKind::SWAP:
            out.shape = LoweredGate::Shape::Two;
            out.m4 = {one, zero, zero, zero, zero, zero, one, zero, zero, one, zero, zero, zero, zero, zero, one};
            break;
        default:
            core::fault("convert_gate_to_wgpu_ops: unknown gate kind " + std::to_string(static_cast<int>(gate.kind)));
    }
    return out;
}

// Lowers into either op family (gpu::sv or gpu::dm).
template <class Single, class Two, class Controlled, class Op>
void convert_into(const core::Gate& gate, std::span<const std::size_t> qubits, std::vector<Op>& batch,
                  const char* const (&refusal)[2]) {
    const std::optional<LoweredGate> g = lower_gate(gate, qubits);
    if (!g) throw gpu::GpuError::unsupported(refusal[0] + std::string(core::gate_info(gate.kind).name) + refusal[1]);
    switch (g->shape) {
        case LoweredGate::Shape::Single: batch.push_back(Single{g->a, g->m2}); break;
        case LoweredGate::Shape::Two: batch.push_back(Two{g->a, g->b, g->m4}); break;
        case LoweredGate::Shape::Controlled: batch.push_back(Controlled{g->a, g->b, g->m2}); break;
    }
}

bool has_noise(const Circuit& circuit) {
    return std::any_of(circuit.instructions().begin(), circuit.instructions().end(),
                       [](const Instruction& ins) { return ins.is<ApplyNoise>(); });
}

// Terminal measurements, sampled from the final state rather than collapsed.
struct Terminal {
    std::vector<CbitPair> cbit_map;
    bool measure_all = false;

    // True when `ins` is a measurement (and notes it).
    bool note(const Instruction& ins) {
        if (const auto* m = ins.get_if<Measure>()) cbit_map.emplace_back(m->qubit, m->cbit);
        else if (ins.is<MeasureAll>()) measure_all = true;
        else return false;
        return true;
    }
};

core::ChaCha12Rng make_rng(std::optional<std::uint64_t> seed) {
    return seed ? core::ChaCha12Rng::seed_from_u64(*seed) : core::ChaCha12Rng::from_entropy();
}

using SvBackend = gpu::WgpuStatevectorBackend;
using SvOps = std::vector<gpu::WgpuStatevectorOp>;

// |0...0> on the host, after the memory checks of the CPU paths. With 0
// qubits there is no state: the backend refuses the one-amplitude length when
// it has work to do, else the state's own check refuses the qubit count.
core::StateVector<float> host_state(const SvBackend& backend, const Circuit& circuit, bool gpu_work) {
    if (circuit.n_qubits() == 0 && gpu_work) {
        std::vector<core::C32> single{{1.0f, 0.0f}};
        backend.apply_circuit(single, {});
    }
    core::StateVector<float>::check_creatable(circuit.n_qubits());
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    return core::StateVector<float>(circuit.n_qubits());
}

StatevectorF32 single_batch(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                            const CompiledObservables& obs) {
    SvOps batch;
    Terminal term;
    for (const Instruction& ins : circuit.instructions()) {
        if (const auto* g = ins.get_if<ApplyGate>()) convert_gate_to_wgpu_ops(g->gate, g->targets, batch);
        else term.note(ins);
    }
    const auto backend = gpu::cached_wgpu_statevector_backend();
    core::StateVector<float> state = host_state(*backend, circuit, !batch.empty());
    backend->apply_circuit(state.amplitudes(), batch);
    apply_global_phase(state, circuit.global_phase());
    core::ChaCha12Rng rng = make_rng(seed);
    CountsMap counts;
    if (shots > 0) {
        if (term.measure_all) counts = sample(state, shots, rng);
        else if (!term.cbit_map.empty())
            counts = sample_with_cbit_map(state, shots, term.cbit_map, circuit.n_cbits(), rng);
    }
    ExpectationValues values = exact_expectations(obs, state);
    return {std::move(counts), std::move(state), {}, std::move(values)};
}

// One step of a trajectory: a batch of consecutive gates for the GPU, or one
// instruction for the host.
struct Step {
    SvOps batch;
    const Instruction* host = nullptr;
};

StatevectorF32 per_shot(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                        bool terminal, const CompiledObservables& obs) {
    ShotExpectations values(obs, shots);
    const auto backend = gpu::cached_wgpu_statevector_backend();
    core::ChaCha12Rng rng = make_rng(seed);
    // Gates are lowered once; every trajectory replays the same steps.
    Terminal term;
    std::vector<Step> steps;
    SvOps pending;
    auto flush = [&] {
        if (!pending.empty()) steps.push_back({std::exchange(pending, {}), nullptr});
    };
    for (const Instruction& ins : circuit.instructions()) {
        if (const auto* g = ins.get_if<ApplyGate>()) {
            convert_gate_to_wgpu_ops(g->gate, g->targets, pending);
        } else if (!(terminal && term.note(ins))) {
            flush();
            steps.push_back({{}, &ins});
        }
    }
    flush();
    const bool gpu_work = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return !s.host; });
    core::StateVector<float> state = host_state(*backend, circuit, gpu_work);
    ClassicalRegister reg(circuit.n_cbits(), 0);
    CountsMap counts;
    const std::size_t trajectories = std::max<std::size_t>(shots, 1);
    for (std::size_t shot = 0; shot < trajectories; ++shot) {
        if (shot > 0) {
            std::fill(state.amplitudes().begin(), state.amplitudes().end(), core::C32{});
            state.amplitudes()[0] = core::C32{1.0f, 0.0f};
            std::fill(reg.begin(), reg.end(), 0);
        }
        for (const Step& step : steps) {
            if (step.host) dispatch_instruction(*step.host, state, reg, rng);
            else backend->apply_circuit(state.amplitudes(), step.batch);
        }
        apply_global_phase(state, circuit.global_phase());
        values.record(shot, state);
        if (shots == 0) continue;
        if (!terminal) {
            // A dynamic MeasureAll went through dispatch like any other
            // instruction: only what the Measures wrote is recorded.
            if (!reg.empty()) ++counts[register_key(reg)];
        } else if (term.measure_all) {
            ++counts[sample_once(state, rng)];
        } else if (!term.cbit_map.empty()) {
            for (auto& [key, n] : sample_with_cbit_map(state, 1, term.cbit_map, circuit.n_cbits(), rng))
                counts[key] += n;
        }
    }
    return {std::move(counts), std::move(state), {}, values.mean()};
}

}  // namespace

void convert_gate_to_wgpu_ops(const core::Gate& gate, std::span<const std::size_t> qubits,
                              std::vector<gpu::WgpuStatevectorOp>& batch) {
    convert_into<gpu::sv::Single, gpu::sv::Two, gpu::sv::Controlled1q>(gate, qubits, batch, kSvThreeQubit);
}

void convert_gate_to_wgpu_density_ops(const core::Gate& gate, std::span<const std::size_t> qubits,
                                      std::vector<gpu::WgpuDensityOp>& batch) {
    convert_into<gpu::dm::Single, gpu::dm::Two, gpu::dm::Controlled1q>(gate, qubits, batch, kDmThreeQubit);
}

StatevectorF32 run_wgpu_statevector(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                                    const CompiledObservables& obs) {
    const bool terminal = !Circuit::is_dynamic(circuit.instructions());
    if (terminal && !has_noise(circuit)) return single_batch(seed, circuit, shots, obs);
    return per_shot(seed, circuit, shots, terminal, obs);
}

DensityF32 run_wgpu_density(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                            const CompiledObservables& obs) {
    if (Circuit::is_dynamic(circuit.instructions())) throw gpu::GpuError::unsupported(kDmDynamic);
    std::vector<gpu::WgpuDensityOp> batch;
    Terminal term;
    for (const Instruction& ins : circuit.instructions()) {
        if (const auto* g = ins.get_if<ApplyGate>()) {
            convert_gate_to_wgpu_density_ops(g->gate, g->targets, batch);
        } else if (const auto* a = ins.get_if<ApplyNoise>()) {
            batch.push_back(gpu::dm::Kraus1q{gpu_index(a->target), a->channel.kraus_operators<float>()});
        } else {
            term.note(ins);
        }
    }
    const std::size_t n = circuit.n_qubits();
    core::DensityMatrix<float>::check_creatable(n);  // refuses 0 qubits
    check_register_fits(n, circuit.n_cbits());
    core::DensityMatrix<float> rho(n);
    gpu::cached_wgpu_density_backend()->apply_circuit(rho.entries(), n, batch);
    // No global phase: it cancels in rho.
    core::ChaCha12Rng rng = make_rng(seed);
    CountsMap counts;
    if (shots > 0) {
        if (term.measure_all) counts = sample_density(rho, shots, n, rng);
        else if (!term.cbit_map.empty())
            counts = sample_density_with_cbit_map(rho, shots, term.cbit_map, circuit.n_cbits(), rng);
    }
    ExpectationValues values = exact_expectations(obs, rho);
    return {std::move(counts), std::move(rho), std::move(values)};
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
