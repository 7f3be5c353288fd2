// Shot-level work of the per-shot path: many short trajectories (noisy and
// dynamic circuits) and one long trajectory (a 21-qubit program with resets).
// Modes of the shot loop, each giving the same bits:
//   0 plain: every shot from |0...0>, one after another
//   1 prefix: the deterministic prefix simulated once, shots one after another
//   2 default: prefix reuse and parallel shots where the draws per shot are fixed
// Compare modes of one circuit within one run of this binary (same load).
// Example:
//   bench_shots --benchmark_filter='Noisy12q|Dynamic10q' --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/rng.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"
#include "simulator/executor.hpp"
#include "shot_circuits.hpp"
#include "simulator/measurement.hpp"

namespace {

using namespace lumo::simulator;
using namespace lumo::simulator::bench;
using lumo::core::ChaCha12Rng;
using lumo::core::GateKind;
using lumo::core::make_gate;
using lumo::core::NoiseChannel;

ShotOptions mode_options(std::int64_t mode) {
    return ShotOptions{mode >= 2, mode >= 1};
}

// Mid-circuit measurements steering a conditional gate, if/else branches and
// a switch that draw equally, resets and a measuring for loop; the draws per
// shot are fixed, so shots may run in parallel.
Circuit dynamic_fixed_10q() {
    Circuit c(10);
    layer(c, 0);
    c.measure(0, 0).x(1).c_if_last({0}, 1).reset(2).h(2).measure(2, 1);
    c.add_if_else({0, 1}, 1, {ApplyGate{make_gate(GateKind::H), {3}}, Measure{3, 2}},
                  InstructionList{Reset{3}, ApplyGate{make_gate(GateKind::X), {4}}});
    c.add_for_loop(3, {ApplyGate{make_gate(GateKind::H), {5}}, Measure{5, 3}, ApplyGate{make_gate(GateKind::CNOT), {5, 6}}});
    std::vector<SwitchCase> cases;
    cases.push_back({0, {ApplyGate{make_gate(GateKind::Ry, 0.4), {7}}}});
    cases.push_back({std::nullopt, {ApplyGate{make_gate(GateKind::Rz, 0.9), {8}}}});
    c.add_switch({2, 3}, std::move(cases));
    layer(c, 1);
    c.measure_all();
    return c;
}

// The same steering with a repeat-until-success loop: draws per shot follow
// the outcomes, so shots stay sequential (the existing 10-qubit benchmark).
Circuit dynamic_loop_10q() {
    Circuit c(10);
    layer(c, 0);
    c.measure(0, 0).x(1).c_if_last({0}, 1).reset(2).h(2).measure(2, 1);
    c.add_while_loop({1}, 0, {ApplyGate{make_gate(GateKind::H), {2}}, Measure{2, 1}}, 8);
    for (std::size_t q = 3; q < 10; ++q) c.cz(q - 1, q);
    c.measure_all();
    return c;
}

// CPU seconds of every thread of this process (utime + stime from
// /proc/self/task/*/stat, in clock ticks), keyed by thread id.
std::map<long, double> thread_cpu_seconds() {
    std::map<long, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int f = 3; f <= 15 && rest >> field; ++f) {
            if (f == 14) utime = std::stod(field);
            if (f == 15) stime = std::stod(field);
        }
        out[std::stol(entry.path().filename().string())] = (utime + stime) / tick;
    }
    return out;
}

