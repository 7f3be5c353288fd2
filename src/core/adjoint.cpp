#include "core/adjoint.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/fault.hpp"
#include "core/fusion.hpp"
#include "core/gate_run.hpp"
#include "core/kernel_isa.hpp"
#include "core/pool.hpp"
#include "core/statevector_kernels.hpp"
#include "core/statevector_steps.hpp"

namespace lumo::core {
namespace {

// Index j with zero bits inserted at the ascending positions lo < hi (hi unused when absent).
inline std::uint64_t insert_zero(std::uint64_t t, std::size_t pos) {
    const std::uint64_t low = (std::uint64_t{1} << pos) - 1;
    return ((t & ~low) << 1) | (t & low);
}

template <class T>
inline C64 wide(Complex<T> a) {
    return {static_cast<double>(a.re), static_cast<double>(a.im)};
}

// Which entries of a derivative matrix can be nonzero: a generator of a
// rotation or a phase has zeros that need no products.
enum class Pattern { Full, Diagonal, Anti };

Pattern pattern_of(const Mat2<double>& d) {
    const auto zero = [](C64 v) { return v.re == 0.0 && v.im == 0.0; };
    if (zero(d[1]) && zero(d[2])) return Pattern::Diagonal;
    if (zero(d[0]) && zero(d[3])) return Pattern::Anti;
    return Pattern::Full;
}

// What the matrix's entries in use are: a generator's are all real or all
// imaginary, and their products then skip the other part's (zero) products.
// The values are those of full complex products except for the sign of a
// zero (x - 0 * y is x, where x itself may be -0).
enum class Entries { Complex, Real, Imaginary };

Entries entries_of(const Mat2<double>& d, Pattern pattern) {
    bool real = true, imaginary = true;
    for (std::size_t e = 0; e < 4; ++e) {
        const bool diagonal = e == 0 || e == 3;
        const bool used = pattern == Pattern::Full || (pattern == Pattern::Diagonal) == diagonal;
        if (!used) continue;
        real = real && d[e].im == 0.0;
        imaginary = imaginary && d[e].re == 0.0;
    }
    return real ? Entries::Real : imaginary ? Entries::Imaginary : Entries::Complex;
}

// x = e p for entry e = (er, ei): (er pr - ei pi) + (er pi + ei pr)i, or the
// products that are not zero's alone. V is double or four lanes.
template <Entries E, class V>
[[gnu::always_inline]] inline void entry_product(const V& er, const V& ei, const V& pr, const V& pi, V& xr, V& xi) {
    if constexpr (E == Entries::Real) {
        xr = er * pr;
        xi = er * pi;
    } else if constexpr (E == Entries::Imaginary) {
        xr = -(ei * pi);
        xi = ei * pr;
    } else {
        xr = er * pr - ei * pi;
        xi = er * pi + ei * pr;
    }
}

// (D p)_0 and (D p)_1 of one pair (or four pairs, lane by lane); a row's two products added in order.
template <Pattern P, Entries E, class V>
[[gnu::always_inline]] inline void pair_product(const V (&dr)[4], const V (&di)[4], const V& p0r, const V& p0i,
                                                const V& p1r, const V& p1i, V& x0r, V& x0i, V& x1r, V& x1i) {
    if constexpr (P == Pattern::Diagonal) {
        entry_product<E>(dr[0], di[0], p0r, p0i, x0r, x0i);
        entry_product<E>(dr[3], di[3], p1r, p1i, x1r, x1i);
    } else if constexpr (P == Pattern::Anti) {
        entry_product<E>(dr[1], di[1], p1r, p1i, x0r, x0i);
        entry_product<E>(dr[2], di[2], p0r, p0i, x1r, x1i);
    } else {
        V ar, ai, br, bi;
        entry_product<E>(dr[0], di[0], p0r, p0i, ar, ai);
        entry_product<E>(dr[1], di[1], p1r, p1i, br, bi);
        x0r = ar + br;
        x0i = ai + bi;
        entry_product<E>(dr[2], di[2], p0r, p0i, ar, ai);
        entry_product<E>(dr[3], di[3], p1r, p1i, br, bi);
        x1r = ar + br;
        x1i = ai + bi;
    }
}

// Re(conj(l0) (D p)_0 + conj(l1) (D p)_1) for one pair, added to sum in
// this order: the pair's lower amplitudes at l_lo[j], p_lo[j], its upper at l_hi[j], p_hi[j].
template <Pattern P, Entries E, class T>
inline void add_pair_term(double& sum, const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo,
                          const Complex<T>* p_hi, std::uint64_t j, const Mat2<double>& d) {
    double dr[4], di[4];
    for (std::size_t e = 0; e < 4; ++e) {
        dr[e] = d[e].re;
        di[e] = d[e].im;
    }
    double x0r, x0i, x1r, x1i;
    pair_product<P, E>(dr, di, double(p_lo[j].re), double(p_lo[j].im), double(p_hi[j].re), double(p_hi[j].im), x0r,
                       x0i, x1r, x1i);
    // Re(conj(l) x) = l.re x.re + l.im x.im
    sum += static_cast<double>(l_lo[j].re) * x0r + static_cast<double>(l_lo[j].im) * x0i;
    sum += static_cast<double>(l_hi[j].re) * x1r + static_cast<double>(l_hi[j].im) * x1i;
}

// Where a derivative's pairs lie: pair t is (j0, j0 + 2^target), j0 = t with
// zeros inserted at the qubits' ascending positions lo <= hi and the control set.
struct PairSite {
    std::size_t target = 0, lo = 0, hi = 0;
    std::optional<std::size_t> control;
    std::uint64_t cbit = 0, tbit = 0;
    std::size_t pairs = 0, chunks = 0;
};

PairSite pair_site(std::size_t n, std::size_t target, std::optional<std::size_t> control) {
    if (target >= n || (control && (*control >= n || *control == target))) fault("adjoint: bad qubits");
    PairSite s;
    s.target = target;
    s.control = control;
    s.lo = control ? std::min(*control, target) : target;
    s.hi = control ? std::max(*control, target) : target;
    s.cbit = control ? std::uint64_t{1} << *control : 0;
    s.tbit = std::uint64_t{1} << target;
    s.pairs = (std::size_t{1} << n) >> (control ? 2 : 1);
    s.chunks = (s.pairs + kOverlapChunk - 1) / kOverlapChunk;
    return s;
}

// Four doubles: pair t's terms in lane t mod 4, the running sums' own order.
// Passed by reference only (a by-value vector's ABI would depend on AVX).
typedef double Lanes __attribute__((vector_size(32)));

typedef std::int64_t LaneIndex __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

typedef float Floats8 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));

// Eight neighbouring amplitudes split into real and imaginary lanes (single
// precision widened to double: exact, the values of one at a time).
[[gnu::always_inline]] inline void load_lanes8(Lanes8& re, Lanes8& im, const Complex<double>* a) {
    Lanes8 x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, a + 4, sizeof y);
    re = __builtin_shufflevector(x, y, 0, 2, 4, 6, 8, 10, 12, 14);
    im = __builtin_shufflevector(x, y, 1, 3, 5, 7, 9, 11, 13, 15);
}

[[gnu::always_inline]] inline void load_lanes8(Lanes8& re, Lanes8& im, const Complex<float>* a) {
    Floats16 x;
    std::memcpy(&x, a, sizeof x);
    re = __builtin_convertvector(__builtin_shufflevector(x, x, 0, 2, 4, 6, 8, 10, 12, 14), Lanes8);
    im = __builtin_convertvector(__builtin_shufflevector(x, x, 1, 3, 5, 7, 9, 11, 13, 15), Lanes8);
}

