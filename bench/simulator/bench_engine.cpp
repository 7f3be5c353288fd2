// Whole runs through the engine: the static path (one simulation, all shots
// sampled) and the per-shot path (one trajectory per shot). Rates are per
// wall-clock second: the static path spreads its kernels over the pool.

#include <benchmark/benchmark.h>

#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"

namespace {

using namespace lumo::simulator;

// A layered circuit with a broad output distribution.
Circuit layered(std::size_t n, std::size_t layers) {
    Circuit c(n);
    for (std::size_t l = 0; l < layers; ++l) {
        for (std::size_t q = 0; q < n; ++q) c.ry(q, 0.3 + 0.1 * double(q + l));
        for (std::size_t q = 0; q + 1 < n; ++q) c.cx(q, q + 1);
    }
    return c;
}

void BM_StaticStatevector20q(benchmark::State& state) {
    Circuit c = layered(20, 2);
    c.measure_all();
    const std::size_t shots = static_cast<std::size_t>(state.range(0));
    const auto precision = state.range(1) ? Precision::F64 : Precision::F32;
    const ExecutionEngine engine({7, precision, Backend::CpuStatevector});
    for (auto _ : state) {
        auto r = engine.run_checked(c, shots);
        benchmark::DoNotOptimize(r);
    }
    state.counters["shots_per_s"] =
        benchmark::Counter(double(shots) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StaticStatevector20q)
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The density matrix on the static path: a layered circuit, with a
// depolarizing channel on every qubit after each layer when noisy (the
// channels cut the gates into one run per layer). Args: n qubits, noisy, f64.
void BM_StaticDensity(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Circuit c(n);
    for (std::size_t l = 0; l < 4; ++l) {
        for (std::size_t q = 0; q < n; ++q) c.ry(q, 0.3 + 0.1 * double(q + l));
        for (std::size_t q = 0; q + 1 < n; ++q) c.cx(q, q + 1);
        if (state.range(1))
            for (std::size_t q = 0; q < n; ++q) c.add_noise(lumo::core::NoiseChannel::depolarizing(0.01), q);
    }
    c.measure_all();
    const auto precision = state.range(2) ? Precision::F64 : Precision::F32;
    const ExecutionEngine engine({7, precision, Backend::CpuDensityMatrix});
    for (auto _ : state) {
        auto r = engine.run_checked(c, 1000);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_StaticDensity)
    ->ArgsProduct({{8, 10, 12}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Mid-circuit measurement steering a conditional gate, a reset, a short
// repeat-until-success loop and a final measurement of every qubit.
Circuit dynamic_10q() {
    Circuit c = layered(10, 1);
    c.measure(0, 0).x(1).c_if_last({0}, 1).reset(2).h(2).measure(2, 1);
    c.add_while_loop({1}, 0, {ApplyGate{lumo::core::make_gate(lumo::core::GateKind::H), {2}}, Measure{2, 1}}, 8);
    for (std::size_t q = 3; q < 10; ++q) c.cz(q - 1, q);
    c.measure_all();
    return c;
}

void BM_PerShot10q(benchmark::State& state) {
    const Circuit c = dynamic_10q();
    const std::size_t shots = static_cast<std::size_t>(state.range(0));
    const ExecutionEngine engine({11, Precision::F64, Backend::CpuStatevector});
    for (auto _ : state) {
        auto r = engine.run_checked(c, shots);
        benchmark::DoNotOptimize(r);
    }
    state.counters["shots_per_s"] =
        benchmark::Counter(double(shots) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PerShot10q)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
