/*
 * Tests the gate-run planner and its executors. plan_gate_run splits a gate list into steps of two
 * kinds: a Whole step sweeps the full state once per gate, and a Blocked step runs a span of gates
 * over blocks of 2^b amplitudes after a layout mask maps k high qubits into the block.
 * expect_sound_plan checks each plan's structure, and passes counts the state sweeps a plan costs.
 * The execution tests run plans with run_gate_plan or apply_gate_run and require amplitudes
 * bit-identical to the gate-by-gate reference, across both precisions, every available instruction
 * set, grouped passes and density matrices. The last test requires bad qubit lists to throw before
 * any amplitude changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/fault.hpp"
#include "core/gate_run.hpp"
#include "core/gates.hpp"
#include "core/statevector.hpp"
#include "support/isa.hpp"
#include "support/gate_ops.hpp"
#include "support/random_gates.hpp"

using namespace lumo::core;
using lumo::test::available_isas;
using lumo::test::IsaGuard;
using lumo::test::SplitMix64;
using lumo::test::gate_by_gate;
using lumo::test::op;
using lumo::test::random_gates;

namespace {

// Runs each TYPED_TEST below once with double and once with float amplitudes.
template <class T>
class GateRunTyped : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(GateRunTyped, Precisions);

// Compares raw bytes rather than values, so +0 against -0, or two NaNs with different bits, count
// as mismatches. FAIL() returns from this helper, so only the first differing amplitude is
// reported.
template <class T>
void expect_same_bits(const StateVector<T>& got, const StateVector<T>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::memcmp(&got.data()[i], &want.data()[i], sizeof(Complex<T>)) != 0) {
            FAIL() << what << ": amplitude " << i << " is (" << got.data()[i].re << ", " << got.data()[i].im
                   << "), want (" << want.data()[i].re << ", " << want.data()[i].im << ")";
        }
    }
}

// Every gate exactly once and in order; blocked gates act below b in their
// step's layout, which holds k qubits, all of them at or above b - k.
void expect_sound_plan(const GateRunPlan& plan, const std::vector<GateOp>& gates) {
    // next holds the end of the previous step, and each step must begin exactly there, so the
    // steps cover the gates contiguously and in order.
    std::size_t next = 0;
    const std::size_t b = plan.block_bits, k = plan.swap_bits;
    for (const auto& s : plan.steps) {
        EXPECT_EQ(s.first, next);
        EXPECT_LT(s.first, s.last);
        next = s.last;
        if (s.kind != PlanStep::Kind::Blocked) continue;
        // A Blocked layout names exactly k qubits, none below b - k and none at or above n_qubits.
        // With b = 5 and k = 3 the low mask is 0b11, so qubits 0 and 1 must stay out of the
        // layout.
        EXPECT_EQ(std::popcount(s.layout), static_cast<int>(k));
        EXPECT_EQ(s.layout & ((std::uint64_t{1} << (b - k)) - 1), 0u);
        EXPECT_EQ(s.layout >> plan.n_qubits, 0u);
        // Every qubit a blocked gate touches must map inside the block under this step's layout.
        for (std::size_t i = s.first; i < s.last; ++i)
            for (const std::size_t q : block_qubits(gates[i])) EXPECT_LT(block_position(q, b, k, s.layout), b);
    }
    // The last step must end at gates.size(), so no trailing gate is left out.
    EXPECT_EQ(next, gates.size());
}

// Counts full sweeps over the state: a Whole step costs one per gate, and a Blocked step costs one
// however many gates it holds. For example, a Whole step of 3 gates plus one Blocked step gives 4.
std::size_t passes(const GateRunPlan& plan) {
    std::size_t n = 0;
    for (const auto& s : plan.steps) n += s.kind == PlanStep::Kind::Whole ? s.last - s.first : 1;
    return n;
}

}  // namespace

TEST(GateRunPlanner, LayeredCircuitNeedsFewPasses) {
    // rx and rz on each of 8 qubits, then a CX chain, twice; blocks of 2^5.
    std::vector<GateOp> gates;
    // Two layers of 16 rotations and 7 CNOTs make 46 gates, so 8 passes is far below one sweep per
    // gate.
    for (int layer = 0; layer < 2; ++layer) {
        for (std::size_t q = 0; q < 8; ++q) {
            gates.push_back(op(GateKind::Rx, {q}, 0.1));
            gates.push_back(op(GateKind::Rz, {q}, 0.2));
        }
        for (std::size_t q = 0; q + 1 < 8; ++q) gates.push_back(op(GateKind::CNOT, {q, q + 1}));
    }
    const auto plan = plan_gate_run(8, gates, 5);
    // No swap count is passed, so the planner picks k itself. With k = 3, b - k = 2: qubits 0 and
    // 1 sit in every block, and qubits 2 to 7 share 3 layout places.
    EXPECT_EQ(plan.swap_bits, 3u);
    expect_sound_plan(plan, gates);
    // Per layer: the low rotations, the high ones, then the chain's targets
    // 1, 2-4 and 5-7 each in their layout: at most 4 runs.
    EXPECT_LE(passes(plan), 8u) << "against " << gates.size() << " gate by gate";
}

TEST(GateRunPlanner, LayoutsFollowTheQubitsTheNextGatesNeed) {
    // 12 qubits, b = 8, k = 4: the qubits [4, 12) compete for 4 places. Each
    // group of gates uses 4 of them, so one run per group; the identity
    // layout ([4, 8)) serves the group that needs exactly it, in place.
    const std::vector<std::vector<std::size_t>> groups{{9, 11, 5, 7}, {4, 5, 6, 7}, {10, 8, 6, 4}, {11, 10, 9, 8}};
    std::vector<GateOp> gates;
    for (const auto& g : groups)
        for (int round = 0; round < 2; ++round)
            for (const std::size_t q : g) {
                // Each group member gets an H, a CNOT onto qubit 3 or 0, and a CNOT(0, 1), so only
                // the member itself needs a layout place.
                gates.push_back(op(GateKind::H, {q}));
                // Targets below p fit every layout.
                gates.push_back(op(GateKind::CNOT, {q, round ? std::size_t{0} : std::size_t{3}}));
                gates.push_back(op(GateKind::CNOT, {0, 1}));
            }
    const auto plan = plan_gate_run(12, gates, 8);
    expect_sound_plan(plan, gates);
    // One step per group means the planner neither splits a group nor merges two. Each layout must
    // be the group's qubits as a bitmask, e.g. {9, 11, 5, 7} sets bits 5, 7, 9 and 11.
    ASSERT_EQ(plan.steps.size(), groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::uint64_t want = 0;
        for (const std::size_t q : groups[g]) want |= std::uint64_t{1} << q;
        EXPECT_EQ(plan.steps[g].layout, want) << "group " << g;
    }
    EXPECT_EQ(plan.steps[1].layout, identity_layout(8, 4));
}

TEST(GateRunPlanner, SmallStatesAndHighPairsGoWhole) {
    const std::vector<GateOp> gates{op(GateKind::H, {0}), op(GateKind::CNOT, {0, 3})};
    // With b equal to n the whole 4-qubit state is one block, and the planner emits a single Whole
    // step.
    const auto one_block = plan_gate_run(4, gates, 4);
    ASSERT_EQ(one_block.steps.size(), 1u);
    EXPECT_EQ(one_block.steps[0].kind, PlanStep::Kind::Whole);
    // An empty gate list yields no steps at all.
    EXPECT_TRUE(plan_gate_run(4, {}, 2).steps.empty());
    // SWAP of qubits 2 and 3 with b = 3, k = 1: one place for two qubits.
    const std::vector<GateOp> straddling{op(GateKind::H, {0}), op(GateKind::SWAP, {2, 3}), op(GateKind::H, {3})};
    // Here b - k = 2, so H(0) fits any layout. SWAP(2, 3) cannot fit and runs Whole, and H(3) then
    // gets a layout holding only qubit 3.
    const auto plan = plan_gate_run(4, straddling, 3);
    expect_sound_plan(plan, straddling);
    ASSERT_EQ(plan.steps.size(), 3u);
    EXPECT_EQ(plan.steps[1].kind, PlanStep::Kind::Whole);
    EXPECT_EQ(plan.steps[2].layout, std::uint64_t{1} << 3);
}

TEST(GateRunPlanner, BlockSizeFollowsTheCache) {
    // The argument is the size of one amplitude in bytes: 16 for a double complex, 8 for a float
    // one. Half-size amplitudes fit twice as many per block, hence one more block bit.
    const std::size_t f64 = cache_block_bits(16), f32 = cache_block_bits(8);
    EXPECT_EQ(f32, f64 + 1);
    EXPECT_GE(f64, 11u);
    EXPECT_LE(f64, 20u);
}

TYPED_TEST(GateRunTyped, BlockedEqualsGateByGateBitForBit) {
    using T = TypeParam;
    SplitMix64 gen(77);
    for (std::size_t n = 1; n <= 16; ++n) {
        for (int round = 0; round < 2; ++round) {
            const auto gates = random_gates(n, 60, gen);
            const auto want = gate_by_gate<T>(n, gates);
            // Block sizes run from 1 up to the whole state, and for small n some coincide. The
            // swap count (b + round) / 2 changes with the round: b = 5 gives k = 2, then k = 3.
            for (std::size_t b : {std::size_t{1}, std::size_t{2}, n / 2 + 1, n - 1, n}) {
                // Skips the n - 1 = 0 case of a one-qubit state.
                if (b == 0) continue;
                const auto plan = plan_gate_run(n, gates, b, (b + round) / 2);
                expect_sound_plan(plan, gates);
                // Each plan starts from a fresh state, so earlier runs cannot leak into it.
                StateVector<T> got(n);
                run_gate_plan(got, gates, plan);
                expect_same_bits(got, want, "n=" + std::to_string(n) + " b=" + std::to_string(b));
            }
        }
    }
}

TYPED_TEST(GateRunTyped, BlockedEqualsGateByGateAtLargeSizes) {
    using T = TypeParam;
    SplitMix64 gen(78);
    for (std::size_t n : {20, 22}) {
        const auto gates = random_gates(n, 40, gen);
        const auto want = gate_by_gate<T>(n, gates);
        for (std::size_t b : {std::size_t{11}, std::size_t{0}}) {
            StateVector<T> got(n);
            // apply_gate_run builds its own plan from the given b and runs it in one call, unlike
            // the tests above that plan and run separately.
            apply_gate_run(got, gates, b);
            expect_same_bits(got, want, "n=" + std::to_string(n) + " b=" + std::to_string(b));
        }
    }
}

// Grouped passes change only how often the state is read: on every
// instruction set (each with its own vector width, so its own groups), on
// states with zeros of both signs where the kernels' short forms must fall
// back, and on sparse basis states.
TYPED_TEST(GateRunTyped, GroupedPassesEqualOneOpAfterAnother) {
    using T = TypeParam;
    SplitMix64 gen(80);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    IsaGuard guard;
    for (const KernelIsa isa : available_isas()) {
        use_kernel_isa(isa);
        for (std::size_t n : {4, 7, 10, 13}) {
            // Random gates are followed by three layers of U on every qubit plus a CX chain,
            // giving long runs over the same qubits for grouping to act on.
            auto gates = random_gates(n, 120, gen);
            for (int layer = 0; layer < 3; ++layer) {
                for (std::size_t q = 0; q < n; ++q) gates.push_back(op(GateKind::U, {q}, 0.3 + 0.1 * layer));
                for (std::size_t q = 0; q + 1 < n; ++q) gates.push_back(op(GateKind::CNOT, {q, q + 1}));
            }
            for (bool sparse : {false, true}) {
                StateVector<T> start(n);
                // The sparse case keeps the freshly constructed state, whose amplitude 0 is 1, as
                // the last test in this file checks.
                if (!sparse) {
                    for (std::size_t i = 0; i < start.size(); ++i) {
                        // About one component in five is a zero of random sign; the rest are
                        // uniform in [-1, 1).
                        const auto pick = [&] { return gen() % 5 == 0 ? (gen() % 2 ? T(0) : -T(0)) : static_cast<T>(d(gen)); };
                        start.data()[i] = {pick(), pick()};
                    }
                }
                for (std::size_t b : {n / 2 + 1, n - 1, n}) {
                    // k = b - 1 leaves only qubit 0 fixed in every block.
                    auto plan = plan_gate_run(n, gates, b, b - 1);
                    StateVector<T> want = start, got = start;
                    run_gate_plan(want, gates, plan);
                    // Both runs share the same plan and start state, so the grouped flag is the
                    // only difference between them.
                    plan.grouped = true;
                    run_gate_plan(got, gates, plan);
                    expect_same_bits(got, want, std::string(kernel_isa_name(isa)) + " n=" + std::to_string(n) +
                                                    " b=" + std::to_string(b) + (sparse ? " sparse" : ""));
                }
            }
        }
    }
}

TYPED_TEST(GateRunTyped, DensityBlockedEqualsSweepsBitForBit) {
    using T = TypeParam;
    SplitMix64 gen(79);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (std::size_t n = 1; n <= 7; ++n) {
        // Entries with zeros of both signs, so that the kernels' short forms
        // meet the lanes where they must fall back.
        std::vector<Complex<T>> entries(std::size_t{1} << (2 * n));
        for (auto& e : entries) {
            const auto pick = [&] { return gen() % 6 == 0 ? (gen() % 2 ? T(0) : -T(0)) : static_cast<T>(d(gen)); };
            e = {pick(), pick()};
        }
        std::vector<KernelOp<T>> ops;
        for (const GateOp& g : random_gates(n, 40, gen))
            ops.push_back(kernel_op<T>(g.gate, std::span<const std::size_t>(g.targets.data(), g.n_targets)));
        auto want = DensityMatrix<T>::from_entries(n, entries);
        for (const auto& op : ops) apply_kernel_op(want, op);  // the sweeps, op by op
        // The ops are flattened for a matrix of 2n index bits, which plan_kernel_run then blocks
        // like a state of 2n qubits.
        const auto flat = density_kernel_ops<T>(ops, n);
        // b goes up to 2n, the full matrix as one block, and the swap count is b / 2, e.g. b = 3
        // gives 1.
        for (std::size_t b : {std::size_t{1}, std::size_t{3}, n, 2 * n - 1, 2 * n}) {
            if (b == 0) continue;
            auto got = DensityMatrix<T>::from_entries(n, entries);
            run_density_plan<T>(got, flat, plan_kernel_run<T>(2 * n, flat, b, b / 2));
            ASSERT_EQ(std::memcmp(got.data(), want.data(), entries.size() * sizeof(Complex<T>)), 0)
                << "n=" << n << " b=" << b;
        }
    }
}

TYPED_TEST(GateRunTyped, BadQubitsFaultBeforeAnyChange) {
    using T = TypeParam;
    // One state serves all three lists, so a change made by an earlier list would also show in the
    // later checks.
    StateVector<T> sv(6);
    // Qubit 6 is one past the last qubit of a 6-qubit state, Toffoli repeats qubit 1, and CZ gets
    // one qubit where it needs two.
    const std::vector<GateOp> out_of_range{op(GateKind::H, {0}), op(GateKind::CNOT, {1, 6})};
    const std::vector<GateOp> repeated{op(GateKind::H, {0}), op(GateKind::Toffoli, {1, 2, 1})};
    const std::vector<GateOp> short_list{op(GateKind::H, {0}), op(GateKind::CZ, {1})};
    for (const auto* gates : {&out_of_range, &repeated, &short_list}) {
        // Each list starts with a valid H(0), which would set amplitude 0 to 1/sqrt(2) if it ran.
        // Amplitude 0 still being 1 shows the bad gate is caught before any gate is applied.
        EXPECT_THROW(apply_gate_run(sv, *gates, 3), InternalFault);
        EXPECT_EQ(sv.data()[0], (Complex<T>{T(1), T(0)}));
    }
}