// Four neighbouring amplitudes split into real and imaginary lanes (single
// precision widened to double: exact).
template <class T>
[[gnu::always_inline]] inline void load_four(Lanes& re, Lanes& im, const Complex<T>* a) {
    if constexpr (std::is_same_v<T, double>) {
        // Two loads of two amplitudes each.
        Lanes x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, a + 2, sizeof y);
        re = __builtin_shufflevector(x, y, 0, 2, 4, 6);
        im = __builtin_shufflevector(x, y, 1, 3, 5, 7);
    } else {
        Floats8 x;
        std::memcpy(&x, a, sizeof x);
        re = __builtin_convertvector(__builtin_shufflevector(x, x, 0, 2, 4, 6), Lanes);
        im = __builtin_convertvector(__builtin_shufflevector(x, x, 1, 3, 5, 7), Lanes);
    }
}

template <class T>
[[gnu::always_inline]] inline void load_lanes(Lanes& re, Lanes& im, const Complex<T>* a, const std::uint64_t (&j)[4],
                                              bool neighbours) {
    if (neighbours) return load_four(re, im, a + j[0]);
    re = Lanes{double(a[j[0]].re), double(a[j[1]].re), double(a[j[2]].re), double(a[j[3]].re)};
    im = Lanes{double(a[j[0]].im), double(a[j[1]].im), double(a[j[2]].im), double(a[j[3]].im)};
}

// Where pair t's lower amplitudes lie: t with zeros inserted at the site's
// qubits and the control set, less base.
[[gnu::always_inline]] inline std::uint64_t pair_index(std::size_t t, const PairSite& s, std::uint64_t base) {
    std::uint64_t j0 = insert_zero(t, s.lo);
    if (s.control) j0 = insert_zero(j0, s.hi);
    return (j0 | s.cbit) - base;
}

// Pairs t .. t + 3 added to sums lane by lane, each pair's lower then upper term.
template <Pattern P, Entries E, class T>
[[gnu::always_inline]] inline void add_four(Lanes& sums, const Complex<T>* l_lo, const Complex<T>* l_hi,
                                            const Complex<T>* p_lo, const Complex<T>* p_hi, std::uint64_t base,
                                            const PairSite& s, std::size_t t, const Lanes (&dr)[4],
                                            const Lanes (&di)[4]) {
    // Above the two lowest qubits, four pairs are four neighbouring amplitudes.
    const bool neighbours = s.lo >= 2;
    const std::uint64_t j0 = pair_index(t, s, base);
    const std::uint64_t j[4] = {j0, neighbours ? j0 + 1 : pair_index(t + 1, s, base),
                                neighbours ? j0 + 2 : pair_index(t + 2, s, base),
                                neighbours ? j0 + 3 : pair_index(t + 3, s, base)};
    Lanes p0r, p0i, p1r, p1i, l0r, l0i, l1r, l1i;
    load_lanes(p0r, p0i, p_lo, j, neighbours);
    load_lanes(p1r, p1i, p_hi, j, neighbours);
    load_lanes(l0r, l0i, l_lo, j, neighbours);
    load_lanes(l1r, l1i, l_hi, j, neighbours);
    Lanes dp0r, dp0i, dp1r, dp1i;
    pair_product<P, E>(dr, di, p0r, p0i, p1r, p1i, dp0r, dp0i, dp1r, dp1i);
    sums += l0r * dp0r + l0i * dp0i;
    sums += l1r * dp1r + l1i * dp1i;
}

// Eight neighbouring pairs from j0 on (the site's lowest qubit at 3 or
// above): pair t + 4 + m follows pair t + m in sum m, as four at a time.
template <Pattern P, Entries E, class T>
[[gnu::always_inline]] inline void add_eight(Lanes& sums, const Complex<T>* l_lo, const Complex<T>* l_hi,
                                             const Complex<T>* p_lo, const Complex<T>* p_hi,
                                             std::uint64_t j0, const Lanes8 (&dr8)[4], const Lanes8 (&di8)[4]) {
    Lanes8 p0r, p0i, p1r, p1i, l0r, l0i, l1r, l1i;
    load_lanes8(p0r, p0i, p_lo + j0);
    load_lanes8(p1r, p1i, p_hi + j0);
    load_lanes8(l0r, l0i, l_lo + j0);
    load_lanes8(l1r, l1i, l_hi + j0);
    Lanes8 dp0r, dp0i, dp1r, dp1i;
    pair_product<P, E>(dr8, di8, p0r, p0i, p1r, p1i, dp0r, dp0i, dp1r, dp1i);
    const Lanes8 first = l0r * dp0r + l0i * dp0i, second = l1r * dp1r + l1i * dp1i;
    Lanes half[4];
    std::memcpy(&half[0], &first, sizeof(Lanes));
    std::memcpy(&half[1], &second, sizeof(Lanes));
    std::memcpy(&half[2], reinterpret_cast<const char*>(&first) + sizeof(Lanes), sizeof(Lanes));
    std::memcpy(&half[3], reinterpret_cast<const char*>(&second) + sizeof(Lanes), sizeof(Lanes));
    sums += half[0];
    sums += half[1];
    sums += half[2];
    sums += half[3];
}

// Pairs [t0, t1) of one chunk added to the chunk's four running sums acc
// (pair t into acc[t mod 4], in order): a chunk's sums may be taken over
// several ranges in a row, with the same bits as in one go.
template <Pattern P, Entries E, bool Wide, class T>
[[gnu::always_inline]] inline void range_sums_body(const Complex<T>* l_lo, const Complex<T>* l_hi,
                                                   const Complex<T>* p_lo, const Complex<T>* p_hi, std::uint64_t base,
                                                   const Mat2<double>& d, const PairSite& s, std::size_t t0,
                                                   std::size_t t1, double* acc) {
    std::size_t t = t0;
    for (; t < t1 && t % 4 != 0; ++t) add_pair_term<P, E>(acc[t & 3], l_lo, l_hi, p_lo, p_hi, pair_index(t, s, base), d);
    // Each matrix entry in every lane.
    Lanes dr[4], di[4];
    for (std::size_t e = 0; e < 4; ++e) {
        dr[e] = Lanes{d[e].re, d[e].re, d[e].re, d[e].re};
        di[e] = Lanes{d[e].im, d[e].im, d[e].im, d[e].im};
    }
    // Four running sums, pair t into sum t mod 4, joined by the caller as a
    // fixed tree: the additions do not wait on each other, and the order is
    // still fixed. Four pairs at a time go lane by lane through the same operations.
    Lanes sums{acc[0], acc[1], acc[2], acc[3]};
    if constexpr (Wide) {
        Lanes8 dr8[4], di8[4];
        for (std::size_t e = 0; e < 4; ++e) {
            for (std::size_t m = 0; m < 8; ++m) {
                dr8[e][m] = d[e].re;
                di8[e][m] = d[e].im;
            }
        }
        if (s.lo >= 3 && t % 8 != 0 && t + 4 <= t1) {
            add_four<P, E>(sums, l_lo, l_hi, p_lo, p_hi, base, s, t, dr, di);
            t += 4;
        }
        for (; s.lo >= 3 && t + 8 <= t1; t += 8)
            add_eight<P, E>(sums, l_lo, l_hi, p_lo, p_hi, pair_index(t, s, base), dr8, di8);
    }
    for (; t + 4 <= t1; t += 4) add_four<P, E>(sums, l_lo, l_hi, p_lo, p_hi, base, s, t, dr, di);
    for (std::size_t m = 0; m < 4; ++m) acc[m] = sums[m];
    for (; t < t1; ++t) add_pair_term<P, E>(acc[t & 3], l_lo, l_hi, p_lo, p_hi, pair_index(t, s, base), d);
}

template <Pattern P, Entries E, class T>
void range_sums_portable(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo, const Complex<T>* p_hi,
                         std::uint64_t base, const Mat2<double>& d, const PairSite& s, std::size_t t0, std::size_t t1,
                         double* acc) {
    range_sums_body<P, E, false>(l_lo, l_hi, p_lo, p_hi, base, d, s, t0, t1, acc);
}

