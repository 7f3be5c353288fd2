#include "core/density.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/fault.hpp"
#include "core/memory_limit.hpp"
#include "core/pool.hpp"

namespace lumo::core {

namespace {

// A conjugation rho <- G rho G^dagger is defined by two sweeps: G on the
// row groups of every column, then G^dagger on the column groups of every
// row. Each entry's first-sweep value depends only on its row group within
// its column and its second-sweep value only on its column group within its
// row, so both sweeps can be done block by block (row group x column group)
// in one pass over memory with the very same operations: bit for bit the
// same result at half the memory traffic.

// Left multiplication of the column pair (x0, x1) by G.
template <class T>
inline void left2(Complex<T>& x0, Complex<T>& x1, const Mat2<T>& g) {
    const Complex<T> a = x0, b = x1;
    x0 = g[0] * a + g[1] * b;
    x1 = g[2] * a + g[3] * b;
}

// Right multiplication of the row pair (x0, x1) by G^dagger (gc = entrywise conj(G)).
template <class T>
inline void right2(Complex<T>& x0, Complex<T>& x1, const Mat2<T>& gc) {
    const Complex<T> a = x0, b = x1;
    x0 = a * gc[0] + b * gc[1];
    x1 = a * gc[2] + b * gc[3];
}

template <class T>
Mat2<T> conj_all(const Mat2<T>& g) {
    return {g[0].conj(), g[1].conj(), g[2].conj(), g[3].conj()};
}

// Visits every 2x2 block (rows i, i + h; columns j, j + h; bit of h clear in
// i and j). Blocks are independent, so row pairs go to the pool from 8192
// entries on; each block sees the same operations either way.
template <class T, class F>
inline void for_each_block(Complex<T>* d, std::size_t dim, std::size_t h, F&& f) {
    const auto row_pairs = [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) {
            const std::size_t i = (k & (h - 1)) | ((k & ~(h - 1)) << 1);
            Complex<T>* r0 = d + i * dim;
            Complex<T>* r1 = d + (i + h) * dim;
            for (std::size_t cb = 0; cb < dim; cb += 2 * h)
                for (std::size_t j = cb; j < cb + h; ++j) f(i, j, r0[j], r0[j + h], r1[j], r1[j + h]);
        }
    };
    for_items(dim * dim, dim / 2, row_pairs);
}

// One complex number as a two-lane vector (re, im), and a coefficient g
// prepared as (g.re, g.re) and (-g.im, g.im): g * x = re * x + im * swap(x)
// rounds exactly like Complex's (xu - yv) + (xv + yu)i, lane by lane (a - b
// equals a + (-b), and the sum of two products is commutative).
// Only for doubles: two-float vectors measured slower than plain code.
template <class T>
struct LaneTypes;
template <>
struct LaneTypes<double> {
    typedef double V __attribute__((vector_size(16)));
};

template <class T>
struct Lanes {
    using V = typename LaneTypes<T>::V;
    struct Coef {
        V re, im;
    };

