// Kernel throughput next to a memory-bandwidth baseline measured in the same
// process. Bytes count every touched amplitude once read and once written.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fusion.hpp"
#include "core/gate_run.hpp"
#include "core/gates.hpp"
#include "core/kernel_isa.hpp"
#include "core/statevector.hpp"

using namespace lumo::core;

namespace {

template <class T>
StateVector<T> spread_state(std::size_t n) {
    StateVector<T> sv(n);
    const T v = T(1) / T(1 << (n / 2));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sv.size()), [&](const auto& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) sv.data()[i] = {v, T(0)};
    });
    return sv;
}

template <class T>
void set_bytes(benchmark::State& state, std::size_t touched) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(touched) *
                            static_cast<int64_t>(sizeof(Complex<T>)));
}

// Args: n qubits, target.
template <class T>
void BM_single(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0)), t = static_cast<std::size_t>(state.range(1));
    auto sv = spread_state<T>(n);
    const auto m = matrix_2x2<T>(make_gate(GateKind::Rx, 0.3));
    for (auto _ : state) apply_single_qubit_gate(sv, m, t);
    set_bytes<T>(state, sv.size());
}

// Args: n qubits, control, target.
template <class T>
void BM_controlled(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto sv = spread_state<T>(n);
    const auto m = matrix_2x2<T>(make_gate(GateKind::Rx, 0.3));
    for (auto _ : state) apply_controlled_gate(sv, m, state.range(1), state.range(2));
    set_bytes<T>(state, sv.size() / 2);
}

template <class T>
void BM_two_qubit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto sv = spread_state<T>(n);
    Mat4<T> u{};
    for (std::size_t i = 0; i < 16; ++i) u[i] = {T(0.25), T(i % 3) * T(0.125)};
    for (auto _ : state) apply_two_qubit_gate(sv, u, state.range(1), state.range(2));
    set_bytes<T>(state, sv.size());
}

template <class T>
void BM_doubly_controlled(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto sv = spread_state<T>(n);
    const auto m = matrix_2x2<T>(make_gate(GateKind::Rx, 0.3));
    for (auto _ : state) apply_doubly_controlled_gate(sv, m, state.range(1), state.range(2), state.range(3));
    set_bytes<T>(state, sv.size() / 4);
}

template <class T>
void BM_controlled_swap(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    auto sv = spread_state<T>(n);
    for (auto _ : state) apply_controlled_swap(sv, state.range(1), state.range(2), state.range(3));
    set_bytes<T>(state, sv.size() / 4);
}

// a[i] = b[i] + s * c[i] over three arrays each as large as an n-qubit state
// of precision T, on the same pool. Counted: one read of b, one read of c and
// one write of a (3 x the state's bytes); write-allocate traffic is not. The
// arrays sit 1 MiB apart rather than back to back: on the machine this was
// tuned on, streams a multiple of 256 MiB apart write back several times
// slower, which would understate the bandwidth.
template <class T>
void BM_triad(benchmark::State& state) {
    const auto len = (std::size_t{1} << state.range(0)) * 2;
    const std::size_t gap = (std::size_t{1} << 20) / sizeof(T);
    std::vector<T> buffer(3 * len + 2 * gap);
    T* const pa = buffer.data();
    T* const pb = pa + len + gap;
    T* const pc = pb + len + gap;
    std::fill(pb, pb + len, T(1));
    std::fill(pc, pc + len, T(2));
    const T s = T(0.5);
    for (auto _ : state) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, len / 1024, 1), [&](const auto& r) {
            T* __restrict a = pa;
            const T* __restrict b = pb;
            const T* __restrict c = pc;
            for (std::size_t i = r.begin() * 1024; i < r.end() * 1024; ++i) a[i] = b[i] + s * c[i];
        });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * static_cast<int64_t>(len * sizeof(T)));
}

// One gate at a time on a state of 2^11 amplitudes (in the L1 cache, one
// thread): the kernels' arithmetic rate per gate shape and qubit position.
// Args: case index into kGateCases.
struct GateCase {
    const char* name;
    GateKind kind;
    std::vector<std::size_t> qubits;
};
const std::vector<GateCase> kGateCases = {
    {"rx q0", GateKind::Rx, {0}},      {"rx q2", GateKind::Rx, {2}},      {"rx q6", GateKind::Rx, {6}},
    {"rz q0", GateKind::Rz, {0}},      {"rz q6", GateKind::Rz, {6}},      {"h q0", GateKind::H, {0}},
    {"x q6", GateKind::X, {6}},        {"cx 0,1", GateKind::CNOT, {0, 1}}, {"cx 6,7", GateKind::CNOT, {6, 7}},
    {"cp 9,0", GateKind::CP, {9, 0}},  {"cp 5,6", GateKind::CP, {5, 6}},  {"cz 5,9", GateKind::CZ, {5, 9}},
    {"swap 0,7", GateKind::SWAP, {0, 7}}, {"swap 5,9", GateKind::SWAP, {5, 9}}, {"ccx 5,6,7", GateKind::Toffoli, {5, 6, 7}},
};