// busiest_thread_s: the most CPU time any one thread spent per run. On a
// machine shared with other work (the scheduler then gives this process a
// fixed share, however many threads it has) wall-clock ratios understate
// parallel gains; the busiest thread's CPU time is what the run would take
// with a core per thread and no waiting.
template <class T>
void run_shots(benchmark::State& state, const Circuit& c, std::size_t shots) {
    const ShotOptions opt = mode_options(state.range(0));
    const auto before = thread_cpu_seconds();
    for (auto _ : state) {
        auto rng = ChaCha12Rng::seed_from_u64(11);
        auto r = run_shots_statevector<T>(c, shots, rng, opt);
        benchmark::DoNotOptimize(r);
    }
    double busiest = 0;
    for (const auto& [tid, s] : thread_cpu_seconds()) {
        const auto it = before.find(tid);
        busiest = std::max(busiest, s - (it == before.end() ? 0.0 : it->second));
    }
    state.counters["busiest_thread_s"] = busiest / double(state.iterations());
    state.counters["shots_per_s"] =
        benchmark::Counter(double(shots) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Noisy12q(benchmark::State& state) { run_shots<double>(state, noisy_12q(), 10000); }
void BM_Noisy12qF32(benchmark::State& state) { run_shots<float>(state, noisy_12q(), 10000); }
void BM_NoisyReadout12q(benchmark::State& state) { run_shots<double>(state, noisy_readout_12q(), 10000); }
void BM_Dynamic10q(benchmark::State& state) { run_shots<double>(state, dynamic_fixed_10q(), 10000); }
void BM_DynamicLoop10q(benchmark::State& state) { run_shots<double>(state, dynamic_loop_10q(), 10000); }

// CPU time is the whole process's (all pool threads), so CPU / real time
// shows how many cores the run kept busy.
#define SHOT_MODES(bm) \
    BENCHMARK(bm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()
SHOT_MODES(BM_Noisy12q);
SHOT_MODES(BM_Noisy12qF32);
SHOT_MODES(BM_NoisyReadout12q);
SHOT_MODES(BM_Dynamic10q);
SHOT_MODES(BM_DynamicLoop10q);
#undef SHOT_MODES

// 21 qubits, `ops` operations drawn from x, cx, ccx, h, t, s, rz and reset
// (about one reset in a hundred), one trajectory through the engine. The
// resets make it a per-shot run; its cost is the kernels' and the reset's
// passes over the 32 MiB (f64) state.
Circuit reset_program_21q(std::size_t ops) {
    Circuit c(21);
    std::uint64_t s = 0x2545F4914F6CDD1DULL;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    auto qubit = [&] { return static_cast<std::size_t>(next() % 21); };
    for (std::size_t i = 0; i < ops; ++i) {
        const std::uint64_t k = next() % 100;
        const std::size_t a = qubit();
        std::size_t b = qubit(), d = qubit();
        while (b == a) b = qubit();
        while (d == a || d == b) d = qubit();
        if (k == 0) c.reset(a);
        else if (k < 15) c.x(a);
        else if (k < 35) c.cx(a, b);
        else if (k < 45) c.ccx(a, b, d);
        else if (k < 60) c.h(a);
        else if (k < 72) c.t(a);
        else if (k < 84) c.s(a);
        else c.rz(a, 0.001 * double(next() % 6283));
    }
    c.measure_all();
    return c;
}

void BM_ResetProgram21q(benchmark::State& state) {
    const Circuit c = reset_program_21q(static_cast<std::size_t>(state.range(0)));
    const auto precision = state.range(1) ? Precision::F64 : Precision::F32;
    EngineSettings settings{5, precision, Backend::CpuStatevector};
    settings.fusion = state.range(2) ? Fusion::On : Fusion::Off;
    const ExecutionEngine engine(settings);
    for (auto _ : state) {
        auto r = engine.run_checked(c, 1);
        benchmark::DoNotOptimize(r);
    }
    state.counters["ops_per_s"] =
        benchmark::Counter(double(state.range(0)) * double(state.iterations()), benchmark::Counter::kIsRate);
}
// The full program (10^5 operations) takes minutes today; the short one
// shows the same per-operation rate. Args: operations, f64, fusion.
BENCHMARK(BM_ResetProgram21q)
    ->Args({2000, 1, 0})
    ->Args({2000, 1, 1})
    ->Args({2000, 0, 0})
    ->Args({2000, 0, 1})
    ->Args({100000, 1, 0})
    ->Args({100000, 1, 1})
    ->Args({100000, 0, 0})
    ->Args({100000, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A reset on a 21-qubit state: the library's two sweeps against the plain
// four sweeps and a swap (sum P(q = 1), zero, sum the norm, scale, move).
template <class T>
void plain_reset(lumo::core::StateVector<T>& sv, std::size_t q, ChaCha12Rng& rng) {
    auto& amps = sv.amplitudes();
    const std::size_t h = std::size_t{1} << q;
    double p1 = 0.0;
    for (std::size_t i = 0; i < amps.size(); ++i)
        if (i & h) p1 += static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
    const bool one = rng.next_f64() < p1;
    for (std::size_t i = 0; i < amps.size(); ++i)
        if (((i & h) != 0) != one) amps[i] = {};
    double s = 0.0;
    for (const auto& a : amps) s += double(a.re) * double(a.re) + double(a.im) * double(a.im);
    if (s > 0.0) {
        const T f = static_cast<T>(1.0 / std::sqrt(s));
        for (auto& a : amps) {
            a.re *= f;
            a.im *= f;
        }
    }
    if (one)
        for (std::size_t i = 0; i < amps.size(); ++i)
            if ((i & h) == 0) std::swap(amps[i], amps[i + h]);
}

void BM_Reset21q(benchmark::State& state) {
    lumo::core::StateVector<double> sv(21);
    for (std::size_t q = 0; q < 21; ++q) lumo::core::apply_gate_typed(sv, make_gate(GateKind::H), std::array{q});
    const bool plain = state.range(0) == 0;
    auto rng = ChaCha12Rng::seed_from_u64(3);
    std::size_t q = 0;
    for (auto _ : state) {
        // Put the reset qubit back into superposition so both halves matter.
        state.PauseTiming();
        lumo::core::apply_gate_typed(sv, make_gate(GateKind::H), std::array{q});
        state.ResumeTiming();
        if (plain) plain_reset(sv, q, rng);
        else reset_qubit(sv, q, rng);
        q = (q + 7) % 21;
    }
}
BENCHMARK(BM_Reset21q)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The memory baseline for the 21-qubit figures: one in-place pass over a
// 2^21-amplitude f64 state (what a memory-bound kernel cannot beat), on the
// calling thread and on the pool.
void BM_StreamPass21q(benchmark::State& state) {
    std::vector<lumo::core::Complex<double>> amps(std::size_t{1} << 21, {0.5, -0.25});
    const bool pooled = state.range(0) != 0;
    const double f = 0.999;
    auto pass = [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            amps[i].re *= f;
            amps[i].im *= f;
        }
    };
    for (auto _ : state) {
        if (pooled) {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, amps.size(), 1 << 14),
                              [&](const auto& r) { pass(r.begin(), r.end()); });
        } else {
            pass(0, amps.size());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(2 * amps.size() * sizeof(amps[0])));
}
BENCHMARK(BM_StreamPass21q)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
