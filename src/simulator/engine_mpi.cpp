#include "simulator/engine_mpi.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/fault.hpp"

#if LUMO_WITH_MPI
#include <algorithm>
#include <array>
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
#include "simulator/executor.hpp"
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
        const double p = a.channel.param();
        const auto pauli = [&](core::GateKind kind) {
            const size_t targets[1] = {target};
            sv_.apply(core::kernel_op<T>(core::make_gate(kind), targets));
        };
        switch (a.channel.kind()) {
            case core::NoiseKind::BitFlip:
                if (u < p) pauli(core::GateKind::X);
                return;
            case core::NoiseKind::PhaseFlip:
                if (u < p) pauli(core::GateKind::Z);
                return;
            case core::NoiseKind::Depolarizing: {
                const double m = p * -0.75 + 1.0;
                if (u < m) return;
                const double quarter = p * 0.25;
                const double t1 = quarter + m;
                const double t2 = quarter + t1;
                pauli(u < t1 ? core::GateKind::X : (u < t2 ? core::GateKind::Y : core::GateKind::Z));
                return;
            }
            case core::NoiseKind::AmplitudeDamping: kraus_trajectory(a.channel.template kraus_operators<T>(), target, u);
        }
    }

    // Outcome indices of `shots` draws from the cumulative distribution, as
    // the single-process sampler finds them: the first index whose running
    // sum exceeds the draw, the last entry counting as exactly 1.0.
    IndexCounts sample_indices(std::uint64_t shots) {
        sv_.settle();
        const auto& amps = sv_.slice().amplitudes();
        const std::uint64_t offset = sv_.offset();
        const std::uint64_t last = (std::uint64_t{1} << sv_.n_qubits()) - 1;
        constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
        std::map<std::uint64_t, std::uint64_t> owned;
        std::vector<double> draws;
        for (std::uint64_t left = shots; left > 0;) {
            const auto m = static_cast<size_t>(std::min(left, kChunk));
            left -= m;
            draws.resize(m);
            for (auto& u : draws) u = rng_.next_f64();
            // Only counts come out, so the draws may be matched in sorted order.
            std::sort(draws.begin(), draws.end());
            struct Carry {
                double acc;
                std::uint64_t next;  // draws before this one have their outcome
            } carry{0.0, 0};
            mpi::ordered_scan(&carry, sizeof carry, [&](void* raw) {
                Carry c;
                std::memcpy(&c, raw, sizeof c);
                for (size_t i = 0; i < amps.size() && c.next < m; ++i) {
                    c.acc += static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
                    const double bound = offset + i == last ? 1.0 : c.acc;
                    std::uint64_t j = c.next;
                    while (j < m && draws[j] < bound) ++j;
                    if (j > c.next) owned[offset + i] += j - c.next;
                    c.next = j;
                }
                std::memcpy(raw, &c, sizeof c);
            });
        }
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

    // Whole-vector norm in index order (components widened first), then the
    // factor formed in 64 bits and rounded to T.
    void renormalise() {
        sv_.settle();
        auto& amps = sv_.slice().amplitudes();
        const double s = mpi::ordered_sum([&](double acc) {
            for (const auto& a : amps) {
                const double re = a.re, im = a.im;
                acc += re * re + im * im;
            }
            return acc;
        });
        if (!(s > 0.0)) return;
        const T f = static_cast<T>(1.0 / std::sqrt(s));
        for (auto& a : amps) {
            a.re *= f;
            a.im *= f;
        }
    }

    void kraus_trajectory(const std::vector<core::Mat2<T>>& ops, size_t target, double u) {
        sv_.settle();
        size_t chosen = ops.size() - 1;
        double c = 0.0;
        for (size_t k = 0; k + 1 < ops.size(); ++k) {
            const core::Mat2<T>& op = ops[k];
            c += sv_.ordered_pair_sum(target, [&](double acc, const core::Complex<T>* lo, const core::Complex<T>* hi,
                                                  size_t len) {
                for (size_t j = 0; j < len; ++j) {
                    const core::Complex<T> r0 = op[0] * lo[j] + op[1] * hi[j];
                    const core::Complex<T> r1 = op[2] * lo[j] + op[3] * hi[j];
                    acc += static_cast<double>(r0.norm_sq());
                    acc += static_cast<double>(r1.norm_sq());
                }
                return acc;
            });
            if (c > u) {
                chosen = k;
                break;
            }
        }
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
    if (seed) return core::ChaCha12Rng::seed_from_u64(*seed);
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

struct OutcomeFlags {
    bool measure_all = false;
    bool measure = false;
    bool noise = false;
};

OutcomeFlags top_level_flags(const Circuit& circuit) {
    OutcomeFlags f;
    for (const Instruction& ins : circuit.instructions()) {
        f.measure_all = f.measure_all || ins.is<MeasureAll>();
        f.measure = f.measure || ins.is<Measure>();
        f.noise = f.noise || ins.is<ApplyNoise>();
    }
    return f;
}

CountsMap keyed(const IndexCounts& indices, const std::function<std::string(std::uint64_t)>& key) {
    CountsMap counts;
    for (const auto& [index, count] : indices) counts[key(index)] += count;
    return counts;
}

template <class T>
CountsMap run_static(const Circuit& circuit, std::size_t shots, mpi::DistributedStateVector<T>& sv,
                     core::ChaCha12Rng& rng) {
    DistributedRun<T> run(sv, rng);
    std::vector<CbitPair> cbit_map;
    bool measure_all = false;
    // Gates go in windows, so the layout can look ahead without holding the
    // matrices of a whole long circuit.
    constexpr size_t kWindow = 4096;
    std::vector<core::KernelOp<T>> window;
    for (const Instruction& ins : circuit.instructions()) {
        if (const auto* g = ins.get_if<ApplyGate>()) window.push_back(core::kernel_op<T>(g->gate, g->targets));
        else if (const auto* m = ins.get_if<Measure>()) cbit_map.emplace_back(m->qubit, m->cbit);
        else if (ins.is<MeasureAll>()) measure_all = true;
        else core::fault("static path: unexpected instruction " + instruction_text(ins));
        if (window.size() == kWindow) {
            sv.apply_all(window);
            window.clear();
        }
    }
    sv.apply_all(window);
    sv.settle();
    apply_global_phase(sv.slice(), circuit.global_phase());
    if (shots == 0 || (!measure_all && cbit_map.empty())) return {};
    const IndexCounts indices = run.sample_indices(shots);
    const size_t n = circuit.n_qubits(), n_cbits = circuit.n_cbits();
    if (measure_all) return keyed(indices, [&](std::uint64_t x) { return qubit_key(x, n); });
    return keyed(indices, [&](std::uint64_t x) { return cbit_key(x, cbit_map, n_cbits); });
}

template <class T>
CountsMap run_per_shot(const Circuit& circuit, std::size_t shots, mpi::DistributedStateVector<T>& sv,
                       core::ChaCha12Rng& rng, ShotExpectations& values) {
    DistributedRun<T> run(sv, rng);
    const OutcomeFlags flags = top_level_flags(circuit);
    ClassicalRegister reg(circuit.n_cbits(), 0);
    const QuantumHandlers handlers{
        [&](const ApplyGate& g) { run.gate(g); },
        [&](const ApplyNoise& a) { run.noise(a); },
        [&](const Measure& m) {
            const std::uint8_t outcome = run.measure(m.qubit);
            if (m.cbit < reg.size()) reg[m.cbit] = outcome;
        },
        [&](const Reset& r) { run.reset(r.qubit); },
    };
    CountsMap counts;
    const std::size_t trajectories = std::max<std::size_t>(shots, 1);
    for (std::size_t shot = 0; shot < trajectories; ++shot) {
        if (shot > 0) {
            sv.reset();
            std::fill(reg.begin(), reg.end(), 0);
        }
        for (const Instruction& ins : circuit.instructions()) dispatch_with_control(ins, reg, handlers);
        sv.settle();
        apply_global_phase(sv.slice(), circuit.global_phase());
        if (!values.observables().empty()) values.record(shot, sv);  // collective
        if (shots == 0) continue;
        if (flags.measure_all) ++counts[qubit_key(run.sample_indices(1).begin()->first, circuit.n_qubits())];
        else if (flags.measure) ++counts[register_key(reg)];
    }
    return counts;
}

template <class T>
SimulationResult run_typed(std::optional<std::uint64_t> seed, const Circuit& circuit, std::size_t shots,
                           const CompiledObservables& obs) {
    using Result = std::conditional_t<sizeof(T) == 8, StatevectorF64, StatevectorF32>;
    const mpi::WorldInfo world = mpi::world();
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
    mpi::DistributedStateVector<T> sv(circuit.n_qubits());
    const OutcomeFlags flags = top_level_flags(circuit);
    const bool per_shot = flags.noise || circuit.has_dynamic();
    ShotExpectations values = collective_shot_expectations(obs, per_shot ? shots : 0);
    CountsMap counts = per_shot ? run_per_shot<T>(circuit, shots, sv, rng, values)
                                : run_static<T>(circuit, shots, sv, rng);
    ExpectationValues expectations = per_shot ? values.mean() : exact_expectations(obs, sv);  // collective
    const SliceInfo slice{circuit.n_qubits(), sv.offset(), world.rank, world.size};
    return Result{std::move(counts), std::move(sv.slice()), slice, std::move(expectations)};
}

}  // namespace

bool mpi_built() { return true; }

SimulationResult run_mpi_statevector(std::optional<std::uint64_t> seed, Precision precision, const Circuit& circuit,
                                     std::size_t shots, const CompiledObservables& obs) {
    // Checked before MPI is touched: importing or refusing never initialises it.
    if (!mpi::launched_by_mpi_launcher()) {
        throw core::UserError(
            "mpi_statevector: 이 프로세스는 MPI 런처로 시작되지 않았습니다. "
            "`mpirun -n 4 python -m morva_sim FILE --backend mpi_statevector` 처럼 mpirun 아래에서 실행하세요");
    }
    std::lock_guard guard(mpi::world_lock());
    try {
        mpi::world();
        mpi::begin_section();
    } catch (const mpi::MpiError& e) {
        throw core::UserError(e.what());
    }
    try {
        check_same_run(seed, precision, circuit, shots);
        check_same_observables(obs);
        return precision == Precision::F64 ? run_typed<double>(seed, circuit, shots, obs)
                                           : run_typed<float>(seed, circuit, shots, obs);
    } catch (const mpi::MpiError& e) {
        throw core::UserError(e.what());
    } catch (const core::UserError&) {
        throw;  // decided alike on every process before any exchange
    } catch (const core::StateTooLargeError&) {
        throw;  // decided before any exchange; hosts with less memory refuse first
    } catch (const core::InternalFault&) {
        throw;  // every process meets the same instruction
    } catch (const std::exception& e) {
        mpi::mark_broken(std::string("mpi_statevector: 분산 실행 중 오류: ") + e.what());
        throw;
    }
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

SimulationResult run_mpi_statevector(std::optional<std::uint64_t>, Precision, const Circuit&, std::size_t,
                                     const CompiledObservables&) {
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
