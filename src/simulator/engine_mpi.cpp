#include "simulator/engine_mpi.hpp"

#include <string>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/fault.hpp"

#if LUMO_WITH_MPI
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "core/statevector.hpp"
#include "core/memory_limit.hpp"
#include "core/noise.hpp"
#include "core/rng.hpp"
#include "mpi/distributed_statevector.hpp"
#include "mpi/world.hpp"
#include "simulator/cpu_backends.hpp"
#include "simulator/execution.hpp"
#include "simulator/executor.hpp"
#include "simulator/mpi_section.hpp"
#endif

namespace lumo::simulator {

#if LUMO_WITH_MPI

namespace {

using std::size_t;

inline bool bit_of(std::uint64_t x, size_t q) { return q < 64 && ((x >> q) & 1U) != 0; }

// Outcome indices over the whole state -> counts, the same on every process.
using IndexCounts = std::map<std::uint64_t, std::uint64_t>;

// One circuit on the distributed state. Each operation mirrors its
// single-process counterpart step for step; sums that decide an outcome run
// in index order, carried from rank to rank.
template <class T>
class DistributedRun {
public:
    DistributedRun(mpi::DistributedStateVector<T>& state, core::ChaCha12Rng& rng) : sv_(state), rng_(rng) {}

    void gate(const ApplyGate& g) { sv_.apply(core::kernel_op<T>(g.gate, g.targets)); }

    std::uint8_t measure(size_t q) {
        check_qubit("Measure", q);
        sv_.settle();
        auto& amps = sv_.slice().amplitudes();
        const std::uint64_t offset = sv_.offset();
        const double p1 = mpi::ordered_sum([&](double acc) {
            for (size_t i = 0; i < amps.size(); ++i)
                if (bit_of(offset + i, q)) acc += static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
            return acc;
        });
        const double u = rng_.next_f64();
        const bool one = u < p1;
        for (size_t i = 0; i < amps.size(); ++i)
            if (bit_of(offset + i, q) != one) amps[i] = core::Complex<T>{};
        renormalise();
        return one ? 1 : 0;
    }

    void reset(size_t q) {
        check_qubit("Reset", q);
        if (measure(q) == 1) sv_.flip(q);
    }

    void noise(const ApplyNoise& a) {
        const core::NoiseChannel& ch = a.channel;
        core::check_channel_targets("NoiseChannel::apply_to", a.targets, ch.n_qubits(), sv_.n_qubits());
        const double u = rng_.next_f64();
        const size_t k = a.targets.size();
        if (const core::UnitaryMixture* mix = ch.mixture()) {
            const core::ChannelMatrix& m = mix->unitaries[ch.mixture_choice(u)];
            if (m.empty()) return;
            core::KernelOp<T> call;
            if (k == 1) {
                call.m = core::channel_mat2<T>(m);
            } else if (k == 2) {
                call.shape = core::KernelShape::TwoQubit;
                call.u = core::channel_mat4<T>(m);
                call.q[1] = a.targets[1];
            } else {
                apply_local_dense(a.targets, core::channel_dense<T>(m));
                return;
            }
            call.q[0] = a.targets[0];
            sv_.apply(call);
        } else if (k == 1) {
            kraus_trajectory(ch.template kraus_operators<T>(), a.targets[0], u);
        } else {
            kraus_trajectory_local(ch.template kraus_dense<T>(), a.targets, u);
        }
    }

    // Outcome indices of `shots` draws, matched against the running sum in
    // index order as the single-process sampler does, the sum and the draws'
    // place carried from rank to rank.
    IndexCounts sample_indices(std::uint64_t shots) {
        sv_.settle();
        const std::span<const core::Complex<T>> amps(sv_.slice().amplitudes());
        const std::uint64_t offset = sv_.offset();
        const std::uint64_t last = (std::uint64_t{1} << sv_.n_qubits()) - 1;
        std::map<std::uint64_t, std::uint64_t> owned;
        for_sorted_draw_batches(shots, rng_, [&](std::span<const double> sorted) {
            RunningMatch at;
            mpi::ordered_scan(&at, sizeof at, [&](void* raw) {
                RunningMatch here;
                std::memcpy(&here, raw, sizeof here);
                match_amplitudes<T>(amps, offset, last, sorted, here,
                                    [&](std::uint64_t index, std::uint64_t count) { owned[index] += count; });
                std::memcpy(raw, &here, sizeof here);
            });
        });
        std::vector<std::uint64_t> flat;
        for (const auto& [index, count] : owned) flat.insert(flat.end(), {index, count});
        const std::vector<std::uint64_t> all = mpi::all_gather(flat);
        IndexCounts counts;
        for (size_t k = 0; k + 1 < all.size(); k += 2) counts[all[k]] += all[k + 1];
        return counts;
    }

private:
    void check_qubit(const char* what, size_t q) const {
        if (q >= sv_.n_qubits()) {
            core::fault(std::string(what) + ": qubit " + std::to_string(q) + " out of range (n_qubits=" +
                        std::to_string(sv_.n_qubits()) + ")");
        }
    }