template <class T>
void BM_gate(benchmark::State& state) {
    const GateCase& c = kGateCases[static_cast<std::size_t>(state.range(0))];
    StateVector<T> sv(11);
    for (std::size_t i = 0; i < sv.size(); ++i) sv.data()[i] = {T(0.001) * T(i % 97 + 1), T(0.002) * T(i % 13 + 1)};
    const Gate g = make_gate(c.kind, 0.3);
    for (auto _ : state) apply_gate_typed(sv, g, std::span<const std::size_t>(c.qubits));
    state.SetLabel(c.name);
    // Seconds per amplitude, shown with an SI prefix (340p: 0.34 ns).
    state.counters["s_per_amp"] = benchmark::Counter(double(sv.size()) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void gate_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < kGateCases.size(); ++i) b->Arg(static_cast<int>(i));
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Whole circuits. Args: circuit (0: layered, 1: QFT), n qubits, mode:
//   0 gate by gate on the portable (16-byte) kernels: the path before blocking and wide vectors;
//   1 gate by gate on the CPU's widest kernels;
//   2 blocked on the portable kernels;
//   3 blocked on the widest kernels (the static path's default).
std::vector<GateOp> layered_circuit(std::size_t n) {
    std::vector<GateOp> gates;
    for (int layer = 0; layer < 10; ++layer) {
        for (std::size_t q = 0; q < n; ++q) {
            gates.push_back(gate_op(make_gate(GateKind::Rx, 0.1 + 0.01 * layer), std::vector<std::size_t>{q}));
            gates.push_back(gate_op(make_gate(GateKind::Rz, 0.2 + 0.01 * q), std::vector<std::size_t>{q}));
        }
        for (std::size_t q = 0; q + 1 < n; ++q)
            gates.push_back(gate_op(make_gate(GateKind::CNOT), std::vector<std::size_t>{q, q + 1}));
    }
    return gates;
}

std::vector<GateOp> qft_circuit(std::size_t n) {
    std::vector<GateOp> gates;
    for (std::size_t i = 0; i < n; ++i) {
        gates.push_back(gate_op(make_gate(GateKind::H), std::vector<std::size_t>{i}));
        for (std::size_t j = i + 1; j < n; ++j) {
            const double angle = 3.141592653589793 / static_cast<double>(std::size_t{1} << std::min<std::size_t>(j - i, 62));
            gates.push_back(gate_op(make_gate(GateKind::CP, angle), std::vector<std::size_t>{j, i}));
        }
    }
    for (std::size_t i = 0; i < n / 2; ++i)
        gates.push_back(gate_op(make_gate(GateKind::SWAP), std::vector<std::size_t>{i, n - 1 - i}));
    return gates;
}

template <class T>
void BM_circuit(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(1));
    const auto mode = state.range(2);
    const auto gates = state.range(0) == 0 ? layered_circuit(n) : qft_circuit(n);
    const KernelIsa saved = kernel_isa();
    use_kernel_isa(mode == 0 || mode == 2 ? KernelIsa::Portable : best_kernel_isa());
    StateVector<T> sv(n);
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        if (mode >= 2) {
            apply_gate_run(sv, gates);
        } else {
            for (const auto& g : gates)
                apply_gate_typed(sv, g.gate, std::span<const std::size_t>(g.targets.data(), g.n_targets));
        }
        benchmark::ClobberMemory();
    }
    use_kernel_isa(saved);
    // CPU seconds of all threads per iteration: less sensitive than real
    // time to other processes on a shared machine.
    state.counters["cpu_all_s"] = (process_cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
    state.SetLabel(std::string(state.range(0) == 0 ? "layered" : "qft") + " " +
                   std::string(mode % 2 ? kernel_isa_name(best_kernel_isa()) : "portable") +
                   (mode >= 2 ? " blocked" : " gate-by-gate"));
    set_bytes<T>(state, sv.size() * gates.size());
}

// Random one- and two-qubit gates (rx, rz, h, cx, cz, crz on random qubits).
std::vector<GateOp> random_circuit(std::size_t n, std::size_t count) {
    std::vector<GateOp> gates;
    std::uint64_t x = 12345;
    const auto next = [&] {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t a = next() % n;
        std::size_t b = next() % (n - 1);
        if (b >= a) ++b;
        const double angle = static_cast<double>(next() % 1000) / 300.0;
        switch (next() % 6) {
            case 0: gates.push_back(gate_op(make_gate(GateKind::Rx, angle), std::vector<std::size_t>{a})); break;
            case 1: gates.push_back(gate_op(make_gate(GateKind::Rz, angle), std::vector<std::size_t>{a})); break;
            case 2: gates.push_back(gate_op(make_gate(GateKind::H), std::vector<std::size_t>{a})); break;
            case 3: gates.push_back(gate_op(make_gate(GateKind::CNOT), std::vector<std::size_t>{a, b})); break;
            case 4: gates.push_back(gate_op(make_gate(GateKind::CZ), std::vector<std::size_t>{a, b})); break;
            default: gates.push_back(gate_op(make_gate(GateKind::CRz, angle), std::vector<std::size_t>{a, b})); break;
        }
    }
    return gates;
}

