// Channels on 1 to 3 qubits in their general form: the named channels as
// rows of the table (the same bits as the general channel of their own
// operators), the density matrix against a dense reference built from
// Kronecker products, trajectories converging to it, and the one draw per step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/errors.hpp"
#include "core/noise.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"
#include "support/fault_text.hpp"
#include "support/splitmix.hpp"

using namespace lumo::core;

namespace {

using cd = std::complex<double>;
using Dense = std::vector<cd>;  // row-major square matrix

template <class T>
class Channels : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Channels, Precisions);

// Copies a dense complex matrix entry by entry into the library's ChannelMatrix, keeping the
// row-major order, so any Dense built here can be passed to the NoiseChannel constructors.
ChannelMatrix to_channel(const Dense& m) {
    ChannelMatrix out(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) out[i] = {m[i].real(), m[i].imag()};
    return out;
}

// Recovers the side of a square row-major matrix from its entry count; rounding the square root
// makes 16 entries give 4 even if sqrt lands a hair off.
std::size_t side(const Dense& m) { return static_cast<std::size_t>(std::llround(std::sqrt(double(m.size())))); }

// Builds the 2^k by 2^k identity with only the diagonal set; the other entries stay
// value-initialised, so k = 1 sets entries 0 and 3.
ChannelMatrix identity(std::size_t k) {
    const std::size_t d = std::size_t{1} << k;
    ChannelMatrix m(d * d);
    for (std::size_t r = 0; r < d; ++r) m[r * d + r] = {1, 0};
    return m;
}

// Uniform in [-1, 1) from a fixed stream.
struct Source {
    lumo::test::SplitMix64 gen;
    // Keeps the top 53 bits, an integer in [0, 2^53); scaled by 2^-52 that lies in [0, 2), and
    // subtracting 1 moves it to [-1, 1).
    double next() { return static_cast<double>(gen.next() >> 11) * 0x1.0p-52 - 1.0; }
    // Braced initialisers evaluate left to right, so the real part is always drawn before the
    // imaginary part and the stream order is fixed.
    cd complex() { return {next(), next()}; }
};

// m Kraus operators of a random channel on k qubits: the blocks of a random
// isometry (Gram-Schmidt on the columns of an (m d) x d matrix).
std::vector<Dense> random_kraus(Source& src, std::size_t k, std::size_t m) {
    // Stacking the m operators on top of each other gives an (m d) x d matrix, so each of the d
    // columns has m d entries.
    const std::size_t d = std::size_t{1} << k, rows = m * d;
    std::vector<std::vector<cd>> cols(d, std::vector<cd>(rows));
    for (auto& c : cols)
        for (auto& z : c) z = src.complex();
    for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            cd dot = 0;
            for (std::size_t r = 0; r < rows; ++r) dot += std::conj(cols[i][r]) * cols[j][r];
            for (std::size_t r = 0; r < rows; ++r) cols[j][r] -= dot * cols[i][r];
        }
        double norm = 0;
        for (const cd& z : cols[j]) norm += std::norm(z);
        for (cd& z : cols[j]) z /= std::sqrt(norm);
    }
    // Operator o is the o-th block of d rows: entry (r, c) of operator o is row o d + r of column
    // c; with d = 2, m = 3, entry (1, 0) of operator 2 is cols[0][5].
    std::vector<Dense> ops(m, Dense(d * d));
    for (std::size_t o = 0; o < m; ++o)
        for (std::size_t r = 0; r < d; ++r)
            for (std::size_t c = 0; c < d; ++c) ops[o][r * d + c] = cols[c][o * d + r];
    return ops;
}

// A random unitary on k qubits: the one-operator isometry.
Dense random_unitary(Source& src, std::size_t k) { return random_kraus(src, k, 1)[0]; }

// Wraps the isometry blocks as a general Kraus channel on k qubits, going through the same checked
// constructor the RefusedChannels test exercises.
NoiseChannel random_channel(Source& src, std::size_t k, std::size_t m) {
    std::vector<ChannelMatrix> ops;
    for (const Dense& op : random_kraus(src, k, m)) ops.push_back(to_channel(op));
    return NoiseChannel::kraus(k, ops);
}

