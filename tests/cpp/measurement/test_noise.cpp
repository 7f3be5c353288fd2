/*
 * Tests the noise-channel value type, its Kraus operators, and its state-vector trajectories, in
 * both precisions. Constructor range checks and debug text are compared against exact messages,
 * and equality against kind and parameter. Kraus lists are checked for completeness and for exact
 * coefficients. apply_to is checked with a copy of the generator that predicts the single draw,
 * and through it the branch that should be taken. The last test covers kraus_norm_sq, then checks
 * that failed calls report fixed texts and consume no randomness.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/gates.hpp"
#include "core/noise.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "support/fault_text.hpp"

using namespace lumo::core;

namespace {

template <class T>
class Noise : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Noise, Precisions);

NoiseChannel make(NoiseKind kind, double x) {
    // AmplitudeDamping breaks out of the switch, so every path reaches a return.
    switch (kind) {
        case NoiseKind::BitFlip: return NoiseChannel::bit_flip(x);
        case NoiseKind::PhaseFlip: return NoiseChannel::phase_flip(x);
        case NoiseKind::Depolarizing: return NoiseChannel::depolarizing(x);
        case NoiseKind::AmplitudeDamping: break;
    }
    return NoiseChannel::amplitude_damping(x);
}

// All four kinds, used for the loops over every channel.
constexpr NoiseKind kKinds[] = {NoiseKind::BitFlip, NoiseKind::PhaseFlip, NoiseKind::Depolarizing,
                                NoiseKind::AmplitudeDamping};

using lumo::test::fault_text;

// |psi> = a|0> + b|1> on one qubit, tensored with |0> on the others.
template <class T>
StateVector<T> single(std::size_t n, Complex<T> a, Complex<T> b, std::size_t target = 0) {
    // StateVector(n) starts as |0..0>. Index 0 is overwritten with a, and index 2^target with b,
    // leaving the other qubits at |0>.
    StateVector<T> sv(n);
    sv.amplitudes()[0] = a;
    sv.amplitudes()[std::size_t{1} << target] = b;
    return sv;
}

}  // namespace

// Each out-of-range value must throw UserError with exactly this what() text. The parameter is
// printed in plain decimal form: 1e20 as 21 digits, and -1e-300 with 299 zeros after the point.
// NaN and -inf are rejected as well.
TEST(NoiseChannelValue, RangeErrors) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        NoiseKind kind;
        double x;
        std::string message;
    } cases[] = {
        {NoiseKind::BitFlip, 1.0000001, "bit_flip: p must be in [0, 1], got 1.0000001"},
        {NoiseKind::AmplitudeDamping, -0.5, "amplitude_damping: gamma must be in [0, 1], got -0.5"},
        {NoiseKind::PhaseFlip, 2.0, "phase_flip: p must be in [0, 1], got 2"},
        {NoiseKind::Depolarizing, std::nan(""), "depolarizing: p must be in [0, 1], got NaN"},
        {NoiseKind::Depolarizing, -inf, "depolarizing: p must be in [0, 1], got -inf"},
        {NoiseKind::BitFlip, 1e20, "bit_flip: p must be in [0, 1], got 100000000000000000000"},
        {NoiseKind::PhaseFlip, -1e-300, "phase_flip: p must be in [0, 1], got -0." + std::string(299, '0') + "1"},
    };
    for (const auto& c : cases) {
        try {
            make(c.kind, c.x);
            // Reached only when construction did not throw, so accepting a bad value counts as a
            // failure.
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The endpoints 0 and 1, and -0.0, must all be accepted for every kind.
    for (NoiseKind kind : kKinds)
        for (double x : {0.0, -0.0, 0.5, 1.0}) EXPECT_NO_THROW(make(kind, x));
}

TEST(NoiseChannelValue, DebugTextAndEquality) {
    // The parameter keeps a decimal point ("1.0") and switches to exponent form for small values
    // ("1e-5").
    EXPECT_EQ(noise_text(NoiseChannel::bit_flip(0.1)), "BitFlip { p: 0.1 }");
    EXPECT_EQ(noise_text(NoiseChannel::phase_flip(1.0)), "PhaseFlip { p: 1.0 }");
    EXPECT_EQ(noise_text(NoiseChannel::depolarizing(0.00001)), "Depolarizing { p: 1e-5 }");
    EXPECT_EQ(noise_text(NoiseChannel::amplitude_damping(0.25)), "AmplitudeDamping { gamma: 0.25 }");
    EXPECT_EQ(NoiseChannel::bit_flip(0.1), NoiseChannel::bit_flip(0.1));
    EXPECT_NE(NoiseChannel::bit_flip(0.1), NoiseChannel::phase_flip(0.1));
    EXPECT_NE(NoiseChannel::bit_flip(0.1), NoiseChannel::bit_flip(0.2));
}

TYPED_TEST(Noise, KrausOperatorsAreComplete) {
    using T = TypeParam;
    const double tol = sizeof(T) == 8 ? 1e-15 : 2e-7;
    for (NoiseKind kind : kKinds) {
        for (double x : {0.0, 1e-9, 0.1, 0.3, 0.5, 0.77, 0.999, 1.0}) {
            const auto ops = make(kind, x).template kraus_operators<T>();
            // Depolarizing has four operators; the other three kinds have two each.
            ASSERT_EQ(ops.size(), kind == NoiseKind::Depolarizing ? 4u : 2u);
            // sum_k K^dagger K, element (r, c) = sum_k sum_m conj(K_mr) K_mc.
            for (int r = 0; r < 2; ++r) {
                for (int c = 0; c < 2; ++c) {
                    double re = 0, im = 0;
                    for (const auto& k : ops) {
                        for (int m = 0; m < 2; ++m) {
                            // K is row-major 2x2, so k[2*m+r] is K_mr. Summing over m gives
                            // element (r, c) of K^dagger K.
                            const auto prod = k[2 * m + r].conj() * k[2 * m + c];
                            re += prod.re;
                            im += prod.im;
                        }
                    }
                    EXPECT_NEAR(re, r == c ? 1.0 : 0.0, tol) << noise_text(make(kind, x)) << r << c;
                    EXPECT_NEAR(im, 0.0, tol);
                }
            }
        }
    }
}

TEST(NoiseChannelValue, KrausCoefficients) {
    // Square roots in 64 bits, 1 - 3p/4 as p*(-0.75) + 1, rounded once to 32 bits.
    const double p = 0.3;
    const auto d64 = NoiseChannel::depolarizing(p).kraus_operators<double>();
    const auto d32 = NoiseChannel::depolarizing(p).kraus_operators<float>();
    // With p = 0.3, the identity coefficient is sqrt(0.775), and the Pauli coefficient s is
    // sqrt(0.075).
    EXPECT_EQ(d64[0][0].re, std::sqrt(p * -0.75 + 1.0));
    // The third operator holds -i s and i s off the diagonal. The fourth has +s then -s on its
    // diagonal, so its last entry is -s.
    EXPECT_EQ(d64[2][1], (C64{0, -std::sqrt(p * 0.25)}));
    EXPECT_EQ(d64[2][2], (C64{0, std::sqrt(p * 0.25)}));
    EXPECT_EQ(d64[3][3], (C64{-std::sqrt(p * 0.25), 0}));
    // The float values must equal the double square root rounded once, not a square root taken in
    // float.
    EXPECT_EQ(d32[0][3].re, static_cast<float>(std::sqrt(p * -0.75 + 1.0)));
    EXPECT_EQ(d32[1][1].re, static_cast<float>(std::sqrt(p * 0.25)));
    const auto a = NoiseChannel::amplitude_damping(p).kraus_operators<float>();
    // Amplitude damping gives K0 = diag(1, sqrt(1 - gamma)) and K1 with sqrt(gamma) only at row 0,
    // column 1.
    EXPECT_EQ(a[0], (Mat2<float>{C32{1, 0}, C32{}, C32{}, C32{static_cast<float>(std::sqrt(1.0 - p)), 0}}));
    EXPECT_EQ(a[1], (Mat2<float>{C32{}, C32{static_cast<float>(std::sqrt(p)), 0}, C32{}, C32{}}));
}

TYPED_TEST(Noise, PauliChannelsChooseByThresholds) {
    using T = TypeParam;
    const T k = static_cast<T>(kInvSqrt2);
    // |+i>-like input so X, Y and Z give three distinct results.
    const Complex<T> a{k, 0}, b{0, k};
    struct Case {
        NoiseChannel ch;
        // Pauli applied for a draw u, or Id.
        GateKind (*pick)(double u);
    };
    const Case cases[] = {
        {NoiseChannel::bit_flip(0.0), [](double) { return GateKind::Id; }},
        {NoiseChannel::bit_flip(1.0), [](double) { return GateKind::X; }},
        {NoiseChannel::bit_flip(0.4), [](double u) { return u < 0.4 ? GateKind::X : GateKind::Id; }},
        {NoiseChannel::phase_flip(0.6), [](double u) { return u < 0.6 ? GateKind::Z : GateKind::Id; }},
        {NoiseChannel::depolarizing(0.0), [](double) { return GateKind::Id; }},
        // m = 0.25: nothing below 0.25, then X, Y, Z at 0.5 and 0.75.
        {NoiseChannel::depolarizing(1.0),
         [](double u) { return u < 0.25 ? GateKind::Id : u < 0.5 ? GateKind::X : u < 0.75 ? GateKind::Y : GateKind::Z; }},
    };
    for (const auto& c : cases) {
        for (std::uint64_t seed = 0; seed < 40; ++seed) {
            // The state sits on qubit 1 of 2, so the target is not qubit 0.
            auto sv = single<T>(2, a, b, 1);
            auto rng = ChaCha12Rng::seed_from_u64(seed);
            auto ref = rng;
            c.ch.apply_to(sv, 1, rng);
            auto expected = single<T>(2, a, b, 1);
            // The expected state applies the Pauli predicted from ref's first draw, through the
            // ordinary single-qubit kernel. Exact equality then requires apply_to to produce
            // identical amplitudes.
            apply_single_qubit_gate(expected, matrix_2x2<T>(make_gate(c.pick(ref.next_f64()))), 1);
            EXPECT_EQ(sv.amplitudes(), expected.amplitudes()) << noise_text(c.ch) << " seed " << seed;
            EXPECT_EQ(rng.next_u64(), ref.next_u64());  // exactly one draw
        }
    }
}

TYPED_TEST(Noise, AmplitudeDampingTrajectory) {
    using T = TypeParam;
    // gamma 1 on |1>: w = [0, 1], K1 always, ends in |0>.
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        auto sv = single<T>(1, {0, 0}, {1, 0});
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        NoiseChannel::amplitude_damping(1.0).apply_to(sv, 0, rng);
        // gamma 1 sends every |1> trajectory exactly to |0>, for every seed.
        EXPECT_EQ(sv.amplitudes(), (std::vector<Complex<T>>{{1, 0}, {0, 0}}));
        // gamma 0.3 on |0>: c = [1.0, 1.0], K0 (identity on |0>) always.
        auto zero = single<T>(1, {1, 0}, {0, 0});
        // This call reuses the advanced rng. The draw does not matter because K1 has zero weight
        // on |0>.
        NoiseChannel::amplitude_damping(0.3).apply_to(zero, 0, rng);
        EXPECT_EQ(zero.amplitudes(), (std::vector<Complex<T>>{{1, 0}, {0, 0}}));
    }
    // On (|0> + |1>)/sqrt2 with gamma 0.5: w0 = 0.5 + 0.25 = 0.75, so K0 for
    // u < 0.75 (renormalised to sqrt(2/3), sqrt(1/3)), K1 (to |0>) otherwise.
    const T k = static_cast<T>(kInvSqrt2);
    const double tol = sizeof(T) == 8 ? 1e-15 : 1e-6;
    int kept = 0;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        auto sv = single<T>(1, {k, 0}, {k, 0});
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        auto ref = rng;
        NoiseChannel::amplitude_damping(0.5).apply_to(sv, 0, rng);
        const auto& amp = sv.amplitudes();
        // The same draw decides the branch. K1 gives (0.5, 0), which renormalises to exactly (1,
        // 0) within tolerance.
        if (ref.next_f64() < 0.75) {
            ++kept;
            EXPECT_NEAR(amp[0].re, std::sqrt(2.0 / 3.0), tol);
            EXPECT_NEAR(amp[1].re, std::sqrt(1.0 / 3.0), tol);
        } else {
            EXPECT_NEAR(amp[0].re, 1.0, tol);
            EXPECT_EQ(amp[1], (Complex<T>{}));
        }
        EXPECT_EQ(rng.next_u64(), ref.next_u64());
    }
    // Across 40 seeds both branches must occur, which shows the draw is actually used.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 40);
}

TYPED_TEST(Noise, KrausNormAndFaults) {
    using T = TypeParam;
    const T k = static_cast<T>(kInvSqrt2);
    auto sv = single<T>(2, {k, 0}, {0, k}, 1);
    const auto ops = NoiseChannel::amplitude_damping(0.5).template kraus_operators<T>();
    // kraus_norm_sq gives the squared norm of K psi on the target. Here K0 gives 0.5 + 0.5*0.5 =
    // 0.75, and K1 gives 0.5*0.5 = 0.25.
    EXPECT_NEAR(kraus_norm_sq(sv, ops[0], 1), 0.75, 1e-7);
    EXPECT_NEAR(kraus_norm_sq(sv, ops[1], 1), 0.25, 1e-7);
    EXPECT_EQ(kraus_norm_sq(sv, ops[1], 0), 0.0);  // qubit 0 is |0>

    auto rng = ChaCha12Rng::seed_from_u64(1);
    EXPECT_EQ(fault_text([&] { NoiseChannel::bit_flip(0.5).apply_to(sv, 2, rng); }),
              "NoiseChannel::apply_to: target 2 가 범위 벗어남 (n_qubits=2)");
    const std::vector<Mat2<T>> none;
    // Even with target 5 out of range, the message is about the empty list, so emptiness is
    // checked before the target.
    EXPECT_EQ(fault_text([&] { apply_kraus_single_qubit<T>(sv, none, 5, 0.5); }),
              "apply_kraus_single_qubit: kraus_ops 가 비었음");
    EXPECT_EQ(fault_text([&] { apply_kraus_single_qubit<T>(sv, ops, 5, 0.5); }),
              "apply_kraus_single_qubit: target 5 가 범위 벗어남 (n_qubits=2)");
    // A failed call neither changes the state nor draws.
    auto fresh = ChaCha12Rng::seed_from_u64(1);
    EXPECT_EQ(rng.next_u64(), fresh.next_u64());
}
