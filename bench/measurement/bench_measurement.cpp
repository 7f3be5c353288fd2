// Sampling throughput (the cumulative table against the chosen method) and
// density-matrix sweeps against a memory-bound triad over arrays as large as
// the density matrix. Bytes are counted as memory traffic: a gate and a Kraus
// channel each read and write the whole matrix once (one pass over 2x2
// blocks), the triad reads two arrays and writes one.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/density.hpp"
#include "core/gates.hpp"
#include "core/noise.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "simulator/measurement.hpp"

using namespace lumo::core;

namespace {

// Uniform-ish random state so the walk visits the whole distribution; built
// once per size and precision and shared by the benchmarks.
template <class T>
const StateVector<T>& random_state(std::size_t n) {
    static std::map<std::size_t, StateVector<T>> cache;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    StateVector<T> sv(n);
    auto fill = ChaCha12Rng::seed_from_u64(1);
    double norm = 0;
    for (auto& a : sv.amplitudes()) {
        a = {static_cast<T>(fill.next_f64()), static_cast<T>(fill.next_f64())};
        norm += double(a.re) * a.re + double(a.im) * a.im;
    }
    const T f = static_cast<T>(1.0 / std::sqrt(norm));
    for (auto& a : sv.amplitudes()) a = f * a;
    return cache.emplace(n, std::move(sv)).first->second;
}

// Shots per second: arguments qubits, shots, method (0: the cumulative table,
// the sampler as it was; 1: the sampler's own choice; 2: streaming pinned, as
// when the table does not fit).
template <class T>
void BM_Sample(benchmark::State& state) {
    using lumo::simulator::SamplingMethod;
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto shots = static_cast<std::uint64_t>(state.range(1));
    const std::optional<SamplingMethod> methods[] = {SamplingMethod::Table, std::nullopt, SamplingMethod::Streaming};
    const auto method = methods[state.range(2)];
    const auto& sv = random_state<T>(n);
    auto rng = ChaCha12Rng::seed_from_u64(7);
    for (auto _ : state) {
        auto counts = lumo::simulator::sample(sv, shots, rng, method);
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * shots));
}

void sample_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"qubits", "shots", "method"});
    for (std::int64_t n : {20, 24})
        for (std::int64_t shots : {1'000, 1'000'000, 3'000'000})
            for (std::int64_t method : {0, 1, 2})
                if (method < 2 || shots > 1'000'000) b->Args({n, shots, method});
}
BENCHMARK(BM_Sample<double>)->Apply(sample_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sample<float>)->Apply(sample_args)->Unit(benchmark::kMillisecond);

template <class T>
DensityMatrix<T> mixed_density(std::size_t n) {
    DensityMatrix<T> rho(n);
    const auto h = matrix_2x2<T>(make_gate(GateKind::H));
    for (std::size_t q = 0; q < n; ++q) rho.apply_unitary_1q(h, q);
    return rho;
}

template <class T>
void BM_DensityGate(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto rho = mixed_density<T>(n);
    const auto u = matrix_2x2<T>(make_gate(GateKind::U, 0.3, 0.2, 0.1));
    for (auto _ : state) {
        rho.apply_unitary_1q(u, n / 2);
        benchmark::ClobberMemory();
    }
    const auto bytes = static_cast<std::int64_t>(rho.entries().size() * sizeof(Complex<T>));
    state.SetBytesProcessed(state.iterations() * bytes * 2);
}

template <class T>
void BM_DensityKraus(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto rho = mixed_density<T>(n);
    const auto ops = NoiseChannel::depolarizing(0.1).kraus_operators<T>();
    for (auto _ : state) {
        rho.apply_kraus_1q(ops, n / 2);
        benchmark::ClobberMemory();
    }
    const auto bytes = static_cast<std::int64_t>(rho.entries().size() * sizeof(Complex<T>));
    state.SetBytesProcessed(state.iterations() * bytes * 2);
}

// a = b + s*c over three arrays, each as large as the 64-bit density matrix
// of the same qubit count.
void BM_Triad(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t len = (std::size_t{1} << (2 * n)) * sizeof(Complex<double>) / sizeof(double);
    std::vector<double> a(len, 0.0), b(len, 1.0), c(len, 2.0);
    const double s = 0.5;
    for (auto _ : state) {
        double* __restrict pa = a.data();
        const double* __restrict pb = b.data();
        const double* __restrict pc = c.data();
        for (std::size_t i = 0; i < len; ++i) pa[i] = pb[i] + s * pc[i];
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len * sizeof(double) * 3));
}

}  // namespace

BENCHMARK(BM_Triad)->DenseRange(10, 13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DensityGate<double>)->DenseRange(10, 13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DensityGate<float>)->DenseRange(10, 13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DensityKraus<double>)->DenseRange(10, 13)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DensityKraus<float>)->DenseRange(10, 13)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