// The operator on n qubits acting as `m` on the listed qubits (bit j of m's
// index is qubit targets[j]) and as the identity elsewhere, from Kronecker
// products of m with identities followed by the permutation that moves
// the listed qubits to the front.
Dense embed(const Dense& m, const std::vector<std::size_t>& targets, std::size_t n) {
    // rest is the dimension of the untouched qubits: n = 4 with a 2-qubit m gives dim = 16, d = 4,
    // rest = 4.
    const std::size_t d = side(m), dim = std::size_t{1} << n, rest = dim / d;
    // I_rest (x) m: the listed qubits are the low bits in this order.
    Dense kron(dim * dim);
    // Block-diagonal I_rest (x) m: entry (a d + r, a d + c) holds m[r][c], so the low bits of an
    // index address m and the high bits must agree between row and column.
    for (std::size_t a = 0; a < rest; ++a)
        for (std::size_t r = 0; r < d; ++r)
            for (std::size_t c = 0; c < d; ++c) kron[(a * d + r) * dim + a * d + c] = m[r * d + c];
    // position of each qubit of the original index in the ordered index
    std::vector<std::size_t> order(targets);
    // order[j] is the original qubit that becomes bit j of the ordered index: the targets first in
    // their listed order, then the rest ascending; n = 4 with targets {3, 1} gives {3, 1, 0, 2}.
    for (std::size_t q = 0; q < n; ++q)
        if (std::find(targets.begin(), targets.end(), q) == targets.end()) order.push_back(q);
    // Moves bit order[j] of x to bit j; with order {3, 1, 0, 2}, x = 0b1000 (only qubit 3 set)
    // maps to 0b0001.
    const auto to_ordered = [&](std::size_t x) {
        std::size_t y = 0;
        for (std::size_t j = 0; j < n; ++j) y |= ((x >> order[j]) & 1U) << j;
        return y;
    };
    // Conjugates kron by the bit permutation, out[r][c] = kron[P r][P c], so out acts as m on the
    // listed qubits in the register's own numbering.
    Dense out(dim * dim);
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c) out[r * dim + c] = kron[to_ordered(r) * dim + to_ordered(c)];
    return out;
}

// Computes sum K rho K^dagger with each K embedded on the full register, by plain O(dim^3)
// products per operator, so the result does not depend on DensityMatrix::apply_kraus.
Dense reference_channel(const Dense& rho, const std::vector<Dense>& ops, const std::vector<std::size_t>& targets,
                        std::size_t n) {
    const std::size_t dim = std::size_t{1} << n;
    Dense out(dim * dim);
    for (const Dense& k : ops) {
        const Dense big = embed(k, targets, n);
        Dense tmp(dim * dim);
        // tmp = K rho, accumulated into a zeroed buffer.
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t l = 0; l < dim; ++l)
                for (std::size_t j = 0; j < dim; ++j) tmp[i * dim + j] += big[i * dim + l] * rho[l * dim + j];
        // Adds tmp K^dagger into out; entry (l, j) of K^dagger is conj(K[j][l]), hence the index j
        // * dim + l into big.
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j)
                for (std::size_t l = 0; l < dim; ++l) out[i * dim + j] += tmp[i * dim + l] * std::conj(big[j * dim + l]);
    }
    return out;
}

// A random mixed state: an equal mixture of random pure states.
Dense random_rho(Source& src, std::size_t n, std::size_t terms) {
    const std::size_t dim = std::size_t{1} << n;
    Dense rho(dim * dim);
    // Each term adds psi psi^dagger / (|psi|^2 terms), a unit-trace pure state weighted 1/terms,
    // so the sum has trace 1 and is positive semidefinite without normalising psi.
    for (std::size_t t = 0; t < terms; ++t) {
        std::vector<cd> psi(dim);
        double norm = 0;
        // The assignment draws the amplitude, and its squared magnitude feeds the norm in the same
        // step.
        for (cd& z : psi) norm += std::norm(z = src.complex());
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) rho[i * dim + j] += psi[i] * std::conj(psi[j]) / (norm * terms);
    }
    return rho;
}