    static Coef coef(Complex<T> g) { return {V{g.re, g.re}, V{-g.im, g.im}}; }
    static V load(const Complex<T>& c) {
        V v;
        std::memcpy(&v, static_cast<const void*>(&c), sizeof v);
        return v;
    }
    static void store(Complex<T>& c, V v) { std::memcpy(static_cast<void*>(&c), &v, sizeof v); }
    static V mul(const Coef& g, V x) { return g.re * x + g.im * __builtin_shufflevector(x, x, 1, 0); }
};

// One-target conjugation where the row pair is transformed only when
// `active(i)` and the column pair only when `active(j)`; untouched entries
// keep their exact values, which realises the controlled forms.
template <class T, class Active>
void conjugate_pairs(Complex<T>* d, std::size_t dim, std::size_t h, const Mat2<T>& g, Active active) {
    const Mat2<T> gc = conj_all(g);
    for_each_block(d, dim, h,
                   [&](std::size_t i, std::size_t j, Complex<T>& x00, Complex<T>& x01, Complex<T>& x10,
                       Complex<T>& x11) {
                       if (active(i)) {
                           left2(x00, x10, g);
                           left2(x01, x11, g);
                       }
                       if (active(j)) {
                           right2(x00, x01, gc);
                           right2(x10, x11, gc);
                       }
                   });
}

// The same for doubles on two-lane vectors, bit for bit equal.
template <class Active>
void conjugate_pairs(Complex<double>* d, std::size_t dim, std::size_t h, const Mat2<double>& g, Active active) {
    using L = Lanes<double>;
    const L::Coef l0 = L::coef(g[0]), l1 = L::coef(g[1]), l2 = L::coef(g[2]), l3 = L::coef(g[3]);
    const L::Coef c0 = L::coef(g[0].conj()), c1 = L::coef(g[1].conj()), c2 = L::coef(g[2].conj()),
                  c3 = L::coef(g[3].conj());
    for_each_block(d, dim, h,
                   [&](std::size_t i, std::size_t j, Complex<double>& e00, Complex<double>& e01,
                       Complex<double>& e10, Complex<double>& e11) {
                       auto x00 = L::load(e00), x01 = L::load(e01), x10 = L::load(e10), x11 = L::load(e11);
                       if (active(i)) {
                           const auto a0 = x00, b0 = x10, a1 = x01, b1 = x11;
                           x00 = L::mul(l0, a0) + L::mul(l1, b0);
                           x10 = L::mul(l2, a0) + L::mul(l3, b0);
                           x01 = L::mul(l0, a1) + L::mul(l1, b1);
                           x11 = L::mul(l2, a1) + L::mul(l3, b1);
                       }
                       if (active(j)) {
                           const auto a0 = x00, b0 = x01, a1 = x10, b1 = x11;
                           x00 = L::mul(c0, a0) + L::mul(c1, b0);
                           x01 = L::mul(c2, a0) + L::mul(c3, b0);
                           x10 = L::mul(c0, a1) + L::mul(c1, b1);
                           x11 = L::mul(c2, a1) + L::mul(c3, b1);
                       }
                       L::store(e00, x00);
                       L::store(e01, x01);
                       L::store(e10, x10);
                       L::store(e11, x11);
                   });
}

inline std::size_t bit(std::size_t q) { return std::size_t{1} << q; }

// Inserts a zero bit at position p into k.
inline std::size_t insert_zero(std::size_t k, std::size_t p) {
    const std::size_t low = k & (bit(p) - 1);
    return low | ((k ^ low) << 1);
}

std::string range_fault(const char* op, std::size_t target, std::size_t n_qubits) {
    return std::string(op) + ": target " + std::to_string(target) + " 가 범위 벗어남 (n_qubits=" +
           std::to_string(n_qubits) + ")";
}

}  // namespace

template <class T>
void DensityMatrix<T>::check_creatable(std::size_t n_qubits) {
    if (n_qubits == 0) fault("qubit 수는 1 이상이어야 합니다");
    // Clamped so that 2 * n cannot wrap around for absurd sizes.
    ensure_state_fits("density matrix", n_qubits, 2 * std::min<std::size_t>(n_qubits, 64), sizeof(Complex<T>));
}

template <class T>
DensityMatrix<T>::DensityMatrix(std::size_t n_qubits) : n_qubits_(n_qubits), dim_(0) {
    check_creatable(n_qubits);
    dim_ = bit(n_qubits);
    data_.assign(dim_ * dim_, Complex<T>{});
    data_[0] = Complex<T>{1, 0};
}

template <class T>
DensityMatrix<T>::DensityMatrix(std::size_t n_qubits, std::vector<Complex<T>> entries)
    : data_(std::move(entries)), n_qubits_(n_qubits), dim_(bit(n_qubits)) {}

template <class T>
DensityMatrix<T> DensityMatrix<T>::from_entries(std::size_t n_qubits, std::vector<Complex<T>> entries) {
    if (n_qubits == 0) fault("qubit 수는 1 이상이어야 합니다");
    if (n_qubits >= 32 || entries.size() != bit(2 * n_qubits)) {
        fault("DensityMatrix::from_entries: entries 길이 " + std::to_string(entries.size()) +
              " 가 4^n_qubits 와 다름 (n_qubits=" + std::to_string(n_qubits) + ")");
    }
    return DensityMatrix(n_qubits, std::move(entries));
}

