#include "simulator/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/fault.hpp"
#include "core/gate_run.hpp"
#include "core/memory_limit.hpp"
#include "simulator/density_ops.hpp"
#include "simulator/shot_plan.hpp"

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

// The gates of a stretch of top-level ApplyGate instructions.
std::vector<core::GateOp> gate_ops(std::span<const Instruction> gates) {
    std::vector<core::GateOp> ops;
    ops.reserve(gates.size());
    for (const Instruction& ins : gates) {
        const auto& a = std::get<ApplyGate>(ins.node);
        ops.push_back(core::gate_op(a.gate, a.targets));
    }
    return ops;
}

// What the shot loop needs to know about each representation.
template <class T>
struct StatevectorTrajectory {
    using State = core::StateVector<T>;
    static constexpr Representation kRep = Representation::Statevector;
    template <class S>
    static auto& buffer(S& s) { return s.amplitudes(); }
    static std::size_t state_bytes(std::size_t n) { return (std::size_t{1} << n) * sizeof(core::Complex<T>); }
    // sample_once builds one cumulative entry per amplitude.
    static std::size_t table_bytes(std::size_t n) { return (std::size_t{1} << n) * sizeof(double); }
    static void dispatch(const Instruction& ins, State& s, ClassicalRegister& reg, core::ChaCha12Rng& rng) {
        dispatch_instruction(ins, s, reg, rng);
    }
    // A stretch of top-level gates runs cache-blocked; its plan is made once
    // and serves every shot.
    struct Gates {
        std::vector<core::GateOp> ops;
        core::GateRunPlan plan;
    };
    static Gates prepare(std::span<const Instruction> gates, std::size_t n) {
        Gates g;
        g.ops = gate_ops(gates);
        g.plan = core::plan_gate_run(n, g.ops, core::cache_block_bits(sizeof(core::Complex<T>), 2),
                                     core::cache_block_bits(sizeof(core::Complex<T>), 1));
        return g;
    }
    static void apply_gates(State& s, const Gates& g) { core::run_gate_plan(s, g.ops, g.plan); }
    static void finish(State& s, const Circuit& c) { apply_global_phase(s, c.global_phase()); }
    static std::string sample_all(const State& s, core::ChaCha12Rng& rng) { return sample_once(s, rng); }
};

template <class T>
struct DensityTrajectory {
    using State = core::DensityMatrix<T>;
    static constexpr Representation kRep = Representation::Density;
    template <class S>
    static auto& buffer(S& s) { return s.entries(); }
    static std::size_t state_bytes(std::size_t n) { return (std::size_t{1} << (2 * n)) * sizeof(core::Complex<T>); }
    // The diagonal and its cumulative list.
    static std::size_t table_bytes(std::size_t n) { return 2 * (std::size_t{1} << n) * sizeof(double); }
    static void dispatch(const Instruction& ins, State& s, ClassicalRegister& reg, core::ChaCha12Rng& rng) {
        dispatch_instruction_density(ins, s, reg, rng);
    }
    // A stretch of top-level gates runs cache-blocked, planned once.
    using Gates = DensityGates<T>;
    static Gates prepare(std::span<const Instruction> gates, std::size_t n) {
        return plan_density_gates<T>(gate_ops(gates), n);
    }
    static void apply_gates(State& s, const Gates& g) { apply_density_gates(s, g); }
    static void finish(State&, const Circuit&) {}  // a global phase cancels in rho
    static std::string sample_all(const State& s, core::ChaCha12Rng& rng) {
        const std::vector<double> diag = s.diagonal_probabilities();
        const std::vector<double> cdf = build_cdf(std::span<const double>(diag));
        return qubit_key(outcome_index(cdf, rng.next_f64()), s.n_qubits());
    }
};

// One shot's working set. The state is created on first use and reused by
// later shots of the same slot.
template <class State>
struct ShotSlot {
    std::optional<State> state;
    ClassicalRegister reg;
    SlotCounts counts;
};