// Fusion on and off, blocked on the widest kernels. Args: circuit (0:
// layered, 1: QFT, 2: 2000 random one- and two-qubit gates), n qubits,
// fusion (0: off, k: groups of up to k qubits). The fused runs include
// their planning.
template <class T>
void BM_fusion(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(1));
    const auto k = static_cast<std::size_t>(state.range(2));
    const auto gates = state.range(0) == 0   ? layered_circuit(n)
                       : state.range(0) == 1 ? qft_circuit(n)
                                             : random_circuit(n, 2000);
    StateVector<T> sv(n);
    const std::size_t b = cache_block_bits(sizeof(Complex<T>), 2), s = cache_block_bits(sizeof(Complex<T>), 1);
    std::size_t fused_ops = gates.size();
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        if (k == 0) {
            apply_gate_run(sv, gates);
        } else {
            const FusionPlan fusion = plan_fusion(gates, FusionOptions{k});
            const auto ops = fused_kernel_ops<T>(gates, fusion);
            run_kernel_plan(sv, std::span<const KernelOp<T>>(ops),
                            plan_fused_run(n, std::span<const KernelOp<T>>(ops), b, s));
            fused_ops = ops.size();
        }
        benchmark::ClobberMemory();
    }
    state.counters["cpu_all_s"] = (process_cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
    state.counters["ops"] = static_cast<double>(fused_ops);
    static const char* const names[] = {"layered", "qft", "random"};
    state.SetLabel(std::string(names[state.range(0)]) + (k == 0 ? " unfused" : " fused k=" + std::to_string(k)));
}

void fusion_args(benchmark::internal::Benchmark* b) {
    for (int circuit : {0, 1, 2})
        for (int n : {14, 16, 20, 24})
            for (int k : {0, 1, 2}) b->Args({circuit, n, k});
}

// Planning alone (fusion, then the blocked plan) of 10^4 random gates on 20 qubits.
void BM_fusion_planning(benchmark::State& state) {
    const auto gates = random_circuit(20, 10000);
    for (auto _ : state) {
        const FusionPlan fusion = plan_fusion(gates);
        const auto ops = fused_kernel_ops<double>(gates, fusion);
        benchmark::DoNotOptimize(plan_kernel_run(20, std::span<const KernelOp<double>>(ops), 16, 11));
    }
}

void circuit_args(benchmark::internal::Benchmark* b) {
    for (int circuit : {0, 1})
        for (int n : {20, 24, 26})
            for (int mode : {0, 1, 2, 3}) b->Args({circuit, n, mode});
}

constexpr int kSizes[] = {16, 20, 24, 26};

void single_args(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) {
        b->Args({n, 0});
        b->Args({n, n / 2});
        b->Args({n, n - 2});
        b->Args({n, n - 1});  // top qubit: split in halves
    }
}
void pair_args(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) {
        b->Args({n, 0, 1});
        b->Args({n, n - 1, n / 2});
    }
}
void triple_args(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) {
        b->Args({n, 0, 1, 2});
        b->Args({n, n - 1, n / 2, 3});
    }
}
void size_args(benchmark::internal::Benchmark* b) {
    for (int n : kSizes) b->Args({n});
}

#define LUMO_BENCH(fn, args)                                                    \
    BENCHMARK_TEMPLATE(fn, double)->Apply(args)->UseRealTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(fn, float)->Apply(args)->UseRealTime()->Unit(benchmark::kMillisecond);

LUMO_BENCH(BM_triad, size_args)
BENCHMARK_TEMPLATE(BM_circuit, double)->Apply(circuit_args)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_circuit, float)->Apply(circuit_args)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_fusion, double)->Apply(fusion_args)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_fusion, float)->Apply(fusion_args)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fusion_planning)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_gate, double)->Apply(gate_args)->Unit(benchmark::kNanosecond);
BENCHMARK_TEMPLATE(BM_gate, float)->Apply(gate_args)->Unit(benchmark::kNanosecond);
LUMO_BENCH(BM_single, single_args)
LUMO_BENCH(BM_controlled, pair_args)
LUMO_BENCH(BM_two_qubit, pair_args)
LUMO_BENCH(BM_doubly_controlled, triple_args)
LUMO_BENCH(BM_controlled_swap, triple_args)

}  // namespace

BENCHMARK_MAIN();