// The same operations on whole AVX registers (no fused multiply-add: the same bits).
template <Pattern P, Entries E, class T>
__attribute__((target("avx2"))) void range_sums_avx2(const Complex<T>* l_lo, const Complex<T>* l_hi,
                                                      const Complex<T>* p_lo, const Complex<T>* p_hi,
                                                      std::uint64_t base, const Mat2<double>& d, const PairSite& s,
                                                      std::size_t t0, std::size_t t1, double* acc) {
    range_sums_body<P, E, false>(l_lo, l_hi, p_lo, p_hi, base, d, s, t0, t1, acc);
}

template <Pattern P, Entries E, class T>
__attribute__((target("avx512f"))) void range_sums_avx512(const Complex<T>* l_lo, const Complex<T>* l_hi,
                                                           const Complex<T>* p_lo, const Complex<T>* p_hi,
                                                           std::uint64_t base, const Mat2<double>& d, const PairSite& s,
                                                           std::size_t t0, std::size_t t1, double* acc) {
    range_sums_body<P, E, true>(l_lo, l_hi, p_lo, p_hi, base, d, s, t0, t1, acc);
}

// Pairs [t0, t1) of one chunk into its running sums acc (see range_sums_body);
// pair t at index (t with zeros inserted at the site's qubits, control set) - base.
template <class T>
void overlap_range(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo, const Complex<T>* p_hi,
                   std::uint64_t base, const Mat2<double>& d, const PairSite& s, std::size_t t0, std::size_t t1,
                   double* acc) {
    const Pattern pattern = pattern_of(d);
    const Entries entries = entries_of(d, pattern);
    const auto with = [&]<Pattern P, Entries E>() {
        switch (kernel_isa()) {
            case KernelIsa::Portable: return range_sums_portable<P, E>(l_lo, l_hi, p_lo, p_hi, base, d, s, t0, t1, acc);
            case KernelIsa::Avx2: return range_sums_avx2<P, E>(l_lo, l_hi, p_lo, p_hi, base, d, s, t0, t1, acc);
            default: return range_sums_avx512<P, E>(l_lo, l_hi, p_lo, p_hi, base, d, s, t0, t1, acc);
        }
    };
    const auto by_entries = [&]<Pattern P>() {
        switch (entries) {
            case Entries::Real: return with.template operator()<P, Entries::Real>();
            case Entries::Imaginary: return with.template operator()<P, Entries::Imaginary>();
            default: return with.template operator()<P, Entries::Complex>();
        }
    };
    switch (pattern) {
        case Pattern::Diagonal: return by_entries.template operator()<Pattern::Diagonal>();
        case Pattern::Anti: return by_entries.template operator()<Pattern::Anti>();
        default: return by_entries.template operator()<Pattern::Full>();
    }
}

// ---- Pair sums: the eight real sums over a site's pairs from which every
// derivative on the site follows, 2 Re <lambda| D |psi> = 2 Re sum_ab D_ab S_ab
// with S_ab = sum conj(l_a) p_b. ----
//
// Running sums (kSumRunning per chunk): for product k (l0 p0, l0 p1, l1 p0,
// l1 p1), pair t adds l.re p.re and l.im p.im to sums [2k][t mod 4][0, 1], and
// l.re p.im and l.im p.re to [2k + 1][t mod 4][0, 1], each in pair order: the
// lanes of four neighbouring pairs' amplitudes, as they lie in memory.
constexpr std::size_t kSumRunning = 8 * kPairSums;

[[gnu::always_inline]] inline void load_eight(Lanes8& v, const Complex<double>* a) { std::memcpy(&v, a, sizeof v); }

[[gnu::always_inline]] inline void load_eight(Lanes8& v, const Complex<float>* a) {
    Floats8 x;
    std::memcpy(&x, a, sizeof x);
    v = __builtin_convertvector(x, Lanes8);
}

// Skew: the real parts of S_00 and S_11 are left out (zero): derivatives
// whose diagonal is imaginary (as a generator's) do not need them.
template <bool Skew, class T>
[[gnu::always_inline]] inline void add_sums_pair(double* acc, const Complex<T>* l_lo, const Complex<T>* l_hi,
                                                 const Complex<T>* p_lo, const Complex<T>* p_hi, std::uint64_t j,
                                                 std::size_t m) {
    const Complex<T>* l[2] = {l_lo + j, l_hi + j};
    const Complex<T>* p[2] = {p_lo + j, p_hi + j};
    for (std::size_t k = 0; k < 4; ++k) {
        const double lr = l[k >> 1]->re, li = l[k >> 1]->im, pr = p[k & 1]->re, pi = p[k & 1]->im;
        double* a = acc + 16 * k + 2 * m;
        if (!Skew || k == 1 || k == 2) {
            a[0] += lr * pr;
            a[1] += li * pi;
        }
        a[8] += lr * pi;
        a[9] += li * pr;
    }
}

