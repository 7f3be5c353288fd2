#include "simulator/engine_mpi.hpp"

#include <string>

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
        const size_t target = a.target;
        if (target >= sv_.n_qubits()) {
            core::fault("NoiseChannel::apply_to: target " + std::to_string(target) + " 가 범위 벗어남 (n_qubits=" +
                        std::to_string(sv_.n_qubits()) + ")");
        }
        const double u = rng_.next_f64();
        if (a.channel.kind() == core::NoiseKind::AmplitudeDamping) {
            kraus_trajectory(a.channel.template kraus_operators<T>(), target, u);
        } else if (const std::optional<core::GateKind> pauli = a.channel.pauli_choice(u)) {
            const size_t targets[1] = {target};
            sv_.apply(core::kernel_op<T>(core::make_gate(*pauli), targets));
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

    mpi::DistributedStateVector<T>& sv_;
    core::ChaCha12Rng& rng_;
};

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

// FNV-1a over the instructions' text forms: the same on every process that
// holds the same circuit.
std::uint64_t circuit_digest(const Circuit& circuit) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const Instruction& ins : circuit.instructions()) {
        for (const char ch : instruction_text(ins) + "\n") {
            h ^= static_cast<unsigned char>(ch);
            h *= 1099511628211ULL;
        }
    }
    return h;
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
    std::array<std::uint64_t, 9> root = mine;
    mpi::broadcast(root.data(), sizeof root);
    if (!mpi::all_true(mine == root)) {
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
    const bool per_shot = outcome_flags(circuit.instructions(), circuit.n_cbits()).noise || circuit.has_dynamic();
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
    std::exception_ptr refusal;
    try {
        mpi::DistributedStateVector<T>::check_creatable(circuit.n_qubits(), world.size);
    } catch (const core::UserError&) {
        throw;  // the same on every process
    } catch (const core::StateTooLargeError&) {
        refusal = std::current_exception();
    }
    if (!mpi::all_true(!refusal)) {
        if (refusal) std::rethrow_exception(refusal);
        throw core::UserError("mpi_statevector: 다른 프로세스의 메모리에 상태 조각 (" + std::to_string(circuit.n_qubits()) +
                              " 큐비트 상태의 1/" + std::to_string(world.size) + ") 이 들어가지 않아 실행하지 않습니다");
    }
    core::ChaCha12Rng rng = shared_generator(seed);
    const MpiStatevectorBackend<T> backend(circuit, fuse);
    const bool per_shot = outcome_flags(circuit.instructions(), circuit.n_cbits()).noise || circuit.has_dynamic();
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
