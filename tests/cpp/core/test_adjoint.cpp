// The blocked and chunked backward walk against the gate-by-gate walk it
// replaces (derivative_overlap and one kernel call per op): the same values
// and the same states, bit for bit, for every block size and precision.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/adjoint.hpp"
#include "core/gates.hpp"
#include "core/statevector.hpp"
#include "support/random_gates.hpp"

using namespace lumo::core;
using lumo::test::SplitMix64;

namespace {

template <class T>
StateVector<T> random_state(std::size_t n, SplitMix64& gen) {
    std::vector<Complex<T>> amps(std::size_t{1} << n);
    for (auto& a : amps) {
        const double re = gen.angle(1.0), im = gen.angle(1.0);
        a = {static_cast<T>(re), static_cast<T>(im)};
    }
    return StateVector<T>::from_amplitudes(n, std::move(amps));
}

// Every kernel shape, a share on the top qubits; one- and two-qubit ops get
// derivatives of each pattern (diagonal, anti-diagonal, full), on either side.
template <class T>
std::vector<AdjointOp<T>> random_ops(std::size_t n, std::size_t extra, SplitMix64& gen) {
    std::vector<AdjointOp<T>> ops;
    for (const auto& [gate, qs] : lumo::test::every_kind_then_random(gen, n, extra, true)) {
        AdjointOp<T> op{kernel_op<T>(gate, qs), {}};
        if ((op.inverse.shape == KernelShape::Single || op.inverse.shape == KernelShape::Controlled) &&
            gen.below(3) != 0) {
            for (std::size_t k = 0, count = 1 + gen.below(2); k < count; ++k) {
                Mat2<double> m{};
                const std::size_t pattern = gen.below(3);
                for (std::size_t e = 0; e < 4; ++e) {
                    const bool zero = (pattern == 0 && (e == 1 || e == 2)) || (pattern == 1 && (e == 0 || e == 3));
                    const double re = gen.angle(1.0), im = gen.angle(1.0);
                    if (!zero) m[e] = {re, im};
                }
                op.derivatives.push_back({m, gen.below(2) == 0});
            }
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

// The straightforward walk, one whole-state pass per step.
template <class T>
std::vector<double> reference_walk(StateVector<T>& psi, std::vector<StateVector<T>>& lambdas,
                                   const std::vector<AdjointOp<T>>& ops) {
    std::size_t stop = ops.size();
    for (std::size_t i = ops.size(); i-- > 0;)
        if (!ops[i].derivatives.empty()) stop = i;
    std::vector<double> out;
    for (std::size_t i = ops.size(); i-- > 0 && stop < ops.size() && i >= stop;) {
        const AdjointOp<T>& op = ops[i];
        const bool controlled = op.inverse.shape == KernelShape::Controlled;
        const std::size_t target = controlled ? op.inverse.q[1] : op.inverse.q[0];
        const auto control = controlled ? std::optional<std::size_t>(op.inverse.q[0]) : std::nullopt;
        const std::size_t first = out.size();
        out.resize(first + op.derivatives.size() * lambdas.size());
        for (const bool after : {true, false}) {
            if (!after) apply_kernel_op(psi, op.inverse);
            for (std::size_t k = 0; k < op.derivatives.size(); ++k) {
                if (op.derivatives[k].after_gate != after) continue;
                for (std::size_t r = 0; r < lambdas.size(); ++r)
                    out[first + k * lambdas.size() + r] =
                        derivative_overlap(lambdas[r], psi, op.derivatives[k].matrix, target, control);
            }
        }
        if (i == stop) break;
        for (auto& lambda : lambdas) apply_kernel_op(lambda, op.inverse);
    }
    return out;
}

template <class T>
bool same_bits(const StateVector<T>& a, const StateVector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex<T>)) == 0;
}

template <class T>
class AdjointWalk : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(AdjointWalk, Precisions);

// 16 qubits: blocks of 2^14 leave the top two qubits to the chunked path (with
// controls below and above the block), 2^15 one, 2^16 none; 0 sizes by the cache.
TYPED_TEST(AdjointWalk, SameBitsAsGateByGateForEveryBlockSize) {
    using T = TypeParam;
    for (const std::size_t n : {3, 16}) {
        SplitMix64 gen(40 + n);
        const auto ops = random_ops<T>(n, 80, gen);
        const StateVector<T> psi0 = random_state<T>(n, gen);
        const std::vector<StateVector<T>> lambdas0 = {random_state<T>(n, gen), random_state<T>(n, gen)};
        StateVector<T> psi_ref = psi0;
        std::vector<StateVector<T>> lambdas_ref = lambdas0;
        const std::vector<double> expected = reference_walk(psi_ref, lambdas_ref, ops);
        ASSERT_FALSE(expected.empty());
        for (const std::size_t b : {0, 14, 15, 16}) {
            StateVector<T> psi = psi0;
            std::vector<StateVector<T>> lambdas = lambdas0;
            std::vector<StateVector<T>*> views = {&lambdas[0], &lambdas[1]};
            const std::vector<double> got = adjoint_walk<T>(psi, views, ops, b);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0) << n << " " << b;
            EXPECT_TRUE(same_bits(psi, psi_ref)) << n << " " << b;
            EXPECT_TRUE(same_bits(lambdas[0], lambdas_ref[0]) && same_bits(lambdas[1], lambdas_ref[1]))
                << n << " " << b;
        }
    }
}

}  // namespace