// Four pairs' lower and upper members (pair t + m in complex lane m) from the
// eight amplitudes at a, for a target at qubit Q < 2 (no control).
template <std::size_t Q, class T>
[[gnu::always_inline]] inline void load_low_pairs(Lanes8& lo, Lanes8& hi, const Complex<T>* a) {
    Lanes8 x, y;
    load_eight(x, a);
    load_eight(y, a + 4);
    if constexpr (Q == 0) {
        lo = __builtin_shufflevector(x, y, 0, 1, 4, 5, 8, 9, 12, 13);
        hi = __builtin_shufflevector(x, y, 2, 3, 6, 7, 10, 11, 14, 15);
    } else {
        lo = __builtin_shufflevector(x, y, 0, 1, 2, 3, 8, 9, 10, 11);
        hi = __builtin_shufflevector(x, y, 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The four pairs t .. t + 3 into the running sums a (pair t + m in lanes 2m, 2m + 1).
template <bool Skew>
[[gnu::always_inline]] inline void add_sums_four(Lanes8 (&a)[8], const Lanes8& l0, const Lanes8& l1, const Lanes8& p0,
                                                 const Lanes8& p1) {
    const Lanes8 q0 = __builtin_shufflevector(p0, p0, 1, 0, 3, 2, 5, 4, 7, 6);
    const Lanes8 q1 = __builtin_shufflevector(p1, p1, 1, 0, 3, 2, 5, 4, 7, 6);
    if (!Skew) a[0] += l0 * p0;
    a[1] += l0 * q0;
    a[2] += l0 * p1;
    a[3] += l0 * q1;
    a[4] += l1 * p0;
    a[5] += l1 * q0;
    if (!Skew) a[6] += l1 * p1;
    a[7] += l1 * q1;
}

template <bool Skew, class T>
[[gnu::always_inline]] inline void pair_sums_body(const Complex<T>* l_lo, const Complex<T>* l_hi,
                                                  const Complex<T>* p_lo, const Complex<T>* p_hi, std::uint64_t base,
                                                  const PairSite& s, std::size_t t0, std::size_t t1, double* acc) {
    std::size_t t = t0;
    // Four pairs from t (a multiple of 4) on lie in eight neighbouring
    // amplitudes for a target below 2, in four for the lowest qubit at 2 or above.
    const bool low = !s.control && s.lo < 2;
    if (s.lo >= 2 || low) {
        for (; t < t1 && t % 4 != 0; ++t)
            add_sums_pair<Skew>(acc, l_lo, l_hi, p_lo, p_hi, pair_index(t, s, base), t & 3);
        Lanes8 a[8];
        std::memcpy(a, acc, sizeof a);
        if (low) {
            const auto four = [&]<std::size_t Q>() {
                for (; t + 4 <= t1; t += 4) {
                    const std::uint64_t j = pair_index(t, s, base);
                    Lanes8 l0, l1, p0, p1;
                    load_low_pairs<Q>(l0, l1, l_lo + j);
                    load_low_pairs<Q>(p0, p1, p_lo + j);
                    add_sums_four<Skew>(a, l0, l1, p0, p1);
                }
            };
            if (s.lo == 0) four.template operator()<0>();
            else four.template operator()<1>();
        }
        for (; t + 4 <= t1; t += 4) {
            const std::uint64_t j = pair_index(t, s, base);
            Lanes8 l0, l1, p0, p1;
            load_eight(l0, l_lo + j);
            load_eight(l1, l_hi + j);
            load_eight(p0, p_lo + j);
            load_eight(p1, p_hi + j);
            add_sums_four<Skew>(a, l0, l1, p0, p1);
        }
        std::memcpy(acc, a, sizeof a);
    }
    for (; t < t1; ++t) add_sums_pair<Skew>(acc, l_lo, l_hi, p_lo, p_hi, pair_index(t, s, base), t & 3);
}

template <bool Skew, class T>
void pair_sums_portable(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo,
                        const Complex<T>* p_hi, std::uint64_t base, const PairSite& s, std::size_t t0,
                        std::size_t t1, double* acc) {
    pair_sums_body<Skew>(l_lo, l_hi, p_lo, p_hi, base, s, t0, t1, acc);
}

template <bool Skew, class T>
__attribute__((target("avx2"))) void pair_sums_avx2(const Complex<T>* l_lo, const Complex<T>* l_hi,
                                                     const Complex<T>* p_lo, const Complex<T>* p_hi,
                                                     std::uint64_t base, const PairSite& s, std::size_t t0,
                                                     std::size_t t1, double* acc) {
    pair_sums_body<Skew>(l_lo, l_hi, p_lo, p_hi, base, s, t0, t1, acc);
}

template <bool Skew, class T>
__attribute__((target("avx512f"))) void pair_sums_avx512(const Complex<T>* l_lo, const Complex<T>* l_hi,
                                                          const Complex<T>* p_lo, const Complex<T>* p_hi,
                                                          std::uint64_t base, const PairSite& s, std::size_t t0,
                                                          std::size_t t1, double* acc) {
    pair_sums_body<Skew>(l_lo, l_hi, p_lo, p_hi, base, s, t0, t1, acc);
}

// Pairs [t0, t1) of one chunk into its kSumRunning running sums.
template <class T>
void pair_sums_range(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo, const Complex<T>* p_hi,
                     std::uint64_t base, const PairSite& s, std::size_t t0, std::size_t t1, double* acc, bool skew) {
    const auto with = [&]<bool Skew>() {
        switch (kernel_isa()) {
            case KernelIsa::Portable: return pair_sums_portable<Skew>(l_lo, l_hi, p_lo, p_hi, base, s, t0, t1, acc);
            case KernelIsa::Avx2: return pair_sums_avx2<Skew>(l_lo, l_hi, p_lo, p_hi, base, s, t0, t1, acc);
            default: return pair_sums_avx512<Skew>(l_lo, l_hi, p_lo, p_hi, base, s, t0, t1, acc);
        }
    };
    if (skew) return with.template operator()<true>();
    with.template operator()<false>();
}

// A chunk's kPairSums partials from its running sums: Re = rr + ii, Im = ri - ir, each over the four residues.
inline void pair_sums_total(const double* acc, double* out) {
    for (std::size_t q = 0; q < kPairSums; ++q) {
        const double* r = acc + 8 * q;
        out[q] = q % 2 == 0 ? ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]))
                            : ((r[0] - r[1]) + (r[2] - r[3])) + ((r[4] - r[5]) + (r[6] - r[7]));
    }
}

// Whole chunks [c0, c1): each chunk's kPairSums partials at partial + kPairSums * (c - c0).
template <class T>
void pair_sums_of_chunks(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo,
                         const Complex<T>* p_hi, std::uint64_t base, const PairSite& s, std::size_t c0, std::size_t c1,
                         double* partial, bool skew) {
    for (std::size_t c = c0; c < c1; ++c) {
        double acc[kSumRunning] = {};
        pair_sums_range(l_lo, l_hi, p_lo, p_hi, base, s, c * kOverlapChunk, std::min(s.pairs, (c + 1) * kOverlapChunk),
                        acc, skew);
        pair_sums_total(acc, partial + kPairSums * (c - c0));
    }
}

// A chunk's partial sum from its four running sums.
inline double chunk_total(const double* acc) { return (acc[0] + acc[1]) + (acc[2] + acc[3]); }

// Whole chunks [c0, c1): each chunk's partial sum into partial[c - c0].
template <class T>
void overlap_chunks(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo, const Complex<T>* p_hi,
                    std::uint64_t base, const Mat2<double>& d, const PairSite& s, std::size_t c0, std::size_t c1,
                    double* partial) {
    for (std::size_t c = c0; c < c1; ++c) {
        double acc[4] = {0.0, 0.0, 0.0, 0.0};
        overlap_range(l_lo, l_hi, p_lo, p_hi, base, d, s, c * kOverlapChunk, std::min(s.pairs, (c + 1) * kOverlapChunk),
                      acc);
        partial[c - c0] = chunk_total(acc);
    }
}

inline std::uint64_t remove_bit(std::uint64_t x, std::size_t pos) {
    const std::uint64_t low = (std::uint64_t{1} << pos) - 1;
    return ((x >> 1) & ~low) | (x & low);
}

OverlapChunks chunks_in(const PairSite& s, std::uint64_t base, std::size_t bits) {
    if (s.control && *s.control >= bits && !((base >> *s.control) & 1)) return {};
    if (s.target >= bits && ((base >> s.target) & 1)) return {};
    const std::uint64_t t0 = s.control ? remove_bit(remove_bit(base, s.hi), s.lo) : remove_bit(base, s.target);
    const std::size_t below = (s.target < bits ? 1 : 0) + (s.control && *s.control < bits ? 1 : 0);
    const std::size_t count = (std::size_t{1} << bits) >> below;
    return {t0 / kOverlapChunk, (t0 + count + kOverlapChunk - 1) / kOverlapChunk};
}

// Rows [i0, i1) of a weighted Pauli sum: each amplitude adds its terms in mask order.
template <class T>
[[gnu::always_inline]] inline void pauli_rows_body(const Complex<T>* src, Complex<T>* dst,
                                                   std::span<const PauliMask> masks, std::span<const C64> factors,
                                                   std::size_t i0, std::size_t i1) {
    std::size_t i = i0;
    // Four rows at a time, lane by lane the same operations: row i + m reads
    // amplitude b + (m ^ (x mod 4)) of the aligned four at b = (i ^ x) without its low bits.
    // Per mask, the low-bit part of each lane's sign: the parity of (m ^ (x mod 4)) & z.
    constexpr std::size_t kMostMasks = 64;
    LaneIndex low_odd[kMostMasks];
    const bool fast = masks.size() <= kMostMasks;
    for (std::size_t k = 0; fast && k < masks.size(); ++k)
        for (std::int64_t m = 0; m < 4; ++m)
            low_odd[k][m] = std::popcount((static_cast<std::uint64_t>(m) ^ (masks[k].x & 3)) & masks[k].z & 3) & 1;
    for (; fast && i0 % 4 == 0 && i + 4 <= i1; i += 4) {
        Lanes acc_re{0.0, 0.0, 0.0, 0.0}, acc_im{0.0, 0.0, 0.0, 0.0};
        for (std::size_t k = 0; k < masks.size(); ++k) {
            const std::uint64_t x = masks[k].x, z = masks[k].z, b = (i ^ x) & ~std::uint64_t{3};
            Lanes re, im;
            load_four(re, im, src + b);
            switch (x & 3) {
                case 1:
                    re = __builtin_shufflevector(re, re, 1, 0, 3, 2);
                    im = __builtin_shufflevector(im, im, 1, 0, 3, 2);
                    break;
                case 2:
                    re = __builtin_shufflevector(re, re, 2, 3, 0, 1);
                    im = __builtin_shufflevector(im, im, 2, 3, 0, 1);
                    break;
                case 3:
                    re = __builtin_shufflevector(re, re, 3, 2, 1, 0);
                    im = __builtin_shufflevector(im, im, 3, 2, 1, 0);
                    break;
                default: break;
            }
            const Lanes fr{factors[k].re, factors[k].re, factors[k].re, factors[k].re};
            const Lanes fi{factors[k].im, factors[k].im, factors[k].im, factors[k].im};
            const Lanes term_re = fr * re - fi * im, term_im = fr * im + fi * re;
            // The sign of row i + m: the parity of ((i + m) ^ x) & z.
            const std::int64_t common = std::popcount(b & z) & 1;
            const LaneIndex odd = low_odd[k] ^ common;
            acc_re = odd != 0 ? acc_re - term_re : acc_re + term_re;
            acc_im = odd != 0 ? acc_im - term_im : acc_im + term_im;
        }
        for (std::size_t m = 0; m < 4; ++m) dst[i + m] = {static_cast<T>(acc_re[m]), static_cast<T>(acc_im[m])};
    }
    for (; i < i1; ++i) {
        C64 acc{0.0, 0.0};
        for (std::size_t k = 0; k < masks.size(); ++k) {
            const std::uint64_t j = i ^ masks[k].x;
            const C64 a{static_cast<double>(src[j].re), static_cast<double>(src[j].im)};
            const C64 term = factors[k] * a;
            acc = (std::popcount(j & masks[k].z) & 1) ? acc - term : acc + term;
        }
        dst[i] = {static_cast<T>(acc.re), static_cast<T>(acc.im)};
    }
}

