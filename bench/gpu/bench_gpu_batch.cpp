// One GPU batch of 100 random gates beside the CPU path, split into phases:
// backend bring-up (instance, adapter, device) and pipeline creation once per
// process; then per batch upload, encode, dispatch and read-back, with one
// dispatch per gate ("per op", as before tile kernels) and with tiles, and
// the number of dispatches of each.
//
//   bench_gpu_batch [repetitions]      (default 5; medians are printed)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gpu/errors.hpp"
#include "gpu/statevector.hpp"
#include "gpu/timing.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"
#include "simulator/engine_gpu.hpp"

namespace {

using namespace lumo::simulator;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of the whole process (lavapipe's worker threads included): on a
// shared machine it moves less with other work than the wall clock does.
double process_cpu_ms() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (double(r.ru_utime.tv_sec) + double(r.ru_stime.tv_sec)) * 1e3 +
           (double(r.ru_utime.tv_usec) + double(r.ru_stime.tv_usec)) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// 100 random gates over all three GPU shapes (single-qubit, controlled,
// two-qubit) on random qubits; the same circuit for a given n every run.
Circuit hundred_gates(std::size_t n) {
    std::mt19937_64 gen(1000 + n);
    std::uniform_int_distribution<std::size_t> qubit(0, n - 1);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    Circuit c(n);
    for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t a = qubit(gen);
        std::size_t b = qubit(gen);
        while (b == a) b = qubit(gen);
        switch (gen() % 6) {
            case 0: c.h(a); break;
            case 1: c.ry(a, angle(gen)); break;
            case 2: c.cx(a, b); break;
            case 3: c.crz(a, b, angle(gen)); break;
            case 4: c.swap(a, b); break;
            default: c.cz(a, b); break;
        }
    }
    return c;
}

double time_run(const Circuit& c, Backend backend, Precision precision, std::size_t shots = 0) {
    const ExecutionEngine engine({1, precision, backend});
    const auto t0 = Clock::now();
    auto r = engine.run_checked(c, shots);
    const double ms = ms_since(t0);
    if (result_n_qubits(r) != c.n_qubits()) std::abort();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    try {
        // Bring-up outside the cache, so every figure is of a fresh backend.
        for (int i = 0; i < 2; ++i) {
            const auto t0 = Clock::now();
            const auto backend = lumo::gpu::WgpuStatevectorBackend::create();
            const double total = ms_since(t0);
            const auto& ct = backend->creation_timings();
            std::printf("backend creation %s: bring-up %.1f ms, pipelines %.1f ms (total %.1f ms)\n",
                        i == 0 ? "(first in process)" : "(again)   ", ct.bring_up_ms, ct.pipelines_ms, total);
        }
        const auto backend = lumo::gpu::cached_wgpu_statevector_backend();
        std::printf("\ntile kernels: 2^%u amplitudes per tile\n", backend->tile_bits());
        std::printf("\n%-6s %-6s %10s %9s %9s %9s %9s %9s %9s | %10s %10s %10s\n", "qubits", "plan", "dispatches",
                    "upload", "encode", "dispatch", "read-back", "batch", "batch cpu", "engine gpu", "engine f32",
                    "engine f64");
        for (std::size_t n : {16, 20}) {
            const Circuit c = hundred_gates(n);
            std::vector<lumo::gpu::WgpuStatevectorOp> ops;
            for (const Instruction& ins : c.instructions()) {
                const auto* g = ins.get_if<ApplyGate>();
                convert_gate_to_wgpu_ops(g->gate, g->targets, ops);
            }
            for (const bool tiles : {false, true}) {
                std::vector<double> up, enc, disp, back, batch, batch_cpu, eng_gpu, cpu32, cpu64;
                std::size_t dispatches = 0;
                for (int r = 0; r < reps; ++r) {
                    // The backend call alone: the engine's batch without its host work.
                    std::vector<lumo::core::C32> state(std::size_t{1} << n);
                    state[0] = {1.0f, 0.0f};
                    const auto t0 = Clock::now();
                    const double c0 = process_cpu_ms();
                    backend->apply_circuit_with(state, ops, {0, tiles});
                    batch_cpu.push_back(process_cpu_ms() - c0);
                    batch.push_back(ms_since(t0));
                    const auto t = lumo::gpu::last_apply_timings();
                    up.push_back(t.upload_ms);
                    enc.push_back(t.encode_ms);
                    disp.push_back(t.dispatch_ms);
                    back.push_back(t.read_back_ms);
                    dispatches = t.dispatches;
                    if (!tiles) continue;
                    // The engine runs with tiles; its columns are filled on that row.
                    eng_gpu.push_back(time_run(c, Backend::WgpuStatevector, Precision::F32));
                    cpu32.push_back(time_run(c, Backend::CpuStatevector, Precision::F32));
                    cpu64.push_back(time_run(c, Backend::CpuStatevector, Precision::F64));
                }
                std::printf("%-6zu %-6s %10zu %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f | %10.2f %10.2f %10.2f\n", n,
                            tiles ? "tiles" : "per op", dispatches, median(up), median(enc), median(disp),
                            median(back), median(batch), median(batch_cpu), median(eng_gpu), median(cpu32),
                            median(cpu64));
            }
        }
        std::printf("\nmilliseconds, medians of %d; batch cpu is the process's CPU time during the batch; engine\n"
                    "columns are whole run_checked calls (shots 0), with tiles\n", reps);

        // Shot by shot: the same gates split by two mid-circuit measurements,
        // so each shot makes three GPU exchanges (upload, batch, read-back).
        const std::size_t n = 16, shots = 10;
        Circuit dynamic(n);
        const Circuit gates = hundred_gates(n);
        for (std::size_t i = 0; i < gates.instructions().size(); ++i) {
            const auto* g = gates.instructions()[i].get_if<ApplyGate>();
            dynamic.add_gate(g->gate, g->targets);
            if (i == 33) dynamic.measure(0, 0);
            if (i == 66) dynamic.measure(1, 1);
        }
        std::vector<double> gpu_shot, cpu_shot;
        for (int r = 0; r < reps; ++r) {
            gpu_shot.push_back(time_run(dynamic, Backend::WgpuStatevector, Precision::F32, shots) / shots);
            cpu_shot.push_back(time_run(dynamic, Backend::CpuStatevector, Precision::F32, shots) / shots);
        }
        std::printf("per shot, %zu qubits, 100 gates and 2 mid-circuit measurements: gpu %.2f ms, cpu f32 %.2f ms\n",
                    n, median(gpu_shot), median(cpu_shot));
    } catch (const lumo::gpu::GpuError& e) {
        std::fprintf(stderr, "bench_gpu_batch: %s\n", e.what());
        return 1;
    }
    return 0;
}