// Narrows each double operator to Complex<T>; for float this rounding is part of what
// tolerance<T>() must absorb, because the reference keeps the doubles.
template <class T>
std::vector<std::vector<Complex<T>>> rounded(const std::vector<Dense>& ops) {
    std::vector<std::vector<Complex<T>>> out;
    for (const Dense& m : ops) {
        std::vector<Complex<T>> r;
        for (const cd& z : m) r.push_back({static_cast<T>(z.real()), static_cast<T>(z.imag())});
        out.push_back(r);
    }
    return out;
}

// Narrows a row-major double matrix to a DensityMatrix<T>; n must match the side of rho, which is
// 2^n.
template <class T>
DensityMatrix<T> density_of(const Dense& rho, std::size_t n) {
    std::vector<Complex<T>> e;
    for (const cd& z : rho) e.push_back({static_cast<T>(z.real()), static_cast<T>(z.imag())});
    return DensityMatrix<T>::from_entries(n, std::move(e));
}

template <class T>
double tolerance() {
    // A tight bound for double and a looser one covering float rounding of the inputs and of the
    // accumulation.
    return sizeof(T) == 8 ? 1e-12 : 2e-6;
}

// One layout: register width n, the qubits the channel acts on (their count is the channel width),
// and the number of Kraus operators.
struct Placement {
    std::size_t n;
    std::vector<std::size_t> targets;
    std::size_t n_ops;
};

// Both widths, qubits in and out of order, next to each other and apart.
const Placement kPlacements[] = {
    {3, {0, 1}, 3}, {4, {3, 1}, 4}, {4, {2, 0}, 1}, {3, {2, 0, 1}, 2}, {5, {1, 4, 3}, 5}, {3, {0, 1, 2}, 8},
};

}  // namespace

// Placements share one seeded stream, so adding or reordering an entry of kPlacements changes
// every later draw of operators and states.
TYPED_TEST(Channels, DensityMatrixMatchesTheKroneckerReference) {
    using T = TypeParam;
    Source src{lumo::test::SplitMix64{11}};
    for (const Placement& p : kPlacements) {
        const std::vector<Dense> ops = random_kraus(src, p.targets.size(), p.n_ops);
        const Dense rho0 = random_rho(src, p.n, 3);
        const Dense want = reference_channel(rho0, ops, p.targets, p.n);
        DensityMatrix<T> rho = density_of<T>(rho0, p.n);
        const auto k = rounded<T>(ops);
        // The channel gets the T-rounded operators while want used the doubles, so the float run
        // also measures input rounding.
        rho.apply_kraus(k, p.targets);
        const std::size_t dim = rho.dim();
        for (std::size_t i = 0; i < dim * dim; ++i) {
            // rho.data() is read flat, in the same row-major layout as want.
            EXPECT_NEAR(rho.data()[i].re, want[i].real(), tolerance<T>()) << p.n << " qubits, entry " << i;
            EXPECT_NEAR(rho.data()[i].im, want[i].imag(), tolerance<T>()) << p.n << " qubits, entry " << i;
        }
    }
}