    // Whole-vector norm in index order, carried from rank to rank, then the
    // core's scaling.
    void renormalise() {
        sv_.settle();
        const std::span<core::Complex<T>> amps(sv_.slice().amplitudes());
        const double s =
            mpi::ordered_sum([&](double acc) { return core::widened_norm_sq(std::span<const core::Complex<T>>(amps), acc); });
        core::scale_to_unit(amps, s);
    }

    void kraus_trajectory(const std::vector<core::Mat2<T>>& ops, size_t target, double u) {
        sv_.settle();
        const size_t chosen = core::kraus_choice(ops.size(), u, [&](size_t k) {
            return sv_.ordered_pair_sum(target, [&](double acc, const core::Complex<T>* lo, const core::Complex<T>* hi,
                                                    size_t len) { return core::kraus_pair_terms(ops[k], lo, hi, len, acc); });
        });
        core::KernelOp<T> call;
        call.shape = core::KernelShape::Single;
        call.m = ops[chosen];
        call.q[0] = target;
        sv_.apply(call);
        renormalise();
    }

    // Channels of several qubits, all within the slice (the run checks that
    // first): each group lies in one slice, so the weights run rank by rank
    // in the single process's order.
    void kraus_trajectory_local(const std::vector<std::vector<core::Complex<T>>>& ops,
                                const std::vector<size_t>& targets, double u) {
        sv_.settle();
        const std::span<const core::Complex<T>> amps(sv_.slice().amplitudes());
        const size_t chosen = core::kraus_choice(ops.size(), u, [&](size_t k) {
            return mpi::ordered_sum([&](double acc) { return core::kraus_group_terms<T>(amps, ops[k], targets, acc); });
        });
        if (targets.size() == 2) {
            core::KernelOp<T> call;
            call.shape = core::KernelShape::TwoQubit;
            std::copy(ops[chosen].begin(), ops[chosen].end(), call.u.begin());
            call.q[0] = targets[0];
            call.q[1] = targets[1];
            sv_.apply(call);
        } else {
            apply_local_dense(targets, ops[chosen]);
        }
        renormalise();
    }

    void apply_local_dense(const std::vector<size_t>& targets, const std::vector<core::Complex<T>>& m) {
        sv_.settle();
        for (const size_t q : targets)
            if (q >= sv_.n_local()) core::fault("apply_local_dense: qubit " + std::to_string(q) + " is not local");
        core::apply_dense<T>(sv_.slice().amplitudes(), m, targets);
    }

