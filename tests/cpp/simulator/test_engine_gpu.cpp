// The engine's GPU paths against the CPU paths, on the real device. Without a
// usable adapter the tests skip, except in CI (env CI set), where they fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/complex.hpp"
#include "core/memory_limit.hpp"
#include "gpu/density.hpp"
#include "gpu/errors.hpp"
#include "gpu/statevector.hpp"
#include "simulator/circuit.hpp"
#include "simulator/density_ops.hpp"
#include "simulator/engine.hpp"
#include "simulator/engine_gpu.hpp"
#include "simulator/measurement.hpp"
#include "support/random_gates.hpp"

namespace {

using namespace lumo::simulator;
using lumo::core::GateKind;
using lumo::core::make_gate;
using lumo::core::NoiseChannel;
using lumo::gpu::GpuError;
using lumo::gpu::GpuErrorKind;
using lumo::test::SplitMix64;

const std::string kTail = "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)";

// Empty when the device came up; otherwise why it did not.
std::optional<std::string> gpu_unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        try {
            lumo::gpu::cached_wgpu_statevector_backend();
            return std::nullopt;
        } catch (const GpuError& e) {
            return std::string(e.what());
        }
    }();
    return reason;
}

class Gpu : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = gpu_unavailable()) {
            const char* ci = std::getenv("CI");
            if (ci && *ci) FAIL() << "CI needs a GPU adapter: " << *reason;
            GTEST_SKIP() << "no usable GPU adapter: " << *reason;
        }
    }
};

SimulationResult run(const Circuit& c, std::size_t shots, std::optional<std::uint64_t> seed, Backend backend,
                     Precision precision = Precision::F32) {
    return ExecutionEngine({seed, precision, backend}).run_checked(c, shots);
}

GpuError run_error(const Circuit& c, Backend backend) {
    try {
        run(c, 10, 1, backend);
    } catch (const GpuError& e) {
        return e;
    }
    ADD_FAILURE() << "the GPU run succeeded";
    return GpuError::other("");
}

template <class T>
double max_diff(const std::vector<lumo::core::Complex<float>>& gpu, const std::vector<lumo::core::Complex<T>>& cpu) {
    EXPECT_EQ(gpu.size(), cpu.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < std::min(gpu.size(), cpu.size()); ++i) {
        worst = std::max({worst, std::abs(double(gpu[i].re) - double(cpu[i].re)),
                          std::abs(double(gpu[i].im) - double(cpu[i].im))});
    }
    return worst;
}

