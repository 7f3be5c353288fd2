// Sampling throughput and density-matrix sweeps against a memory-bound triad
// over arrays as large as the density matrix. Bytes are counted as memory
// traffic: a gate and a Kraus channel each read and write the whole matrix
// once (one pass over 2x2 blocks), the triad reads two arrays and writes one.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/density.hpp"
#include "core/gates.hpp"
#include "core/noise.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "simulator/measurement.hpp"

using namespace lumo::core;

namespace {

void BM_Sample20Qubits(benchmark::State& state) {
    const std::size_t n = 20;
    StateVector<double> sv(n);
    // Uniform-ish random state so the search visits the whole cdf.
    auto fill = ChaCha12Rng::seed_from_u64(1);
    double norm = 0;
    for (auto& a : sv.amplitudes()) {
        a = {fill.next_f64(), fill.next_f64()};
        norm += a.norm_sq();
    }
    const double f = 1.0 / std::sqrt(norm);
    for (auto& a : sv.amplitudes()) a = f * a;
    const std::uint64_t shots = static_cast<std::uint64_t>(state.range(0));
    auto rng = ChaCha12Rng::seed_from_u64(7);
    for (auto _ : state) {
        auto counts = lumo::simulator::sample(sv, shots, rng);
        benchmark::DoNotOptimize(counts);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * shots));
}
BENCHMARK(BM_Sample20Qubits)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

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
