/*
 * Checks the gate fusion planner and the fused run against plain gate-by-gate application. Random
 * and layered circuits go through plan_fusion, fused_kernel_ops and the blocked executor: their
 * states must match within rounding, and bit for bit across block sizes, instruction sets and
 * thread counts. Hand-built lists pin down the shape of plans: one-qubit runs become one matrix,
 * diagonal runs wait past gates they commute with, dense sides join a two-qubit gate, and cheap or
 * lone gates stay as they are. expect_sound checks that a plan accounts for every input gate, and
 * the last tests cover window cuts and refused input.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/fusion.hpp"
#include "core/gate_run.hpp"
#include "core/gates.hpp"
#include "core/kernel_isa.hpp"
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

// Rx and Rz on every qubit then a CNOT chain, `layers` times: runs of dense
// one-qubit products met by cheap two-qubit gates.
std::vector<GateOp> layered(std::size_t n, int layers) {
    // Each layer adds 2n one-qubit gates and n-1 CNOTs, so n = 3 gives 8 gates per layer. The Rx
    // angle changes per layer and the Rz angle changes per qubit, so no two layers give the same
    // matrices.
    std::vector<GateOp> out;
    for (int l = 0; l < layers; ++l) {
        for (std::size_t q = 0; q < n; ++q) {
            out.push_back(op(GateKind::Rx, {q}, 0.1 + 0.01 * l));
            out.push_back(op(GateKind::Rz, {q}, 0.2 + 0.01 * static_cast<double>(q)));
        }
        for (std::size_t q = 0; q + 1 < n; ++q) out.push_back(op(GateKind::CNOT, {q, q + 1}));
    }
    return out;
}

// The fused ops through the blocked planner and executor, in grouped passes.
template <class T>
StateVector<T> fused(std::size_t n, const std::vector<GateOp>& gates, std::size_t block_bits = 0,
                     FusionOptions options = {}) {
    // The plan and the kernel ops both come from the same gates list; fused_kernel_ops refuses a
    // plan made for another list (see BadInputFaults).
    const auto ops = fused_kernel_ops<T>(gates, plan_fusion(gates, options));
    const std::span<const KernelOp<T>> span(ops);
    // A block_bits of 0 means "use the size cache_block_bits gives for this precision", which is
    // why callers can leave it out.
    if (block_bits == 0) block_bits = cache_block_bits(sizeof(Complex<T>), 2);
    // The state starts at |0...0>, the same start gate_by_gate uses, so the two results can be
    // compared directly.
    StateVector<T> sv(n);
    GateRunPlan plan = plan_kernel_run(n, span, block_bits, cache_block_bits(sizeof(Complex<T>), 1));
    plan.grouped = true;  // as the engine runs fused ops
    run_kernel_plan(sv, span, plan);
    return sv;
}

template <class T>
bool same_bits(const StateVector<T>& a, const StateVector<T>& b) {
    // Compares raw bytes, which is stricter than ==: -0.0 against 0.0, or two NaNs with different
    // bits, count as different.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex<T>)) == 0;
}

// Largest absolute difference over every real and imaginary part. b is indexed by a's size, so
// both states must have the same qubit count.
double max_error(const StateVector<double>& a, const StateVector<double>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max({worst, std::abs(a.data()[i].re - b.data()[i].re), std::abs(a.data()[i].im - b.data()[i].im)});
    return worst;
}

TEST(Fusion, FusedDiffersFromGateByGateOnlyByRounding) {
    SplitMix64 gen(91);
    for (std::size_t n = 1; n <= 24; ++n) {
        // Big states few and short.
        const std::size_t length = n <= 14 ? 200 : n <= 20 ? 60 : 25;
        // Each n runs one random list and one layered list; the layered list has 4 layers up to 20
        // qubits and 2 above.
        for (const auto& gates : {random_gates(n, length, gen), layered(n, n <= 20 ? 4 : 2)}) {
            const auto want = gate_by_gate<double>(n, gates);
            // In double precision, fusion may only change the state by rounding: at most 1e-13 per
            // component.
            EXPECT_LE(max_error(fused<double>(n, gates), want), 1e-13) << "n=" << n;
            // Float runs stop at 16 qubits and are held to 2e-5 per component against the float
            // gate-by-gate run.
            if (n > 16) continue;
            const auto got32 = fused<float>(n, gates);
            const auto want32 = gate_by_gate<float>(n, gates);
            for (std::size_t i = 0; i < want32.size(); ++i) {
                EXPECT_NEAR(got32.data()[i].re, want32.data()[i].re, 2e-5) << "n=" << n << " i=" << i;
                EXPECT_NEAR(got32.data()[i].im, want32.data()[i].im, 2e-5) << "n=" << n << " i=" << i;
            }
        }
    }
}

// The same fused ops, applied one at a time with apply_kernel_op, set the expected bits. Blocking
// may change the order in which amplitudes are visited, but not the arithmetic. For n = 9 the
// block sizes are 2, 5 and 9.
TEST(Fusion, FusedOpsGiveTheSameBitsBlockedAndOneByOne) {
    SplitMix64 gen(92);
    for (std::size_t n : {3, 9, 14, 16}) {
        for (const auto& gates : {random_gates(n, 150, gen), layered(n, 3)}) {
            const auto ops = fused_kernel_ops<double>(gates, plan_fusion(gates));
            StateVector<double> want(n);
            for (const auto& k : ops) apply_kernel_op(want, k);
            for (std::size_t b : {std::size_t{2}, n / 2 + 1, n})
                EXPECT_TRUE(same_bits(fused<double>(n, gates, b), want)) << "n=" << n << " b=" << b;
        }
    }
}

TEST(Fusion, SameBitsOnEveryInstructionSetAndThreadCount) {
    SplitMix64 gen(93);
    const std::size_t n = 17;
    auto gates = random_gates(n, 300, gen);
    const auto more = layered(n, 3);
    gates.insert(gates.end(), more.begin(), more.end());
    IsaGuard guard;
    // Raises the process-wide thread limit to 4, the largest arena below, so the 4-thread runs are
    // not cut down.
    const tbb::global_control oversubscribe(tbb::global_control::max_allowed_parallelism, 4);
    std::optional<StateVector<double>> first64;
    std::optional<StateVector<float>> first32;
    for (const KernelIsa isa : available_isas()) {
        use_kernel_isa(isa);
        for (int threads : {1, 2, 4}) {
            tbb::task_arena(threads).execute([&] {
                auto got64 = fused<double>(n, gates);
                auto got32 = fused<float>(n, gates);
                // The first instruction set at one thread gives the reference for both precisions.
                // Every later run, on any instruction set or thread count, must reproduce those
                // bytes.
                if (!first64) first64.emplace(std::move(got64)), first32.emplace(std::move(got32));
                else {
                    EXPECT_TRUE(same_bits(got64, *first64)) << kernel_isa_name(isa) << " threads=" << threads;
                    EXPECT_TRUE(same_bits(got32, *first32)) << kernel_isa_name(isa) << " threads=" << threads;
                }
            });
        }
    }
}

// Every input gate once, each op no wider than two qubits, and never more
// ops than gates.
void expect_sound(const FusionPlan& plan, const std::vector<GateOp>& gates) {
    // covered adds up n_gates over all ops and must equal the input length. Ops of kind Gate each
    // name one input index, seen at most once, and stand for exactly one gate. Any fused kind must
    // stand for two or more.
    std::size_t covered = 0;
    std::vector<bool> seen(gates.size());
    for (const FusedOp& f : plan.ops) {
        covered += f.n_gates;
        if (f.kind == FusedOp::Kind::Gate) {
            ASSERT_LT(f.gate, gates.size());
            EXPECT_FALSE(seen[f.gate]);
            seen[f.gate] = true;
            EXPECT_EQ(f.n_gates, 1u);
        } else {
            EXPECT_GE(f.n_gates, 2u);
        }
    }
    EXPECT_EQ(covered, gates.size());
    EXPECT_LE(plan.ops.size(), gates.size());
}

TEST(FusionPlanner, RunsOnOneQubitBecomeOneMatrixAndDiagonalsStayDiagonal) {
    // T, Rz, P, S on qubit 0 around a CNOT on (1, 2): one diagonal 2x2.
    const std::vector<GateOp> gates = {op(GateKind::T, {0}), op(GateKind::Rz, {0}, 0.4), op(GateKind::CNOT, {1, 2}),
                                       op(GateKind::P, {0}, -1.1), op(GateKind::S, {0})};
    const FusionPlan plan = plan_fusion(gates);
    expect_sound(plan, gates);
    // CNOT comes out first as an unfused Gate. The four phases on qubit 0 follow it as one Single,
    // having waited past it.
    ASSERT_EQ(plan.ops.size(), 2u);
    EXPECT_EQ(plan.ops[0].kind, FusedOp::Kind::Gate);
    EXPECT_EQ(plan.ops[1].kind, FusedOp::Kind::Single);
    EXPECT_EQ(plan.ops[1].n_gates, 4u);
    const auto k = fused_kernel_ops<double>(gates, plan);
    // The off-diagonal entries must be exactly zero, not just small, so the fused matrix is still
    // a diagonal kernel op.
    for (const auto& e : {k[1].m[1], k[1].m[2]}) EXPECT_TRUE(e.re == 0.0 && e.im == 0.0);
}

TEST(FusionPlanner, DiagonalRunsWaitPastGatesTheyCommuteWith) {
    // Phases on 0 pass CNOT's control, CZ and Toffoli's control; the phase on
    // 1 meets CNOT's target and stops; the one on 3 passes a CRz target.
    const std::vector<GateOp> gates = {
        op(GateKind::T, {0}),          op(GateKind::T, {1}),          op(GateKind::Rz, {3}, 0.2),
        op(GateKind::CNOT, {0, 1}),    op(GateKind::S, {0}),          op(GateKind::S, {1}),
        op(GateKind::CZ, {2, 0}),      op(GateKind::CRz, {2, 3}, 0.4), op(GateKind::Toffoli, {0, 2, 1}),
        op(GateKind::Rz, {0}, 0.7),    op(GateKind::P, {3}, 0.1),     op(GateKind::H, {0})};
    const FusionPlan plan = plan_fusion(gates);
    expect_sound(plan, gates);
    std::vector<std::size_t> singles;
    for (const FusedOp& f : plan.ops)
        if (f.kind == FusedOp::Kind::Single) singles.push_back(f.q[0] * 100 + f.n_gates);
    std::sort(singles.begin(), singles.end());
    EXPECT_EQ(singles, (std::vector<std::size_t>{4, 302}));  // qubit 0: T S Rz H; qubit 3: Rz P
    EXPECT_LE(max_error(fused<double>(4, gates), gate_by_gate<double>(4, gates)), 1e-15);
}

TEST(FusionPlanner, CheapGatesAndLoneGatesAreLeftAsTheyAre) {
    // Moves and phases alone, and one-qubit gates with nothing to join.
    const std::vector<GateOp> cases[] = {
        {op(GateKind::CNOT, {0, 1}), op(GateKind::CZ, {1, 2}), op(GateKind::SWAP, {0, 2}), op(GateKind::CNOT, {0, 1})},
        {op(GateKind::H, {0}), op(GateKind::CNOT, {0, 1}), op(GateKind::H, {0}), op(GateKind::Toffoli, {0, 1, 2}),
         op(GateKind::H, {0})},
        // Phases alone stay phases (they may wait past the diagonal gates).
        {op(GateKind::Rz, {0}, 0.3), op(GateKind::Rz, {1}, 0.5), op(GateKind::CZ, {0, 1}), op(GateKind::CP, {0, 1}, 0.2)},
        // One side dense, the other a phase: no 4x4.
        {op(GateKind::H, {0}), op(GateKind::Rx, {0}, 0.2), op(GateKind::Rz, {1}, 0.1), op(GateKind::T, {1}),
         op(GateKind::CNOT, {0, 1})},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const auto& gates = cases[c];
        const FusionPlan plan = plan_fusion(gates);
        expect_sound(plan, gates);
        // No case may produce a 4x4. Case 2 must leave every op as a Gate, and case 3 is only held
        // to the no-4x4 rule.
        for (const FusedOp& f : plan.ops) EXPECT_NE(f.kind, FusedOp::Kind::Dense2) << "case " << c;
        if (c == 2) {
            for (const FusedOp& f : plan.ops) EXPECT_EQ(f.kind, FusedOp::Kind::Gate);
        } else if (c < 2) {
            ASSERT_EQ(plan.ops.size(), gates.size()) << "case " << c;
            for (std::size_t i = 0; i < gates.size(); ++i) EXPECT_EQ(plan.ops[i].gate, i) << "case " << c;
            // Unchanged ops: the gate-by-gate bits.
            EXPECT_TRUE(same_bits(fused<double>(3, gates), gate_by_gate<double>(3, gates))) << "case " << c;
        }
    }
}

TEST(FusionPlanner, DenseSidesJoinATwoQubitGateAndWhatFollowsOnItsPair) {
    // Dense runs on 0 and 1, a CNOT, then gates on the pair alone (a
    // one-qubit gate on 2 in between touches neither): one 4x4 of 7 gates.
    const std::vector<GateOp> gates = {op(GateKind::H, {0}), op(GateKind::Rx, {0}, 0.3), op(GateKind::Ry, {1}, 0.7),
                                       op(GateKind::CNOT, {0, 1}), op(GateKind::Rx, {2}, 0.5), op(GateKind::Rz, {1}, 0.2),
                                       op(GateKind::CRy, {1, 0}, 0.9), op(GateKind::H, {2})};
    const FusionPlan plan = plan_fusion(gates);
    expect_sound(plan, gates);
    ASSERT_EQ(plan.ops.size(), 2u);
    EXPECT_EQ(plan.ops[0].kind, FusedOp::Kind::Dense2);
    // The six gates on the pair (0, 1) are H, Rx, Ry, CNOT, Rz and CRy. The two gates on qubit 2
    // form the Single that follows.
    EXPECT_EQ(plan.ops[0].n_gates, 6u);
    EXPECT_EQ(plan.ops[1].kind, FusedOp::Kind::Single);
    EXPECT_LE(max_error(fused<double>(3, gates), gate_by_gate<double>(3, gates)), 1e-15);
    // One-qubit groups only.
    for (const FusedOp& f : plan_fusion(gates, FusionOptions{1}).ops) EXPECT_NE(f.kind, FusedOp::Kind::Dense2);
}

TEST(FusionPlanner, PlansAreSoundAndRepeatable) {
    SplitMix64 gen(94);
    for (std::size_t n : {1, 2, 5, 12, 30}) {
        const auto gates = random_gates(n, 400, gen);
        // Two plans of the same list must agree in kind, gate index and matrix bytes. With 30
        // qubits only plans are built, never a state.
        const FusionPlan a = plan_fusion(gates), b = plan_fusion(gates);
        expect_sound(a, gates);
        ASSERT_EQ(a.ops.size(), b.ops.size());
        for (std::size_t i = 0; i < a.ops.size(); ++i) {
            EXPECT_EQ(a.ops[i].kind, b.ops[i].kind);
            EXPECT_EQ(a.ops[i].gate, b.ops[i].gate);
            EXPECT_EQ(std::memcmp(a.ops[i].m.data(), b.ops[i].m.data(), sizeof a.ops[i].m), 0);
        }
    }
}

TEST(FusionPlanner, ListsCutAtWindowEdgesGetThePlanOfTheWholeList) {
    SplitMix64 gen(95);
    // On 3 qubits the list is cut into pieces of kFusionWindow, kFusionWindow and 500 gates.
    // Planning each piece alone must give exactly the ops, qubits and both matrix fields of the
    // plan for the whole list.
    const auto gates = random_gates(3, 2 * kFusionWindow + 500, gen);
    const auto whole = fused_kernel_ops<double>(gates, plan_fusion(gates));
    std::vector<KernelOp<double>> pieces;
    for (std::size_t at = 0; at < gates.size(); at += kFusionWindow) {
        const std::span<const GateOp> piece = std::span<const GateOp>(gates).subspan(at, std::min(kFusionWindow, gates.size() - at));
        const auto ops = fused_kernel_ops<double>(piece, plan_fusion(piece));
        pieces.insert(pieces.end(), ops.begin(), ops.end());
    }
    ASSERT_EQ(whole.size(), pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(whole[i].shape, pieces[i].shape) << i;
        EXPECT_EQ(whole[i].q, pieces[i].q) << i;
        EXPECT_EQ(std::memcmp(&whole[i].m, &pieces[i].m, sizeof whole[i].m), 0) << i;
        EXPECT_EQ(std::memcmp(&whole[i].u, &pieces[i].u, sizeof whole[i].u), 0) << i;
    }
}

TEST(FusionPlanner, BadInputFaults) {
    const std::vector<GateOp> gates = {op(GateKind::H, {0}), op(GateKind::CNOT, {0, 1})};
    // Group widths outside 1..2 throw, as does a CNOT given only one qubit.
    EXPECT_ANY_THROW(plan_fusion(gates, FusionOptions{0}));
    EXPECT_ANY_THROW(plan_fusion(gates, FusionOptions{3}));
    const std::vector<GateOp> short_list = {gate_op(make_gate(GateKind::CNOT), std::vector<std::size_t>{0})};
    EXPECT_ANY_THROW(plan_fusion(short_list));
    // A plan for another list is refused.
    EXPECT_ANY_THROW(fused_kernel_ops<double>(std::span<const GateOp>(gates).first(1), plan_fusion(gates)));
    // Out-of-range qubits are left unfused for the run to report, state untouched.
    const std::vector<GateOp> far = {op(GateKind::H, {70}), op(GateKind::H, {70}), op(GateKind::H, {0})};
    // Gates on qubit 70 are not fused, so the plan keeps all 3 ops. The error comes only when the
    // 2-qubit run reaches them.
    const FusionPlan plan = plan_fusion(far);
    EXPECT_EQ(plan.ops.size(), 3u);
    EXPECT_ANY_THROW(fused<double>(2, far));
}

}  // namespace
