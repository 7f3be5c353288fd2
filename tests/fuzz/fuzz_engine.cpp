// Engine: a small circuit of every instruction kind (up to 8 qubits) runs on
// every CPU path and precision (the density matrix while its work stays
// small) without a fault, leaves a normalised state and
// counts that add up to the shots; the static noiseless state vector and
// density matrix agree, a seeded run repeats bit for bit, and the fast shot
// paths (parallel shots, prefix reuse) give the plain loop's results byte for
// byte. Beside them: a fused run repeats bit for bit and holds the
// gate-by-gate state to rounding, an observable's exact value is the state's,
// a run split into shot ranges merges into the whole run byte for byte, and
// the gradient of a gates-only circuit matches the parameter-shift rule.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "circuit_decoder.hpp"
#include "core/rng.hpp"
#include "simulator/engine.hpp"
#include "simulator/gradient.hpp"
#include "simulator/shot_plan.hpp"
#include "simulator/executor.hpp"

namespace {

using namespace lumo;
using simulator::Backend;
using simulator::Precision;

const simulator::Circuit* current = nullptr;  // shown with every failure

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_engine: %s\n%zu qubits, global phase %.17g: %s\n", what.c_str(), current->n_qubits(),
                 current->global_phase(), simulator::instruction_list_text(current->instructions()).c_str());
    std::abort();
}

bool has_noise(const simulator::InstructionList& list);
bool has_noise(const simulator::Instruction& ins) {
    return std::visit(simulator::Overloaded{
                          [](const simulator::ApplyNoise&) { return true; },
                          [](const simulator::IfEq& i) { return has_noise(*i.body); },
                          [](const simulator::IfElse& i) {
                              return has_noise(i.then_body) || (i.else_body && has_noise(*i.else_body));
                          },
                          [](const simulator::WhileLoop& i) { return has_noise(i.body); },
                          [](const simulator::ForLoop& i) { return has_noise(i.body); },
                          [](const simulator::Switch& s) {
                              for (const auto& c : s.cases)
                                  if (has_noise(c.body)) return true;
                              return false;
                          },
                          [](const auto&) { return false; },
                      },
                      ins.node);
}
bool has_noise(const simulator::InstructionList& list) {
    for (const auto& ins : list)
        if (has_noise(ins)) return true;
    return false;
}

void check_counts(const simulator::CountsMap& counts, const simulator::Circuit& c, std::size_t shots) {
    // A top-level MeasureAll samples every shot; otherwise a Measure into the
    // register at any depth makes every shot record its register.
    const simulator::OutcomeFlags flags = simulator::outcome_flags(c.instructions(), c.n_cbits());
    const bool all = flags.measure_all;
    const bool some = flags.measure;
    const std::size_t width = all ? c.n_qubits() : c.n_cbits();
    std::uint64_t total = 0;
    for (const auto& [key, n] : counts) {
        if (key.size() != width) fail("key width " + key);
        for (char ch : key)
            if (ch != '0' && ch != '1') fail("key text " + key);
        if (n == 0) fail("zero count");
        total += n;
    }
    const std::uint64_t want = (shots > 0 && (all || some)) ? shots : 0;
    if (total != want) fail("counts add up to " + std::to_string(total));
}

template <class T>
void check_state(const core::StateVector<T>& sv, double tol) {
    if (!(tol < 1)) return;  // angles so large that the matrices mean nothing
    double norm = 0;
    for (const auto& a : sv.amplitudes()) {
        if (!std::isfinite(a.re) || !std::isfinite(a.im)) fail("non-finite amplitude");
        norm += double(a.re) * a.re + double(a.im) * a.im;
    }
    if (std::fabs(norm - 1.0) > tol) fail("state norm 1 + " + std::to_string((norm - 1.0) * 1e9) + "e-9");
}

template <class T>
void check_density(const core::DensityMatrix<T>& rho, double tol) {
    if (!(tol < 1)) return;
    const std::size_t d = rho.dim();
    const auto& e = rho.entries();
    double trace = 0;
    for (std::size_t i = 0; i < d; ++i) {
        const auto& a = e[i * d + i];
        if (a.re < -tol || std::fabs(a.im) > tol) fail("diagonal entry");
        trace += a.re;
        for (std::size_t j = 0; j < i; ++j) {
            const auto& x = e[i * d + j];
            const auto& y = e[j * d + i];
            if (!std::isfinite(x.re) || !std::isfinite(x.im)) fail("non-finite entry");
            if (std::fabs(double(x.re) - y.re) > tol || std::fabs(double(x.im) + y.im) > tol) fail("not Hermitian");
        }
    }
    if (std::fabs(trace - 1.0) > tol) fail("trace 1 + " + std::to_string((trace - 1.0) * 1e9) + "e-9");
}