// Each refused call must throw with exactly this text, and after all four refusals every entry
// must still equal the snapshot.
TYPED_TEST(Channels, DensityFaultsLeaveTheMatrixUnchanged) {
    using T = TypeParam;
    DensityMatrix<T> rho(2);
    const auto before = rho.entries();
    // One 16-entry operator fits two targets, so in the first two calls only the target checks can
    // fail.
    const std::vector<std::vector<Complex<T>>> one(1, std::vector<Complex<T>>(16));
    const std::vector<std::vector<Complex<T>>> none;
    const std::vector<std::size_t> out_of_range{0, 2}, repeated{1, 1}, pair{0, 1};
    EXPECT_EQ(lumo::test::fault_text([&] { rho.apply_kraus(one, out_of_range); }),
              "apply_kraus: target 2 가 범위 벗어남 (n_qubits=2)");
    EXPECT_EQ(lumo::test::fault_text([&] { rho.apply_kraus(one, repeated); }), "apply_kraus: target 1 가 반복됨");
    EXPECT_EQ(lumo::test::fault_text([&] { rho.apply_kraus(none, pair); }), "apply_kraus: kraus 가 비었음");
    const std::vector<std::vector<Complex<T>>> small(1, std::vector<Complex<T>>(4));
    // Four entries suit one qubit, not the two qubits of pair.
    EXPECT_EQ(lumo::test::fault_text([&] { rho.apply_kraus(small, pair); }), "apply_kraus: an operator of 4 entries");
    EXPECT_EQ(rho.entries(), before);
}

// A named channel is the general channel of its own operators (or mixture):
// trajectories with the same seed and the density matrix give the same bits.
TYPED_TEST(Channels, NamedChannelsAreTheGeneralChannelsOfTheirRows) {
    using T = TypeParam;
    // For each table row at parameters 0, 0.3 and 1, rebuilds the channel generically, from its
    // unitary mixture when the row has one, otherwise from its Kraus operators, and demands
    // identical bits.
    for (const NamedChannel& row : named_channels()) {
        for (double x : {0.0, 0.3, 1.0}) {
            const NoiseChannel named = NoiseChannel::named(row.kind, x);
            const std::optional<UnitaryMixture> mix = row.mixture(x);
            // A copy, so empty identity entries can be filled in without touching the table.
            std::vector<ChannelMatrix> unitaries = mix ? mix->unitaries : std::vector<ChannelMatrix>{};
            for (ChannelMatrix& m : unitaries)
                if (m.empty()) m = identity(1);  // the table's identity is stored empty
            const NoiseChannel general = mix ? NoiseChannel::unitary_mixture(1, mix->probabilities, unitaries)
                                             : NoiseChannel::kraus(1, row.kraus(x));
            EXPECT_EQ(named.kraus_operators<T>().size(), row.kraus(x).size());
            for (std::uint64_t seed = 0; seed < 20; ++seed) {
                // Amplitude 0.6 on |00> and 0.8i on |10>: the target, qubit 1, is in
                // superposition.
                StateVector<T> a(2), b(2);
                const T h = static_cast<T>(0.6), v = static_cast<T>(0.8);
                a.amplitudes()[0] = b.amplitudes()[0] = {h, 0};
                a.amplitudes()[2] = b.amplitudes()[2] = {0, v};
                // rb copies ra, so both channels see the same stream; equal amplitudes then mean
                // they consume the draws alike and take the same branch.
                auto ra = ChaCha12Rng::seed_from_u64(seed), rb = ra;
                named.apply_to(a, 1, ra);
                general.apply_to(b, 1, rb);
                EXPECT_EQ(a.amplitudes(), b.amplitudes()) << row.name << " " << x << " seed " << seed;
            }
            // Only Kraus-form rows are compared on the density matrix, through apply_kraus_1q on
            // qubit 0.
            if (!mix) {
                DensityMatrix<T> ra(2), rb(2);
                // The real orthogonal matrix [[0.6, 0.8], [0.8, -0.6]] takes |00> to a state with
                // coherences on qubit 0, so the operators act on off-diagonal entries too.
                ra.apply_unitary_1q({Complex<T>{T(0.6), 0}, {T(0.8), 0}, {T(0.8), 0}, {T(-0.6), 0}}, 0);
                rb = ra;
                ra.apply_kraus_1q(named.kraus_operators<T>(), 0);
                rb.apply_kraus_1q(general.kraus_operators<T>(), 0);
                EXPECT_EQ(ra.entries(), rb.entries());
            }
        }
    }
}

