// Whole seeded runs pinned to the bit: the counts and a hash of the final
// state's bytes, recorded from the plain gate-by-gate, shot-by-shot engine.
// Any change of a single amplitude bit or of a single count fails here, so a
// faster path must reproduce exactly these results.

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/kernel_isa.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"
#include "support/isa.hpp"
#include "support/random_gates.hpp"

namespace {

using namespace lumo::simulator;
using lumo::core::best_kernel_isa;
using lumo::core::GateKind;
using lumo::core::kernel_isa_name;
using lumo::core::KernelIsa;
using lumo::core::make_gate;
using lumo::core::NoiseChannel;
using lumo::core::use_kernel_isa;

using lumo::test::IsaGuard;
using lumo::test::SplitMix64;

// Circuit shapes come from splitmix64 (same on every machine and library).
ApplyGate any_gate(SplitMix64& d, std::size_t n) {
    // Every circuit shape comes from the order of draws on d. One extra draw anywhere shifts every
    // later gate and breaks every pin.
    auto [gate, qubits] = lumo::test::random_gate(d, n);
    return ApplyGate{gate, std::move(qubits)};
}

// The target is drawn before the channel, the strength before the kind.
void add_random_noise(Circuit& c, SplitMix64& d) {
    const std::size_t target = d.below(c.n_qubits());
    // The strength falls on a 0.001 grid from 0 to 0.999, so a draw of 250 gives p = 0.25.
    const double p = static_cast<double>(d.below(1000)) / 1000.0;
    c.add_noise(lumo::test::random_channel(d, p), target);
}

// Appends count gates, each drawn in turn from d.
void add_random_gates(Circuit& c, SplitMix64& d, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const ApplyGate g = any_gate(d, c.n_qubits());
        c.add_gate(g.gate, g.targets);
    }
}

// Builds a body for a control-flow instruction instead of adding gates to the circuit; it consumes
// draws the same way as add_random_gates.
InstructionList gate_list(SplitMix64& d, std::size_t n, std::size_t count) {
    InstructionList out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(any_gate(d, n));
    return out;
}

// Gates only, with a global phase; all-qubit sampling.
Circuit static_circuit(std::size_t n, std::size_t gates) {
    // Each family uses its own seed base (1000, 2000, ... 5000) plus n. The 14-qubit static
    // circuit therefore uses seed 1014, and each size gets an independent gate stream.
    SplitMix64 d(1000 + n);
    Circuit c(n);
    add_random_gates(c, d, gates);
    // The global phase is part of the final state, so the state hash also pins how the phase is
    // applied.
    c.set_global_phase(0.375);
    c.measure_all();
    return c;
}

// Gates and channels of every kind interleaved; terminal measurements of a
// few qubits into classical bits.
Circuit noisy_circuit(std::size_t n, std::size_t gates) {
    SplitMix64 d(2000 + n);
    Circuit c(n);
    for (std::size_t i = 0; i < gates; ++i) {
        const ApplyGate g = any_gate(d, n);
        c.add_gate(g.gate, g.targets);
        // A channel follows every third gate (i = 2, 5, 8, ...), so 30 gates bring 10 channels.
        if (i % 3 == 2) add_random_noise(c, d);
    }
    // Measures qubits 0 to 2 into bits of the same index. Fewer are measured when n is below 3.
    for (std::size_t q = 0; q < std::min<std::size_t>(n, 3); ++q) c.measure(q, q);
    return c;
}

// Noise with all-qubit sampling at the end (one cumulative list per shot).
Circuit noisy_measure_all_circuit(std::size_t n, std::size_t gates) {
    SplitMix64 d(3000 + n);
    Circuit c(n);
    for (std::size_t i = 0; i < gates; ++i) {
        const ApplyGate g = any_gate(d, n);
        c.add_gate(g.gate, g.targets);
        // A channel follows every fourth gate (i = 3, 7, ...), so 30 gates bring 7 channels.
        if (i % 4 == 3) add_random_noise(c, d);
    }
    c.measure_all();
    return c;
}