simulator::SimulationResult run(const simulator::Circuit& c, std::size_t shots, std::uint64_t seed, Backend b,
                                Precision p) {
    return simulator::ExecutionEngine({seed, p, b}).run_checked(c, shots);
}

// What a per-shot run leaves: counts in iteration order, the final state's
// bytes and where the generator stopped.
struct ShotOutcome {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    std::vector<unsigned char> state;
    std::uint64_t position = 0;
    bool operator==(const ShotOutcome&) const = default;
};

template <class T, bool Density>
ShotOutcome run_shots(const simulator::Circuit& c, std::size_t shots, std::uint64_t seed,
                      simulator::ShotOptions options) {
    auto rng = core::ChaCha12Rng::seed_from_u64(seed);
    ShotOutcome out;
    const auto keep = [&](const auto& counts, const auto& buffer) {
        out.counts.assign(counts.begin(), counts.end());
        out.state.resize(buffer.size() * sizeof(buffer[0]));
        std::memcpy(out.state.data(), buffer.data(), out.state.size());
    };
    if constexpr (Density) {
        const auto r = simulator::run_shots_density<T>(c, shots, rng, options);
        keep(r.counts, r.state.entries());
    } else {
        const auto r = simulator::run_shots_statevector<T>(c, shots, rng, options);
        keep(r.counts, r.state.amplitudes());
    }
    out.position = rng.word_position();
    return out;
}

// Parallel shots, prefix reuse and both against the plain loop (every shot
// from |0...0>, one after another). Three slots, so shot counts are not
// always divisible by them; the choice of slots reads the arena's size, not
// the machine's cores.
template <class T, bool Density>
void check_shot_paths(const simulator::Circuit& c, std::size_t shots, std::uint64_t seed) {
    // Three threads also on a machine with fewer cores (TBB warns otherwise).
    static const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 4);
    static tbb::task_arena three_slots(3);
    const ShotOutcome plain = run_shots<T, Density>(c, shots, seed, {false, false});
    using simulator::ShotOptions;
    for (const ShotOptions options : {ShotOptions{true, true}, ShotOptions{true, false}, ShotOptions{false, true}}) {
        const ShotOutcome fast = three_slots.execute([&] { return run_shots<T, Density>(c, shots, seed, options); });
        if (fast == plain) continue;
        const std::string what = std::string(Density ? "density" : "statevector") +
                                 (sizeof(T) == 8 ? " f64, " : " f32, ") + std::to_string(shots) + " shots, parallel " +
                                 std::to_string(options.parallel) + " prefix " + std::to_string(options.reuse_prefix);
        if (fast.counts != plain.counts) fail(what + ": counts (or their order) differ from the plain loop");
        if (fast.state != plain.state) fail(what + ": final state differs from the plain loop");
        fail(what + ": generator position differs from the plain loop");
    }
}

bool same_state(const core::StateVector<double>& a, const core::StateVector<double>& b) {
    const auto& x = a.amplitudes();
    const auto& y = b.amplitudes();
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0;
}

// Fusion: its own bits repeat, and without noise or dynamics its state is the
// gate-by-gate one to rounding.
void check_fusion(const simulator::Circuit& c, const fuzz::DecodedCircuit& d, const simulator::StatevectorF64& plain,
                  double tol) {
    const simulator::EngineSettings fused{d.seed, Precision::F64, Backend::CpuStatevector, {}, simulator::Fusion::On};
    const auto a = simulator::ExecutionEngine(fused).run_checked(c, d.shots);
    const auto b = simulator::ExecutionEngine(fused).run_checked(c, d.shots);
    const auto& fa = std::get<simulator::StatevectorF64>(a);
    const auto& fb = std::get<simulator::StatevectorF64>(b);
    if (fa.counts != fb.counts || !same_state(fa.state, fb.state)) fail("fused run not repeatable");
    if (!(tol < 1) || c.has_dynamic() || has_noise(c.instructions())) return;
    for (std::size_t i = 0; i < plain.state.size(); ++i) {
        const auto x = fa.state.amplitudes()[i], y = plain.state.amplitudes()[i];
        if (std::fabs(x.re - y.re) > tol || std::fabs(x.im - y.im) > tol) fail("fused state differs from unfused");
    }
}

