// The work the Python benchmark does through the module, done directly in
// C++: the difference is the cost of the binding layer.

#include <benchmark/benchmark.h>

#include <cstddef>

#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"

namespace {

using lumo::simulator::Circuit;

constexpr std::size_t kGates = 100000;
constexpr std::size_t kQubits = 8;

// Same mix as the Python script: h, rx, cx in turn.
void BM_BuildCircuit100kGates(benchmark::State& state) {
    for (auto _ : state) {
        Circuit c(kQubits);
        for (std::size_t i = 0; i < kGates; ++i) {
            const std::size_t q = i % kQubits;
            switch (i % 3) {
                case 0: c.h(q); break;
                case 1: c.rx(q, 0.25); break;
                default: c.cx(q, (q + 1) % kQubits); break;
            }
        }
        benchmark::DoNotOptimize(c.instructions().data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGates));
}
BENCHMARK(BM_BuildCircuit100kGates)->Unit(benchmark::kMillisecond);

// One run of a one-qubit circuit, as `run(c, shots=1, seed=7)` does it: copy
// the circuit, run, keep the result.
void BM_RunOneQubit(benchmark::State& state) {
    Circuit c(1);
    c.h(0);
    c.measure_all();
    const lumo::simulator::ExecutionEngine engine(
        {7, lumo::simulator::Precision::F64, lumo::simulator::Backend::CpuStatevector});
    for (auto _ : state) {
        Circuit request = c;
        auto result = engine.run_checked(request, 1);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RunOneQubit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