// The lowest shot that faulted: a sequential run would have stopped there.
class FirstFault {
public:
    bool before(std::size_t shot) const { return shot > lowest_.load(std::memory_order_relaxed); }
    void record(std::size_t shot, std::exception_ptr e) {
        const std::lock_guard lock(mutex_);
        if (shot < lowest_.load(std::memory_order_relaxed)) {
            lowest_.store(shot, std::memory_order_relaxed);
            error_ = std::move(e);
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<std::size_t> lowest_{std::numeric_limits<std::size_t>::max()};
    std::mutex mutex_;
    std::exception_ptr error_;
};

// The per-shot loop of both representations: every shot starts from |0...0>
// (or from the state after the deterministic prefix) and a zero register,
// runs the remaining instructions once, and counts the outcome the top-level
// flags ask for. Shots whose word count is fixed may run on the pool, shot k
// reading the generator from word start + k * words; counts, their order and
// the final state are those of the sequential loop.
template <class Traj>
class ShotLoop {
public:
    using State = typename Traj::State;
    using Slot = ShotSlot<State>;

    ShotLoop(const Circuit& circuit, std::size_t shots, ShotOptions options, ProgressMeter* progress,
             ShotExpectations* expectations)
        : circuit_(circuit), shots_(shots), flags_(outcome_flags(circuit.instructions())), progress_(progress),
          expectations_(expectations) {
        const std::size_t n = circuit.n_qubits();
        const std::size_t memory = core::usable_memory().bytes;
        const bool final_sample = shots > 0 && flags_.measure_all;
        const std::size_t table = final_sample ? Traj::table_bytes(n) : 0;
        const ShotPlan plan = plan_shots(circuit.instructions(), Traj::kRep, final_sample);
        // A single trajectory gains nothing from a copy of its own prefix.
        std::size_t prefix = options.reuse_prefix && trajectories() > 1 ? plan.prefix : 0;
        if (prefix > 0 && !prefix_state_fits(Traj::state_bytes(n), table, memory)) prefix = 0;
        const std::span<const Instruction> top(circuit.instructions());
        if (prefix > 0) {
            prefix_state_.emplace(n);
            ClassicalRegister unused_reg;
            core::ChaCha12Rng unused_rng = core::ChaCha12Rng::seed_from_u64(0);
            for (const Step& step : split_steps(top.first(prefix), n))
                run_step(step, *prefix_state_, unused_reg, unused_rng);
            if (unused_rng.word_position() != 0) core::fault("per-shot prefix: a deterministic instruction drew");
        }
        prefix_length_ = prefix;
        steps_ = split_steps(top.subspan(prefix), n);
        words_ = plan.words.value_or(0);
        if (options.parallel) {
            const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
            slots_ = parallel_shot_slots(threads, trajectories(), plan.words.has_value(), Traj::state_bytes(n),
                                         table, prefix > 0, memory);
        }
    }

    std::pair<CountsMap, State> run(core::ChaCha12Rng& rng) {
        // Every shot's first word must be addressable.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - rng.word_position();
        const bool addressable = words_ == 0 || trajectories() <= room / words_;
        return slots_ > 1 && addressable ? run_parallel(rng) : run_sequential(rng);
    }

private:
    // A stretch of consecutive top-level gates, or one other instruction.
    struct Step {
        std::span<const Instruction> instructions;
        std::optional<typename Traj::Gates> gates;  // present for a gate stretch
    };

    static std::vector<Step> split_steps(std::span<const Instruction> list, std::size_t n_qubits) {
        std::vector<Step> steps;
        for (std::size_t i = 0; i < list.size();) {
            std::size_t j = i;
            while (j < list.size() && list[j].is<ApplyGate>()) ++j;
            if (j > i) {
                steps.push_back({list.subspan(i, j - i), Traj::prepare(list.subspan(i, j - i), n_qubits)});
            } else {
                steps.push_back({list.subspan(i, 1), std::nullopt});
                j = i + 1;
            }
            i = j;
        }
        return steps;
    }

    static void run_step(const Step& step, State& state, ClassicalRegister& reg, core::ChaCha12Rng& rng) {
        if (step.gates) Traj::apply_gates(state, *step.gates);
        else Traj::dispatch(step.instructions.front(), state, reg, rng);
    }

    std::size_t trajectories() const { return std::max<std::size_t>(shots_, 1); }

    // The one place a shot runs, from its start state to its counted outcome.
    void run_shot(Slot& slot, core::ChaCha12Rng& rng, std::size_t shot) const {
        start_state(slot);
        std::fill(slot.reg.begin(), slot.reg.end(), 0);
        State& state = *slot.state;
        // The shared prefix counts as run by every shot.
        if (progress_ && prefix_length_ > 0) progress_->add(prefix_length_);
        for (const Step& step : steps_) {
            run_step(step, state, slot.reg, rng);
            if (progress_) progress_->add(step.instructions.size());
        }
        Traj::finish(state, circuit_);
        if (expectations_) expectations_->record(shot, state);
        if (shots_ == 0) return;
        std::string key;
        if (flags_.measure_all) key = Traj::sample_all(state, rng);
        else if (flags_.measure) key = register_key(slot.reg);
        else return;
        slot.counts.add(shot, std::move(key));
    }

    void start_state(Slot& slot) const {
        if (!slot.state) {
            if (prefix_state_) slot.state.emplace(*prefix_state_);
            else slot.state.emplace(circuit_.n_qubits());
            return;
        }
        auto& buf = Traj::buffer(*slot.state);
        if (prefix_state_) {
            const auto& from = Traj::buffer(*prefix_state_);
            std::copy(from.begin(), from.end(), buf.begin());
        } else {
            std::fill(buf.begin(), buf.end(), typename State::value_type{});
            buf[0].re = 1;
        }
    }

    Slot new_slot() const { return Slot{std::nullopt, ClassicalRegister(circuit_.n_cbits(), 0), {}}; }

    std::pair<CountsMap, State> run_sequential(core::ChaCha12Rng& rng) const {
        Slot slot = new_slot();
        for (std::size_t shot = 0; shot < trajectories(); ++shot) run_shot(slot, rng, shot);
        return {std::move(slot.counts.counts), std::move(*slot.state)};
    }

    std::pair<CountsMap, State> run_parallel(core::ChaCha12Rng& rng) const {
        struct Worker {
            Slot slot;
            core::ChaCha12Rng rng;
        };
        const std::uint64_t start = rng.word_position();
        const std::size_t last = trajectories() - 1;
        tbb::enumerable_thread_specific<Worker> workers([&] { return Worker{new_slot(), rng}; });
        std::optional<State> last_state;
        FirstFault fault;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, trajectories()), [&](const auto& range) {
            // A thread waiting inside this shot's parallel kernels must not
            // start another shot on the same slot.
            tbb::this_task_arena::isolate([&] {
                Worker& w = workers.local();
                for (std::size_t shot = range.begin(); shot != range.end(); ++shot) {
                    if (fault.before(shot)) return;
                    w.rng.seek_word(start + shot * words_);
                    try {
                        run_shot(w.slot, w.rng, shot);
                    } catch (...) {
                        fault.record(shot, std::current_exception());
                        return;
                    }
                    if (shot == last) {
                        last_state.emplace(std::move(*w.slot.state));
                        w.slot.state.reset();
                    }
                }
            });
        });
        fault.rethrow();
        rng.seek_word(start + trajectories() * words_);
        return {merge_counts(workers), std::move(*last_state)};
    }

