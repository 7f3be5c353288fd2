// Every kernel, on every instruction set this CPU has, against the plain
// scalar loops of the kernels' definition: bit for bit, also with the
// far-apart write-back path forced on at small sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/gates.hpp"
#include "core/kernel_isa.hpp"
#include "core/statevector.hpp"
#include "support/isa.hpp"

using namespace lumo::core;
using lumo::test::available_isas;
using lumo::test::IsaGuard;

namespace {

template <class T>
class KernelIsaTyped : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(KernelIsaTyped, Precisions);

// Random amplitudes with exact zeros of both signs and tiny values mixed in: the vector
// forms must round and sign every lane as the scalar step does. A sparse state
// also has whole regions of +0 (as after a reset, along a random qubit) with
// a few -0 and nonzero amplitudes inside: the kernels' zero-pair path.
template <class T>
StateVector<T> random_state(std::size_t n, std::mt19937_64& gen, bool sparse = false) {
    StateVector<T> sv(n);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    const std::size_t zero_qubit = gen() % n;
    for (std::size_t i = 0; i < sv.size(); ++i) {
        const auto pick = [&] {
            const auto r = gen() % 8;
            // Tiny values make products underflow to zero.
            const T tiny = std::numeric_limits<T>::denorm_min() * T(3);
            return r == 0 ? T(0) : r == 1 ? -T(0) : r == 2 ? (gen() % 2 ? tiny : -tiny) : static_cast<T>(d(gen));
        };
        auto& a = sv.data()[i];
        a = {pick(), pick()};
        if (sparse && ((i >> zero_qubit) & 1) && gen() % 16 != 0) a = {};
    }
    return sv;
}

template <class T>
Complex<T> random_entry(std::mt19937_64& gen) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    // Zero entries of either sign: with +0 amplitudes, -0 products can make
    // a lane of the full formula -0 where a short form would give +0.
    const auto r = gen() % 8;
    if (r == 0) return {T(0), T(0)};
    if (r == 1) return {T(1), T(0)};
    if (r == 2) return {-T(0), T(0)};
    if (r == 3) return {-T(0), -T(0)};
    return {static_cast<T>(d(gen)), static_cast<T>(d(gen))};
}

// The scalar reference: each output is m_r0 * x + m_r1 * y (products and sums
// in matrix order), visiting the groups as the definition's plain loops do.
template <class T>
void ref_pair(const Mat2<T>& m, Complex<T>& x, Complex<T>& y) {
    const Complex<T> a = x, b = y;
    x = m[0] * a + m[1] * b;
    y = m[2] * a + m[3] * b;
}

template <class T>
bool bit(std::size_t i, std::size_t q) {
    return (i >> q) & 1;
}

template <class T>
void ref_controlled(std::vector<Complex<T>>& a, const Mat2<T>& m, std::vector<std::size_t> controls, std::size_t t) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        bool on = !bit<T>(i, t);
        for (auto c : controls) on = on && bit<T>(i, c);
        if (on) ref_pair(m, a[i], a[i + (std::size_t{1} << t)]);
    }
}

template <class T>
void ref_two_qubit(std::vector<Complex<T>>& a, const Mat4<T>& u, std::size_t q0, std::size_t q1) {
    const std::size_t o[4] = {0, std::size_t{1} << q0, std::size_t{1} << q1, (std::size_t{1} << q0) + (std::size_t{1} << q1)};
    for (std::size_t g = 0; g < a.size(); ++g) {
        if (bit<T>(g, q0) || bit<T>(g, q1)) continue;
        const Complex<T> b[4] = {a[g + o[0]], a[g + o[1]], a[g + o[2]], a[g + o[3]]};
        for (std::size_t r = 0; r < 4; ++r) {
            Complex<T> acc = u[4 * r] * b[0];
            for (std::size_t c = 1; c < 4; ++c) acc = acc + u[4 * r + c] * b[c];
            a[g + o[r]] = acc;
        }
    }
}

template <class T>
void ref_controlled_swap(std::vector<Complex<T>>& a, std::size_t c, std::size_t qa, std::size_t qb) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bit<T>(i, c) && bit<T>(i, qa) && !bit<T>(i, qb))
            std::swap(a[i], a[i - (std::size_t{1} << qa) + (std::size_t{1} << qb)]);
}

template <class T>
void expect_same_bits(const StateVector<T>& got, const std::vector<Complex<T>>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::memcmp(&got.data()[i], &want[i], sizeof want[i]) != 0) {
            FAIL() << what << ": amplitude " << i << " is (" << got.data()[i].re << ", " << got.data()[i].im
                   << "), want (" << want[i].re << ", " << want[i].im << ")";
        }
    }
}

// Qubit choices that reach the in-vector, strided, short-run and top-qubit paths.
std::vector<std::vector<std::size_t>> qubit_lists(std::size_t arity, std::size_t n, std::mt19937_64& gen) {
    std::vector<std::vector<std::size_t>> out;
    const std::size_t picks[] = {0, 1, 2, 3, 4, n / 2, n - 2, n - 1};
    for (std::size_t i = 0; i < 3 * arity + 6; ++i) {
        std::vector<std::size_t> qs;
        while (qs.size() < arity) {
            const std::size_t q = i < 8 && qs.empty() ? picks[i] % n : gen() % n;
            if (std::find(qs.begin(), qs.end(), q) == qs.end()) qs.push_back(q);
        }
        out.push_back(qs);
    }
    return out;
}