// Trajectory means of |psi><psi| against the density matrix: every entry
// within 5 standard errors (or exactly, where no shot varies).
TYPED_TEST(Channels, TrajectoriesConvergeToTheDensityMatrix) {
    using T = TypeParam;
    // Three qubits with 3000 shots per case: general Kraus channels on 2 and 3 qubits with
    // unordered targets, and unitary mixtures.
    Source src{lumo::test::SplitMix64{5}};
    const std::size_t n = 3, shots = 3000;
    struct Case {
        const char* what;
        NoiseChannel channel;
        std::vector<std::size_t> targets;
    };
    // u2 appears twice: as a 2-qubit unitary and, embedded on qubits 2 and 0 of three, as the
    // second unitary of the 3-qubit mixture.
    const auto u2 = random_unitary(src, 2), u3 = random_unitary(src, 3);
    const Case cases[] = {
        {"2-qubit Kraus", random_channel(src, 2, 3), {2, 0}},
        {"3-qubit Kraus", random_channel(src, 3, 2), {1, 2, 0}},
        {"2-qubit mixture", NoiseChannel::unitary_mixture(2, {0.3, 0.7}, {to_channel(u2), identity(2)}), {0, 2}},
        {"3-qubit mixture",
         NoiseChannel::unitary_mixture(3, {0.6, 0.4}, {to_channel(u3), to_channel(embed(u2, {2, 0}, 3))}),
         {2, 1, 0}},
    };
    const std::size_t dim = std::size_t{1} << n;
    // Every shot starts from one fixed state with no zero amplitude.
    std::vector<Complex<T>> start(dim);
    // Amplitude i has real part 0.1(i + 1) and imaginary part 0.05 i before scaling, so none is
    // zero; i = 0 gives 0.1 + 0i.
    for (std::size_t i = 0; i < dim; ++i) start[i] = {static_cast<T>(0.1 * (i + 1)), static_cast<T>(0.05 * i)};
    double norm = 0;
    for (const auto& z : start) norm += double(z.re) * z.re + double(z.im) * z.im;
    for (auto& z : start) z = {static_cast<T>(z.re / std::sqrt(norm)), static_cast<T>(z.im / std::sqrt(norm))};
    for (const Case& c : cases) {
        // The exact answer is the projector onto start, put through the channel's kraus_dense<T>()
        // operators with apply_kraus, the path checked against the Kronecker reference above.
        DensityMatrix<T> rho = DensityMatrix<T>::from_entries(n, [&] {
            std::vector<Complex<T>> e(dim * dim);
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t j = 0; j < dim; ++j) e[i * dim + j] = start[i] * start[j].conj();
            return e;
        }());
        rho.apply_kraus(c.channel.template kraus_dense<T>(), c.targets);
        // Running sums of each part of |psi><psi| and of their squares, interleaved: slot 2(i dim
        // + j) holds the real part and the next slot the imaginary part.
        std::vector<double> sum(2 * dim * dim), sq(2 * dim * dim);
        // One generator for all shots, so each shot takes fresh draws while the whole run stays
        // reproducible.
        auto rng = ChaCha12Rng::seed_from_u64(2024);
        for (std::size_t s = 0; s < shots; ++s) {
            StateVector<T> sv = StateVector<T>::from_amplitudes(n, start);
            c.channel.apply_to(sv, c.targets, rng);
            const auto& a = sv.amplitudes();
            for (std::size_t i = 0; i < dim; ++i)
                for (std::size_t j = 0; j < dim; ++j) {
                    const Complex<T> e = a[i] * a[j].conj();
                    const double parts[2] = {e.re, e.im};
                    for (std::size_t p = 0; p < 2; ++p) {
                        sum[2 * (i * dim + j) + p] += parts[p];
                        sq[2 * (i * dim + j) + p] += parts[p] * parts[p];
                    }
                }
        }
        for (std::size_t e = 0; e < 2 * dim * dim; ++e) {
            const double mean = sum[e] / shots;
            // Population variance from the sums, clamped at zero because cancellation can push it
            // slightly negative; divided by shots - 1 it gives the squared standard error of the
            // mean.
            const double var = std::max(sq[e] / shots - mean * mean, 0.0);
            const double se = std::sqrt(var / (shots - 1));
            // e / 2 recovers the flat entry and e % 2 selects the real or imaginary part, matching
            // the interleaved layout.
            const Complex<T> exact = rho.data()[e / 2];
            const double want = e % 2 == 0 ? exact.re : exact.im;
            // Where every shot agrees, se is 0, and the small floor alone absorbs rounding.
            EXPECT_NEAR(mean, want, 5 * se + 10 * tolerance<T>()) << c.what << ", entry " << e / 2;
        }
    }
}