// v's lanes exchanged: lane m takes lane m ^ s (s < 8). In place: a
// by-value vector's ABI would depend on AVX.
[[gnu::always_inline]] inline void xor_lanes(Lanes8& v, std::uint64_t s) {
    switch (s) {
        case 1: v = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6); break;
        case 2: v = __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5); break;
        case 3: v = __builtin_shufflevector(v, v, 3, 2, 1, 0, 7, 6, 5, 4); break;
        case 4: v = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3); break;
        case 5: v = __builtin_shufflevector(v, v, 5, 4, 7, 6, 1, 0, 3, 2); break;
        case 6: v = __builtin_shufflevector(v, v, 6, 7, 4, 5, 2, 3, 0, 1); break;
        case 7: v = __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0); break;
        default: break;
    }
}

// The same rows eight at a time on AVX-512 registers: row i + m reads
// amplitude b + (m ^ (x mod 8)) of the aligned eight at b, lane by lane the
// operations of the four-row form (the same bits).
template <class T>
__attribute__((target("avx512f"))) void pauli_rows_avx512(const Complex<T>* src, Complex<T>* dst,
                                                           std::span<const PauliMask> masks,
                                                           std::span<const C64> factors, std::size_t i0,
                                                           std::size_t i1) {
    typedef std::int64_t LaneIndex8 __attribute__((vector_size(64)));
    constexpr std::size_t kMostMasks = 64;
    std::size_t i = i0;
    if (masks.size() <= kMostMasks && i0 % 8 == 0) {
        LaneIndex8 low_odd[kMostMasks];
        for (std::size_t k = 0; k < masks.size(); ++k)
            for (std::int64_t m = 0; m < 8; ++m) {
                const std::uint64_t from = static_cast<std::uint64_t>(m) ^ (masks[k].x & 7);
                low_odd[k][m] = std::popcount(from & masks[k].z & 7) & 1;
            }
        for (; i + 8 <= i1; i += 8) {
            Lanes8 acc_re{}, acc_im{};
            for (std::size_t k = 0; k < masks.size(); ++k) {
                const std::uint64_t x = masks[k].x, z = masks[k].z, b = (i ^ x) & ~std::uint64_t{7};
                Lanes8 re, im;
                load_lanes8(re, im, src + b);
                xor_lanes(re, x & 7);
                xor_lanes(im, x & 7);
                const double fr = factors[k].re, fi = factors[k].im;
                const Lanes8 term_re = fr * re - fi * im, term_im = fr * im + fi * re;
                const std::int64_t common = std::popcount(b & z) & 1;
                const LaneIndex8 odd = low_odd[k] ^ common;
                acc_re = odd != 0 ? acc_re - term_re : acc_re + term_re;
                acc_im = odd != 0 ? acc_im - term_im : acc_im + term_im;
            }
            for (std::size_t m = 0; m < 8; ++m) dst[i + m] = {static_cast<T>(acc_re[m]), static_cast<T>(acc_im[m])};
        }
    }
    pauli_rows_body(src, dst, masks, factors, i, i1);
}

template <class T>
void pauli_rows_portable(const Complex<T>* src, Complex<T>* dst, std::span<const PauliMask> masks,
                         std::span<const C64> factors, std::size_t i0, std::size_t i1) {
    pauli_rows_body(src, dst, masks, factors, i0, i1);
}

template <class T>
__attribute__((target("avx2"))) void pauli_rows_avx2(const Complex<T>* src, Complex<T>* dst,
                                                      std::span<const PauliMask> masks, std::span<const C64> factors,
                                                      std::size_t i0, std::size_t i1) {
    pauli_rows_body(src, dst, masks, factors, i0, i1);
}

template <class T>
void pauli_rows(const Complex<T>* src, Complex<T>* dst, std::span<const PauliMask> masks,
                std::span<const C64> factors, std::size_t i0, std::size_t i1) {
    if (kernel_isa() == KernelIsa::Portable) return pauli_rows_portable(src, dst, masks, factors, i0, i1);
    if (kernel_isa() == KernelIsa::Avx512) return pauli_rows_avx512(src, dst, masks, factors, i0, i1);
    pauli_rows_avx2(src, dst, masks, factors, i0, i1);
}

}  // namespace

template <class T>
void apply_pauli_sum(const StateVector<T>& in, std::span<const PauliMask> masks, std::span<const C64> weights,
                     StateVector<T>& out) {
    if (masks.size() != weights.size() || in.size() != out.size() || &in == &out) {
        fault("apply_pauli_sum: mismatched arguments");
    }
    // P|j> = i^{#Y} (-1)^{|j & z|} |j ^ x>, so (P psi)_i = i^{#Y} (-1)^{|(i ^ x) & z|} psi_{i ^ x}.
    std::vector<C64> factors(masks.size());
    for (std::size_t k = 0; k < masks.size(); ++k) {
        C64 f = weights[k];
        for (int y = std::popcount(masks[k].x & masks[k].z) & 3; y > 0; --y) f = C64{-f.im, f.re};
        factors[k] = f;
    }
    const Complex<T>* src = in.data();
    Complex<T>* dst = out.data();
    for_items(in.size(), in.size() / kOverlapChunk + 1, [&](std::size_t c0, std::size_t c1) {
        const std::size_t end = std::min(in.size(), c1 * kOverlapChunk);
        pauli_rows(src, dst, masks, factors, std::min(end, c0 * kOverlapChunk), end);
    });
}

template <class T>
double derivative_overlap(const StateVector<T>& lambda, const StateVector<T>& psi, const Mat2<double>& d,
                          std::size_t target, std::optional<std::size_t> control) {
    const std::size_t n = psi.n_qubits();
    if (lambda.size() != psi.size() || target >= n || (control && (*control >= n || *control == target))) {
        fault("derivative_overlap: bad qubits or sizes");
    }
    const PairSite s = pair_site(n, target, control);
    std::vector<double> partial(s.chunks, 0.0);
    const Complex<T>* l = lambda.data();
    const Complex<T>* p = psi.data();
    for_items(psi.size(), s.chunks, [&](std::size_t c0, std::size_t c1) {
        overlap_chunks(l, l + s.tbit, p, p + s.tbit, 0, d, s, c0, c1, partial.data() + c0);
    });
    double total = 0.0;
    for (const double v : partial) total += v;
    return 2.0 * total;
}