    mpi::DistributedStateVector<T>& sv_;
    core::ChaCha12Rng& rng_;
};

// Channels the distributed state cannot run yet: a Kraus channel of several
// qubits, or a mixture of three, on a qubit that selects the process (its
// groups would span processes). Refused alike on every process before the run.
void check_distributable_noise(const Instruction& ins, size_t n_local) {
    const auto list = [&](const InstructionList& l) {
        for (const Instruction& inner : l) check_distributable_noise(inner, n_local);
    };
    std::visit(Overloaded{
                   [&](const ApplyNoise& a) {
                       if (a.targets.size() < 2 || (a.channel.mixture() && a.targets.size() == 2)) return;
                       for (const size_t q : a.targets) {
                           if (q < n_local) continue;
                           throw core::UserError(
                               "mpi_statevector: " + std::to_string(a.targets.size()) + "-qubit 노이즈 채널의 qubit " +
                               std::to_string(q) + " 이 프로세스를 나누는 qubit 입니다 (로컬 qubit 은 0.." +
                               std::to_string(n_local - 1) + "). 이런 채널은 아직 로컬 qubit 에서만 분산 실행됩니다");
                       }
                   },
                   [&](const IfEq& c) { check_distributable_noise(*c.body, n_local); },
                   [&](const IfElse& c) {
                       list(c.then_body);
                       if (c.else_body) list(*c.else_body);
                   },
                   [&](const WhileLoop& w) { list(w.body); },
                   [&](const ForLoop& f) { list(f.body); },
                   [&](const Switch& sw) {
                       for (const SwitchCase& c : sw.cases) list(c.body);
                   },
                   [](const auto&) {},
               },
               ins.node);
}

// The same generator on every process: from the seed, or from rank 0's entropy.
core::ChaCha12Rng shared_generator(std::optional<std::uint64_t> seed) {
    if (seed) return make_generator(seed);
    std::array<std::uint8_t, 32> key{};
    if (mpi::world().rank == 0) {
        core::ChaCha12Rng fresh = core::ChaCha12Rng::from_entropy();
        for (size_t w = 0; w < 4; ++w) {
            const std::uint64_t v = fresh.next_u64();
            std::memcpy(key.data() + 8 * w, &v, sizeof v);
        }
    }
    mpi::broadcast(key.data(), key.size());
    return core::ChaCha12Rng::from_seed(key);
}

// Over the instructions' text forms: the same on every process that holds
// the same circuit.
std::uint64_t circuit_digest(const Circuit& circuit) {
    core::Fnv1a h;
    for (const Instruction& ins : circuit.instructions()) h.bytes(instruction_text(ins) + "\n");
    return h.value();
}

// Processes that disagree on the run would wait for each other forever.
void check_same_run(std::optional<std::uint64_t> seed, Precision precision, const Circuit& circuit,
                    std::size_t shots) {
    const double phase = circuit.global_phase();
    std::uint64_t phase_bits = 0;
    std::memcpy(&phase_bits, &phase, sizeof phase);
    const std::array<std::uint64_t, 9> mine = {circuit.n_qubits(),
                                               circuit.n_cbits(),
                                               circuit.instructions().size(),
                                               circuit_digest(circuit),
                                               phase_bits,
                                               shots,
                                               seed ? 1U : 0U,
                                               seed.value_or(0),
                                               precision == Precision::F64 ? 64U : 32U};
    if (!mpi::same_as_root(mine)) {
        throw core::UserError(
            "mpi_statevector: 프로세스마다 회로나 인자 (회로의 명령, qubit 수, cbit 수, global_phase, shots, seed, "
            "precision) 가 다릅니다. 모든 프로세스가 같은 run(...) 을 호출해야 합니다");
    }
}

// Measurements sampled at the end, keyed from whole-state indices.
CountsMap keyed(const IndexCounts& indices, const std::function<std::string(std::uint64_t)>& key) {
    CountsMap counts;
    for (const auto& [index, count] : indices) counts[key(index)] += count;
    return counts;
}

// The distributed state vector as a state backend. Every call is collective;
// decisions the shot loop takes from local facts (memory) are agreed on by
// all processes, so every process runs the same steps.
template <class T>
class MpiStatevectorBackend {
public:
    using State = mpi::DistributedStateVector<T>;
    using Stretch = std::vector<core::KernelOp<T>>;
    static constexpr Representation kRep = Representation::Statevector;

    // fuse: the gates of each stretch joined by the plan a single process makes.
    MpiStatevectorBackend(const Circuit& circuit, bool fuse)
        : n_(circuit.n_qubits()), n_cbits_(circuit.n_cbits()), phase_(circuit.global_phase()),
          processes_(static_cast<std::size_t>(mpi::world().size)), fuse_(fuse) {}

    bool parallel_shots() const { return false; }
    bool agree(bool x) const { return mpi::all_true(x); }
    std::size_t n_qubits() const { return n_; }
    std::size_t n_cbits() const { return n_cbits_; }
    // The slice and its two exchange buffers.
    std::size_t state_bytes() const {
        const std::size_t slice = ((std::size_t{1} << n_) / processes_) * sizeof(core::Complex<T>);
        return slice + 2 * std::min(slice, mpi::kExchangeChunkBytes);
    }
    std::size_t table_bytes() const { return 0; }  // one shot's draw is matched on the fly
    // Gates go in windows, so the layout can look ahead without holding the
    // matrices of a whole long circuit.
    std::size_t static_stretch(bool) const { return kWindow; }

    State new_state() const { return State(n_); }
    void restart(State& s) const { s.reset(); }
    void assign(State& s, const State& from) const { s.assign(from); }

