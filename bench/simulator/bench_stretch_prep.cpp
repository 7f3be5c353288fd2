// What a noisy trajectory run spends preparing its gate stretches (lowering,
// fusion, block programs, pair steps) against the whole run: 14 qubits,
// layers of rx, rz and a CX chain with depolarizing noise after each layer,
// 1,000 gates, 1,000 shots, fusion on (or off), one thread. Stretches are prepared
// once per run; a run that prepared them every shot would spend
// shots x prepare on it.
//
//   bench_stretch_prep [SHOTS] [REPEATS] [on|off]
//
// Prints the best run time, the best time to prepare every stretch of the
// circuit once, and the share of the run that preparation takes.

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simulator/cpu_backends.hpp"
#include "simulator/engine.hpp"
#include "shot_circuits.hpp"

namespace {

using namespace lumo::simulator;
using Clock = std::chrono::steady_clock;

Circuit noisy_14q(std::size_t n_gates) {
    Circuit c(14);
    for (std::size_t l = 0; c.instructions().size() < n_gates + 14 * l; ++l) {
        bench::layer(c, l);
        for (std::size_t q = 0; q < 14; ++q) c.add_noise(lumo::core::NoiseChannel::depolarizing(0.01), q);
    }
    c.measure_all();
    return c;
}

template <class F>
double best_seconds(std::size_t repeats, F f) {
    double best = 1e300;
    for (std::size_t r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t shots = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::size_t repeats = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
    const bool fuse = argc <= 3 || std::string(argv[3]) != "off";
    const oneapi::tbb::global_control one_thread(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    const Circuit c = noisy_14q(1000);
    std::size_t gates = 0, stretches = 0;
    for (std::size_t i = 0; i < c.instructions().size(); ++i) {
        if (!c.instructions()[i].is<ApplyGate>()) continue;
        ++gates;
        if (i == 0 || !c.instructions()[i - 1].is<ApplyGate>()) ++stretches;
    }

    EngineSettings settings;
    settings.seed = 7;
    settings.fusion = fuse ? Fusion::On : Fusion::Off;
    const ExecutionEngine engine(settings);
    const double run = best_seconds(repeats, [&] { (void)engine.run(c, shots); });

    // Every stretch of the circuit prepared once, as a run does before its first shot.
    const CpuStatevectorBackend<double> backend(c.n_qubits(), c.n_cbits(), c.global_phase(), fuse);
    const std::span<const Instruction> top(c.instructions());
    const double prepare = best_seconds(repeats, [&] {
        for (std::size_t i = 0; i < top.size();) {
            std::size_t j = i;
            while (j < top.size() && backend.joins_stretch(top[j])) ++j;
            if (j > i) (void)backend.prepare(top.subspan(i, j - i));
            i = std::max(j, i + 1);
        }
    });
    std::printf("14 qubits, %zu gates in %zu stretches, %zu shots, %s, 1 thread (best of %zu)\n", gates, stretches,
                shots, fuse ? "fused" : "unfused", repeats);
    std::printf("run %.4f s (%.1f us per shot); preparing every stretch once %.6f s = %.3f%% of the run\n", run,
                run / double(shots) * 1e6, prepare, 100.0 * prepare / run);
    std::printf("the same preparation in every shot would be %.4f s = %.1f%% of this run's time\n",
                prepare * double(shots), 100.0 * prepare * double(shots) / run);
    return 0;
}
