// Per-shot runs of the GPU and the distributed backends through the shared
// shot loop, plain (every shot from |0...0>) against the default (the
// deterministic prefix simulated once). A plain program: the distributed runs
// must take the same steps on every process.
//
//   bench_backend_shots wgpu [SHOTS]
//   mpirun -n 2 bench_backend_shots mpi [SHOTS]
//
// Prints, per circuit, the seconds of both modes and their ratio (rank 0 only
// under mpirun), and whether both gave the same counts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator/engine_gpu.hpp"
#include "simulator/engine_mpi.hpp"
#include "shot_circuits.hpp"

namespace {

using namespace lumo::simulator;

struct Timed {
    double seconds;
    SimulationResult result;
};

template <class Run>
Timed timed(Run run) {
    const auto start = std::chrono::steady_clock::now();
    SimulationResult r = run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), std::move(r)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "wgpu") != 0 && std::strcmp(argv[1], "mpi") != 0)) {
        std::fprintf(stderr, "usage: bench_backend_shots wgpu|mpi [SHOTS]\n");
        return 2;
    }
    const bool gpu = std::strcmp(argv[1], "wgpu") == 0;
    const std::size_t shots = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    const struct {
        const char* name;
        Circuit circuit;
    } cases[] = {{"noisy_12q", bench::noisy_12q()}, {"noisy_readout_12q", bench::noisy_readout_12q()}};
    for (const auto& c : cases) {
        const auto run = [&](ShotOptions options) -> SimulationResult {
            if (gpu) return run_wgpu_statevector(7, c.circuit, shots, {}, options);
            return run_mpi_statevector(7, Precision::F32, c.circuit, shots, options);
        };
        const Timed plain = timed([&] { return run(ShotOptions{false, false}); });
        const Timed fast = timed([&] { return run(ShotOptions{}); });
        const auto& slice = std::get<StatevectorF32>(fast.result).slice;
        if (slice && slice->rank != 0) continue;
        std::printf("%s %s shots=%zu: plain %.3f s, default %.3f s, ratio %.2f, same counts: %s\n", argv[1], c.name,
                    shots, plain.seconds, fast.seconds, plain.seconds / fast.seconds,
                    result_counts(plain.result) == result_counts(fast.result) ? "yes" : "NO");
    }
    return 0;
}