    template <class Workers>
    static CountsMap merge_counts(Workers& workers) {
        std::vector<SlotCounts*> slots;
        for (auto& w : workers) slots.push_back(&w.slot.counts);
        return merge_slot_counts(slots);
    }

    const Circuit& circuit_;
    std::size_t shots_;
    OutcomeFlags flags_;
    std::vector<Step> steps_;  // what follows the prefix
    std::optional<State> prefix_state_;
    std::size_t prefix_length_ = 0;
    ProgressMeter* progress_;  // may be called from pool threads
    ShotExpectations* expectations_;  // records from pool threads
    std::uint64_t words_ = 0;
    std::size_t slots_ = 1;
};

}  // namespace

template <class T>
StatevectorShots<T> run_shots_statevector(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                          ShotOptions options, ProgressMeter* progress,
                                          ShotExpectations* expectations) {
    core::StateVector<T>::check_creatable(circuit.n_qubits());  // before the register is allocated
    auto [counts, state] = ShotLoop<StatevectorTrajectory<T>>(circuit, shots, options, progress, expectations).run(rng);
    return {std::move(counts), std::move(state)};
}

template <class T>
DensityShots<T> run_shots_density(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                  ShotOptions options, ProgressMeter* progress,
                                  ShotExpectations* expectations) {
    core::DensityMatrix<T>::check_creatable(circuit.n_qubits());  // before the register is allocated
    auto [counts, rho] = ShotLoop<DensityTrajectory<T>>(circuit, shots, options, progress, expectations).run(rng);
    return {std::move(counts), std::move(rho)};
}

#define LUMO_INSTANTIATE(T)                                                                                   \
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