// One 64-bit draw per step whatever the channel; a mixture picks its unitary
// from that draw by the fixed probabilities alone.
TYPED_TEST(Channels, EveryStepDrawsOneWordPair) {
    using T = TypeParam;
    // A 2-qubit mixture that takes u with probability 0.25, and a 3-qubit Kraus channel with 4
    // operators.
    Source src{lumo::test::SplitMix64{3}};
    const Dense u = random_unitary(src, 2);
    const NoiseChannel mixture = NoiseChannel::unitary_mixture(2, {0.25, 0.75}, {to_channel(u), identity(2)});
    const NoiseChannel wide = random_channel(src, 3, 4);
    const std::vector<std::size_t> two{2, 1}, three{0, 2, 1};
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        auto rng = ChaCha12Rng::seed_from_u64(seed);
        // A copy from before the step, used to replay the draw the mixture should have made.
        auto ref = rng;
        StateVector<T> sv(3), applied(3);
        mixture.apply_to(sv, two, rng);
        // One 64-bit draw consumes two 32-bit words, hence position 2 after one step.
        EXPECT_EQ(rng.word_position(), 2U);
        // u < 0.25 takes the random unitary, otherwise the identity (untouched).
        if (ref.next_f64() < 0.25) {
            // Replays the chosen branch: u narrowed to T and applied to qubits 2 and 1 of a fresh
            // |000>; for the identity branch applied stays |000>.
            Mat4<T> m4;
            for (std::size_t i = 0; i < 16; ++i) m4[i] = {static_cast<T>(u[i].real()), static_cast<T>(u[i].imag())};
            apply_two_qubit_gate(applied, m4, 2, 1);
        }
        EXPECT_EQ(sv.amplitudes(), applied.amplitudes()) << "seed " << seed;
        wide.apply_to(sv, three, rng);
        // After both steps the position is two words for each draw that the channels declare
        // through trajectory_draws().
        EXPECT_EQ(rng.word_position(), 2 * (mixture.trajectory_draws() + wide.trajectory_draws()));
    }
}

