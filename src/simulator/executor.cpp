#include "simulator/executor.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/fault.hpp"
#include "simulator/density_ops.hpp"

namespace lumo::simulator {

namespace {

// Bodies are stored unchecked, so an index may reach here out of range.
void check_body_qubit(const char* what, std::size_t q, std::size_t n_qubits) {
    if (q >= n_qubits) {
        core::fault(std::string(what) + ": qubit " + std::to_string(q) + " out of range (n_qubits=" +
                    std::to_string(n_qubits) + ")");
    }
}

void write_flag(ClassicalRegister& reg, std::size_t cbit, std::uint8_t outcome) {
    if (cbit < reg.size()) reg[cbit] = outcome;
}

struct OutcomeFlags {
    bool measure_all = false;
    bool measure = false;
};

OutcomeFlags outcome_flags(const InstructionList& top) {
    OutcomeFlags f;
    for (const Instruction& ins : top) {
        f.measure_all = f.measure_all || ins.is<MeasureAll>();
        f.measure = f.measure || ins.is<Measure>();
    }
    return f;
}

// Control flow shared by both representations; `leaf` handles the five
// non-control instructions.
template <class Leaf>
void dispatch_control(const Instruction& ins, ClassicalRegister& reg, Leaf&& leaf) {
    auto run_list = [&](const InstructionList& list) {
        for (const Instruction& inner : list) dispatch_control(inner, reg, leaf);
    };
    std::visit(Overloaded{
                   [&](const IfEq& c) {
                       if (register_value(c.cbit_indices, reg) == c.value) dispatch_control(*c.body, reg, leaf);
                   },
                   [&](const IfElse& c) {
                       if (register_value(c.cbit_indices, reg) == c.value) run_list(c.then_body);
                       else if (c.else_body) run_list(*c.else_body);
                   },
                   [&](const WhileLoop& w) {
                       // An empty body cannot change the condition or the state.
                       if (w.body.empty()) return;
                       for (std::size_t i = 0; i < w.max_iters; ++i) {
                           if (register_value(w.cbit_indices, reg) != w.value) break;
                           run_list(w.body);
                       }
                   },
                   [&](const ForLoop& f) {
                       if (f.body.empty()) return;  // a huge count of nothing must not spin
                       for (std::size_t i = 0; i < f.iterations; ++i) run_list(f.body);
                   },
                   [&](const Switch& s) {
                       const std::uint64_t v = register_value(s.cbit_indices, reg);
                       const SwitchCase* chosen = nullptr;
                       const SwitchCase* fallback = nullptr;
                       for (const SwitchCase& c : s.cases) {
                           if (!c.value) {
                               fallback = &c;  // the last default wins
                           } else if (*c.value == v) {
                               chosen = &c;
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

std::string register_key(const ClassicalRegister& reg) {
    std::string key(reg.size(), '0');
    for (std::size_t c = 0; c < reg.size(); ++c) {
        if (reg[c]) key[reg.size() - 1 - c] = '1';
    }
    return key;
}

void dispatch_with_control(const Instruction& instruction, ClassicalRegister& reg, const QuantumHandlers& handlers) {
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
    if (phase == 0.0) return;
    const T c = static_cast<T>(std::cos(phase));
    const T s = static_cast<T>(std::sin(phase));
    for (core::Complex<T>& a : state.amplitudes()) {
        const T x = a.re;
        const T y = a.im;
        a.re = x * c - y * s;
        a.im = x * s + y * c;
    }
}

template <class T>
void dispatch_instruction(const Instruction& instruction, core::StateVector<T>& state, ClassicalRegister& reg,
                          core::ChaCha12Rng& rng) {
    const std::size_t n = state.n_qubits();
    dispatch_control(instruction, reg,
                     Overloaded{
                         [&](const ApplyGate& g) { core::apply_gate_typed(state, g.gate, g.targets); },
                         [&](const ApplyNoise& a) { a.channel.apply_to(state, a.target, rng); },
                         [&](const Measure& m) {
                             check_body_qubit("Measure", m.qubit, n);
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
                         [&](const ApplyNoise& a) {
                             const auto ops = a.channel.template kraus_operators<T>();
                             rho.apply_kraus_1q(ops, a.target);
                         },
                         [&](const Measure& m) {
                             write_flag(reg, m.cbit, rho.measure_collapse(m.qubit, rng) ? 1 : 0);
                         },
                         [&](const Reset& r) { rho.reset_qubit(r.qubit); },
                         [&](const auto&) {},
                     });
}

namespace {

// The shot loop of both representations: every shot starts from |0...0> and a
// zero register (the buffers are reinitialised rather than reallocated), runs
// the circuit once, and counts the outcome the top-level flags ask for.
template <class T, class RunShot, class SampleAll>
CountsMap run_trajectories(const Circuit& circuit, std::size_t shots, std::vector<core::Complex<T>>& buffer,
                           ClassicalRegister& reg, RunShot run_shot, SampleAll sample_all) {
    const OutcomeFlags flags = outcome_flags(circuit.instructions());
    const std::size_t trajectories = std::max<std::size_t>(shots, 1);
    CountsMap counts;
    for (std::size_t shot = 0; shot < trajectories; ++shot) {
        if (shot > 0) {
            std::fill(buffer.begin(), buffer.end(), core::Complex<T>{});
            buffer[0] = core::Complex<T>{1, 0};
            std::fill(reg.begin(), reg.end(), 0);
        }
        run_shot();
        if (shots == 0) continue;
        if (flags.measure_all) ++counts[sample_all()];
        else if (flags.measure) ++counts[register_key(reg)];
    }
    return counts;
}

}  // namespace

template <class T>
StatevectorShots<T> run_shots_statevector(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng) {
    const std::size_t n = circuit.n_qubits();
    core::StateVector<T>::check_creatable(n);  // before the register is allocated
    ClassicalRegister reg(circuit.n_cbits(), 0);
    core::StateVector<T> state(n);
    CountsMap counts = run_trajectories(
        circuit, shots, state.amplitudes(), reg,
        [&] {
            for (const Instruction& ins : circuit.instructions()) dispatch_instruction(ins, state, reg, rng);
            apply_global_phase(state, circuit.global_phase());
        },
        [&] { return sample_once(state, rng); });
    return {std::move(counts), std::move(state)};
}

template <class T>
DensityShots<T> run_shots_density(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng) {
    const std::size_t n = circuit.n_qubits();
    core::DensityMatrix<T>::check_creatable(n);  // before the register is allocated
    ClassicalRegister reg(circuit.n_cbits(), 0);
    core::DensityMatrix<T> rho(n);
    CountsMap counts = run_trajectories(
        circuit, shots, rho.entries(), reg,
        [&] {
            for (const Instruction& ins : circuit.instructions()) dispatch_instruction_density(ins, rho, reg, rng);
        },
        [&] {
            const std::vector<double> diag = rho.diagonal_probabilities();
            const std::vector<double> cdf = build_cdf(std::span<const double>(diag));
            return qubit_key(outcome_index(cdf, rng.next_f64()), n);
        });
    return {std::move(counts), std::move(rho)};
}

#define LUMO_INSTANTIATE(T)                                                                                   \
    template void apply_global_phase<T>(core::StateVector<T>&, double);                                      \
    template void dispatch_instruction<T>(const Instruction&, core::StateVector<T>&, ClassicalRegister&,      \
                                          core::ChaCha12Rng&);                                                \
    template void dispatch_instruction_density<T>(const Instruction&, core::DensityMatrix<T>&,                \
                                                  ClassicalRegister&, core::ChaCha12Rng&);                    \
    template StatevectorShots<T> run_shots_statevector<T>(const Circuit&, std::size_t, core::ChaCha12Rng&);   \
    template DensityShots<T> run_shots_density<T>(const Circuit&, std::size_t, core::ChaCha12Rng&);
LUMO_INSTANTIATE(float)
LUMO_INSTANTIATE(double)
#undef LUMO_INSTANTIATE

}  // namespace lumo::simulator
