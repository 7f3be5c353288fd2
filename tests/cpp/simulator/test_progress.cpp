/*
 * Checks that a progress hook given to ExecutionEngine leaves the counts and state bit-identical,
 * receives strictly increasing done counts ending at (total, total), and lets an exception it
 * throws escape run_checked. Two circuits are used: a gate-only one whose total is its instruction
 * count, and one with resets whose total counts every instruction of every shot. state_bits
 * reduces a result's state to raw bit patterns, so comparisons do not go through floating-point
 * equality.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"

namespace {

using namespace lumo::simulator;

// Bit patterns of a result's state, so equality is exact (NaN and -0 included).
std::vector<std::uint64_t> state_bits(const SimulationResult& r) {
    return std::visit(
        [](const auto& v) {
            std::vector<std::uint64_t> bits;
            const auto add = [&](const auto& entries) {
                for (const auto& a : entries) {
                    std::uint64_t re = 0, im = 0;
                    // For float entries only the low sizeof(float) bytes are copied, and the
                    // remaining bytes stay zero because re and im start at 0.
                    std::memcpy(&re, &a.re, sizeof(a.re));
                    std::memcpy(&im, &a.im, sizeof(a.im));
                    bits.push_back(re);
                    bits.push_back(im);
                }
            };
            if constexpr (requires { v.state.amplitudes(); }) add(v.state.amplitudes());
            else add(v.state.entries());
            return bits;
        },
        r);
}

Circuit static_circuit() {
    Circuit c(3);
    // 50 ry and cx pairs give 100 instructions, plus MeasureAll for 101.
    for (int k = 0; k < 50; ++k) c.ry(k % 3, 0.1 * k).cx(k % 3, (k + 1) % 3);
    c.measure_all();
    return c;
}

Circuit per_shot_circuit() {
    Circuit c(3);
    // 20 passes of h, cx and reset give 60 instructions, plus two measures for 62.
    for (int k = 0; k < 20; ++k) c.h(k % 3).cx(k % 3, (k + 1) % 3).reset(k % 3);
    c.measure(0, 0).measure(1, 1);
    return c;
}

// A hook changes nothing of the result, sees its counts grow to the run's
// operation count, and reports the last operation.
TEST(Progress, ReportsWithoutChangingTheResult) {
    struct Case {
        Circuit circuit;
        std::size_t shots;
        std::uint64_t total;
    };
    // Totals: 101 for the static circuit; 7 × 62 = 434 for seven per-shot runs; and 62 for zero
    // shots, which still run one trajectory.
    const std::vector<Case> cases = {
        {static_circuit(), 100, 101},       // one pass over the instructions
        {per_shot_circuit(), 7, 7 * 62},    // every instruction of every shot
        {per_shot_circuit(), 0, 62},        // one trajectory without counts
    };
    for (const Backend backend : {Backend::CpuStatevector, Backend::CpuDensityMatrix}) {
        for (const Precision precision : {Precision::F64, Precision::F32}) {
            for (const auto& k : cases) {
                std::mutex lock;
                std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
                // Calls are recorded under the lock, so the record stays consistent if the hook is
                // called from several threads.
                const ProgressHook hook = [&](std::uint64_t done, std::uint64_t total) {
                    const std::lock_guard<std::mutex> hold(lock);
                    calls.emplace_back(done, total);
                };
                const EngineSettings settings{7, precision, backend};
                const SimulationResult plain = ExecutionEngine(settings).run_checked(k.circuit, k.shots);
                const SimulationResult watched = ExecutionEngine(settings, hook).run_checked(k.circuit, k.shots);
                EXPECT_EQ(result_counts(watched), result_counts(plain));
                EXPECT_EQ(state_bits(watched), state_bits(plain));
                ASSERT_FALSE(calls.empty());
                EXPECT_EQ(calls.back(), std::make_pair(k.total, k.total));
                // Done counts must rise strictly from one call to the next, with no repeats.
                for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1].first, calls[i].first);
            }
        }
    }
}

TEST(Progress, AHookThatThrowsAbandonsTheRun) {
    // The hook throws on its first call, so neither circuit can finish; the runtime_error must
    // reach the caller.
    const ProgressHook stop = [](std::uint64_t, std::uint64_t) { throw std::runtime_error("stop"); };
    for (const Circuit& c : {static_circuit(), per_shot_circuit()}) {
        EXPECT_THROW(ExecutionEngine({1, Precision::F64, Backend::CpuStatevector}, stop).run_checked(c, 5),
                     std::runtime_error);
    }
}

}  // namespace