namespace {

// A block holds whole chunks of kOverlapChunk pairs of any op acting inside it.
constexpr std::size_t kMinBlockBits = 14;
// Gathered blocks: the qubits below 13 (a chunk's pairs vary in the twelve
// lowest positions other than the op's own) and at most four targets above.
constexpr std::size_t kGatherLowBits = 13;
constexpr std::size_t kGatherHighQubits = 4;

// x's bits placed, from the lowest up, at the set bits of mask.
std::uint64_t deposit(std::uint64_t x, std::uint64_t mask) {
    std::uint64_t out = 0;
    for (; mask != 0 && x != 0; mask &= mask - 1, x >>= 1)
        if (x & 1) out |= mask & -mask;
    return out;
}

template <class T>
PairSite pair_site(const KernelOp<T>& op, std::size_t n) {
    const bool controlled = op.shape == KernelShape::Controlled;
    if (!controlled && op.shape != KernelShape::Single) fault("adjoint_walk: derivative of a wider gate");
    return pair_site(n, controlled ? op.q[1] : op.q[0],
                     controlled ? std::optional<std::size_t>(op.q[0]) : std::nullopt);
}

template <class T>
struct Walk {
    Walk(StateVector<T>& psi_, std::span<StateVector<T>* const> lambdas_, std::span<const AdjointOp<T>> ops_)
        : psi(psi_), lambdas(lambdas_), ops(ops_) {}

    StateVector<T>& psi;
    std::span<StateVector<T>* const> lambdas;
    std::span<const AdjointOp<T>> ops;
    std::size_t stop = 0;                  // the first op with derivatives: nothing before it is un-applied
    std::vector<PairSite> sites;           // per op with derivatives
    std::vector<std::size_t> first_value;  // per op, its first value in walk order
    std::vector<std::size_t> partial_at;   // per value, where its chunk partials start
    std::vector<double> partials;
    std::vector<PreparedPair> prepared;  // per op with a 2x2 block
    // Identity ops: per op, where its chunks' pair sums start (lambda by lambda),
    // and whether they leave out the real diagonal (pair_sums_skew).
    std::vector<std::size_t> sum_at;
    std::vector<bool> skew;
    std::vector<double> sums;
    const KernelBodies<T>& bodies = kernel_bodies<T>();

    double* chunk_sums(std::size_t i, std::size_t r, std::size_t c) {
        return sums.data() + sum_at[i] + kPairSums * (r * sites[i].chunks + c);
    }

    // Op i's derivatives taken on the state after it (after) or before it,
    // over chunks [c0, c1); an identity op's pair sums with the after ones.
    void overlaps(std::size_t i, bool after, std::size_t c0, std::size_t c1) {
        const AdjointOp<T>& op = ops[i];
        if (op.identity) {
            if (!after) return;
            const Complex<T>* p = psi.data();
            const std::uint64_t tbit = sites[i].tbit;
            for (std::size_t r = 0; r < lambdas.size(); ++r) {
                const Complex<T>* l = lambdas[r]->data();
                pair_sums_of_chunks(l, l + tbit, p, p + tbit, 0, sites[i], c0, c1, chunk_sums(i, r, c0), skew[i]);
            }
            return;
        }
        for (std::size_t d = 0; d < op.derivatives.size(); ++d) {
            if (op.derivatives[d].after_gate != after) continue;
            for (std::size_t r = 0; r < lambdas.size(); ++r) {
                double* partial = partials.data() + partial_at[first_value[i] + d * lambdas.size() + r] + c0;
                const Complex<T>* l = lambdas[r]->data();
                const Complex<T>* p = psi.data();
                const std::uint64_t tbit = sites[i].tbit;
                overlap_chunks(l, l + tbit, p, p + tbit, 0, op.derivatives[d].matrix, sites[i], c0, c1, partial);
            }
        }
    }

    // Ops [first, last], last to first, one block at a time: per op its
    // derivatives on the block's chunks, then the un-apply on psi and the
    // lambdas. An identity op may act above the block (when all of them are
    // identity ops: nothing changes meanwhile): its chunks are those whose
    // lower amplitudes lie in the block, their upper ones read where they lie.
    void blocked(std::size_t first, std::size_t last, std::size_t b) {
        for_items(psi.size(), psi.size() >> b, [&](std::size_t b0, std::size_t b1) {
            for (std::size_t blk = b0; blk < b1; ++blk) {
                const std::uint64_t base = static_cast<std::uint64_t>(blk) << b;
                for (std::size_t i = last + 1; i-- > first;) {
                    const AdjointOp<T>& op = ops[i];
                    OverlapChunks range;
                    if (!op.derivatives.empty()) {
                        range = chunks_in(sites[i], base, b);
                        overlaps(i, true, range.first, range.last);
                    }
                    if (op.identity) continue;
                    apply_to_block(bodies, psi.data() + base, b, blk, op.inverse, prepared[i]);
                    if (!op.derivatives.empty()) overlaps(i, false, range.first, range.last);
                    if (i == stop) continue;
                    for (StateVector<T>* lambda : lambdas)
                        apply_to_block(bodies, lambda->data() + base, b, blk, op.inverse, prepared[i]);
                }
            }
        });
    }