template <class T>
void DensityMatrix<T>::apply_unitary_1q(const Mat2<T>& u, std::size_t target) {
    if (target >= n_qubits_) fault(range_fault("apply_unitary_1q", target, n_qubits_));
    conjugate_pairs(data_.data(), dim_, bit(target), u, [](std::size_t) { return true; });
}

template <class T>
void DensityMatrix<T>::apply_unitary_2q(const Mat4<T>& u, std::size_t q0, std::size_t q1) {
    if (!(q0 < n_qubits_ && q1 < n_qubits_ && q0 != q1))
        fault("assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1");
    const std::size_t dim = dim_, lo = q0 < q1 ? q0 : q1, hi = q0 < q1 ? q1 : q0;
    const std::size_t off[4] = {0, bit(q0), bit(q1), bit(q0) + bit(q1)};
    Mat4<T> uc;
    for (std::size_t i = 0; i < 16; ++i) uc[i] = u[i].conj();
    Complex<T>* d = data_.data();
    const std::size_t groups = dim / 4;
    // 4x4 blocks (row quadruple x column quadruple): first U B, then (U B) U^dagger.
    for (std::size_t kr = 0; kr < groups; ++kr) {
        const std::size_t v = insert_zero(insert_zero(kr, lo), hi);
        Complex<T>* rows[4] = {d + (v + off[0]) * dim, d + (v + off[1]) * dim, d + (v + off[2]) * dim,
                               d + (v + off[3]) * dim};
        for (std::size_t kc = 0; kc < groups; ++kc) {
            const std::size_t w = insert_zero(insert_zero(kc, lo), hi);
            Complex<T> m[4][4];
            for (std::size_t b = 0; b < 4; ++b) {
                const Complex<T> x[4] = {rows[0][w + off[b]], rows[1][w + off[b]], rows[2][w + off[b]],
                                         rows[3][w + off[b]]};
                for (std::size_t a = 0; a < 4; ++a) {
                    const Complex<T>* g = &u[4 * a];
                    m[a][b] = g[0] * x[0] + g[1] * x[1] + g[2] * x[2] + g[3] * x[3];
                }
            }
            for (std::size_t a = 0; a < 4; ++a) {
                const Complex<T>* x = m[a];
                for (std::size_t b = 0; b < 4; ++b) {
                    const Complex<T>* g = &uc[4 * b];
                    rows[a][w + off[b]] = x[0] * g[0] + x[1] * g[1] + x[2] * g[2] + x[3] * g[3];
                }
            }
        }
    }
}

template <class T>
void DensityMatrix<T>::apply_controlled_1q(const Mat2<T>& u, std::size_t ctrl, std::size_t tgt) {
    if (!(ctrl != tgt && ctrl < n_qubits_ && tgt < n_qubits_))
        fault("assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits");
    const std::size_t c = bit(ctrl);
    conjugate_pairs(data_.data(), dim_, bit(tgt), u, [c](std::size_t i) { return (i & c) != 0; });
}

namespace {

// Sorted insertion of three zero bits.
inline std::size_t insert_three(std::size_t k, std::size_t a, std::size_t b, std::size_t c) {
    std::size_t p[3] = {a, b, c};
    if (p[0] > p[1]) std::swap(p[0], p[1]);
    if (p[1] > p[2]) std::swap(p[1], p[2]);
    if (p[0] > p[1]) std::swap(p[0], p[1]);
    return insert_zero(insert_zero(insert_zero(k, p[0]), p[1]), p[2]);
}

}  // namespace

template <class T>
void DensityMatrix<T>::apply_doubly_controlled_1q(const Mat2<T>& u, std::size_t c1, std::size_t c2,
                                                  std::size_t tgt) {
    if (!(c1 != c2 && c1 != tgt && c2 != tgt)) fault("assertion failed: c1 != c2 && c1 != tgt && c2 != tgt");
    if (!(c1 < n_qubits_ && c2 < n_qubits_ && tgt < n_qubits_))
        fault("assertion failed: c1 < self.n_qubits && c2 < self.n_qubits && tgt < self.n_qubits");
    const std::size_t on = bit(c1) | bit(c2);
    conjugate_pairs(data_.data(), dim_, bit(tgt), u, [on](std::size_t i) { return (i & on) == on; });
}