// Mid-circuit measurements steering every control-flow kind, resets and
// noise inside bodies; outcomes read from the classical register.
Circuit dynamic_circuit(std::size_t n, std::size_t gates) {
    SplitMix64 d(4000 + n);
    Circuit c(n);
    // The modulo keeps q1 and q2 inside the register when n is below 3. For the sizes pinned here
    // they are 0, 1 and 2.
    const std::size_t q0 = 0, q1 = 1 % n, q2 = 2 % n;
    add_random_gates(c, d, gates);
    c.measure(q0, 0);
    c.measure(q1, 1);
    InstructionList then_body = gate_list(d, n, 3);
    then_body.emplace_back(Reset{q2});
    // Branches on classical bits 0 and 1 against the value 1. The then body is drawn before the
    // else body, and that order is part of the shape.
    c.add_if_else({0, 1}, 1, then_body, gate_list(d, n, 2));
    c.reset(q1);
    InstructionList loop_body = gate_list(d, n, 2);
    loop_body.emplace_back(ApplyNoise{NoiseChannel::depolarizing(0.3), q0});
    loop_body.emplace_back(Measure{q2, 2});
    // The body runs 3 times. Each pass adds depolarizing noise on q0 and measures q2 again into
    // bit 2.
    c.add_for_loop(3, loop_body);
    std::vector<SwitchCase> cases;
    cases.push_back({0, gate_list(d, n, 2)});
    cases.push_back({std::nullopt, InstructionList{Reset{q0}, ApplyGate{make_gate(GateKind::H), {q0}}}});
    cases.push_back({2, InstructionList{ApplyNoise{NoiseChannel::amplitude_damping(0.4), q1}}});
    // The switch reads bits 2 and 0. Its case list mixes a random body, a nullopt-keyed reset plus
    // H on q0, and a noise-only case.
    c.add_switch({2, 0}, std::move(cases));
    InstructionList while_body{ApplyGate{make_gate(GateKind::H), {q1}}, Measure{q1, 1}};
    // The body measures q1 again into bit 1, the bit the condition reads, so each pass can change
    // the outcome of the test.
    c.add_while_loop({1}, 0, while_body, 5);
    // Half as many trailing gates, drawn after all bodies: 12 gates add 6 more.
    add_random_gates(c, d, gates / 2);
    c.add_noise(NoiseChannel::bit_flip(0.25), q2);
    for (std::size_t q = 0; q < std::min<std::size_t>(n, 3); ++q) c.measure(q, q);
    return c;
}

// Noise and gates for the static density path.
Circuit density_noisy_circuit(std::size_t n, std::size_t gates) {
    // A channel follows every odd-indexed gate, so 30 gates bring 15 channels. The density path
    // sees more noise than the statevector families.
    SplitMix64 d(5000 + n);
    Circuit c(n);
    for (std::size_t i = 0; i < gates; ++i) {
        const ApplyGate g = any_gate(d, n);
        c.add_gate(g.gate, g.targets);
        if (i % 2 == 1) add_random_noise(c, d);
    }
    c.measure_all();
    return c;
}

// 64-bit FNV-1a: XOR in each byte, then multiply by the FNV prime. Passing the result back as h
// continues the hash over more bytes.
std::uint64_t fnv1a(const void* data, std::size_t bytes, std::uint64_t h = 0xcbf29ce484222325ULL) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Hashes the raw bytes of the final state, so any single changed bit in any amplitude or density
// entry changes the pin.
std::uint64_t state_hash(const SimulationResult& r) {
    return std::visit(
        [](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Statevector results hash their amplitudes; the other alternative hashes the density
            // matrix's entries.
            if constexpr (std::is_same_v<V, StatevectorF32> || std::is_same_v<V, StatevectorF64>) {
                const auto& a = v.state.amplitudes();
                return fnv1a(a.data(), a.size() * sizeof(a[0]));
            } else {
                const auto& e = v.state.entries();
                return fnv1a(e.data(), e.size() * sizeof(e[0]));
            }
        },
        r);
}

// "key=count;" in key order, hashed; the sorted text itself for small maps.
std::string counts_text(const CountsMap& counts) {
    // Sorting the copied pairs by key makes the text independent of the map's iteration order.
    // Keys are unique, so the count never decides the order.
    std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out;
    for (const auto& [k, v] : sorted) out += k + "=" + std::to_string(v) + ";";
    return out;
}