    // Ops [first, last] with derivatives, last to first, on gathered blocks:
    // the qubits below kGatherLowBits and those of `high` (the targets), the
    // other qubits numbering the blocks. A block goes tile by tile: 2^c
    // neighbouring amplitudes (c = tile_low) for each value of the targets,
    // the tiles of a block in index order, so that each chunk of an op's
    // pairs (within one block: its pairs vary in the lowest twelve qubits
    // other than the op's own) is summed over its tiles in order.
    void gathered(std::size_t first, std::size_t last, std::uint64_t high, std::size_t tile_low) {
        const std::size_t n = psi.n_qubits(), p = kGatherLowBits, c = std::min(tile_low, p);
        const std::size_t k = static_cast<std::size_t>(std::popcount(high)), level = c + k;
        const std::uint64_t low = (std::uint64_t{1} << p) - 1;
        const std::uint64_t others = ((n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1)) & ~high & ~low;
        // Tile positions: the c lowest qubits, then the targets; above the
        // tile (its number's bits): the qubits [c, p), then the others.
        const auto position = [&](std::size_t q) -> std::size_t {
            const std::uint64_t below = (std::uint64_t{1} << q) - 1;
            if (q < c) return q;
            if ((high >> q) & 1) return c + static_cast<std::size_t>(std::popcount(high & below));
            if (q < p) return level + (q - c);
            return level + (p - c) + static_cast<std::size_t>(std::popcount(others & below));
        };
        // The global index of a tile position j of tile `number`.
        const auto global = [&](std::uint64_t j, std::uint64_t number) {
            const std::uint64_t mid = number & ((std::uint64_t{1} << (p - c)) - 1);
            return (j & ((std::uint64_t{1} << c) - 1)) | deposit(j >> c, high) | (mid << c) |
                   deposit(number >> (p - c), others);
        };
        struct TileOp {
            KernelOp<T> op;  // in tile positions
            PairSite site;   // the pairs inside a tile (the control only where it lies there)
            std::size_t row_bits = 0;
        };
        std::vector<TileOp> run;
        std::size_t n_local_values = 0;
        for (std::size_t i = first; i <= last; ++i) {
            TileOp t{ops[i].inverse, {}, 0};
            for (std::size_t a = 0; a < kernel_arity(t.op.shape); ++a) t.op.q[a] = position(t.op.q[a]);
            const bool controlled = t.op.shape == KernelShape::Controlled;
            const std::size_t target = controlled ? t.op.q[1] : t.op.q[0];
            const bool inner_control = controlled && t.op.q[0] < level;
            t.site = pair_site(level, target, inner_control ? std::optional<std::size_t>(t.op.q[0]) : std::nullopt);
            // Rows of consecutive pair numbers: the c lowest qubits but a control among them.
            t.row_bits = c - (inner_control && t.op.q[0] < c ? 1 : 0);
            run.push_back(t);
            n_local_values += ops[i].derivatives.size() * lambdas.size();
        }
        std::vector<std::uint64_t> run_offset(std::size_t{1} << k);
        for (std::size_t u = 0; u < run_offset.size(); ++u) run_offset[u] = deposit(u, high);
        const std::size_t piece = std::size_t{1} << c, tiles = std::size_t{1} << (p - c);
        std::vector<StateVector<T>*> states{&psi};
        states.insert(states.end(), lambdas.begin(), lambdas.end());
        // Running sums per value of the ops, per row of a tile (at most 2^(k-1)).
        const std::size_t max_rows = std::size_t{1} << (k - 1);
        for_items(psi.size(), psi.size() >> (p + k), [&](std::size_t b0, std::size_t b1) {
            thread_local std::vector<Complex<T>> buffer;
            buffer.resize(states.size() << level);
            std::vector<double> acc(4 * n_local_values * max_rows);
            for (std::size_t blk = b0; blk < b1; ++blk) {
                const std::uint64_t base = deposit(blk, others);
                for (std::size_t mid = 0; mid < tiles; ++mid) {
                    const std::uint64_t at = base | (static_cast<std::uint64_t>(mid) << c);
                    const std::size_t number = (blk << (p - c)) | mid;
                    for (std::size_t v = 0; v < states.size(); ++v)
                        for (std::size_t u = 0; u < run_offset.size(); ++u)
                            std::copy_n(states[v]->data() + (at | run_offset[u]), piece,
                                        buffer.data() + (v << level) + u * piece);
                    std::size_t value = n_local_values;
                    for (std::size_t i = last + 1; i-- > first;) {
                        const TileOp& t = run[i - first];
                        value -= ops[i].derivatives.size() * lambdas.size();
                        const bool controlled = t.op.shape == KernelShape::Controlled;
                        // A control above the tile: a fixed bit, and nothing to do where it is 0.
                        const bool active =
                            !controlled || t.op.q[0] < level || ((number >> (t.op.q[0] - level)) & 1);
                        if (active) tile_overlaps(i, true, t.site, t.row_bits, number, global, acc.data(), max_rows,
                                                  value, buffer.data(), level);
                        apply_to_block(bodies, buffer.data(), level, number, t.op, prepared[i]);
                        if (active) tile_overlaps(i, false, t.site, t.row_bits, number, global, acc.data(), max_rows,
                                                  value, buffer.data(), level);
                        if (i == stop) continue;
                        for (std::size_t r = 1; r < states.size(); ++r)
                            apply_to_block(bodies, buffer.data() + (r << level), level, number, t.op, prepared[i]);
                    }
                    for (std::size_t v = 0; v < states.size(); ++v)
                        for (std::size_t u = 0; u < run_offset.size(); ++u)
                            std::copy_n(buffer.data() + (v << level) + u * piece, piece,
                                        states[v]->data() + (at | run_offset[u]));
                }
            }
        });
    }

    // Op i's derivatives on one side over a tile (psi first, then the
    // lambdas, each 2^level amplitudes at `buffer`), row by row: each row's
    // pairs are consecutive pairs of one of the op's chunks, added to the
    // chunk's running sums (acc: four per value of the walk's ops from
    // `value` on, per row), which go to the partial with the chunk's last pairs.
    template <class Global>
    void tile_overlaps(std::size_t i, bool after, const PairSite& s, std::size_t row_bits, std::size_t number,
                       const Global& global, double* acc, std::size_t max_rows, std::size_t value,
                       const Complex<T>* buffer, std::size_t level) {
        const AdjointOp<T>& op = ops[i];
        const PairSite& g = sites[i];
        const Complex<T>* pp = buffer;
        const std::size_t row = std::size_t{1} << row_bits, rows = s.pairs >> row_bits;
        for (std::size_t w = 0; w < rows; ++w) {
            const std::size_t t0 = w << row_bits;
            // The first pair's number in the whole state.
            const std::uint64_t j = global(pair_index(t0, s, 0), number);
            const std::uint64_t gt = g.control ? remove_bit(remove_bit(j, g.hi), g.lo) : remove_bit(j, g.target);
            const bool starts = gt % kOverlapChunk == 0;
            const bool ends = (gt + row) % kOverlapChunk == 0 || gt + row == g.pairs;
            for (std::size_t d = 0; d < op.derivatives.size(); ++d) {
                if (op.derivatives[d].after_gate != after) continue;
                for (std::size_t r = 0; r < lambdas.size(); ++r) {
                    const std::size_t v = d * lambdas.size() + r;
                    double* a = acc + 4 * ((value + v) * max_rows + w);
                    if (starts) std::fill_n(a, 4, 0.0);
                    const Complex<T>* l = buffer + ((r + 1) << level);
                    overlap_range(l, l + s.tbit, pp, pp + s.tbit, 0, op.derivatives[d].matrix, s, t0, t0 + row, a);
                    if (ends) partials[partial_at[first_value[i] + v] + gt / kOverlapChunk] = chunk_total(a);
                }
            }
        }
    }
};

}  // namespace