template <class T>
void DensityMatrix<T>::apply_controlled_swap(std::size_t ctrl, std::size_t t1, std::size_t t2) {
    if (!(ctrl != t1 && ctrl != t2 && t1 != t2)) fault("assertion failed: ctrl != t1 && ctrl != t2 && t1 != t2");
    if (!(ctrl < n_qubits_ && t1 < n_qubits_ && t2 < n_qubits_))
        fault("assertion failed: ctrl < self.n_qubits && t1 < self.n_qubits && t2 < self.n_qubits");
    const std::size_t dim = dim_, groups = dim / 8;
    Complex<T>* d = data_.data();
    // j: control 1, t1 0, t2 1; partner: control 1, t1 1, t2 0.
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t g = insert_three(k, ctrl, t1, t2) | bit(ctrl);
        Complex<T>* ra = d + (g | bit(t2)) * dim;
        Complex<T>* rb = d + (g | bit(t1)) * dim;
        for (std::size_t c = 0; c < dim; ++c) std::swap(ra[c], rb[c]);
    }
    for (std::size_t r = 0; r < dim; ++r) {
        Complex<T>* row = d + r * dim;
        for (std::size_t k = 0; k < groups; ++k) {
            const std::size_t g = insert_three(k, ctrl, t1, t2) | bit(ctrl);
            std::swap(row[g | bit(t2)], row[g | bit(t1)]);
        }
    }
}

template <class T>
void DensityMatrix<T>::apply_kraus_1q(std::span<const Mat2<T>> kraus, std::size_t target) {
    if (target >= n_qubits_) fault(range_fault("apply_kraus_1q", target, n_qubits_));
    if (kraus.empty()) fault("apply_kraus_1q: kraus 가 비었음");
    // sum_k K B K^dagger is linear in the four entries of B: B'_ab =
    // sum_cd S[ab][cd] B_cd with S[ab][cd] = sum_k K_ac conj(K_bd), summed over
    // k in list order. Folding the operators once turns 4 x 16 products per
    // block into 16; only the association of the arithmetic changes.
    Complex<T> sup[4][4]{};
    for (const Mat2<T>& k : kraus)
        for (std::size_t a = 0; a < 2; ++a)
            for (std::size_t b = 0; b < 2; ++b)
                for (std::size_t c = 0; c < 2; ++c)
                    for (std::size_t e = 0; e < 2; ++e)
                        sup[2 * a + b][2 * c + e] = sup[2 * a + b][2 * c + e] + k[2 * a + c] * k[2 * b + e].conj();
    // The operator sum accumulates from zero, so an entry that cancels out is
    // +0, never -0; adding +0 to the folded result restores that and leaves
    // every other value unchanged.
    const auto from_zero = [](Complex<T> z) { return Complex<T>{z.re + T(0), z.im + T(0)}; };
    // All four channel kinds only couple B00 with B11 and B01 with B10 (their
    // operators are diagonal or anti-diagonal, or both, as in amplitude
    // damping); then half of the products are by exact zeros and are skipped.
    bool paired = true;
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            if (c != r && c != 3 - r && !(sup[r][c] == Complex<T>{})) paired = false;
    if (paired) {
        for_each_block(data_.data(), dim_, bit(target),
                       [&](std::size_t, std::size_t, Complex<T>& x00, Complex<T>& x01, Complex<T>& x10,
                           Complex<T>& x11) {
                           const Complex<T> a = x00, b = x01, c = x10, d = x11;
                           x00 = from_zero(sup[0][0] * a + sup[0][3] * d);
                           x01 = from_zero(sup[1][1] * b + sup[1][2] * c);
                           x10 = from_zero(sup[2][1] * b + sup[2][2] * c);
                           x11 = from_zero(sup[3][0] * a + sup[3][3] * d);
                       });
        return;
    }
    for_each_block(data_.data(), dim_, bit(target),
                   [&](std::size_t, std::size_t, Complex<T>& x00, Complex<T>& x01, Complex<T>& x10,
                       Complex<T>& x11) {
                       const Complex<T> x[4] = {x00, x01, x10, x11};
                       Complex<T> y[4];
                       for (std::size_t r = 0; r < 4; ++r)
                           y[r] = from_zero(sup[r][0] * x[0] + sup[r][1] * x[1] + sup[r][2] * x[2] +
                                            sup[r][3] * x[3]);
                       x00 = y[0];
                       x01 = y[1];
                       x10 = y[2];
                       x11 = y[3];
                   });
}

