/*
 * Runs the instructions of a shot on a state vector or a density matrix, and builds the shot
 * program and CPU backend that the shot loop needs. dispatch_control walks control-flow nodes
 * against the classical register, recursing into their bodies. It hands every non-control node to
 * a caller-given leaf visitor. dispatch_instruction, dispatch_instruction_density and
 * dispatch_with_control differ only in that visitor. flagged_program picks a circuit's per-shot
 * outcome from its outcome flags, and the two run_shots_* entry points feed that program to
 * run_shots on a fresh CPU backend. The macro at the end emits the float and double versions.
 */
#include "simulator/executor.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/fault.hpp"
#include "core/gate_run.hpp"
#include "simulator/cpu_backends.hpp"
#include "simulator/density_ops.hpp"
#include "simulator/execution.hpp"

namespace lumo::simulator {

namespace {

// Bodies are stored unchecked, so an index may reach here out of range.
void check_body_qubit(const char* what, std::size_t q, std::size_t n_qubits) {
    // Valid indices are 0 to n_qubits - 1, so q equal to n_qubits already faults.
    if (q >= n_qubits) {
        core::fault(std::string(what) + ": qubit " + std::to_string(q) + " out of range (n_qubits=" +
                    std::to_string(n_qubits) + ")");
    }
}

// A Measure whose cbit lies past the register still collapses the state; only the flag write is
// dropped.
void write_flag(ClassicalRegister& reg, std::size_t cbit, std::uint8_t outcome) {
    if (cbit < reg.size()) reg[cbit] = outcome;
}

// Control flow shared by both representations; `leaf` handles the five
// non-control instructions.
template <class Leaf>
void dispatch_control(const Instruction& ins, ClassicalRegister& reg, Leaf&& leaf) {
    // The same reg and leaf go into every nested call, so a later instruction in a body sees the
    // flags written by an earlier one.
    auto run_list = [&](const InstructionList& list) {
        for (const Instruction& inner : list) dispatch_control(inner, reg, leaf);
    };
    std::visit(Overloaded{
                   [&](const IfEq& c) {
                       // An IfEq body is a single instruction, dispatched directly rather than as
                       // a list.
                       if (register_value(c.cbit_indices, reg) == c.value) dispatch_control(*c.body, reg, leaf);
                   },
                   [&](const IfElse& c) {
                       // With no else body, a failed comparison runs nothing.
                       if (register_value(c.cbit_indices, reg) == c.value) run_list(c.then_body);
                       else if (c.else_body) run_list(*c.else_body);
                   },
                   [&](const WhileLoop& w) {
                       // An empty body cannot change the condition or the state.
                       if (w.body.empty()) return;
                       // The condition is tested before each pass, so at most max_iters bodies
                       // run. For example, with max_iters 3 and a condition that stays true, the
                       // body runs three times and the loop then stops without a fault. A
                       // max_iters of 0 runs nothing.
                       for (std::size_t i = 0; i < w.max_iters; ++i) {
                           if (register_value(w.cbit_indices, reg) != w.value) break;
                           run_list(w.body);
                       }
                   },
                   [&](const ForLoop& f) {
                       if (f.body.empty()) return;  // a huge count of nothing must not spin
                       // A count of 0 runs nothing.
                       for (std::size_t i = 0; i < f.iterations; ++i) run_list(f.body);
                   },
                   [&](const Switch& s) {
                       // The register value is read once, so a case body that writes the register
                       // cannot redirect the choice.
                       const std::uint64_t v = register_value(s.cbit_indices, reg);
                       const SwitchCase* chosen = nullptr;
                       const SwitchCase* fallback = nullptr;
                       for (const SwitchCase& c : s.cases) {
                           // A case without a value is a default.
                           if (!c.value) {
                               fallback = &c;  // the last default wins
                           } else if (*c.value == v) {
                               chosen = &c;
                               // The first matching value wins and ends the scan. With cases
                               // {default A, 2: B, default C}, v = 2 runs B, v = 5 runs C, and
                               // with no default and no match nothing runs.
                               break;
                           }
                       }
                       if (!chosen) chosen = fallback;
                       if (chosen) run_list(chosen->body);
                   },
                   [&](const MeasureAll&) {},  // sampled at the end of the shot
                   [&](const auto& other) { leaf(other); },
               },
               ins.node);
}

}  // namespace

template <class T>
void apply_noise_density(core::DensityMatrix<T>& rho, const ApplyNoise& a) {
    // Only a one-qubit channel with exactly one target takes the 2x2 sweep. Every other shape goes
    // through check_channel_targets and the dense Kraus operators.
    if (a.channel.n_qubits() == 1 && a.targets.size() == 1) {
        const auto ops = a.channel.template kraus_operators<T>();
        rho.apply_kraus_1q(ops, a.targets[0]);
        return;
    }
    core::check_channel_targets("ApplyNoise", a.targets, a.channel.n_qubits(), rho.n_qubits());
    const auto ops = a.channel.template kraus_dense<T>();
    rho.apply_kraus(ops, a.targets);
}

core::ChaCha12Rng make_generator(std::optional<std::uint64_t> seed) {
    // A seed gives a reproducible stream. Without one, the generator is seeded from entropy.
    return seed ? core::ChaCha12Rng::seed_from_u64(*seed) : core::ChaCha12Rng::from_entropy();
}

// Measures are appended in program order as (qubit, cbit) pairs, duplicates included, and
// MeasureAll only sets a flag. Returning false tells run_static that the instruction is not
// terminal.
bool Terminal::note(const Instruction& ins) {
    if (const auto* m = ins.get_if<Measure>()) cbit_map.emplace_back(m->qubit, m->cbit);
    else if (ins.is<MeasureAll>()) measure_all = true;
    else return false;
    return true;
}

ShotProgram flagged_program(const Circuit& circuit) {
    const OutcomeFlags flags = outcome_flags(circuit.instructions(), circuit.n_cbits());
    ShotProgram program;
    program.body = circuit.instructions();
    // MeasureAll takes precedence over individual measurements. With neither flag set, shots still
    // run but nothing is counted.
    program.outcome = flags.measure_all ? ShotOutcome::SampleAll
                      : flags.measure   ? ShotOutcome::Register
                                        : ShotOutcome::None;
    return program;
}

std::string register_key(const ClassicalRegister& reg) {
    // Classical bit c lands at position size - 1 - c, so reg {1, 0, 0} gives "001". Any nonzero
    // byte counts as 1.
    std::string key(reg.size(), '0');
    for (std::size_t c = 0; c < reg.size(); ++c) {
        if (reg[c]) key[reg.size() - 1 - c] = '1';
    }
    return key;
}

void dispatch_with_control(const Instruction& instruction, ClassicalRegister& reg, const QuantumHandlers& handlers) {
    // Leaf nodes other than the four quantum kinds are ignored.
    dispatch_control(instruction, reg,
                     Overloaded{
                         [&](const ApplyGate& g) { handlers.gate(g); },
                         [&](const ApplyNoise& a) { handlers.noise(a); },
                         [&](const Measure& m) { handlers.measure(m); },
                         [&](const Reset& r) { handlers.reset(r); },
                         [&](const auto&) {},
                     });
}

template <class T>
void apply_global_phase(core::StateVector<T>& state, double phase) {
    // An exact 0.0 returns early; any other value, even 2π, still sweeps every amplitude.
    if (phase == 0.0) return;
    const T c = static_cast<T>(std::cos(phase));
    const T s = static_cast<T>(std::sin(phase));
    // Each amplitude is multiplied by c + i s: (x + iy)(c + is) = (xc - ys) + i(xs + yc).
    for (core::Complex<T>& a : state.amplitudes()) {
        // The old real part is copied first because a.re is overwritten before the imaginary part
        // uses it.
        const T x = a.re;
        const T y = a.im;
        a.re = x * c - y * s;
        a.im = x * s + y * c;
    }
}

template <class T>
void dispatch_instruction(const Instruction& instruction, core::StateVector<T>& state, ClassicalRegister& reg,
                          core::ChaCha12Rng& rng) {
    // The qubit count is read once for the Measure and Reset range checks.
    const std::size_t n = state.n_qubits();
    dispatch_control(instruction, reg,
                     Overloaded{
                         [&](const ApplyGate& g) { core::apply_gate_typed(state, g.gate, g.targets); },
                         [&](const ApplyNoise& a) { a.channel.apply_to(state, a.targets, rng); },
                         [&](const Measure& m) {
                             check_body_qubit("Measure", m.qubit, n);
                             // measure_qubit_inplace collapses the state and returns the outcome,
                             // which is stored as the cbit's flag.
                             write_flag(reg, m.cbit, measure_qubit_inplace(state, m.qubit, rng));
                         },
                         [&](const Reset& r) {
                             check_body_qubit("Reset", r.qubit, n);
                             reset_qubit(state, r.qubit, rng);
                         },
                         [&](const auto&) {},
                     });
}

template <class T>
void dispatch_instruction_density(const Instruction& instruction, core::DensityMatrix<T>& rho,
                                  ClassicalRegister& reg, core::ChaCha12Rng& rng) {
    dispatch_control(instruction, reg,
                     Overloaded{
                         [&](const ApplyGate& g) { apply_gate_typed_density(rho, g.gate, g.targets); },
                         [&](const ApplyNoise& a) { apply_noise_density(rho, a); },
                         [&](const Measure& m) {
                             // The collapse result is stored as flag 1 for true and 0 for false.
                             write_flag(reg, m.cbit, rho.measure_collapse(m.qubit, rng) ? 1 : 0);
                         },
                         [&](const Reset& r) { rho.reset_qubit(r.qubit); },
                         [&](const auto&) {},
                     });
}

std::vector<core::GateOp> gate_ops(std::span<const Instruction> gates) {
    std::vector<core::GateOp> ops;
    ops.reserve(gates.size());
    for (const Instruction& ins : gates) {
        // std::get throws std::bad_variant_access on any instruction that is not an ApplyGate, so
        // the span must hold gates only. The ops keep the span's order.
        const auto& a = std::get<ApplyGate>(ins.node);
        ops.push_back(core::gate_op(a.gate, a.targets));
    }
    return ops;
}

template <class T>
StatevectorShots<T> run_shots_statevector(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                          ShotOptions options, ProgressMeter* progress,
                                          ShotExpectations* expectations) {
    core::StateVector<T>::check_creatable(circuit.n_qubits());  // before the register is allocated
    // The state-vector backend takes the circuit's global phase.
    const CpuStatevectorBackend<T> backend(circuit.n_qubits(), circuit.n_cbits(), circuit.global_phase());
    auto r = run_shots(backend, flagged_program(circuit), shots, rng, options, progress, expectations);
    // Only counts and the last shot's state are returned. Expectation values reach the caller only
    // through the expectations pointer.
    return {std::move(r.counts), std::move(r.state)};
}

template <class T>
DensityShots<T> run_shots_density(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                  ShotOptions options, ProgressMeter* progress, ShotExpectations* expectations) {
    core::DensityMatrix<T>::check_creatable(circuit.n_qubits());  // before the register is allocated
    // No global phase is passed, because a global phase cancels in a density matrix.
    const CpuDensityBackend<T> backend(circuit.n_qubits(), circuit.n_cbits());
    auto r = run_shots(backend, flagged_program(circuit), shots, rng, options, progress, expectations);
    return {std::move(r.counts), std::move(r.state)};
}

// Each explicit instantiation must match its declaration in executor.hpp exactly, or the callers'
// references will not link.
#define LUMO_INSTANTIATE(T)                                                                                   \
    template void apply_noise_density<T>(core::DensityMatrix<T>&, const ApplyNoise&);                         \
    template void apply_global_phase<T>(core::StateVector<T>&, double);                                      \
    template void dispatch_instruction<T>(const Instruction&, core::StateVector<T>&, ClassicalRegister&,      \
                                          core::ChaCha12Rng&);                                                \
    template void dispatch_instruction_density<T>(const Instruction&, core::DensityMatrix<T>&,                \
                                                  ClassicalRegister&, core::ChaCha12Rng&);                    \
    template StatevectorShots<T> run_shots_statevector<T>(const Circuit&, std::size_t, core::ChaCha12Rng&,    \
                                                          ShotOptions, ProgressMeter*, ShotExpectations*);    \
    template DensityShots<T> run_shots_density<T>(const Circuit&, std::size_t, core::ChaCha12Rng&, ShotOptions, \
                                                  ProgressMeter*, ShotExpectations*);
LUMO_INSTANTIATE(float)
LUMO_INSTANTIATE(double)
#undef LUMO_INSTANTIATE

}  // namespace lumo::simulator