    bool joins_stretch(const Instruction& ins) const { return ins.is<ApplyGate>(); }
    Stretch prepare(std::span<const Instruction> gates) const {
        // Stretches cut at kWindow are cut on fusion windows' edges: the
        // plan of a single process's uncut stretch.
        static_assert(kWindow % core::kFusionWindow == 0);
        if (fuse_) {
            const std::vector<core::GateOp> ops = gate_ops(gates);
            return core::fused_kernel_ops<T>(ops, core::plan_fusion(ops));
        }
        Stretch ops;
        ops.reserve(gates.size());
        for (const Instruction& ins : gates) {
            const auto& g = std::get<ApplyGate>(ins.node);
            ops.push_back(core::kernel_op<T>(g.gate, g.targets));
        }
        return ops;
    }
    void apply(State& s, const Stretch& ops) const {
        const std::span<const core::KernelOp<T>> all(ops);
        for (std::size_t i = 0; i < all.size(); i += kWindow) s.apply_all(all.subspan(i, std::min(kWindow, all.size() - i)));
    }
    void dispatch(const Instruction& ins, State& s, ClassicalRegister& reg, core::ChaCha12Rng& rng) const {
        DistributedRun<T> run(s, rng);
        const QuantumHandlers handlers{
            [&](const ApplyGate& g) { run.gate(g); },
            [&](const ApplyNoise& a) { run.noise(a); },
            [&](const Measure& m) {
                const std::uint8_t outcome = run.measure(m.qubit);
                if (m.cbit < reg.size()) reg[m.cbit] = outcome;
            },
            [&](const Reset& r) { run.reset(r.qubit); },
        };
        dispatch_with_control(ins, reg, handlers);
    }
    void finish(State& s) const {
        s.settle();
        apply_global_phase(s.slice(), phase_);
    }

    std::uint64_t sample_index(State& s, core::ChaCha12Rng& rng) const {
        return DistributedRun<T>(s, rng).sample_indices(1).begin()->first;
    }
    // Refused on every process when one cannot hold it.
    ShotExpectations shot_expectations(const CompiledObservables& obs, std::size_t shots) const {
        return collective_shot_expectations(obs, shots);
    }
    CountsMap sample_terminal(State& s, std::uint64_t shots, const Terminal& term, core::ChaCha12Rng& rng) const {
        const IndexCounts indices = DistributedRun<T>(s, rng).sample_indices(shots);
        if (term.measure_all) return keyed(indices, [&](std::uint64_t x) { return qubit_key(x, n_); });
        return keyed(indices, [&](std::uint64_t x) { return cbit_key(x, term.cbit_map, n_cbits_); });
    }

private:
    static constexpr std::size_t kWindow = 4096;