template <class T>
void DensityMatrix<T>::apply_kraus(std::span<const std::vector<Complex<T>>> kraus,
                                   std::span<const std::size_t> targets) {
    for (const std::size_t q : targets)
        if (q >= n_qubits_) fault(range_fault("apply_kraus", q, n_qubits_));
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (targets[i] == targets[j]) fault("apply_kraus: target " + std::to_string(targets[i]) + " 가 반복됨");
    if (kraus.empty()) fault("apply_kraus: kraus 가 비었음");
    const std::size_t k = targets.size();
    if (k < 1 || k > 3) fault("apply_kraus: " + std::to_string(k) + " targets (1 to 3)");
    const std::size_t d = std::size_t{1} << k, dd = d * d;
    for (const auto& op : kraus)
        if (op.size() != dd) fault("apply_kraus: an operator of " + std::to_string(op.size()) + " entries");
    // As in apply_kraus_1q: B'_ab = sum_ce S[ab][ce] B_ce with S[ab][ce] =
    // sum_k K_ac conj(K_be), the operators folded once in list order.
    std::vector<Complex<T>> sup(dd * dd);
    for (const auto& op : kraus)
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b < d; ++b)
                for (std::size_t c = 0; c < d; ++c)
                    for (std::size_t e = 0; e < d; ++e) {
                        Complex<T>& s = sup[(a * d + b) * dd + c * d + e];
                        s = s + op[a * d + c] * op[b * d + e].conj();
                    }
    std::vector<std::size_t> offsets(d, 0), sorted(targets.begin(), targets.end());
    for (std::size_t c = 0; c < d; ++c)
        for (std::size_t j = 0; j < k; ++j)
            if ((c >> j) & 1U) offsets[c] |= bit(targets[j]);
    std::sort(sorted.begin(), sorted.end());
    const auto base_of = [&](std::size_t g) {
        for (const std::size_t q : sorted) g = ((g >> q) << (q + 1)) | (g & (bit(q) - 1));
        return g;
    };
    const std::size_t dim = dim_, groups = dim_ / d;
    Complex<T>* data = data_.data();
    for_items(dim * dim, groups, [&](std::size_t r0, std::size_t r1) {
        std::vector<Complex<T>> x(dd);
        for (std::size_t rg = r0; rg < r1; ++rg) {
            const std::size_t rb = base_of(rg);
            for (std::size_t cg = 0; cg < groups; ++cg) {
                const std::size_t cb = base_of(cg);
                for (std::size_t a = 0; a < d; ++a)
                    for (std::size_t b = 0; b < d; ++b) x[a * d + b] = data[(rb + offsets[a]) * dim + cb + offsets[b]];
                for (std::size_t a = 0; a < d; ++a)
                    for (std::size_t b = 0; b < d; ++b) {
                        const Complex<T>* s = sup.data() + (a * d + b) * dd;
                        Complex<T> y{};
                        for (std::size_t i = 0; i < dd; ++i) y = y + s[i] * x[i];
                        data[(rb + offsets[a]) * dim + cb + offsets[b]] = y;
                    }
            }
        }
    });
}

template <class T>
bool DensityMatrix<T>::measure_collapse(std::size_t q, ChaCha12Rng& rng) {
    if (!(q < n_qubits_)) fault("assertion failed: q < self.n_qubits");
    const std::size_t dim = dim_, h = bit(q);
    Complex<T>* d = data_.data();
    double p0 = 0.0;
    for (std::size_t base = 0; base < dim; base += 2 * h)
        for (std::size_t i = base; i < base + h; ++i) p0 += static_cast<double>(d[i * dim + i].re);
    if (p0 < 0.0) p0 = 0.0;
    if (p0 > 1.0) p0 = 1.0;
    const double u = rng.next_f64();
    const bool one = !(u < p0);
    const double p = one ? 1.0 - p0 : p0;
    // Keep the entries whose row and column both have bit q equal to the outcome.
    const std::size_t keep = one ? h : 0;
    // Zeroed, then scaled (as 0 * f, which is NaN for an infinite f), row by
    // row on the pool: the rows are independent.
    const bool scale = p > 0.0;
    const T f = scale ? static_cast<T>(1.0 / p) : T(1);
    for_items(dim * dim, dim, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            Complex<T>* row = d + i * dim;
            for (std::size_t j = 0; j < dim; ++j) {
                if ((i & h) != keep || (j & h) != keep) row[j] = Complex<T>{};
                if (scale) row[j] = {row[j].re * f, row[j].im * f};
            }
        }
    });
    return one;
}