bool same_bits(const std::vector<lumo::core::C32>& a, const std::vector<lumo::core::C32>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

const std::vector<lumo::core::C32>& sv_amps(const SimulationResult& r) {
    return std::get<StatevectorF32>(r).state.amplitudes();
}
const std::vector<lumo::core::C32>& dm_entries(const SimulationResult& r) {
    return std::get<DensityF32>(r).state.entries();
}

// Every gate kind the GPU runs (one and two qubits), with random angles on
// random distinct qubits.
void add_random_gates(Circuit& c, SplitMix64& d, std::size_t count) {
    const auto kinds = static_cast<std::size_t>(GateKind::SWAP) + 1;
    for (std::size_t i = 0; i < count; ++i) {
        const auto [gate, qubits] = lumo::test::random_gate(d, c.n_qubits(), std::numbers::pi, kinds);
        c.add_gate(gate, qubits);
    }
}

lumo::core::ChaCha12Rng rng(std::uint64_t seed) { return lumo::core::ChaCha12Rng::seed_from_u64(seed); }

// One-batch state vector: the state matches the CPU in 64 bits to 32-bit
// rounding, and the counts are exactly the seeded sample of the returned
// state (the CPU's sampling functions, the run's draws). Comparing with the
// CPU's counts instead would hinge on rounding near a cdf boundary.
// From 22 qubits the controlled kernel needs more than 65535 workgroups and
// is dispatched as a two-dimensional grid.
TEST_F(Gpu, RandomCircuitsAgreeWithCpuStatevector) {
    SplitMix64 gen(2024);
    const struct {
        std::size_t n, gates;
    } sizes[] = {{1, 40}, {2, 60}, {3, 60}, {5, 80}, {8, 80}, {12, 60}, {16, 40}, {20, 30}, {22, 8}};
    for (const auto& s : sizes) {
        for (int measured = 0; measured < 2; ++measured) {
            Circuit c(s.n);
            add_random_gates(c, gen, s.gates);
            if (s.n >= 22) c.cx(s.n - 1, 0);
            c.set_global_phase(0.7 * (measured + 1));
            if (measured) c.measure_all();
            else c.measure(0, 2).measure(s.n - 1, 0);
            const auto gpu = run(c, 200, 99, Backend::WgpuStatevector);
            ASSERT_TRUE(std::holds_alternative<StatevectorF32>(gpu));
            const auto cpu64 = run(c, 200, 99, Backend::CpuStatevector, Precision::F64);
            EXPECT_LT(max_diff(sv_amps(gpu), std::get<StatevectorF64>(cpu64).state.amplitudes()), 2e-5)
                << "n=" << s.n;
            const auto& state = std::get<StatevectorF32>(gpu).state;
            auto r = rng(99);
            const CountsMap expected = measured ? sample(state, 200, r)
                                                : sample_with_cbit_map(state, 200, std::vector<CbitPair>{{0, 2}, {s.n - 1, 0}},
                                                                       c.n_cbits(), r);
            EXPECT_EQ(result_counts(gpu), expected) << "n=" << s.n;
            EXPECT_EQ(result_counts(gpu), result_counts(run(c, 200, 99, Backend::WgpuStatevector)));
        }
    }
}

TEST_F(Gpu, RandomNoisyCircuitsAgreeWithCpuDensity) {
    SplitMix64 gen(77);
    const NoiseChannel channels[] = {NoiseChannel::bit_flip(0.1), NoiseChannel::phase_flip(0.25),
                                     NoiseChannel::depolarizing(0.2), NoiseChannel::amplitude_damping(0.3)};
    for (std::size_t n = 1; n <= 8; ++n) {
        Circuit c(n);
        for (int block = 0; block < 4; ++block) {
            add_random_gates(c, gen, 6 + n);
            c.add_noise(channels[(n + block) % 4], gen.below(n));
        }
        c.set_global_phase(1.1);  // cancels in rho
        if (n % 2) c.measure_all();
        else c.measure(n - 1, 0).measure(0, 1);
        const auto gpu = run(c, 300, 5, Backend::WgpuDensityMatrix, Precision::F64);
        ASSERT_TRUE(std::holds_alternative<DensityF32>(gpu));
        const auto cpu64 = run(c, 300, 5, Backend::CpuDensityMatrix, Precision::F64);
        EXPECT_LT(max_diff(dm_entries(gpu), std::get<DensityF64>(cpu64).state.entries()), 2e-5) << "n=" << n;
        const auto& rho = std::get<DensityF32>(gpu).state;
        auto r = rng(5);
        const CountsMap expected = n % 2 ? sample_density(rho, 300, n, r)
                                         : sample_density_with_cbit_map(rho, 300, std::vector<CbitPair>{{n - 1, 0}, {0, 1}},
                                                                        c.n_cbits(), r);
        EXPECT_EQ(result_counts(gpu), expected) << "n=" << n;
    }
}

// A two-qubit Kraus channel (amplitude damping on both qubits, 4 operators),
// a three-qubit mixture (identity or X on all three) and a one-qubit Kraus
// channel of five operators.
std::vector<NoiseChannel> wide_channels() {
    using lumo::core::ChannelMatrix;
    const double g = 0.35;
    const ChannelMatrix a0{{1, 0}, {}, {}, {std::sqrt(1 - g), 0}}, a1{{}, {std::sqrt(g), 0}, {}, {}};
    std::vector<ChannelMatrix> damp;
    for (const ChannelMatrix* hi : {&a0, &a1})
        for (const ChannelMatrix* lo : {&a0, &a1}) {
            ChannelMatrix m(16);
            for (std::size_t r = 0; r < 4; ++r)
                for (std::size_t c = 0; c < 4; ++c)
                    m[r * 4 + c] = (*lo)[(r & 1) * 2 + (c & 1)] * (*hi)[(r >> 1) * 2 + (c >> 1)];
            damp.push_back(m);
        }
    ChannelMatrix id3(64), xxx(64);
    for (std::size_t r = 0; r < 8; ++r) {
        id3[r * 8 + r] = {1, 0};
        xxx[r * 8 + (r ^ 7)] = {1, 0};
    }
    const double s = std::sqrt(0.2);
    const std::vector<ChannelMatrix> five{{{s, 0}, {}, {}, {s, 0}}, {{}, {s, 0}, {s, 0}, {}}, {{}, {0, -s}, {0, s}, {}},
                                          {{s, 0}, {}, {}, {-s, 0}}, {{s, 0}, {}, {}, {s, 0}}};
    return {NoiseChannel::kraus(2, damp), NoiseChannel::unitary_mixture(3, {0.4, 0.6}, {id3, xxx}),
            NoiseChannel::kraus(1, five)};
}

// Shot by shot the GPU path draws exactly what the CPU's 32-bit per-shot path
// draws (noise choices, mid-circuit measurements, resets, the final sample),
// so seeded counts and the last trajectory agree.
TEST_F(Gpu, PerShotPathFollowsTheCpuTrajectories) {
    const auto h = make_gate(GateKind::H);
    const auto x = make_gate(GateKind::X);
    const auto cx = make_gate(GateKind::CNOT);
    const NoiseChannel dep = NoiseChannel::depolarizing(0.3), damp = NoiseChannel::amplitude_damping(0.4);
    const struct {
        const char* name;
        std::size_t n;
        std::function<void(Circuit&)> build;
    } rows[] = {
        {"noisy terminal measure_all", 3,
         [&](Circuit& c) { c.h(0).add_noise(dep, 0).cx(0, 1).ry(2, 0.8).add_noise(damp, 2).cz(1, 2).measure_all(); }},
        {"noisy, no measurement", 2, [&](Circuit& c) { c.h(0).add_noise(dep, 1).cx(0, 1); }},
        {"measure steers if_else with Toffoli inside", 3,
         [&](Circuit& c) {
             c.h(0).h(1).measure(0, 0).measure(1, 1);
             c.add_if_else({0, 1}, 3, {ApplyGate{make_gate(GateKind::Toffoli), {0, 1, 2}}},
                           InstructionList{ApplyGate{x, {2}}});
             c.t(2).h(2).measure(2, 2);
         }},
        {"reset, while, for, switch", 4,
         [&](Circuit& c) {
             c.x(0).reset(0).h(0).cx(0, 3);
             c.add_while_loop({1}, 0, {ApplyGate{h, {1}}, Measure{1, 1}}, 20);
             c.add_for_loop(2, {ApplyGate{cx, {1, 2}}, ApplyGate{h, {0}}});
             c.measure(0, 0);
             c.add_switch({0, 1}, {SwitchCase{1, {ApplyGate{x, {3}}}}, SwitchCase{std::nullopt, {ApplyGate{h, {2}}}}});
             c.crx(3, 2, 0.4).measure(2, 2).measure(3, 3);
         }},
        {"dynamic with noise", 3,
         [&](Circuit& c) { c.h(0).measure(0, 0).add_noise(dep, 1).cx(0, 2).measure(2, 1).measure(1, 2); }},
        // Not the GPU density's Kraus op: these run on its host copy.
        {"channels on several qubits, and five operators on one", 4,
         [&](Circuit& c) {
             c.h(0).cx(0, 1).ry(2, 0.7).add_noise(wide_channels()[0], {1, 2}).cx(2, 3);
             c.add_noise(wide_channels()[1], {3, 0, 2}).add_noise(wide_channels()[2], 1).measure_all();
         }},
        {"channels on several qubits in a dynamic circuit", 3,
         [&](Circuit& c) {
             c.h(0).measure(0, 0).add_noise(wide_channels()[0], {0, 2}).cx(0, 1);
             c.add_noise(wide_channels()[1], {1, 2, 0}).measure(1, 1).measure(2, 2);
         }},
    };
    for (const auto& row : rows) {
        Circuit c(row.n);
        row.build(c);
        c.set_global_phase(-0.4);
        for (std::size_t shots : {0, 1, 150}) {
            const auto gpu = run(c, shots, 31, Backend::WgpuStatevector);
            // The shared loop's prefix reuse gives the plain loop's bits on the device too.
            const ShotOptions plain{false, false};
            const StatevectorF32 sv_plain = run_wgpu_statevector(31, c, shots, {}, plain);
            EXPECT_EQ(sv_plain.counts, result_counts(gpu)) << row.name << " shots=" << shots;
            EXPECT_TRUE(same_bits(sv_plain.state.amplitudes(), sv_amps(gpu))) << row.name << " shots=" << shots;
            const DensityF32 dm_plain = run_wgpu_density(31, c, shots, {}, plain);
            const DensityF32 dm_default = run_wgpu_density(31, c, shots);
            EXPECT_EQ(dm_plain.counts, dm_default.counts) << row.name << " shots=" << shots;
            EXPECT_TRUE(same_bits(dm_plain.state.entries(), dm_default.state.entries())) << row.name << " shots=" << shots;
            const auto cpu = run(c, shots, 31, Backend::CpuStatevector);
            EXPECT_EQ(result_counts(gpu), result_counts(cpu)) << row.name << " shots=" << shots;
            EXPECT_LT(max_diff(sv_amps(gpu), std::get<StatevectorF32>(cpu).state.amplitudes()), 2e-5)
                << row.name << " shots=" << shots;
            if (shots == 0) {
                EXPECT_TRUE(result_counts(gpu).empty()) << row.name;
            }
            // The GPU density matrix runs the same shots with the CPU density
            // matrix's rules: gates and noise on the device, the rest on the host.
            const auto gpu_dm = run(c, shots, 31, Backend::WgpuDensityMatrix);
            const auto cpu_dm = run(c, shots, 31, Backend::CpuDensityMatrix);
            EXPECT_EQ(result_counts(gpu_dm), result_counts(cpu_dm)) << row.name << " shots=" << shots;
            EXPECT_LT(max_diff(std::get<DensityF32>(gpu_dm).state.entries(), std::get<DensityF32>(cpu_dm).state.entries()),
                      2e-5)
                << row.name << " shots=" << shots;
        }
    }
}

// A noisy circuit ending in Measures samples one outcome per shot from the
// trajectory's state (the CPU collapses per Measure instead, so only the
// distributions compare): X-noise with p on qubit 0 of |00>, then CNOT.
TEST_F(Gpu, NoisyTerminalMeasuresDrawOneSamplePerShot) {
    Circuit c(2);
    c.add_noise(NoiseChannel::bit_flip(0.25), 0).cx(0, 1).measure(0, 0).measure(1, 1);
    const std::size_t shots = 800;
    const auto r = run(c, shots, 8, Backend::WgpuStatevector);
    const auto& counts = result_counts(r);
    EXPECT_EQ(counts.size(), 2u);
    const double ones = counts.count("11") ? double(counts.at("11")) : 0.0;
    EXPECT_EQ(ones + (counts.count("00") ? double(counts.at("00")) : 0.0), double(shots));
    EXPECT_NEAR(ones / shots, 0.25, 5 * std::sqrt(0.25 * 0.75 / shots));
    EXPECT_EQ(counts, result_counts(run(c, shots, 8, Backend::WgpuStatevector)));
}

TEST_F(Gpu, EdgeCases) {
    // Bell: only 00 and 11, reproducible; f64 asked, f32 returned.
    Circuit bell(2);
    bell.h(0).cx(0, 1).measure_all();
    const auto a = run(bell, 1000, 7, Backend::WgpuStatevector, Precision::F64);
    ASSERT_TRUE(std::holds_alternative<StatevectorF32>(a));
    EXPECT_EQ(result_precision_label(a), "f32");
    std::uint64_t total = 0;
    for (const auto& [key, n] : result_counts(a)) {
        EXPECT_TRUE(key == "00" || key == "11") << key;
        total += n;
    }
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(result_counts(a), result_counts(run(bell, 1000, 7, Backend::WgpuStatevector)));
    EXPECT_TRUE(std::holds_alternative<DensityF32>(run(bell, 5, 7, Backend::WgpuDensityMatrix, Precision::F64)));

    // shots 0: empty counts, the final (unmeasured) state.
    const auto zero = run(bell, 0, 7, Backend::WgpuStatevector);
    EXPECT_TRUE(result_counts(zero).empty());
    EXPECT_NEAR(sv_amps(zero)[0].re, lumo::core::kInvSqrt2F, 1e-6);
    EXPECT_NEAR(sv_amps(zero)[3].re, lumo::core::kInvSqrt2F, 1e-6);
    EXPECT_TRUE(result_counts(run(bell, 0, 7, Backend::WgpuDensityMatrix)).empty());

    // A dynamic circuit without classical bits counts nothing.
    Circuit no_cbits(2);
    no_cbits.h(0).reset(0).h(1);
    EXPECT_TRUE(result_counts(run(no_cbits, 50, 3, Backend::WgpuStatevector)).empty());

    // Reset, H, MeasureAll: a dynamic circuit's MeasureAll samples every
    // qubit at the end of each shot, as on the CPU.
    Circuit reset_h(2);
    reset_h.reset(0).h(0).h(1).measure_all();
    EXPECT_EQ(result_counts(run(reset_h, 64, 3, Backend::WgpuStatevector)),
              result_counts(run(reset_h, 64, 3, Backend::CpuStatevector, Precision::F32)));

    // No measurement: empty counts, full state.
    Circuit plain(3);
    plain.x(2);
    const auto p = run(plain, 100, 1, Backend::WgpuStatevector);
    EXPECT_TRUE(result_counts(p).empty());
    EXPECT_EQ(sv_amps(p)[4], (lumo::core::C32{1.0f, 0.0f}));
}

// Toffoli and Fredkin go to the device as products of controlled gates: the
// states agree with the CPU's within 32-bit rounding on every path.
TEST_F(Gpu, ThreeQubitGatesRunOnBothBackends) {
    const auto noise = NoiseChannel::bit_flip(0.1);
    const struct {
        const char* name;
        std::function<void(Circuit&)> build;
    } rows[] = {
        {"toffoli", [](Circuit& c) { c.h(0).h(1).ry(2, 0.3).ccx(0, 1, 2).t(2).measure(2, 0); }},
        {"fredkin", [](Circuit& c) { c.h(2).rx(0, 0.7).ry(1, 1.1).cswap(2, 0, 1).measure_all(); }},
        {"reversed qubits", [](Circuit& c) { c.h(2).h(1).rx(0, 0.4).ccx(2, 1, 0).cswap(0, 2, 1); }},
        {"noisy toffoli", [&](Circuit& c) { c.h(0).x(1).add_noise(noise, 0).ccx(0, 1, 2).measure_all(); }},
        {"dynamic toffoli", [](Circuit& c) { c.h(0).x(1).ccx(0, 1, 2).reset(0).measure(2, 1); }},
    };
    for (const auto& row : rows) {
        Circuit c(3);
        row.build(c);
        const auto sv = run(c, 100, 9, Backend::WgpuStatevector);
        const auto cpu_sv = run(c, 100, 9, Backend::CpuStatevector);
        EXPECT_LT(max_diff(sv_amps(sv), std::get<StatevectorF32>(cpu_sv).state.amplitudes()), 2e-6) << row.name;
        const auto dm = run(c, 100, 9, Backend::WgpuDensityMatrix);
        const auto cpu_dm = run(c, 100, 9, Backend::CpuDensityMatrix);
        EXPECT_LT(max_diff(dm_entries(dm), std::get<DensityF32>(cpu_dm).state.entries()), 2e-6) << row.name;
        EXPECT_EQ(result_counts(dm), result_counts(cpu_dm)) << row.name;
    }
    // The Toffoli inside a body runs on the CPU, on both GPU-and-CPU paths alike.
    Circuit body(3);
    body.x(0).x(1).measure(0, 0);
    body.add_if_else({0}, 1, {ApplyGate{make_gate(GateKind::Toffoli), {0, 1, 2}}}, std::nullopt);
    body.measure(2, 1);
    EXPECT_EQ(result_counts(run(body, 20, 4, Backend::WgpuStatevector)), (CountsMap{{"11", 20}}));

    // A register too large for memory is refused like on the CPU paths.
    Circuit wide(1);
    wide.h(0).measure(0, std::size_t{1} << 40);
    for (Backend b : {Backend::WgpuStatevector, Backend::WgpuDensityMatrix})
        EXPECT_THROW(run(wide, 10, 1, b), lumo::core::StateTooLargeError);

    // No qubits: the state's own refusal, caught at the boundary.
    for (Backend b : {Backend::WgpuStatevector, Backend::WgpuDensityMatrix}) {
        const GpuError e = run_error(Circuit(0), b);
        EXPECT_EQ(e.kind(), GpuErrorKind::Other);
        EXPECT_EQ(e.payload(), std::string(b == Backend::WgpuStatevector ? "wgpu statevector" : "wgpu density") +
                                   " panic: qubit 수는 1 이상이어야 합니다" + kTail);
    }
}

// A density matrix over the device's storage-binding limit (13 qubits are
// 512 MiB here, four times 128 MiB): the platform's validation error reaches
// the caller through the engine boundary, and the device stays usable. The
// limit is read from the device.
TEST_F(Gpu, DensityBeyondTheBindingLimitEndsAsOther) {
    const std::uint64_t binding = lumo::gpu::cached_wgpu_density_backend()->device_limits().max_storage_binding_bytes;
    std::size_t n = 1;
    while ((std::uint64_t{8} << (2 * n)) <= binding) ++n;
    if (n > 13) GTEST_SKIP() << "binding limit " << binding << ": the matrix over it is too large for a test";
    Circuit big(n);
    big.h(0);
    const GpuError e = run_error(big, Backend::WgpuDensityMatrix);
    EXPECT_EQ(e.kind(), GpuErrorKind::Other);
    const std::string& text = e.payload();
    const std::string head = "wgpu density panic: ";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    ASSERT_GE(text.size(), head.size() + kTail.size());
    EXPECT_EQ(text.substr(text.size() - kTail.size()), kTail);
    // The platform's own text, unchanged, then the binding hint.
    const std::string hint = " — storage buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
    ASSERT_GE(text.size(), head.size() + hint.size() + kTail.size());
    EXPECT_EQ(text.substr(text.size() - kTail.size() - hint.size(), hint.size()), hint) << text;
    const std::string platform = text.substr(head.size(), text.size() - head.size() - hint.size() - kTail.size());
    EXPECT_NE(platform.find(std::to_string(std::uint64_t{8} << (2 * n))), std::string::npos) << platform;
    EXPECT_NE(platform.find(std::to_string(binding)), std::string::npos) << platform;
    EXPECT_EQ(text, panic_to_gpu_error("wgpu density", platform).payload());

    Circuit bell(2);
    bell.h(0).cx(0, 1).measure_all();
    const SimulationResult after = run(bell, 100, 2, Backend::WgpuDensityMatrix);
    for (const auto& [key, count] : result_counts(after))
        EXPECT_TRUE(key == "00" || key == "11") << key << " " << count;
}

// The hint table over the platform's texts (no device needed).
TEST(GpuBoundary, PanicConversionChoosesTheHintBySubstring) {
    const struct {
        std::optional<std::string> text;
        std::string expected_payload;
    } rows[] = {
        {"Buffer size (4294967299) exceeds the max buffer size limit (4294967295).",
         "Buffer size (4294967299) exceeds the max buffer size limit (4294967295). — 회로 크기가 GPU buffer 한계 "
         "초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용."},
        {"Dispatch group size X (70000) exceeds workgroups_per_dimension",
         "Dispatch group size X (70000) exceeds workgroups_per_dimension — workgroup dispatch 한계 초과.  실 GPU 에선 "
         "보통 풀려있음 — driver 업데이트 시도, 또는 method='statevector' (CPU) 사용."},
        {"Buffer binding too large", "Buffer binding too large — storage buffer binding 한계 초과.  더 작은 N 으로 "
                                     "시도하거나 method='statevector' (CPU) 사용."},
        // This platform's own wordings of the dispatch and binding limits.
        {"Dispatch workgroup count X (70000) exceeds max compute workgroups per dimension (65535).",
         "Dispatch workgroup count X (70000) exceeds max compute workgroups per dimension (65535). — workgroup dispatch "
         "한계 초과.  실 GPU 에선 보통 풀려있음 — driver 업데이트 시도, 또는 method='statevector' (CPU) 사용."},
        {"Binding size (268435456) is larger than the maximum storage buffer binding size (134217728).",
         "Binding size (268435456) is larger than the maximum storage buffer binding size (134217728). — storage "
         "buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용."},
        {"something else", "something else"},
        {std::nullopt, "(non-string panic payload)"},
    };
    for (const auto& row : rows) {
        const GpuError e = panic_to_gpu_error("wgpu density", row.text);
        EXPECT_EQ(e.kind(), GpuErrorKind::Other);
        EXPECT_EQ(e.payload(), "wgpu density panic: " + row.expected_payload + kTail);
    }
}

// The three-qubit shapes lower to controlled gates only: five for a Toffoli,
// seven for a Fredkin, appended after what the batch held.
TEST(GpuBoundary, ThreeQubitGatesLowerToControlledGates) {
    std::vector<lumo::gpu::WgpuStatevectorOp> batch;
    const std::size_t qs[] = {0, 1, 2};
    convert_gate_to_wgpu_ops(make_gate(GateKind::CZ), std::span(qs, 2), batch);
    convert_gate_to_wgpu_ops(make_gate(GateKind::Toffoli), qs, batch);
    convert_gate_to_wgpu_ops(make_gate(GateKind::Fredkin), qs, batch);
    ASSERT_EQ(batch.size(), 13u);
    EXPECT_TRUE(std::holds_alternative<lumo::gpu::sv::Two>(batch[0]));
    for (std::size_t i = 1; i < batch.size(); ++i)
        EXPECT_TRUE(std::holds_alternative<lumo::gpu::sv::Controlled1q>(batch[i])) << i;
}

}  // namespace