// <Z0> and <X on the top qubit> of a circuit simulated once are the state's.
void check_observables(const simulator::Circuit& c, const fuzz::DecodedCircuit& d,
                       const simulator::StatevectorF64& plain, double tol) {
    const std::size_t n = c.n_qubits();
    simulator::EngineSettings settings{d.seed, Precision::F64, Backend::CpuStatevector, {}, simulator::Fusion::Off};
    settings.observables = {core::Observable::from_sparse_list({{"Z", {0}, {1.0, 0.0}}}, n),
                            core::Observable::from_sparse_list({{"X", {n - 1}, {0.5, 0.0}}}, n)};
    const auto r = simulator::ExecutionEngine(settings).run_checked(c, d.shots);
    const auto& got = std::get<simulator::StatevectorF64>(r).expectations;
    if (got.values.size() != 2) fail("expectation values missing");
    if (!(tol < 1) || c.has_dynamic() || has_noise(c.instructions())) return;
    const auto& a = plain.state.amplitudes();
    double z = 0, x = 0;
    const std::size_t top = std::size_t{1} << (n - 1);
    for (std::size_t i = 0; i < a.size(); ++i) {
        z += (i & 1 ? -1.0 : 1.0) * (a[i].re * a[i].re + a[i].im * a[i].im);
        const auto& b = a[i ^ top];
        x += 0.5 * (a[i].re * b.re + a[i].im * b.im);
    }
    if (std::fabs(got.values[0].re - z) > tol || std::fabs(got.values[1].re - x) > tol)
        fail("expectation value differs from the state's");
}

// A per-shot run split into two shot ranges merges into the whole run.
void check_split(const simulator::Circuit& c, const fuzz::DecodedCircuit& d, const simulator::StatevectorF64& whole) {
    const simulator::ExecutionEngine engine({d.seed, Precision::F64, Backend::CpuStatevector});
    if (engine.shot_split_refusal(c, d.shots)) return;
    const std::size_t total = std::max<std::size_t>(d.shots, 1), k = total / 2;
    std::vector<simulator::ShotRangeResult> parts;
    parts.push_back(engine.run_shot_range(c, d.shots, 0, k));
    parts.push_back(engine.run_shot_range(c, d.shots, k, total - k));
    const auto merged = engine.merge_shot_ranges(c, d.shots, std::move(parts));
    const auto& m = std::get<simulator::StatevectorF64>(merged);
    if (m.counts != whole.counts) fail("split run's counts differ from the whole run's");
    if (!same_state(m.state, whole.state)) fail("split run's state differs from the whole run's");
}