// One pinned run: the circuit recipe, engine settings and shot count, plus the expected counts
// text and final-state hash.
struct Golden {
    const char* name;
    Circuit (*make)(std::size_t, std::size_t);
    std::size_t n_qubits;
    std::size_t gates;
    Backend backend;
    Precision precision;
    std::size_t shots;
    std::uint64_t seed;
    // For more than 3 qubits this holds "0x" followed by 16 hex digits, the same form hex()
    // produces.
    const char* counts;  // spelled out up to 3 qubits, else the hash of that text
    std::uint64_t state_hash;
};

// Short aliases keep each table row on a single line.
constexpr Backend kSv = Backend::CpuStatevector;
constexpr Backend kDm = Backend::CpuDensityMatrix;
constexpr Precision kF64 = Precision::F64;
constexpr Precision kF32 = Precision::F32;

// Recorded from the engine before any of its fast paths existed. The density
// matrix stops at 10 qubits (4^14 entries would take 4 GiB).
// clang-format off
const Golden kGolden[] = {
    {"static", static_circuit, 3, 30, kSv, kF64, 1000, 11, "000=204;001=72;010=81;011=239;100=106;101=4;110=32;111=262;", 0x416120bc6dd38b77ULL},
    {"static", static_circuit, 3, 30, kSv, kF32, 1000, 12, "000=188;001=76;010=76;011=239;100=134;101=8;110=30;111=249;", 0x707af8e4775b306bULL},
    {"static", static_circuit, 14, 80, kSv, kF64, 1000, 13, "0xc0712580bc51e5f8", 0xdd3cb60c92a52e35ULL},
    {"static", static_circuit, 14, 80, kSv, kF32, 1000, 14, "0xc796b0d1f4773812", 0x16a8eaeeed1075bdULL},
    {"static", static_circuit, 20, 40, kSv, kF64, 1000, 15, "0x377b51f56b7ba31c", 0x359c1c8accea2a7dULL},
    {"static", static_circuit, 20, 40, kSv, kF32, 1000, 16, "0x9489600a87e1fc23", 0x5b15a49cee14520dULL},
    {"noisy", noisy_circuit, 3, 30, kSv, kF64, 300, 17, "000=62;001=11;010=47;011=10;100=47;101=15;110=96;111=12;", 0x0d5fb7cd5ff24788ULL},
    {"noisy", noisy_circuit, 3, 30, kSv, kF32, 300, 18, "000=49;001=17;010=59;011=7;100=55;101=16;110=85;111=12;", 0xb9cd02de89c9f836ULL},
    {"noisy", noisy_circuit, 14, 40, kSv, kF64, 40, 19, "0x5792a4ce2e21c0e7", 0xc553cae958f93e82ULL},
    {"noisy", noisy_circuit, 14, 40, kSv, kF32, 40, 20, "0x9259e48c43ab83f9", 0x241a5a879686ff72ULL},
    {"noisy", noisy_circuit, 20, 24, kSv, kF64, 3, 21, "0x2ac1532384c485d4", 0x1d93fb3adb810bb9ULL},
    {"noisy", noisy_circuit, 20, 24, kSv, kF32, 3, 22, "0xb9a37207c334bb1d", 0x188b4e32fe7e42ddULL},
    {"noisy measure_all", noisy_measure_all_circuit, 3, 30, kSv, kF64, 300, 23, "001=79;010=101;011=2;101=52;110=65;111=1;", 0xb15ab6e9431cd1e9ULL},
    {"noisy measure_all", noisy_measure_all_circuit, 3, 30, kSv, kF32, 300, 24, "001=82;010=101;101=61;110=56;", 0x2564fb7d90a1a52eULL},
    {"noisy measure_all", noisy_measure_all_circuit, 14, 40, kSv, kF64, 20, 25, "0x716375ee09e292f9", 0x3f00a50780695811ULL},
    {"noisy measure_all", noisy_measure_all_circuit, 14, 40, kSv, kF32, 20, 26, "0x878e7b0a2b4fb4a9", 0x85b75821a1ffce51ULL},
    {"noisy measure_all", noisy_measure_all_circuit, 20, 16, kSv, kF64, 2, 27, "0xdc131461b9a79f45", 0x4985a706317240bdULL},
    {"noisy measure_all", noisy_measure_all_circuit, 20, 16, kSv, kF32, 2, 28, "0x5396df657101c4b9", 0x1488d4966cc6a59dULL},
    {"dynamic", dynamic_circuit, 3, 12, kSv, kF64, 300, 29, "000=2;001=39;010=17;011=65;100=7;101=96;110=13;111=61;", 0x965802ee2bdc5bf8ULL},
    {"dynamic", dynamic_circuit, 3, 12, kSv, kF32, 300, 30, "000=5;001=41;010=16;011=56;100=11;101=92;110=23;111=56;", 0xa77856ac1af96a41ULL},
    {"dynamic", dynamic_circuit, 14, 30, kSv, kF64, 30, 31, "0x73986b12c8431e1f", 0xf8a741e578800ab9ULL},
    {"dynamic", dynamic_circuit, 14, 30, kSv, kF32, 30, 32, "0x015eee58312150cf", 0x8c9677bcca2054adULL},
    {"dynamic", dynamic_circuit, 20, 16, kSv, kF64, 3, 33, "0x17e64af2f293c665", 0xfed6b44abe02d685ULL},
    {"dynamic", dynamic_circuit, 20, 16, kSv, kF32, 3, 34, "0x2cd6f7b487a08767", 0xc5d7bc45c09067c5ULL},
    {"density static", density_noisy_circuit, 3, 30, kDm, kF64, 1000, 35, "000=158;001=171;010=126;011=123;100=102;101=91;110=119;111=110;", 0xa12d22add67b284eULL},
    {"density static", density_noisy_circuit, 3, 30, kDm, kF32, 1000, 36, "000=164;001=156;010=135;011=120;100=98;101=91;110=117;111=119;", 0x9285456a712cbbecULL},
    {"density static", density_noisy_circuit, 10, 20, kDm, kF64, 1000, 37, "0x5fc769b5ad0fa1a6", 0xf832942cd26cf815ULL},
    {"density static", density_noisy_circuit, 10, 20, kDm, kF32, 1000, 38, "0xd60e34b53cb71798", 0x727d2183af061961ULL},
    {"density dynamic", dynamic_circuit, 3, 12, kDm, kF64, 200, 39, "001=16;010=12;011=33;100=4;101=80;110=12;111=43;", 0xdbaf2e49859d358cULL},
    {"density dynamic", dynamic_circuit, 3, 12, kDm, kF32, 200, 40, "000=3;001=24;010=16;011=34;100=6;101=64;110=13;111=40;", 0xc072991903d5a778ULL},
    {"density dynamic", dynamic_circuit, 6, 12, kDm, kF64, 30, 41, "0x7ac3e9e4487ec509", 0x12c28b5a1f570e5bULL},
    {"density dynamic", dynamic_circuit, 6, 12, kDm, kF32, 30, 42, "0x803ffbcc50e94d42", 0xf0881e8083306ba7ULL},
};
// The fused path (fusion On), recorded when fusion came: its own bits,
// which every instruction set and pool must keep as well.
const Golden kGoldenFused[] = {
    {"static fused", static_circuit, 3, 30, kSv, kF64, 1000, 51, "000=179;001=73;010=91;011=223;100=129;101=6;110=33;111=266;", 0xab9f3304d8e799acULL},
    {"static fused", static_circuit, 14, 80, kSv, kF64, 1000, 52, "0xb58ec64fc0d61e36", 0xba2bd6b7792d1e0aULL},
    {"static fused", static_circuit, 14, 80, kSv, kF32, 1000, 53, "0x9a0fd340f7f0b401", 0x9dd239e759b40292ULL},
    {"static fused", static_circuit, 20, 40, kSv, kF64, 1000, 54, "0x54545448a986efce", 0x606b23f51d087d09ULL},
    {"static fused", static_circuit, 20, 40, kSv, kF32, 1000, 55, "0xd514186b5f9b5b82", 0xfcc3c02ca0e9bff9ULL},
    {"noisy fused", noisy_circuit, 14, 40, kSv, kF64, 40, 56, "0x1243f9071da654c4", 0xcc68cd8dac0e4e22ULL},
    {"noisy fused", noisy_circuit, 14, 40, kSv, kF32, 40, 57, "0xb08a782dcaa8b29c", 0x05fde1007e6d26ffULL},
    {"dynamic fused", dynamic_circuit, 14, 30, kSv, kF64, 30, 58, "0x006ed11de03aa6d9", 0x8ede66a019e55399ULL},
    {"dynamic fused", dynamic_circuit, 20, 16, kSv, kF32, 3, 59, "0x390bd667ace1121f", 0xc9487b7772ac1e09ULL},
};
// clang-format on