    std::size_t n_;
    std::size_t n_cbits_;
    double phase_;
    std::size_t processes_;
    bool fuse_;
};

// A state too small to give every process 4 amplitudes (2 qubits) is not
// split: it runs whole on every process.
bool too_small_to_split(std::size_t n_qubits, int world_size) {
    const auto p = static_cast<unsigned>(world_size);
    if (world_size < 1 || (p & (p - 1)) != 0) return false;  // refused by the split's own check
    return n_qubits >= 1 && n_qubits < static_cast<std::size_t>(std::countr_zero(p)) + 2;
}

// The whole state on every process from the shared generator: each process
// holds the single-process result.
template <class T>
SimulationResult run_whole(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                           ShotOptions options, const CompiledObservables& obs, bool fuse) {
    core::StateVector<T>::check_creatable(circuit.n_qubits());
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    core::ChaCha12Rng rng = shared_generator(seed);
    const CpuStatevectorBackend<T> backend(circuit.n_qubits(), circuit.n_cbits(), circuit.global_phase(), fuse);
    const bool per_shot = runs_per_shot(circuit.instructions(), circuit.n_cbits(), Representation::Statevector);
    const ShotProgram program = flagged_program(circuit);
    auto r = run_circuit(backend, circuit, shots, rng, per_shot ? &program : nullptr, ProgressHook{}, options, obs);
    return StatevectorResult<T>{std::move(r.counts), std::move(r.state), std::nullopt, std::move(r.expectations), fuse};
}

template <class T>
SimulationResult run_typed(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                           ShotOptions options, const CompiledObservables& obs, bool fuse) {
    const mpi::WorldInfo world = mpi::world();
    if (too_small_to_split(circuit.n_qubits(), world.size)) return run_whole<T>(seed, circuit, shots, options, obs, fuse);
    // Memory may differ between hosts: every process refuses if one must.
    mpi::refuse_together<core::StateTooLargeError, core::UserError>(
        [&] { mpi::DistributedStateVector<T>::check_creatable(circuit.n_qubits(), world.size); },
        "mpi_statevector: 다른 프로세스의 메모리에 상태 조각 (" + std::to_string(circuit.n_qubits()) + " 큐비트 상태의 1/" +
            std::to_string(world.size) + ") 이 들어가지 않아 실행하지 않습니다");
    const size_t n_local =
        circuit.n_qubits() - static_cast<size_t>(std::countr_zero(static_cast<unsigned>(world.size)));
    for (const Instruction& ins : circuit.instructions()) check_distributable_noise(ins, n_local);
    core::ChaCha12Rng rng = shared_generator(seed);
    const MpiStatevectorBackend<T> backend(circuit, fuse);
    const bool per_shot = runs_per_shot(circuit.instructions(), circuit.n_cbits(), Representation::Statevector);
    // No progress hook: a hook that stops one process would leave the others waiting.
    const ShotProgram program = flagged_program(circuit);
    auto r = run_circuit(backend, circuit, shots, rng, per_shot ? &program : nullptr,
                         ProgressHook{}, options, obs);
    const SliceInfo slice{circuit.n_qubits(), r.state.offset(), world.rank, world.size};
    return StatevectorResult<T>{std::move(r.counts), std::move(r.state.slice()), slice, std::move(r.expectations), fuse};
}

}  // namespace

bool mpi_built() { return true; }

MpiPlace mpi_place() {
    if (!mpi::launched_by_mpi_launcher()) return {};
    std::lock_guard guard(mpi::world_lock());
    try {
        const mpi::WorldInfo w = mpi::world();
        return {w.rank, w.size};
    } catch (const mpi::MpiError& e) {
        throw core::UserError(e.what());
    }
}

SimulationResult run_mpi_statevector(std::optional<std::uint64_t> seed, Precision precision, const Circuit& circuit,
                                     std::size_t shots, ShotOptions options, const CompiledObservables& obs,
                                     bool fuse) {
    // Checked before MPI is touched: importing or refusing never initialises it.
    return run_mpi_section(
        "mpi_statevector: 이 프로세스는 MPI 런처로 시작되지 않았습니다. "
        "`mpirun -n 4 python -m morva_sim FILE --backend mpi_statevector` 처럼 mpirun 아래에서 실행하세요",
        "mpi_statevector: 분산 실행 중 오류: ", [&] {
            check_same_run(seed, precision, circuit, shots);
            check_same_observables(obs);
            return precision == Precision::F64 ? run_typed<double>(seed, circuit, shots, options, obs, fuse)
                                               : run_typed<float>(seed, circuit, shots, options, obs, fuse);
        });
}

template <class T>
std::vector<core::Complex<T>> gather_state(const core::StateVector<T>& local, const SliceInfo& slice) {
    std::lock_guard guard(mpi::world_lock());
    try {
        mpi::world();  // refuses a broken world
    } catch (const mpi::MpiError& e) {
        throw core::UserError(e.what());
    }
    mpi::begin_section();
    const size_t n = slice.n_qubits;
    bool fits = true;
    try {
        core::ensure_state_fits("state vector", n, n, sizeof(core::Complex<T>));
    } catch (const core::StateTooLargeError&) {
        fits = false;
    }
    try {
        // Every process gives the same answer, the one short of memory too.
        if (!mpi::all_true(fits)) {
            throw core::UserError("statevector(): 분산 실행의 전체 상태 (" + std::to_string(n) +
                                  " 큐비트) 는 한 프로세스의 메모리에 들어가지 않습니다. "
                                  "local_statevector() 로 이 프로세스의 조각과 그 오프셋을 받으세요");
        }
        std::vector<core::Complex<T>> all(std::size_t{1} << n);
        const auto& amps = local.amplitudes();
        mpi::all_gather_bytes(amps.data(), amps.size() * sizeof(core::Complex<T>), all.data());
        return all;
    } catch (const mpi::MpiError& e) {
        throw core::UserError(e.what());
    }
}

#else

bool mpi_built() { return false; }

MpiPlace mpi_place() { return {}; }

SimulationResult run_mpi_statevector(std::optional<std::uint64_t>, Precision, const Circuit&, std::size_t, ShotOptions,
                                     const CompiledObservables&, bool) {
    throw core::UserError(
        "mpi_statevector: 이 모듈은 MPI 없이 빌드되었습니다. MPI (libopenmpi-dev) 를 설치한 뒤 다시 빌드하세요");
}

template <class T>
std::vector<core::Complex<T>> gather_state(const core::StateVector<T>&, const SliceInfo&) {
    core::fault("gather_state: built without MPI");  // no distributed result exists then
}

#endif

template std::vector<core::Complex<double>> gather_state<double>(const core::StateVector<double>&, const SliceInfo&);
template std::vector<core::Complex<float>> gather_state<float>(const core::StateVector<float>&, const SliceInfo&);

}  // namespace lumo::simulator
