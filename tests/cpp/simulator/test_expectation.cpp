// Per-shot expectation values: stored by shot and summed in shot order, so
// parallel shots on any thread count give the plain loop's bits.

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <cstring>
#include <vector>

#include "core/noise.hpp"
#include "core/observable.hpp"
#include "simulator/circuit.hpp"
#include "simulator/executor.hpp"
#include "simulator/expectation.hpp"

namespace {

using namespace lumo::simulator;
using lumo::core::C64;
using lumo::core::Observable;

// Each qubit gets H, a depolarizing channel with strength 0.3, then rx at angle 0.2*(q+1), so
// qubit 2 turns by 0.6; a CX chain then links each neighbouring pair. The result depends on each
// shot's random draws, so the order in which shots are summed affects the bits.
Circuit noisy(std::size_t n) {
    Circuit c(n);
    for (std::size_t q = 0; q < n; ++q) {
        c.h(q);
        c.add_noise(lumo::core::NoiseChannel::depolarizing(0.3), q);
        c.rx(q, 0.2 * static_cast<double>(q + 1));
    }
    for (std::size_t q = 0; q + 1 < n; ++q) c.cx(q, q + 1);
    c.measure_all();
    return c;
}

// Runs every shot from seed 11 and records per-shot expectations. It packs the means and standard
// errors as raw bytes, so callers compare bits rather than values within a tolerance. Density
// chooses the runner at compile time.
template <class T, bool Density>
std::vector<unsigned char> shot_means(const Circuit& c, const CompiledObservables& obs, std::size_t shots,
                                      ShotOptions opt) {
    auto rng = lumo::core::ChaCha12Rng::seed_from_u64(11);
    ShotExpectations values(obs, shots);
    if constexpr (Density) run_shots_density<T>(c, shots, rng, opt, nullptr, &values);
    else run_shots_statevector<T>(c, shots, rng, opt, nullptr, &values);
    const ExpectationValues m = values.mean();
    // Layout: all C64 values first, then all double standard errors. Two observables take
    // 2*sizeof(C64) + 2*sizeof(double) bytes.
    std::vector<unsigned char> bytes(m.values.size() * sizeof(C64) + m.standard_errors.size() * sizeof(double));
    std::memcpy(bytes.data(), m.values.data(), m.values.size() * sizeof(C64));
    std::memcpy(bytes.data() + m.values.size() * sizeof(C64), m.standard_errors.data(),
                m.standard_errors.size() * sizeof(double));
    return bytes;
}

}  // namespace

TEST(ShotExpectations, ParallelShotsGiveThePlainLoopsBits) {
    const std::vector<Observable> list = {
        Observable::from_list({{"ZZIIIIII", {1.0, 0}}, {"IXIXIIII", {0.5, 0}}, {"YIIIIIIY", {0, 0.25}}}),
        Observable::from_list({{"IIIIIIIZ", {1.0, 0}}}),
    };
    const Circuit c = noisy(8);
    const CompiledObservables obs(list, 8);
    // A second observable set, sized for the 4-qubit dynamic circuit, used only by the density
    // runs.
    const CompiledObservables obs_d(std::vector<Observable>{Observable::from_list({{"ZXYI", {1.0, 0}}})}, 4);
    Circuit dynamic(4);
    dynamic.h(0).measure(0, 0).cx(0, 1).h(2);
    // The references run with ShotOptions {false, false} before any arena exists; the parallel
    // runs below use the default ShotOptions.
    const auto plain_sv = shot_means<double, false>(c, obs, 37, {false, false});
    const auto plain_f32 = shot_means<float, false>(c, obs, 37, {false, false});
    const auto plain_dm = shot_means<double, true>(dynamic, obs_d, 23, {false, false});
    // Lets the 4-thread arena have 4 threads even on a machine with fewer cores.
    const tbb::global_control oversubscribe(tbb::global_control::max_allowed_parallelism, 4);
    // Each thread count must reproduce all three reference byte vectors exactly.
    for (int threads : {1, 2, 4}) {
        tbb::task_arena(threads).execute([&] {
            EXPECT_EQ((shot_means<double, false>(c, obs, 37, ShotOptions{})), plain_sv) << threads;
            EXPECT_EQ((shot_means<float, false>(c, obs, 37, ShotOptions{})), plain_f32) << threads;
            EXPECT_EQ((shot_means<double, true>(dynamic, obs_d, 23, ShotOptions{})), plain_dm) << threads;
        });
    }
}
