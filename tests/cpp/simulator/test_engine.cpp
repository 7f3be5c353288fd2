/*
 * Exercises the CPU execution engine by running small circuits on both state representations
 * (state vector and density matrix) at both precisions and checking outcome counts, final states
 * and refusal errors. Each run builds a fresh engine from a seed, precision and backend. The final
 * state is turned into a dense density matrix so that one set of expectations serves both
 * representations. The tests cover static sampling, mid-circuit control flow (conditions, if/else,
 * switch, while and for loops), classical registers smaller or larger than the bits used, noise,
 * zero shots, global phase, memory limits, GPU backend errors, seeding, and agreement between the
 * state vector and density matrix paths.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/memory_limit.hpp"
#include "gpu/errors.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"
#include "simulator/measurement.hpp"
#include "support/fault_text.hpp"

namespace {

using namespace lumo::simulator;
using lumo::core::GateKind;
using lumo::core::InternalFault;
using lumo::core::make_gate;
using lumo::core::NoiseChannel;
using lumo::core::StateTooLargeError;
using lumo::gpu::GpuError;
using lumo::gpu::GpuErrorKind;
using cd = std::complex<double>;

// Short aliases for the two CPU backends that most tables and checks compare against.
constexpr Backend kSv = Backend::CpuStatevector;
constexpr Backend kDm = Backend::CpuDensityMatrix;

// One backend/precision pair. kCpuConfigs holds all four CPU combinations, and most tests repeat
// every check over each of them.
struct Config {
    Backend backend;
    Precision precision;
};
const Config kCpuConfigs[] = {{kSv, Precision::F64}, {kSv, Precision::F32}, {kDm, Precision::F64}, {kDm, Precision::F32}};

// Label used in failure messages, e.g. {kDm, F32} gives "density/f32".
std::string describe(const Config& c) {
    return std::string(c.backend == kSv ? "statevector" : "density") + (c.precision == Precision::F64 ? "/f64" : "/f32");
}
// Single-precision results agree only to about seven significant digits, so F32 gets 1e-6 while
// F64 is held to 1e-12.
double tol(const Config& c) { return c.precision == Precision::F64 ? 1e-12 : 1e-6; }

// Builds a new engine on every call, so two calls with the same seed start from the same generator
// state; std::nullopt leaves the run unseeded.
SimulationResult run(const Circuit& circuit, std::size_t shots, std::optional<std::uint64_t> seed, Config cfg) {
    return ExecutionEngine({seed, cfg.precision, cfg.backend}).run_checked(circuit, shots);
}

// The final state as a dense density matrix (|psi><psi| for state vectors),
// so one check serves both representations.
struct Rho {
    // dim is the number of basis states (2^n for n qubits); m holds dim*dim entries row by row.
    std::size_t dim = 0;
    std::vector<cd> m;
    // Row-major lookup: entry (i, j) sits at i*dim + j.
    cd at(std::size_t i, std::size_t j) const { return m[i * dim + j]; }
};

// Visits the result variant. State vectors are expanded into their outer product; any other
// alternative is read through dim() and entries(), copied in the order entries() gives, which at()
// then treats as row-major.
Rho rho_of(const SimulationResult& r) {
    return std::visit(
        [](const auto& v) {
            Rho out;
            using V = std::decay_t<decltype(v)>;
            // Only the two state vector alternatives take this branch; every other alternative
            // must expose dim() and entries().
            if constexpr (std::is_same_v<V, StatevectorF32> || std::is_same_v<V, StatevectorF64>) {
                const auto& a = v.state.amplitudes();
                out.dim = a.size();
                out.m.resize(out.dim * out.dim);
                // Costs dim^2 entries, which is fine for the few-qubit circuits compared here.
                for (std::size_t i = 0; i < out.dim; ++i)
                    for (std::size_t j = 0; j < out.dim; ++j)
                        out.m[i * out.dim + j] = cd(a[i].re, a[i].im) * std::conj(cd(a[j].re, a[j].im));
            } else {
                out.dim = v.state.dim();
                for (const auto& e : v.state.entries()) out.m.emplace_back(e.re, e.im);
            }
            return out;
        },
        r);
}

// Reduced 2x2 state of qubit q.
std::array<cd, 4> reduce_to(const Rho& rho, std::size_t q) {
    // The output is laid out as [rho00, rho01, rho10, rho11] of qubit q, with index = 2*(bit q of
    // i) + (bit q of j).
    std::array<cd, 4> out{};
    const std::size_t bit = std::size_t{1} << q;
    // Partial trace: an entry contributes only when i and j agree on every qubit except q. For the
    // Bell state and q = 0, (0,3) is skipped because 0 and 2 differ on qubit 1, which leaves
    // diag(0.5, 0.5).
    for (std::size_t i = 0; i < rho.dim; ++i)
        for (std::size_t j = 0; j < rho.dim; ++j)
            if ((i & ~bit) == (j & ~bit)) out[((i & bit) ? 2 : 0) + ((j & bit) ? 1 : 0)] += rho.at(i, j);
    return out;
}

// rho is the pure basis state |index><index|.
void expect_basis(const Rho& rho, std::size_t index, double eps, const std::string& ctx) {
    // Every entry is checked, so any leftover coherence or population outside index fails, not
    // just a wrong diagonal.
    for (std::size_t i = 0; i < rho.dim; ++i)
        for (std::size_t j = 0; j < rho.dim; ++j)
            EXPECT_NEAR(std::abs(rho.at(i, j) - cd(i == index && j == index ? 1.0 : 0.0)), 0.0, eps)
                << ctx << " entry " << i << "," << j;
}

// Sums all counts. This equals the shot count when every shot records a key.
std::uint64_t total(const CountsMap& counts) {
    std::uint64_t t = 0;
    for (const auto& [k, v] : counts) t += v;
    return t;
}

// One-instruction body that flips qubit q, used as loop and case bodies throughout.
InstructionList x_on(std::size_t q) { return {ApplyGate{make_gate(GateKind::X), {q}}}; }

using lumo::test::fault_text;

// Builds a Bell (n=2) or GHZ (n=3) state from H plus a CX chain and measures it either with
// measure_all or bit by bit into matching classical bits.
TEST(Engine, BellAndGhzStatic) {
    for (const Config& cfg : kCpuConfigs) {
        for (std::size_t n : {2u, 3u}) {
            for (bool all : {true, false}) {
                Circuit c(n);
                c.h(0);
                for (std::size_t q = 1; q < n; ++q) c.cx(q - 1, q);
                if (all) c.measure_all();
                else
                    for (std::size_t q = 0; q < n; ++q) c.measure(q, q);
                const std::string ctx = describe(cfg) + " n=" + std::to_string(n) + (all ? " measure_all" : " measure");
                const auto r = run(c, 1000, 7, cfg);
                const auto& counts = result_counts(r);
                // Only the all-zero and all-one keys of length n may appear.
                const std::string zeros(n, '0'), ones(n, '1');
                EXPECT_EQ(counts.size(), 2u) << ctx;
                EXPECT_EQ(total(counts), 1000u) << ctx;
                // Each key is expected about 500 times out of 1000; 400 is a loose lower bound for
                // a fixed seed.
                EXPECT_GT(counts.count(zeros) ? counts.at(zeros) : 0, 400u) << ctx;
                EXPECT_GT(counts.count(ones) ? counts.at(ones) : 0, 400u) << ctx;
                // Terminal measurements are sampled: the state is not collapsed.
                const Rho rho = rho_of(r);
                // For GHZ, rho holds 0.5 at the four corners (0,0), (0,last), (last,0),
                // (last,last); with n=3, last is 7.
                const std::size_t last = rho.dim - 1;
                for (std::size_t i = 0; i < rho.dim; ++i)
                    for (std::size_t j = 0; j < rho.dim; ++j) {
                        const bool corner = (i == 0 || i == last) && (j == 0 || j == last);
                        EXPECT_NEAR(std::abs(rho.at(i, j) - cd(corner ? 0.5 : 0.0)), 0.0, tol(cfg)) << ctx;
                    }
                // The result also reports which representation and precision produced it.
                EXPECT_EQ(result_backend_label(r), cfg.backend == kSv ? "statevector" : "density_matrix");
                EXPECT_EQ(result_precision_label(r), cfg.precision == Precision::F64 ? "f64" : "f32");
            }
        }
    }
    // The exact amplitudes (K, 0, 0, K).
    Circuit bell(2);
    // This checks exact equality with kInvSqrt2 on the F64 state vector, not closeness within a
    // tolerance.
    bell.h(0).cx(0, 1).measure_all();
    const auto r = run(bell, 10, 1, {kSv, Precision::F64});
    const auto& a = std::get<StatevectorF64>(r).state.amplitudes();
    EXPECT_EQ(a[0].re, lumo::core::kInvSqrt2);
    EXPECT_EQ(a[3].re, lumo::core::kInvSqrt2);
    EXPECT_EQ(a[1].re, 0.0);
    EXPECT_EQ(a[2].re, 0.0);
}

// Teleports U(theta, phi, lambda)|0> from qubit 0 to qubit 2 with mid-circuit
// measurements and three styles of classical correction.
TEST(Engine, TeleportationDeliversTheState) {
    // U(theta, phi, lambda)|0> = cos(theta/2)|0> + e^{i phi} sin(theta/2)|1>; lambda acts only on
    // the |1> column, so it does not enter want0 or want1.
    const double theta = 1.1, phi = 0.7, lambda = -0.3;
    const cd want0(std::cos(theta / 2), 0.0);
    const cd want1 = std::polar(std::sin(theta / 2), phi);
    enum Style { CIfLast, IfElseStyle, SwitchStyle };
    for (Style style : {CIfLast, IfElseStyle, SwitchStyle}) {
        Circuit c(3);
        // Prepares the state on qubit 0, makes a Bell pair on qubits 1 and 2, then does a
        // Bell-basis measurement of qubits 0 and 1 into bits 0 and 1.
        c.u(0, theta, phi, lambda).h(1).cx(1, 2).cx(0, 1).h(0).measure(0, 0).measure(1, 1);
        const Instruction z2 = ApplyGate{make_gate(GateKind::Z), {2}};
        const Instruction x2 = ApplyGate{make_gate(GateKind::X), {2}};
        if (style == CIfLast) {
            // The X on qubit 2 applies when bit 1 is 1, and the Z when bit 0 is 1.
            c.x(2).c_if_last({1}, 1).z(2).c_if_last({0}, 1);
        } else if (style == IfElseStyle) {
            // The second condition tests bit 0 == 0 with an empty true branch, so Z runs in the
            // else branch, i.e. when bit 0 is 1.
            c.add_if_else({1}, 1, {x2}, std::nullopt).add_if_else({0}, 0, {}, InstructionList{z2});
        } else {
            // The register value of bits {0,1} selects the correction: 1 (bit 0 only) gives Z, 2
            // gives X, and 3 gives X then Z.
            c.add_switch({0, 1}, {{0, {}}, {1, {z2}}, {2, {x2}}, {3, {x2, z2}}});
        }
        for (const Config& cfg : kCpuConfigs) {
            std::set<std::string> seen;
            // Each seed gives one shot and so one outcome key. Twelve seeds aim to hit most of the
            // four measurement outcomes.
            for (std::uint64_t seed = 1; seed <= 12; ++seed) {
                const auto r = run(c, 1, seed, cfg);
                ASSERT_EQ(result_counts(r).size(), 1u);
                seen.insert(result_counts(r).begin()->first);
                const auto q2 = reduce_to(rho_of(r), 2);
                // <want| rho_2 |want>
                const cd fid = std::conj(want0) * q2[0] * want0 + std::conj(want0) * q2[1] * want1 +
                               std::conj(want1) * q2[2] * want0 + std::conj(want1) * q2[3] * want1;
                EXPECT_NEAR(fid.real(), 1.0, 1e-5) << describe(cfg) << " style " << style << " seed " << seed;
            }
            // Requires that at least three of the four correction branches actually ran across the
            // seeds.
            EXPECT_GE(seen.size(), 3u) << "corrections barely exercised";
        }
    }
}

TEST(Engine, RepeatUntilSuccessAndLoopCaps) {
    Circuit rus(1);
    // Repeats H and measurement while bit 0 reads 0, up to 100 times. Every shot should end
    // reading 1, leaving the state |1>.
    rus.h(0).measure(0, 0).add_while_loop({0}, 0, {ApplyGate{make_gate(GateKind::H), {0}}, Measure{0, 0}}, 100);
    for (const Config& cfg : kCpuConfigs) {
        const auto r = run(rus, 200, 3, cfg);
        EXPECT_EQ(result_counts(r), (CountsMap{{"1", 200}})) << describe(cfg);
        expect_basis(rho_of(r), 1, tol(cfg), describe(cfg));
    }
    // A condition that never changes: the cap alone ends a true loop, silently,
    // and a false one never runs its body.
    const struct {
        std::uint64_t value;
        std::size_t cap;
        const char* key;
    } rows[] = {{0, 0, "00"}, {0, 1, "10"}, {0, 4, "00"}, {0, 5, "10"}, {1, 5, "00"}};
    for (const auto& row : rows) {
        Circuit c(2);
        c.add_while_loop({0}, row.value, x_on(1), row.cap).measure(1, 1);
        for (const Config& cfg : kCpuConfigs) {
            EXPECT_EQ(result_counts(run(c, 5, 1, cfg)), (CountsMap{{row.key, 5}}))
                << describe(cfg) << " value " << row.value << " cap " << row.cap;
        }
    }
}

TEST(Engine, ForLoops) {
    const struct {
        const char* name;
        std::function<void(Circuit&)> build;
        // The index is read as two bits: bit 1 is qubit 1 and bit 0 is qubit 0.
        std::size_t index;  // the basis state every shot ends in
    } cases[] = {
        {"zero iterations", [](Circuit& c) { c.add_for_loop(0, x_on(0)); }, 0},
        {"one", [](Circuit& c) { c.add_for_loop(1, x_on(0)); }, 1},
        {"three", [](Circuit& c) { c.add_for_loop(3, x_on(1)); }, 2},
        {"sx twice is x", [](Circuit& c) { c.add_for_loop(2, {ApplyGate{make_gate(GateKind::Sx), {0}}}); }, 1},
        {"nested",
         [](Circuit& c) {
             // Each outer pass flips qubit 1 twice (no net change) and qubit 0 once. Three passes
             // leave only qubit 0 set, which is index 1.
             c.add_for_loop(3, {ForLoop{2, x_on(1)}, ApplyGate{make_gate(GateKind::X), {0}}});
         },
         1},
        {"empty body", [](Circuit& c) { c.x(1).add_for_loop(5, {}); }, 2},
        {"empty bodies at the largest counts",
         [](Circuit& c) { c.x(1).add_for_loop(SIZE_MAX, {}).add_while_loop({}, 0, {}, SIZE_MAX); }, 2},
    };
    for (const auto& k : cases) {
        Circuit c(2);
        k.build(c);
        c.measure_all();
        // Turns the index into a key with bit 1 first, e.g. index 2 gives "10".
        const std::string key = std::string(1, '0' + char(k.index >> 1)) + char('0' + (k.index & 1));
        for (const Config& cfg : kCpuConfigs) {
            const auto r = run(c, 8, 2, cfg);
            EXPECT_EQ(result_counts(r), (CountsMap{{key, 8}})) << k.name << " " << describe(cfg);
            expect_basis(rho_of(r), k.index, tol(cfg), std::string(k.name) + " " + describe(cfg));
        }
    }
}

// Only the first case whose value matches runs. With no match, the last default runs; with
// neither, nothing runs. A matching case wins over a default listed before it.
TEST(Engine, SwitchPicksFirstMatchElseLastDefault) {
    // Qubits 0 and 1 load the register value v; the chosen case flips qubit 2, 3 or 4.
    const std::optional<std::uint64_t> def;
    const struct {
        std::vector<SwitchCase> cases;
        std::uint64_t v;
        int flipped;  // -1: no case ran
    } rows[] = {
        {{{1, x_on(2)}, {def, x_on(3)}, {def, x_on(4)}}, 1, 2},
        {{{1, x_on(2)}, {def, x_on(3)}, {def, x_on(4)}}, 2, 4},
        {{{1, x_on(2)}, {def, x_on(3)}, {def, x_on(4)}}, 0, 4},
        {{{def, x_on(3)}, {2, x_on(2)}}, 2, 2},
        {{{def, x_on(3)}, {2, x_on(2)}}, 3, 3},
        {{{1, x_on(2)}, {1, x_on(3)}}, 1, 2},
        {{{1, x_on(2)}, {1, x_on(3)}}, 0, -1},
        {{}, 3, -1},
    };
    for (const auto& row : rows) {
        Circuit c(5);
        // Qubits 0 and 1 encode v, and measuring them into bits 0 and 1 puts v in the switch
        // register.
        if (row.v & 1) c.x(0);
        if (row.v & 2) c.x(1);
        c.measure(0, 0).measure(1, 1).add_switch({0, 1}, row.cases);
        // Expected basis index, e.g. v=2 with qubit 4 flipped gives 2 | 16 = 18. When no case
        // runs, only v remains.
        const std::size_t want = row.v | (row.flipped >= 0 ? std::size_t{1} << row.flipped : 0);
        for (const Config& cfg : kCpuConfigs) {
            const auto r = run(c, 3, 5, cfg);
            expect_basis(rho_of(r), want, tol(cfg), describe(cfg) + " v=" + std::to_string(row.v));
        }
    }
}

// A circuit's register no longer lags behind its bodies (the builders raise
// it), but one rebuilt from its parts (a pickle) may: writes beyond it are
// dropped and reads give 0.
Circuit with_cbits(std::size_t n_cbits, const Circuit& built) {
    return Circuit::from_parts(built.n_qubits(), n_cbits, built.global_phase(), built.instructions());
}

TEST(Engine, ClassicalBitsOutsideTheRegisterInsideBodies) {
    const struct {
        const char* name;
        std::function<Circuit()> build;
        CountsMap counts;
    } cases[] = {
        // The write to bit 7 is dropped; the state is still collapsed (checked below).
        {"measure into bit 7",
         [] { return with_cbits(2, Circuit(2).x(0).add_for_loop(1, {Measure{0, 7}}).measure(1, 1)); }, {{"00", 4}}},
        // Reading bit 7 gives 0.
        {"condition on bit 7",
         [] {
             // The condition reads bit 7, which lies outside the 2-bit register and so reads 0. It
             // matches value 0 and flips qubit 1, giving "10".
             return with_cbits(2, Circuit(2).add_for_loop(1, {IfEq{{7}, 0, Instruction(x_on(1)[0])}}).measure(1, 1));
         },
         {{"10", 4}}},
        // A measurement into no bit of the register records nothing.
        {"measurements only in bodies, outside the register",
         [] { return with_cbits(0, Circuit(2).x(0).add_for_loop(1, {Measure{0, 0}})); }, {}},
        // Measurements at any depth are recorded: repeat until qubit 0 reads 1.
        {"measurements only in a loop body",
         [] { return Circuit(2).add_while_loop({0}, 0, {ApplyGate{make_gate(GateKind::H), {0}}, Measure{0, 0}}, 50); },
         {{"1", 4}}},
        // A for loop has no condition bits; its measurements raise the register all the same.
        {"measurements only in a for body", [] { return Circuit(2).x(0).add_for_loop(2, {Measure{0, 0}}); },
         {{"1", 4}}},
        {"a for body measuring into bit 7",
         [] { return Circuit(2).x(0).add_for_loop(1, {Measure{0, 7}}).measure(1, 1); }, {{"10000000", 4}}},
    };
    for (const auto& k : cases) {
        const Circuit c = k.build();
        for (const Config& cfg : kCpuConfigs) {
            EXPECT_EQ(result_counts(run(c, 4, 9, cfg)), k.counts) << k.name << " " << describe(cfg);
        }
    }
    // The dropped write still collapses: H then a measurement into bit 7 leaves a basis state.
    const Circuit c = with_cbits(0, Circuit(1).h(0).add_for_loop(1, {Measure{0, 7}}));
    for (const Config& cfg : kCpuConfigs) {
        const Rho rho = rho_of(run(c, 1, 4, cfg));
        EXPECT_NEAR(std::abs(rho.at(0, 1)), 0.0, tol(cfg)) << describe(cfg);
        EXPECT_NEAR(std::max(rho.at(0, 0).real(), rho.at(1, 1).real()), 1.0, tol(cfg)) << describe(cfg);
    }
}

TEST(Engine, PerShotOutcomeRules) {
    const struct {
        const char* name;
        std::function<void(Circuit&)> build;
        CountsMap counts;
    } cases[] = {
        {"conditional flip", [](Circuit& c) { c.x(0).measure(0, 0).x(1).c_if_last({0}, 1).measure(1, 1); },
         {{"11", 6}}},
        {"measure_all samples the end state", [](Circuit& c) { c.measure_all().x(0); }, {{"01", 6}}},
        {"reset", [](Circuit& c) { c.x(0).x(1).reset(0).measure_all(); }, {{"10", 6}}},
        {"register key when no measure_all", [](Circuit& c) { c.x(1).measure(1, 3).reset(1).x(0); },
         {{"1000", 6}}},
    };
    for (const auto& k : cases) {
        Circuit c(2);
        k.build(c);
        for (const Config& cfg : kCpuConfigs)
            EXPECT_EQ(result_counts(run(c, 6, 1, cfg)), k.counts) << k.name << " " << describe(cfg);
    }
}

// Noise alone sends only the state vector shot by shot: its terminal
// measurement then collapses the returned trajectory, while the density
// matrix is sampled and keeps its coherence. A flip of probability 0 keeps
// the expected states exact.
TEST(Engine, NoiseChoosesThePathPerRepresentation) {
    Circuit c(1);
    // A bit flip of probability 0 changes no amplitude but still counts as noise, which is what
    // decides the path.
    c.h(0).add_noise(NoiseChannel::bit_flip(0.0), 0).measure(0, 0);
    for (const Config& cfg : kCpuConfigs) {
        const auto r = run(c, 1, 5, cfg);
        const Rho rho = rho_of(r);
        const std::string key = result_counts(r).begin()->first;
        if (cfg.backend == kSv) {
            // The returned state vector is collapsed onto whatever the single shot recorded.
            expect_basis(rho, key == "1" ? 1 : 0, tol(cfg), describe(cfg));
        } else {
            // The density matrix keeps the H coherence: off-diagonal 0.5 and populations 0.5.
            EXPECT_NEAR(rho.at(0, 1).real(), 0.5, tol(cfg)) << describe(cfg);
            EXPECT_NEAR(rho.at(1, 1).real(), 0.5, tol(cfg)) << describe(cfg);
        }
    }
}

TEST(Engine, ZeroShotsOnEveryPath) {
    const auto flip = NoiseChannel::bit_flip(1.0);
    const struct {
        const char* name;
        std::function<void(Circuit&)> build;
        std::size_t index;
    } cases[] = {
        {"static", [](Circuit& c) { c.x(1).measure_all(); }, 2},
        {"noisy (per-shot on the state vector)", [&](Circuit& c) { c.add_noise(flip, 0).measure(0, 0); }, 1},
        {"dynamic", [](Circuit& c) { c.x(0).measure(0, 0).x(1).c_if_last({0}, 1).measure_all(); }, 3},
    };
    for (const auto& k : cases) {
        Circuit c(2);
        k.build(c);
        for (const Config& cfg : kCpuConfigs) {
            const auto r = run(c, 0, 1, cfg);
            EXPECT_TRUE(result_counts(r).empty()) << k.name << " " << describe(cfg);
            expect_basis(rho_of(r), k.index, tol(cfg), std::string(k.name) + " " + describe(cfg));
        }
    }
    // Shots 0 still simulates exactly one trajectory: the same one as the first shot.
    Circuit c(1);
    // Two measure/H rounds make the trajectory depend on the random draws, so equal matrices show
    // that the zero-shot run and the one-shot run took the same draws.
    c.h(0).measure(0, 0).h(0).measure(0, 0);
    for (const Config& cfg : kCpuConfigs) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            EXPECT_EQ(rho_of(run(c, 0, seed, cfg)).m, rho_of(run(c, 1, seed, cfg)).m) << describe(cfg);
        }
    }
}

TEST(Engine, GlobalPhase) {
    const double half_pi = std::numbers::pi / 2;
    for (bool dynamic : {false, true}) {
        Circuit plain(2);
        // The reset makes the circuit dynamic, so each phase check also covers the per-shot path.
        if (dynamic) plain.reset(1);
        plain.h(0).measure_all();
        Circuit phased = plain;
        phased.set_global_phase(half_pi);
        Circuit neg_zero = plain;
        // A phase of -0.0 must give bit-identical results to no phase at all.
        neg_zero.set_global_phase(-0.0);
        for (const Config& cfg : kCpuConfigs) {
            const auto a = run(plain, 50, 8, cfg), b = run(phased, 50, 8, cfg), z = run(neg_zero, 50, 8, cfg);
            EXPECT_EQ(result_counts(a), result_counts(b)) << describe(cfg);
            EXPECT_EQ(rho_of(a).m, rho_of(z).m) << describe(cfg);
            if (cfg.backend == kDm) {
                // Multiplying |psi> by e^{i phase} leaves |psi><psi| unchanged, so the matrices
                // must match exactly.
                EXPECT_EQ(rho_of(a).m, rho_of(b).m) << "phase cancels in rho";
                continue;
            }
            // The state vector is multiplied by i.
            const auto amps = [](const SimulationResult& r) {
                std::vector<cd> out;
                std::visit(
                    [&](const auto& v) {
                        // Only alternatives that expose amplitudes() contribute; any others give
                        // an empty vector.
                        if constexpr (requires { v.state.amplitudes(); })
                            for (const auto& x : v.state.amplitudes()) out.emplace_back(x.re, x.im);
                    },
                    r);
                return out;
            };
            const auto va = amps(a), vb = amps(b);
            ASSERT_EQ(va.size(), vb.size());
            for (std::size_t i = 0; i < va.size(); ++i)
                EXPECT_NEAR(std::abs(vb[i] - cd(0, 1) * va[i]), 0.0, tol(cfg)) << describe(cfg) << " " << i;
        }
    }
}

TEST(Engine, ZeroQubitCircuitsAreRefused) {
    // An empty circuit, one with only measure_all, and one with only an empty loop must all be
    // refused with the same fixed fault text.
    const std::function<void(Circuit&)> builds[] = {
        [](Circuit&) {},
        [](Circuit& c) { c.measure_all(); },
        [](Circuit& c) { c.add_for_loop(1, {}); },
    };
    for (const auto& build : builds) {
        Circuit c(0);
        build(c);
        for (const Config& cfg : kCpuConfigs) {
            // Both unseeded and seeded runs are refused the same way.
            for (std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)})
                EXPECT_EQ(fault_text([&] { run(c, 10, seed, cfg); }), "qubit 수는 1 이상이어야 합니다");
        }
    }
}

TEST(Engine, OversizedStatesFailCleanly) {
    const struct {
        Backend backend;
        std::size_t n;
    } rows[] = {{kSv, 40}, {kSv, 63}, {kSv, 64}, {kSv, 1000}, {kDm, 18}, {kDm, 32}, {kDm, 64}, {kDm, 5000}};
    for (const auto& row : rows) {
        for (bool dynamic : {false, true}) {
            Circuit c(row.n);
            c.h(0);
            if (dynamic) c.reset(0);
            for (Precision p : {Precision::F32, Precision::F64}) {
                try {
                    run(c, 10, 1, {row.backend, p});
                    ADD_FAILURE() << "n=" << row.n << " ran";
                } catch (const StateTooLargeError& e) {
                    EXPECT_EQ(e.n_qubits(), row.n);
                    // The message names the count, e.g. "40 qubits".
                    EXPECT_NE(std::string(e.what()).find(std::to_string(row.n) + " qubits"), std::string::npos)
                        << e.what();
                }
            }
        }
    }
}

// A 32-bit state that fits in memory only without a 64-bit cumulative table
// beside it (there is always exactly one such size) passes the memory check
// when it is sampled, for one batch of shots and for many, and shot by shot:
// the sampler then streams the running sum, and the check asks only for its
// batch of draws.
// An oversized classical register, checked next, shows this without
// allocating.
TEST(Engine, StateThatFitsOnlyWithoutASamplingTableIsStillSampled) {
    // Finds the n that satisfies the bound noted on the ++n line. With have = 100, the loop stops
    // at n = 2 because 128 > 100; n then becomes 3, giving a 64-byte state.
    const std::size_t have = lumo::core::physical_memory_bytes();
    std::size_t n = 0;
    while ((std::size_t{16} << (n + 1)) <= have) ++n;
    ++n;  // 8 * 2^n <= have < 16 * 2^n
    // 8 bytes per amplitude is an F32 complex pair. A 64-bit cumulative table of the same length
    // would double this to 16 * 2^n, which exceeds have.
    const std::size_t state_bytes = std::size_t{8} << n;
    ASSERT_LE(state_bytes, have);
    // The streaming sampler still needs room for one batch of draws beside the state; without it
    // the premise of the test does not hold.
    if (have - state_bytes < sampling_bytes(SamplingMethod::Streaming, 0, kSampleBatch))
        GTEST_SKIP() << "no room for one batch of draws beside the state";
    // Streaming is chosen whether the shots fit in one batch, just overflow it, or number 2^40.
    for (std::uint64_t shots : {std::uint64_t{1}, kSampleBatch, kSampleBatch + 1, std::uint64_t{1} << 40})
        EXPECT_EQ(choose_sampling_method(std::size_t{1} << n, state_bytes, shots), SamplingMethod::Streaming)
            << shots;
    const struct {
        bool measure_all, per_shot;
        std::size_t shots;
    } rows[] = {
        {true, false, 1}, {true, false, kSampleBatch + 1}, {true, true, 5}, {true, false, 0}, {false, false, 1},
    };
    for (const auto& row : rows) {
        Circuit c(n);
        c.h(0);
        if (row.per_shot) c.reset(0);
        if (row.measure_all) c.measure_all();
        // The if/else on bit SIZE_MAX raises the register to SIZE_MAX bits. The run must then be
        // refused for the register size, not the state.
        c.add_if_else({SIZE_MAX}, 0, {}, std::nullopt);  // after measure_all, which resets the count
        ASSERT_EQ(c.n_cbits(), SIZE_MAX);
        try {
            run(c, row.shots, 1, {kSv, Precision::F32});
            ADD_FAILURE() << "n=" << n << " ran";
        } catch (const StateTooLargeError& e) {
            // The message must blame the classical register, which shows the register is checked
            // rather than the state being allocated.
            EXPECT_NE(std::string(e.what()).find("classical register of "), std::string::npos) << e.what();
        }
    }
}

TEST(Engine, HugeClassicalBitIndexIsRefusedNotDropped) {
    for (std::size_t cbit : {SIZE_MAX, SIZE_MAX - 1, std::size_t{1} << 40}) {
        Circuit c(1);
        c.x(0);
        c.measure(0, cbit);
        // The register size is the highest bit plus one, except that SIZE_MAX cannot grow further
        // and stays SIZE_MAX.
        EXPECT_EQ(c.n_cbits(), cbit == SIZE_MAX ? SIZE_MAX : cbit + 1);
        for (const Config& cfg : kCpuConfigs) {
            EXPECT_THROW(run(c, 4, 1, cfg), StateTooLargeError) << cbit << " " << describe(cfg);
        }
    }
}

TEST(Engine, BodyQubitsOutOfRangeFaultInsteadOfCorrupting) {
    // Each body names qubit 5 on a 2-qubit circuit, or a CNOT whose control and target coincide.
    // Placed inside a loop body, each must raise InternalFault at run time.
    const InstructionList bodies[] = {
        {Measure{5, 0}}, {Reset{5}}, x_on(5), {ApplyNoise{NoiseChannel::bit_flip(0.5), 5}},
        {ApplyGate{make_gate(GateKind::CNOT), {1, 1}}},
    };
    for (const auto& body : bodies) {
        Circuit c(2);
        c.add_for_loop(1, body);
        for (const Config& cfg : kCpuConfigs) {
            EXPECT_THROW(run(c, 2, 1, cfg), InternalFault) << instruction_list_text(body) << " " << describe(cfg);
        }
    }
}

TEST(Engine, CudaAndGpuBackends) {
    // The exact text expected whenever the CUDA backend is requested.
    const std::string cuda =
        "지원되지 않음: cuda statevector: morva-sim 이 'gpu-cuda' feature 없이 빌드됨. NVIDIA + cuQuantum 환경에서 "
        "`meson setup build -Dgpu-cuda=enabled` 또는 "
        "`pip install --no-build-isolation -Csetup-args=-Dgpu-cuda=enabled .` 로 다시 빌드 필요";
    Circuit empty(0), bell(2);
    bell.h(0).cx(0, 1).measure_all();
    for (Precision p : {Precision::F32, Precision::F64}) {
        // The zero-qubit circuit gets the same unsupported error as Bell, so this check comes
        // before the qubit-count refusal.
        for (const Circuit* c : {&empty, &bell}) {
            try {
                run(*c, 10, std::nullopt, {Backend::CudaStatevector, p});
                ADD_FAILURE() << "cuda ran";
            } catch (const GpuError& e) {
                EXPECT_EQ(e.kind(), GpuErrorKind::Unsupported);
                EXPECT_EQ(std::string(e.what()), cuda);
            }
        }
    }
    // Without a GPU adapter both GPU backends answer with NoAdapter, whatever
    // the circuit holds.
    const std::string none = lumo::gpu::gpu_error_text(GpuErrorKind::NoAdapter, "");
    const auto noise = NoiseChannel::bit_flip(0.1);
    const struct {
        const char* name;
        std::function<void(Circuit&)> build;
        // Separate columns let the state vector and density matrix backends expect different
        // texts, though every row here uses the same one.
        std::string sv, dm;  // the texts of the two GPU backends
    } rows[] = {
        {"bell", [](Circuit& c) { c.h(0).cx(0, 1).measure_all(); }, none, none},
        {"toffoli", [](Circuit& c) { c.h(0).ccx(0, 1, 2).measure(2, 0); }, none, none},
        {"fredkin", [](Circuit& c) { c.cswap(2, 0, 1); }, none, none},
        {"noisy toffoli", [&](Circuit& c) { c.add_noise(noise, 0).ccx(0, 1, 2); }, none, none},
        {"dynamic toffoli", [](Circuit& c) { c.ccx(0, 1, 2).reset(0); }, none, none},
        {"toffoli in a body", [](Circuit& c) { c.add_if_else({0}, 0, {ApplyGate{make_gate(GateKind::Toffoli), {0, 1, 2}}}, std::nullopt); },
         none, none},
        {"measure then gate", [](Circuit& c) { c.measure(0, 0).h(0); }, none, none},
    };
    for (const auto& row : rows) {
        Circuit c(3);
        row.build(c);
        for (Backend b : {Backend::WgpuStatevector, Backend::WgpuDensityMatrix}) {
            try {
                run(c, 10, 1, {b, Precision::F64});
                ADD_FAILURE() << "GPU backend ran without an adapter";
            } catch (const GpuError& e) {
                EXPECT_EQ(std::string(e.what()), b == Backend::WgpuStatevector ? row.sv : row.dm) << row.name;
            }
        }
    }
}

TEST(Engine, SeededRunsAreReproducible) {
    const auto noise = NoiseChannel::depolarizing(0.3);
    const std::function<void(Circuit&)> builds[] = {
        [](Circuit& c) { c.h(0).cx(0, 1).ry(2, 0.4).measure_all(); },
        [](Circuit& c) { c.h(0).cx(0, 1).measure(0, 0).measure(2, 1); },
        [&](Circuit& c) { c.h(0).add_noise(noise, 1).cx(0, 2).add_noise(NoiseChannel::amplitude_damping(0.4), 2).measure_all(); },
        [](Circuit& c) {
            // Mixes a conditional gate with a while loop so the reproducibility check also covers
            // the per-shot path.
            c.h(0).measure(0, 0).h(1).x(2).c_if_last({0}, 1).add_while_loop({1}, 0, {ApplyGate{make_gate(GateKind::H), {1}}, Measure{1, 1}}, 9);
        },
    };
    for (const auto& build : builds) {
        Circuit c(3);
        build(c);
        for (const Config& cfg : kCpuConfigs) {
            // Same seed, same circuit, two separate engines: both counts and final matrices must
            // match exactly.
            const auto a = run(c, 300, 42, cfg), b = run(c, 300, 42, cfg);
            EXPECT_EQ(result_counts(a), result_counts(b)) << describe(cfg);
            EXPECT_EQ(rho_of(a).m, rho_of(b).m) << describe(cfg);
            EXPECT_EQ(total(result_counts(a)), 300u);
        }
    }
}

TEST(Engine, UnseededRunsDrawFreshEntropy) {
    Circuit c(6);
    for (std::size_t q = 0; q < 6; ++q) c.h(q);
    c.measure_all();
    for (const Config& cfg : kCpuConfigs) {
        // 1000 draws over 64 equally likely keys: two fresh generators giving
        // identical counts would mean the seed is not fresh.
        EXPECT_NE(result_counts(run(c, 1000, std::nullopt, cfg)), result_counts(run(c, 1000, std::nullopt, cfg)))
            << describe(cfg);
    }
}

TEST(Engine, NoisyTrajectoriesMatchTheDensityMatrix) {
    Circuit c(2);
    c.h(0)
        .add_noise(NoiseChannel::depolarizing(0.2), 0)
        .cx(0, 1)
        .add_noise(NoiseChannel::amplitude_damping(0.3), 1)
        .add_noise(NoiseChannel::bit_flip(0.1), 0)
        .add_noise(NoiseChannel::phase_flip(0.4), 1)
        .ry(1, 0.3)
        .measure_all();
    const std::size_t shots = 20000;
    for (Precision p : {Precision::F64, Precision::F32}) {
        // The density matrix's diagonal is exact and does not depend on shots, so a single shot is
        // enough.
        const auto exact = run(c, 1, 1, {kDm, p});
        const auto probs = [&] {
            std::vector<double> d;
            std::visit([&](const auto& v) {
                // Only alternatives exposing diagonal_probabilities() fill d; the size check then
                // confirms the density matrix branch was taken.
                if constexpr (requires { v.state.diagonal_probabilities(); }) d = v.state.diagonal_probabilities();
            }, exact);
            return d;
        }();
        ASSERT_EQ(probs.size(), 4u);
        // Sampled state vector trajectories, one per shot, whose frequencies should converge to
        // the exact diagonal.
        const auto sampled = run(c, shots, 2024, {kSv, p});
        const auto& counts = result_counts(sampled);
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string key = std::string(1, char('0' + (i >> 1))) + char('0' + (i & 1));
            const double freq = counts.count(key) ? double(counts.at(key)) / shots : 0.0;
            // Each count is binomial(shots, p_i): 5 standard deviations bound a
            // correct implementation's deviation except with probability < 1e-6,
            // while a wrong Kraus choice shifts p_i by far more than 5 sigma
            // (about 0.015 at p_i = 0.25 and 20000 shots).
            const double sigma = std::sqrt(probs[i] * (1 - probs[i]) / shots);
            // The 1e-9 keeps the bound positive where p_i is 0 and sigma vanishes.
            EXPECT_NEAR(freq, probs[i], 5 * sigma + 1e-9) << key;
        }
    }
}

}  // namespace

namespace {

// Every gate on the density matrix agrees with |psi><psi| of the state vector.
TEST(Engine, DensityGateTableMatchesStatevector) {
    // Every gate kind is applied to three qubits, with target orders varied so the control and
    // target roles move around.
    const struct {
        GateKind kind;
        std::vector<std::size_t> targets;
    } rows[] = {
        {GateKind::H, {1}},     {GateKind::X, {0}},          {GateKind::Y, {2}},       {GateKind::Z, {1}},
        {GateKind::S, {0}},     {GateKind::Sdg, {2}},        {GateKind::T, {1}},       {GateKind::Tdg, {0}},
        {GateKind::Sx, {2}},    {GateKind::Sxdg, {1}},       {GateKind::Rx, {0}},      {GateKind::Ry, {2}},
        {GateKind::Rz, {1}},    {GateKind::P, {0}},          {GateKind::U2, {2}},      {GateKind::U, {1}},
        {GateKind::Id, {0}},    {GateKind::CNOT, {2, 0}},    {GateKind::CZ, {0, 2}},   {GateKind::CY, {1, 2}},
        {GateKind::CH, {2, 1}}, {GateKind::CRx, {0, 1}},     {GateKind::CRy, {1, 0}},  {GateKind::CRz, {2, 0}},
        {GateKind::CP, {0, 2}}, {GateKind::CU3, {1, 2}},     {GateKind::CU, {2, 1}},   {GateKind::SWAP, {2, 0}},
        {GateKind::Toffoli, {2, 0, 1}}, {GateKind::Fredkin, {1, 2, 0}},
    };
    for (const auto& row : rows) {
        Circuit c(3);
        // A generic entangled start so every matrix entry matters.
        c.u(0, 0.3, 1.1, -0.4).u(1, 1.9, -0.2, 0.8).u(2, 2.5, 0.6, 1.4).cx(0, 1).cry(1, 2, 0.9);
        // The same four parameters are passed to every kind.
        c.add_gate(make_gate(row.kind, 0.7, -1.3, 0.45, 2.2), std::span<const std::size_t>(row.targets));
        for (Precision p : {Precision::F64, Precision::F32}) {
            const Rho sv = rho_of(run(c, 0, 1, {kSv, p}));
            const Rho dm = rho_of(run(c, 0, 1, {kDm, p}));
            // F32 accumulates error across the preparation gates and the gate under test, so it
            // gets a looser 2e-6 here than tol() allows.
            const double eps = p == Precision::F64 ? 1e-12 : 2e-6;
            for (std::size_t i = 0; i < sv.m.size(); ++i)
                EXPECT_NEAR(std::abs(sv.m[i] - dm.m[i]), 0.0, eps) << lumo::core::gate_text(make_gate(row.kind)) << " " << i;
        }
    }
}

// A loop of zero iterations makes a static circuit take the per-shot path
// without changing it; with a final measure_all both paths draw one value per
// shot from the same distribution, so their seeded counts coincide exactly.
TEST(Engine, PerShotPathAgreesWithStaticPath) {
    // The same gates and final measure_all are used for both circuits; only forced has the empty
    // loop in front.
    const auto build = [](Circuit& c) { c.h(0).cx(0, 1).ry(2, 1.2).cz(2, 0).measure_all(); };
    Circuit fixed(3), forced(3);
    build(fixed);
    forced.add_for_loop(0, {});
    build(forced);
    // Confirms that a zero-iteration loop alone marks the circuit dynamic, which sends it down the
    // per-shot path.
    ASSERT_TRUE(forced.has_dynamic());
    ASSERT_FALSE(fixed.has_dynamic());
    for (const Config& cfg : kCpuConfigs) {
        const auto a = run(fixed, 500, 99, cfg), b = run(forced, 500, 99, cfg);
        EXPECT_EQ(result_counts(a), result_counts(b)) << describe(cfg);
        // The per-shot path must reproduce the static path's final state exactly, not just within
        // tolerance.
        EXPECT_EQ(rho_of(a).m, rho_of(b).m) << describe(cfg);
    }
}

}  // namespace