// A gates-only circuit with every Rx, Ry and Rz angle moved by a parameter t:
// d<Z0>/dt by the adjoint walk against the parameter-shift rule.
void check_gradient(const simulator::Circuit& c) {
    simulator::Circuit p(c.n_qubits());
    std::size_t uses = 0;
    for (const auto& ins : c.instructions()) {
        const auto* g = ins.get_if<simulator::ApplyGate>();
        if (g == nullptr || g->angles) return;
        const auto kind = g->gate.kind;
        const auto& info = core::gate_info(kind);
        if (info.n_params == 1 && info.peephole == core::PeepholeRule::Rotation && std::fabs(g->gate.params[0]) < 10) {
            simulator::GateAngles angles{};
            angles[0] = simulator::ParamExpr::symbol("t") + simulator::ParamExpr(g->gate.params[0]);
            p.add_gate(kind, angles, g->targets);
            ++uses;
        } else {
            if (!(std::fabs(g->gate.params[0]) < 10 && std::fabs(g->gate.params[1]) < 10 &&
                  std::fabs(g->gate.params[2]) < 10 && std::fabs(g->gate.params[3]) < 10))
                return;
            p.add_gate(g->gate, g->targets);
        }
    }
    if (uses == 0) return;
    const auto z0 = core::Observable::from_sparse_list({{"Z", {0}, {1.0, 0.0}}}, c.n_qubits());
    const auto value = [&](double t) {
        return simulator::adjoint_gradient(p, z0, {{"t", t}}, Precision::F64, Backend::CpuStatevector,
                                           simulator::Fusion::Off)
            .value.re;
    };
    for (const auto fusion : {simulator::Fusion::Off, simulator::Fusion::On}) {
        const auto g = simulator::adjoint_gradient(p, z0, {{"t", 0.3}}, Precision::F64, Backend::CpuStatevector,
                                                   fusion);
        const double got = g.grads.at(0).re;
        if (uses == 1) {
            // One rotation: its shift rule is exact.
            const double shift = 0.5 * (value(0.3 + 1.5707963267948966) - value(0.3 - 1.5707963267948966));
            if (!(std::fabs(got - shift) <= 1e-9)) fail("gradient differs from parameter shift");
        } else {
            const double h = 1e-5, diff = (value(0.3 + h) - value(0.3 - h)) / (2 * h);
            if (!(std::fabs(got - diff) <= 1e-6 * double(uses))) fail("gradient differs from central differences");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader in(data, size);
    const fuzz::DecodedCircuit d = fuzz::decode_circuit(in, {});
    const simulator::Circuit& c = d.circuit;
    current = &c;
    // Matrices of angles far from 1 are unitary only to the rounding of those
    // angles (U2 takes e^{i(phi + lambda)} of the rounded sum).
    const double slack = fuzz::rounding_growth(d);
    const double tol64 = 1e-9 + slack, tol32 = 2e-3 + slack;

    auto sv64 = run(c, d.shots, d.seed, Backend::CpuStatevector, Precision::F64);
    const auto& s64 = std::get<simulator::StatevectorF64>(sv64);
    check_state(s64.state, tol64);
    check_counts(s64.counts, c, d.shots);
    const auto again = run(c, d.shots, d.seed, Backend::CpuStatevector, Precision::F64);
    const auto& a64 = std::get<simulator::StatevectorF64>(again);
    // Bit for bit (NaN from overflowing angles compares unequal to itself).
    const auto& x = a64.state.amplitudes();
    const auto& y = s64.state.amplitudes();
    if (a64.counts != s64.counts || x.size() != y.size() ||
        std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) != 0)
        fail("seeded run not repeatable");

    check_fusion(c, d, s64, tol64);
    check_observables(c, d, s64, tol64);
    check_split(c, d, s64);
    check_gradient(c);

    const auto sv32 = run(c, d.shots, d.seed, Backend::CpuStatevector, Precision::F32);
    check_state(std::get<simulator::StatevectorF32>(sv32).state, tol32);
    check_counts(simulator::result_counts(sv32), c, d.shots);

    // 2 to 5 shots over three slots: one, two or three shots a slot. The
    // loop's logic is the same for both precisions, so f64 stands for both.
    const std::size_t path_shots = 2 + d.shots;
    check_shot_paths<double, false>(c, path_shots, d.seed);

    // A density-matrix operation sweeps 4^n entries: long circuits on 7 or 8
    // qubits would make single inputs slow, so those run as state vectors only.
    const std::size_t trajectories = std::max<std::size_t>(d.shots, 1);
    if (d.work * trajectories << (2 * c.n_qubits()) > (std::size_t{1} << 18)) return 0;
    if (d.work * path_shots << (2 * c.n_qubits()) <= (std::size_t{1} << 18))
        check_shot_paths<double, true>(c, path_shots, d.seed);

    const auto dm64 = run(c, d.shots, d.seed, Backend::CpuDensityMatrix, Precision::F64);
    const auto& r64 = std::get<simulator::DensityF64>(dm64);
    check_density(r64.state, tol64);
    check_counts(r64.counts, c, d.shots);

    const auto dm32 = run(c, d.shots, d.seed, Backend::CpuDensityMatrix, Precision::F32);
    check_density(std::get<simulator::DensityF32>(dm32).state, tol32);
    check_counts(simulator::result_counts(dm32), c, d.shots);

    // Without noise or dynamics both representations hold the same pure state.
    if (!c.has_dynamic() && !has_noise(c.instructions())) {
        const std::size_t dim = std::size_t{1} << c.n_qubits();
        const auto& amps = s64.state.amplitudes();
        for (std::size_t i = 0; i < dim; ++i) {
            for (std::size_t j = 0; j < dim; ++j) {
                const auto want = amps[i] * amps[j].conj();
                const auto got = r64.state.entries()[i * dim + j];
                if (std::fabs(want.re - got.re) > tol64 || std::fabs(want.im - got.im) > tol64)
                    fail("density matrix differs from |psi><psi|");
            }
        }
    }
    return 0;
}