std::string hex(std::uint64_t v) {
    // "0x", 16 hex digits and the terminator need 19 bytes, which fit in 24.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Every pin under every instruction set and in pools of 1, 2 and 4 threads:
// neither may change a bit. A set this CPU lacks shows as skipped.
class GoldenRuns : public ::testing::TestWithParam<std::tuple<KernelIsa, int>> {};

// The parameter pair is an instruction set and a thread count. Both change only how the work runs,
// never the pinned result.
TEST_P(GoldenRuns, CountsAndFinalStateKeepEveryBit) {
    const auto [isa, threads] = GetParam();
    // Relies on the enum ordering instruction sets from least to most capable. Any set ranked
    // above the best this CPU supports cannot run.
    if (isa > best_kernel_isa())
        GTEST_SKIP() << "this CPU lacks " << kernel_isa_name(isa) << " (best: " << kernel_isa_name(best_kernel_isa())
                     << ")";
    IsaGuard guard;
    use_kernel_isa(isa);
    // A pool of 4 gets its threads also on a machine with fewer cores.
    const tbb::global_control allow(tbb::global_control::max_allowed_parallelism, 4);
    // Every run in check executes inside this arena, so the kernels' parallel work is limited to
    // `threads` workers.
    tbb::task_arena arena(threads);
    const auto check = [](const Golden& g, Fusion fusion) {
            const Circuit c = g.make(g.n_qubits, g.gates);
            EngineSettings settings{g.seed, g.precision, g.backend};
            settings.fusion = fusion;
            const SimulationResult r = ExecutionEngine(settings).run_checked(c, g.shots);
            // The result must report whether the fused path ran; with Off it must report false.
            EXPECT_EQ(result_fused(r), fusion == Fusion::On) << g.name;
            std::string counts = counts_text(result_counts(r));
            // Large maps are compared through the hash of their text. For 14 qubits the expected
            // string is then "0x…" rather than thousands of keys.
            if (g.n_qubits > 3) counts = hex(fnv1a(counts.data(), counts.size()));
            const std::uint64_t sh = state_hash(r);
            std::uint64_t total = 0;
            // The counts must add up to the shot count. This catches a lost or duplicated shot
            // directly.
            for (const auto& [k, v] : result_counts(r)) total += v;
            // The failure message prints the new counts and hash in the table's own syntax, so an
            // entry can be compared or replaced by copying it.
            const std::string ctx = std::string(g.name) + " n=" + std::to_string(g.n_qubits) +
                                    (g.backend == kSv ? " statevector" : " density") +
                                    (g.precision == kF64 ? " f64" : " f32") + "; now: \"" + counts + "\", " +
                                    hex(sh) + "ULL";
            EXPECT_EQ(total, g.shots) << ctx;
            EXPECT_EQ(counts, g.counts) << ctx;
            EXPECT_EQ(sh, g.state_hash) << ctx;
    };
    // kGolden runs with fusion off and kGoldenFused with fusion on, all in the same arena.
    arena.execute([&] {
        for (const Golden& g : kGolden) check(g, Fusion::Off);
        for (const Golden& g : kGoldenFused) check(g, Fusion::On);
    });
}

// 3 instruction sets times 3 pool sizes gives 9 instances.
INSTANTIATE_TEST_SUITE_P(EveryIsaAndPool, GoldenRuns,
                         ::testing::Combine(::testing::Values(KernelIsa::Portable, KernelIsa::Avx2, KernelIsa::Avx512),
                                            ::testing::Values(1, 2, 4)),
                         [](const auto& info) {
                             // The instance name joins the set name and thread count, for example
                             // a name ending in "_2_threads".
                             return std::string(kernel_isa_name(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_threads";
                         });

}  // namespace