// The values are those of derivative_overlap taken gate by gate (the same
// chunks, summed in the same order), whatever the blocking: the walk only
// changes which amplitudes are in cache when.
template <class T>
std::vector<double> adjoint_walk(StateVector<T>& psi, std::span<StateVector<T>* const> lambdas,
                                 std::span<const AdjointOp<T>> ops, std::size_t block_bits, std::size_t tile_bits) {
    const std::size_t n = psi.n_qubits();
    for (const StateVector<T>* lambda : lambdas) {
        if (lambda->size() != psi.size() || lambda == &psi) fault("adjoint_walk: mismatched states");
    }
    Walk<T> w(psi, lambdas, ops);
    w.sites.resize(ops.size());
    w.first_value.resize(ops.size());
    w.prepared.resize(ops.size());
    w.sum_at.resize(ops.size());
    w.skew.resize(ops.size());
    std::size_t values = 0;
    bool any = false;
    for (std::size_t i = ops.size(); i-- > 0;) {
        w.first_value[i] = values;
        const KernelShape shape = ops[i].inverse.shape;
        if (shape != KernelShape::TwoQubit && shape != KernelShape::ControlledSwap)
            w.bodies.prepare_pair(w.prepared[i], ops[i].inverse.m);
        if (ops[i].derivatives.empty()) {
            if (ops[i].identity) fault("adjoint_walk: a point without derivatives");
            continue;
        }
        w.sites[i] = pair_site(ops[i].inverse, n);
        if (ops[i].identity) {
            w.skew[i] = pair_sums_skew(ops[i].derivatives);
            w.sum_at[i] = w.sums.size();
            w.sums.resize(w.sums.size() + kPairSums * w.sites[i].chunks * lambdas.size(), 0.0);
        }
        for (std::size_t v = 0; v < ops[i].derivatives.size() * lambdas.size(); ++v) {
            w.partial_at.push_back(w.partials.size());
            if (!ops[i].identity) w.partials.resize(w.partials.size() + w.sites[i].chunks, 0.0);
        }
        values += ops[i].derivatives.size() * lambdas.size();
        w.stop = i;
        any = true;
    }
    std::vector<double> out(values, 0.0);
    if (!any || lambdas.empty()) return out;

    if (block_bits == 0) block_bits = cache_block_bits(sizeof(Complex<T>) * (1 + lambdas.size()), 2);
    const std::size_t b = std::min(n, std::max(block_bits, kMinBlockBits));
    // Gathered tiles of about a block; a row of a tile stays inside one chunk
    // and holds whole groups of four pairs.
    if (tile_bits == 0) tile_bits = cache_block_bits(sizeof(Complex<T>) * (1 + lambdas.size()), 2);
    const auto inside = [&](std::size_t i) {
        for (const std::size_t q : block_qubits(ops[i].inverse.shape, ops[i].inverse.q))
            if (q >= b) return false;
        return true;
    };
    for (std::size_t i = ops.size(); i-- > w.stop;) {
        std::size_t j = i;
        if (ops[i].derivatives.empty()) {
            // Gates without angles: the cache-blocked planner, on psi and every lambda.
            while (j > w.stop && ops[j - 1].derivatives.empty() && ops[j - 1].lambdas_only == ops[i].lambdas_only) --j;
            std::vector<KernelOp<T>> run;
            for (std::size_t k = i + 1; k-- > j;) run.push_back(ops[k].inverse);
            const std::span<const KernelOp<T>> steps(run);
            // Grouped passes: the bits of the plain ones, fewer trips through memory.
            const GateRunPlan plan = plan_fused_run<T>(n, steps, cache_block_bits(sizeof(Complex<T>), 2),
                                                       cache_block_bits(sizeof(Complex<T>), 1));
            for (StateVector<T>* lambda : lambdas) run_kernel_plan(*lambda, steps, plan);
            if (!ops[i].lambdas_only) {
                run_kernel_plan(psi, steps, plan);
            } else {
                Complex<T>* a = psi.data();
                for_items(psi.size(), psi.size() / kOverlapChunk + 1, [&](std::size_t c0, std::size_t c1) {
                    const std::size_t end = std::min(psi.size(), c1 * kOverlapChunk);
                    const std::size_t begin = std::min(end, c0 * kOverlapChunk);
                    std::fill(a + begin, a + end, Complex<T>{});
                });
                a[0] = {T(1), T(0)};
            }
        } else if (ops[i].identity) {
            // Points only read: one pass for a run of them, each block taking
            // the chunks whose lower amplitudes it holds and reading the upper
            // ones where they lie (from the cache when their own block came
            // shortly before or comes shortly after).
            while (j > w.stop && ops[j - 1].identity) --j;
            w.blocked(j, i, b);
        } else if (inside(i)) {
            // Ops un-applied on the lambdas only go to their own stretch.
            while (j > w.stop && inside(j - 1) && !ops[j - 1].lambdas_only) --j;
            w.blocked(j, i, b);
        } else {
            // Ops on higher targets (so the state exceeds a block): gathered, up to four targets at once.
            std::uint64_t high = std::uint64_t{1} << w.sites[i].target;
            const auto joins = [&](std::size_t k) {
                if (ops[k].derivatives.empty() || ops[k].identity || inside(k)) return false;
                const std::uint64_t more = high | (std::uint64_t{1} << w.sites[k].target);
                return static_cast<std::size_t>(std::popcount(more)) <= kGatherHighQubits;
            };
            while (j > w.stop && joins(j - 1)) high |= std::uint64_t{1} << w.sites[--j].target;
            w.gathered(j, i, high,
                       std::clamp<std::size_t>(tile_bits - std::min<std::size_t>(tile_bits, std::popcount(high)), 3, 12));
        }
        i = j;
    }
    // Each value: its chunk partials in chunk order, as derivative_overlap sums them.
    w.partial_at.push_back(w.partials.size());
    for (std::size_t v = 0; v < values; ++v) {
        double total = 0.0;
        for (std::size_t c = w.partial_at[v]; c < w.partial_at[v + 1]; ++c) total += w.partials[c];
        out[v] = 2.0 * total;
    }
    // An identity op's values: its pair sums, chunks in order, then each derivative from them.
    for (std::size_t i = w.stop; i < ops.size(); ++i) {
        if (!ops[i].identity) continue;
        for (std::size_t r = 0; r < lambdas.size(); ++r) {
            double total[kPairSums] = {};
            for (std::size_t c = 0; c < w.sites[i].chunks; ++c)
                for (std::size_t k = 0; k < kPairSums; ++k) total[k] += w.chunk_sums(i, r, c)[k];
            for (std::size_t d = 0; d < ops[i].derivatives.size(); ++d)
                out[w.first_value[i] + d * lambdas.size() + r] = pair_sums_value(ops[i].derivatives[d].matrix, total);
        }
    }
    return out;
}

template void apply_pauli_sum(const StateVector<double>&, std::span<const PauliMask>, std::span<const C64>,
                              StateVector<double>&);
template void apply_pauli_sum(const StateVector<float>&, std::span<const PauliMask>, std::span<const C64>,
                              StateVector<float>&);
OverlapChunks overlap_chunks_in(std::size_t n_qubits, std::size_t target, std::optional<std::size_t> control,
                                std::uint64_t base, std::size_t bits) {
    return chunks_in(pair_site(n_qubits, target, control), base, bits);
}

template <class T>
void derivative_overlap_chunks(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo,
                               const Complex<T>* p_hi, std::uint64_t base, const Mat2<double>& d,
                               std::size_t n_qubits, std::size_t target, std::optional<std::size_t> control,
                               OverlapChunks chunks, double* partial) {
    const PairSite s = pair_site(n_qubits, target, control);
    overlap_chunks(l_lo, l_hi, p_lo, p_hi, base, d, s, chunks.first, chunks.last, partial);
}

template <class T>
void pair_sums_chunks(const Complex<T>* l_lo, const Complex<T>* l_hi, const Complex<T>* p_lo, const Complex<T>* p_hi,
                      std::uint64_t base, std::size_t n_qubits, std::size_t target, std::optional<std::size_t> control,
                      OverlapChunks chunks, double* partial, bool skew) {
    const PairSite s = pair_site(n_qubits, target, control);
    pair_sums_of_chunks(l_lo, l_hi, p_lo, p_hi, base, s, chunks.first, chunks.last, partial, skew);
}

bool pair_sums_skew(std::span<const AdjointDerivative> derivatives) {
    for (const AdjointDerivative& d : derivatives)
        if (d.matrix[0].re != 0.0 || d.matrix[3].re != 0.0) return false;
    return true;
}

double pair_sums_value(const Mat2<double>& d, const double (&sums)[kPairSums]) {
    // Re(D_ab S_ab) = Re D Re S - Im D Im S
    double term[4];
    for (std::size_t e = 0; e < 4; ++e) term[e] = d[e].re * sums[2 * e] - d[e].im * sums[2 * e + 1];
    return 2.0 * ((term[0] + term[1]) + (term[2] + term[3]));
}

template void pair_sums_chunks(const Complex<double>*, const Complex<double>*, const Complex<double>*,
                               const Complex<double>*, std::uint64_t, std::size_t, std::size_t,
                               std::optional<std::size_t>, OverlapChunks, double*, bool);
template void pair_sums_chunks(const Complex<float>*, const Complex<float>*, const Complex<float>*,
                               const Complex<float>*, std::uint64_t, std::size_t, std::size_t,
                               std::optional<std::size_t>, OverlapChunks, double*, bool);

template void derivative_overlap_chunks(const Complex<double>*, const Complex<double>*, const Complex<double>*,
                                        const Complex<double>*, std::uint64_t, const Mat2<double>&, std::size_t,
                                        std::size_t, std::optional<std::size_t>, OverlapChunks, double*);
template void derivative_overlap_chunks(const Complex<float>*, const Complex<float>*, const Complex<float>*,
                                        const Complex<float>*, std::uint64_t, const Mat2<double>&, std::size_t,
                                        std::size_t, std::optional<std::size_t>, OverlapChunks, double*);
template double derivative_overlap(const StateVector<double>&, const StateVector<double>&, const Mat2<double>&,
                                   std::size_t, std::optional<std::size_t>);
template double derivative_overlap(const StateVector<float>&, const StateVector<float>&, const Mat2<double>&,
                                   std::size_t, std::optional<std::size_t>);

template std::vector<double> adjoint_walk(StateVector<double>&, std::span<StateVector<double>* const>,
                                          std::span<const AdjointOp<double>>, std::size_t, std::size_t);
template std::vector<double> adjoint_walk(StateVector<float>&, std::span<StateVector<float>* const>,
                                          std::span<const AdjointOp<float>>, std::size_t, std::size_t);

}  // namespace lumo::core