template <class T>
void DensityMatrix<T>::reset_qubit(std::size_t q) {
    if (!(q < n_qubits_)) fault("assertion failed: q < self.n_qubits");
    for_each_block(data_.data(), dim_, bit(q),
                   [](std::size_t, std::size_t, Complex<T>& x00, Complex<T>& x01, Complex<T>& x10, Complex<T>& x11) {
                       x00 = x00 + x11;
                       x01 = x10 = x11 = Complex<T>{};
                   });
}

template <class T>
std::vector<double> DensityMatrix<T>::diagonal_probabilities() const {
    std::vector<double> p(dim_);
    for (std::size_t i = 0; i < dim_; ++i) {
        const double v = static_cast<double>(data_[i * dim_ + i].re);
        p[i] = v > 0.0 ? v : 0.0;  // negative rounding noise and NaN give 0
    }
    return p;
}

template <class T>
void apply_kernel_op(DensityMatrix<T>& rho, const KernelOp<T>& op) {
    const auto& q = op.q;
    switch (op.shape) {
        case KernelShape::Single: return rho.apply_unitary_1q(op.m, q[0]);
        case KernelShape::Controlled: return rho.apply_controlled_1q(op.m, q[0], q[1]);
        case KernelShape::DoublyControlled: return rho.apply_doubly_controlled_1q(op.m, q[0], q[1], q[2]);
        case KernelShape::TwoQubit: return rho.apply_unitary_2q(op.u, q[0], q[1]);
        case KernelShape::ControlledSwap: return rho.apply_controlled_swap(q[0], q[1], q[2]);
    }
}

template <class T>
std::vector<KernelOp<T>> density_kernel_ops(std::span<const KernelOp<T>> ops, std::size_t n_qubits) {
    std::vector<KernelOp<T>> flat;
    flat.reserve(2 * ops.size());
    for (const KernelOp<T>& op : ops) {
        KernelOp<T> rows = op, cols = op;
        for (std::size_t i = 0; i < kernel_arity(op.shape); ++i) rows.q[i] += n_qubits;
        cols.m = conj_all(op.m);
        for (auto& e : cols.u) e = e.conj();
        flat.push_back(rows);
        flat.push_back(cols);
    }
    return flat;
}

template <class T>
void run_density_plan(DensityMatrix<T>& rho, std::span<const KernelOp<T>> flat_ops, const GateRunPlan& plan) {
    StateVector<T> flat = StateVector<T>::from_amplitudes(2 * rho.n_qubits(), std::move(rho.entries()));
    // The entries go back whatever happens (faults come before any change).
    struct Restore {
        std::vector<Complex<T>>& to;
        StateVector<T>& from;
        ~Restore() { to = std::move(from.amplitudes()); }
    } restore{rho.entries(), flat};
    run_kernel_plan(flat, flat_ops, plan);
}

template class DensityMatrix<double>;
template class DensityMatrix<float>;
template void apply_kernel_op<double>(DensityMatrix<double>&, const KernelOp<double>&);
template void apply_kernel_op<float>(DensityMatrix<float>&, const KernelOp<float>&);
template std::vector<KernelOp<double>> density_kernel_ops<double>(std::span<const KernelOp<double>>, std::size_t);
template std::vector<KernelOp<float>> density_kernel_ops<float>(std::span<const KernelOp<float>>, std::size_t);
template void run_density_plan<double>(DensityMatrix<double>&, std::span<const KernelOp<double>>, const GateRunPlan&);
template void run_density_plan<float>(DensityMatrix<float>&, std::span<const KernelOp<float>>, const GateRunPlan&);

}  // namespace lumo::core