// A call that returns is reported as accepted; an exception other than UserError escapes the try
// and fails the test.
TEST(ChannelValues, RefusedChannels) {
    const ChannelMatrix id1{{1, 0}, {}, {}, {1, 0}};
    const ChannelMatrix x1{{}, {1, 0}, {1, 0}, {}};
    const ChannelMatrix half{{std::sqrt(0.5), 0}, {}, {}, {std::sqrt(0.5), 0}};
    const double nan = std::nan("");
    struct Case {
        std::function<void()> make;
        const char* message;
    };
    const Case cases[] = {
        {[&] { NoiseChannel::kraus(0, {id1}); }, "kraus: qubits must be 1, 2 or 3, got 0"},
        {[&] { NoiseChannel::kraus(4, {id1}); }, "kraus: qubits must be 1, 2 or 3, got 4"},
        {[&] { NoiseChannel::kraus(1, {}); }, "kraus: operators must not be empty"},
        {[&] { NoiseChannel::kraus(2, {id1}); }, "kraus: operator 0 has 4 entries, not 16"},
        {[&] { NoiseChannel::kraus(1, {half, {{nan, 0}, {}, {}, {1, 0}}}); }, "kraus: operator 1 has a non-finite entry"},
        {[&] { NoiseChannel::kraus(1, {half}); },
         "kraus: the operators do not preserve the trace (sum K^dagger K differs from I by 0.4999999999999999)"},
        {[&] { NoiseChannel::unitary_mixture(1, {0.5}, {id1, x1}); },
         "unitary_mixture: 1 probabilities for 2 unitaries (at least one of each, as many of both)"},
        {[&] { NoiseChannel::unitary_mixture(1, {1.5, -0.5}, {id1, x1}); },
         "unitary_mixture: probability 0 must be in [0, 1], got 1.5"},
        {[&] { NoiseChannel::unitary_mixture(1, {0.5, 0.25}, {id1, x1}); },
         "unitary_mixture: the probabilities sum to 0.75, not 1"},
        {[&] { NoiseChannel::unitary_mixture(1, {0.5, 0.5}, {id1, half}); },
         "unitary_mixture: unitary 1 is not unitary (U^dagger U differs from I by 0.4999999999999999)"},
    };
    for (const Case& c : cases) {
        try {
            c.make();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ChannelValues, TextEqualityAndTargets) {
    const ChannelMatrix id1 = identity(1);
    const ChannelMatrix x1{{}, {1, 0}, {1, 0}, {}};
    // Probabilities pair with unitaries by position: 0.75 for the identity, 0.25 for X.
    const NoiseChannel mix = NoiseChannel::unitary_mixture(1, {0.75, 0.25}, {id1, x1});
    EXPECT_EQ(noise_text(mix),
              "UnitaryMixture { qubits: 1, probabilities: [0.75, 0.25], unitaries: [[(1.0, 0.0), (0.0, 0.0), (0.0, "
              "0.0), (1.0, 0.0)], [(0.0, 0.0), (1.0, 0.0), (1.0, 0.0), (0.0, 0.0)]] }");
    EXPECT_EQ(noise_text(NoiseChannel::kraus(1, {x1})),
              "Kraus { qubits: 1, operators: [[(0.0, 0.0), (1.0, 0.0), (1.0, 0.0), (0.0, 0.0)]] }");
    // The same map written another way is another value; a named channel is
    // never equal to a general one.
    EXPECT_EQ(mix, NoiseChannel::unitary_mixture(1, {0.75, 0.25}, {id1, x1}));
    // The same map with the pairs swapped is unequal, because equality compares the stored lists
    // in order.
    EXPECT_NE(mix, NoiseChannel::unitary_mixture(1, {0.25, 0.75}, {x1, id1}));
    // Built from the bit flip's own matrices, yet unequal, because one channel is named and the
    // other general.
    EXPECT_NE(NoiseChannel::kraus(1, NoiseChannel::bit_flip(0.25).kraus_matrices()), NoiseChannel::bit_flip(0.25));
    EXPECT_EQ(lumo::test::fault_text([&] { (void)mix.kind(); }), "NoiseChannel::kind: not a named channel");

    StateVector<double> sv(3);
    auto rng = ChaCha12Rng::seed_from_u64(1);
    // An identity channel on 2 qubits, so only the targets can make these calls fail.
    const NoiseChannel two = NoiseChannel::kraus(2, {identity(2)});
    const std::vector<std::size_t> repeated{1, 1}, short_list{1}, outside{0, 3};
    EXPECT_EQ(lumo::test::fault_text([&] { two.apply_to(sv, outside, rng); }),
              "NoiseChannel::apply_to: target 3 가 범위 벗어남 (n_qubits=3)");
    EXPECT_EQ(lumo::test::fault_text([&] { two.apply_to(sv, repeated, rng); }),
              "NoiseChannel::apply_to: target 1 가 반복됨");
    EXPECT_EQ(lumo::test::fault_text([&] { two.apply_to(sv, short_list, rng); }),
              "NoiseChannel::apply_to: 2-qubit channel on 1 qubits");
    // After three refused calls the generator is still at its start.
    EXPECT_EQ(rng.word_position(), 0U);  // refused steps draw nothing
}