template <class T>
void check_all_kernels(std::size_t n, std::size_t far_apart_bytes, std::mt19937_64& gen, bool sparse = false) {
    std::string where = "n=";
    where += std::to_string(n);
    where += " isa=";
    where += kernel_isa_name(kernel_isa());
    where += " far=";
    where += std::to_string(far_apart_bytes);
    if (sparse) where += " sparse";
    // Every gate's own matrix (the kernels take shortcuts for their zero
    // entries), then random ones with zero and unit entries.
    std::size_t next_gate = 0;
    const auto mat2 = [&] {
        if (next_gate <= static_cast<std::size_t>(GateKind::Id)) {
            const auto kind = static_cast<GateKind>(next_gate++);
            return matrix_2x2<T>(make_gate(kind, 0.3 + 0.1 * next_gate, -0.2, 0.7));
        }
        Mat2<T> m{random_entry<T>(gen), random_entry<T>(gen), random_entry<T>(gen), random_entry<T>(gen)};
        // Random matrices of each short shape too (diagonal, anti-diagonal,
        // real, real diagonal with imaginary corners), their zeros of either sign.
        const auto zero = [&] { return gen() % 2 ? T(0) : -T(0); };
        switch (gen() % 5) {
            case 1: m[1] = {zero(), zero()}, m[2] = {zero(), zero()}; break;
            case 2: m[0] = {zero(), zero()}, m[3] = {zero(), zero()}; break;
            case 3: for (auto& e : m) e.im = zero(); break;
            case 4: m[0].im = zero(), m[3].im = zero(), m[1].re = zero(), m[2].re = zero(); break;
            default: break;
        }
        return m;
    };
    for (std::size_t arity = 1; arity <= 3 && arity <= n; ++arity) {
        for (const auto& qs : qubit_lists(arity, n, gen)) {
            std::string what = where;
            what += " qubits";
            for (const std::size_t q : qs) {
                what += ' ';
                what += std::to_string(q);
            }
            StateVector<T> sv = random_state<T>(n, gen, sparse);
            auto want = sv.amplitudes();
            const Mat2<T> m = mat2();
            if (arity == 1) {
                apply_single_qubit_gate(sv, m, qs[0], far_apart_bytes);
                ref_controlled(want, m, {}, qs[0]);
                expect_same_bits(sv, want, "single " + what);
            } else if (arity == 2) {
                apply_controlled_gate(sv, m, qs[0], qs[1], far_apart_bytes);
                ref_controlled(want, m, {qs[0]}, qs[1]);
                expect_same_bits(sv, want, "controlled " + what);
                Mat4<T> u;
                for (auto& e : u) e = random_entry<T>(gen);
                // Signed permutations (SWAP, CZ, others) move members instead
                // of computing them where no lane is zero; -0 entries too.
                const std::size_t perm_kind = gen() % 4;
                if (perm_kind != 0) {
                    const std::size_t orders[3][4] = {{0, 2, 1, 3}, {0, 1, 2, 3}, {3, 0, 2, 1}};
                    const auto& from = orders[perm_kind - 1];
                    for (std::size_t r = 0; r < 4; ++r)
                        for (std::size_t c = 0; c < 4; ++c) {
                            const T zero = gen() % 4 == 0 ? -T(0) : T(0);
                            const T one = perm_kind == 2 && r == 3 ? T(-1) : perm_kind == 3 && gen() % 2 ? T(-1) : T(1);
                            u[4 * r + c] = c == from[r] ? Complex<T>{one, zero} : Complex<T>{zero, gen() % 4 == 0 ? -T(0) : T(0)};
                        }
                }
                apply_two_qubit_gate(sv, u, qs[0], qs[1], far_apart_bytes);
                ref_two_qubit(want, u, qs[0], qs[1]);
                expect_same_bits(sv, want, "two-qubit " + what);
            } else {
                apply_doubly_controlled_gate(sv, m, qs[0], qs[1], qs[2], far_apart_bytes);
                ref_controlled(want, m, {qs[0], qs[1]}, qs[2]);
                expect_same_bits(sv, want, "doubly controlled " + what);
                apply_controlled_swap(sv, qs[0], qs[1], qs[2], far_apart_bytes);
                ref_controlled_swap(want, qs[0], qs[1], qs[2]);
                expect_same_bits(sv, want, "controlled swap " + what);
            }
        }
    }
}

}  // namespace

TYPED_TEST(KernelIsaTyped, EveryKernelMatchesScalarStepOnEveryInstructionSet) {
    IsaGuard guard;
    for (const KernelIsa isa : available_isas()) {
        use_kernel_isa(isa);
        std::mt19937_64 gen(11);
        // 1 to 5 qubits: vectors only partly filled; 9: sequential; 14: on the pool.
        for (std::size_t n : {1, 2, 3, 4, 5, 9, 14})
            for (int round = 0; round < 4; ++round) check_all_kernels<TypeParam>(n, kFarApartBytes, gen, round == 3);
    }
}

TYPED_TEST(KernelIsaTyped, FarApartWriteBackMatchesPlainPath) {
    // Threshold 0 sends every contiguous run through the tile buffers; at 14
    // and 15 qubits runs are long enough for whole tiles plus a remainder.
    IsaGuard guard;
    for (const KernelIsa isa : available_isas()) {
        use_kernel_isa(isa);
        std::mt19937_64 gen(12);
        for (std::size_t n : {5, 14, 15}) check_all_kernels<TypeParam>(n, 0, gen);
    }
}

TEST(KernelIsa, UnsupportedSetIsRefusedAndTheChoiceKept) {
    IsaGuard guard;
    EXPECT_EQ(kernel_isa(), best_kernel_isa());
    use_kernel_isa(KernelIsa::Portable);
    EXPECT_EQ(kernel_isa(), KernelIsa::Portable);
    if (best_kernel_isa() != KernelIsa::Avx512) {
        EXPECT_ANY_THROW(use_kernel_isa(KernelIsa::Avx512));
        EXPECT_EQ(kernel_isa(), KernelIsa::Portable);
    }
}
