#include "core/density.hpp"

#include <string>
#include <utility>

#include "core/fault.hpp"
#include "core/memory_limit.hpp"

namespace lumo::core {

namespace {

// The groups of one operation are disjoint and each entry's new value depends
// only on its own group within its column (pass 1) or row (pass 2), so the
// loops below run row by row over contiguous memory instead of column by
// column; the results are the same bit for bit.

template <class T>
inline void left_pair(Complex<T>* r0, Complex<T>* r1, std::size_t dim, const Mat2<T>& g) {
    for (std::size_t c = 0; c < dim; ++c) {
        const Complex<T> x0 = r0[c], x1 = r1[c];
        r0[c] = g[0] * x0 + g[1] * x1;
        r1[c] = g[2] * x0 + g[3] * x1;
    }
}

// (x0, x1) <- (x0, x1) G^dagger within one row.
template <class T>
inline void right_pair(Complex<T>& x0, Complex<T>& x1, const Mat2<T>& gc) {
    const Complex<T> a = x0, b = x1;
    x0 = a * gc[0] + b * gc[1];
    x1 = a * gc[2] + b * gc[3];
}

template <class T>
Mat2<T> conj_all(const Mat2<T>& g) {
    return {g[0].conj(), g[1].conj(), g[2].conj(), g[3].conj()};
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
DensityMatrix<T>::DensityMatrix(std::size_t n_qubits) : n_qubits_(n_qubits), dim_(0) {
    if (n_qubits == 0) fault("qubit 수는 1 이상이어야 합니다");
    ensure_state_fits("density matrix", n_qubits, 2 * n_qubits, sizeof(Complex<T>));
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
    const std::size_t h = bit(target), dim = dim_;
    Complex<T>* d = data_.data();
    for (std::size_t base = 0; base < dim; base += 2 * h)
        for (std::size_t i = base; i < base + h; ++i) left_pair(d + i * dim, d + (i + h) * dim, dim, u);
    const Mat2<T> uc = conj_all(u);
    for (std::size_t r = 0; r < dim; ++r) {
        Complex<T>* row = d + r * dim;
        for (std::size_t base = 0; base < dim; base += 2 * h)
            for (std::size_t j = base; j < base + h; ++j) right_pair(row[j], row[j + h], uc);
    }
}

template <class T>
void DensityMatrix<T>::apply_unitary_2q(const Mat4<T>& u, std::size_t q0, std::size_t q1) {
    if (!(q0 < n_qubits_ && q1 < n_qubits_ && q0 != q1))
        fault("assertion failed: q0 < self.n_qubits && q1 < self.n_qubits && q0 != q1");
    const std::size_t dim = dim_, lo = q0 < q1 ? q0 : q1, hi = q0 < q1 ? q1 : q0;
    const std::size_t o1 = bit(q0), o2 = bit(q1), o3 = o1 + o2;
    Complex<T>* d = data_.data();
    const std::size_t groups = dim / 4;
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t v = insert_zero(insert_zero(k, lo), hi);
        Complex<T>* r[4] = {d + v * dim, d + (v + o1) * dim, d + (v + o2) * dim, d + (v + o3) * dim};
        for (std::size_t c = 0; c < dim; ++c) {
            const Complex<T> x[4] = {r[0][c], r[1][c], r[2][c], r[3][c]};
            for (std::size_t a = 0; a < 4; ++a) {
                const Complex<T>* g = &u[4 * a];
                r[a][c] = g[0] * x[0] + g[1] * x[1] + g[2] * x[2] + g[3] * x[3];
            }
        }
    }
    Mat4<T> uc;
    for (std::size_t i = 0; i < 16; ++i) uc[i] = u[i].conj();
    for (std::size_t row_i = 0; row_i < dim; ++row_i) {
        Complex<T>* row = d + row_i * dim;
        for (std::size_t k = 0; k < groups; ++k) {
            const std::size_t v = insert_zero(insert_zero(k, lo), hi);
            const Complex<T> x[4] = {row[v], row[v + o1], row[v + o2], row[v + o3]};
            const std::size_t idx[4] = {v, v + o1, v + o2, v + o3};
            for (std::size_t a = 0; a < 4; ++a) {
                const Complex<T>* g = &uc[4 * a];
                row[idx[a]] = x[0] * g[0] + x[1] * g[1] + x[2] * g[2] + x[3] * g[3];
            }
        }
    }
}

template <class T>
void DensityMatrix<T>::apply_controlled_1q(const Mat2<T>& u, std::size_t ctrl, std::size_t tgt) {
    if (!(ctrl != tgt && ctrl < n_qubits_ && tgt < n_qubits_))
        fault("assertion failed: ctrl != tgt && ctrl < self.n_qubits && tgt < self.n_qubits");
    const std::size_t dim = dim_, h = bit(tgt), lo = ctrl < tgt ? ctrl : tgt, hi = ctrl < tgt ? tgt : ctrl;
    const std::size_t groups = dim / 4;
    Complex<T>* d = data_.data();
    // Active indices: control bit set, target bit clear.
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t j = insert_zero(insert_zero(k, lo), hi) | bit(ctrl);
        left_pair(d + j * dim, d + (j + h) * dim, dim, u);
    }
    const Mat2<T> uc = conj_all(u);
    for (std::size_t r = 0; r < dim; ++r) {
        Complex<T>* row = d + r * dim;
        for (std::size_t k = 0; k < groups; ++k) {
            const std::size_t j = insert_zero(insert_zero(k, lo), hi) | bit(ctrl);
            right_pair(row[j], row[j + h], uc);
        }
    }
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
    const std::size_t dim = dim_, h = bit(tgt), groups = dim / 8, on = bit(c1) | bit(c2);
    Complex<T>* d = data_.data();
    for (std::size_t k = 0; k < groups; ++k) {
        const std::size_t j = insert_three(k, c1, c2, tgt) | on;
        left_pair(d + j * dim, d + (j + h) * dim, dim, u);
    }
    const Mat2<T> uc = conj_all(u);
    for (std::size_t r = 0; r < dim; ++r) {
        Complex<T>* row = d + r * dim;
        for (std::size_t k = 0; k < groups; ++k) {
            const std::size_t j = insert_three(k, c1, c2, tgt) | on;
            right_pair(row[j], row[j + h], uc);
        }
    }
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
    const std::size_t dim = dim_, h = bit(target);
    Complex<T>* d = data_.data();
    for (std::size_t rb = 0; rb < dim; rb += 2 * h) {
        for (std::size_t i = rb; i < rb + h; ++i) {
            Complex<T>* r0 = d + i * dim;
            Complex<T>* r1 = d + (i + h) * dim;
            for (std::size_t cb = 0; cb < dim; cb += 2 * h) {
                for (std::size_t j = cb; j < cb + h; ++j) {
                    const Complex<T> b00 = r0[j], b01 = r0[j + h], b10 = r1[j], b11 = r1[j + h];
                    Complex<T> o00{}, o01{}, o10{}, o11{};
                    for (const Mat2<T>& k : kraus) {
                        // M = K B, then M K^dagger.
                        const Complex<T> m00 = k[0] * b00 + k[1] * b10, m01 = k[0] * b01 + k[1] * b11;
                        const Complex<T> m10 = k[2] * b00 + k[3] * b10, m11 = k[2] * b01 + k[3] * b11;
                        const Complex<T> c0 = k[0].conj(), c1 = k[1].conj(), c2 = k[2].conj(), c3 = k[3].conj();
                        o00 = o00 + (m00 * c0 + m01 * c1);
                        o01 = o01 + (m00 * c2 + m01 * c3);
                        o10 = o10 + (m10 * c0 + m11 * c1);
                        o11 = o11 + (m10 * c2 + m11 * c3);
                    }
                    r0[j] = o00;
                    r0[j + h] = o01;
                    r1[j] = o10;
                    r1[j + h] = o11;
                }
            }
        }
    }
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
    for (std::size_t i = 0; i < dim; ++i) {
        Complex<T>* row = d + i * dim;
        if ((i & h) != keep) {
            for (std::size_t j = 0; j < dim; ++j) row[j] = Complex<T>{};
            continue;
        }
        for (std::size_t j = 0; j < dim; ++j)
            if ((j & h) != keep) row[j] = Complex<T>{};
    }
    if (p > 0.0) {
        const T f = static_cast<T>(1.0 / p);
        for (auto& e : data_) {
            e.re *= f;
            e.im *= f;
        }
    }
    return one;
}

template <class T>
void DensityMatrix<T>::reset_qubit(std::size_t q) {
    if (!(q < n_qubits_)) fault("assertion failed: q < self.n_qubits");
    const std::size_t dim = dim_, h = bit(q);
    Complex<T>* d = data_.data();
    for (std::size_t rb = 0; rb < dim; rb += 2 * h) {
        for (std::size_t i = rb; i < rb + h; ++i) {
            Complex<T>* r0 = d + i * dim;
            Complex<T>* r1 = d + (i + h) * dim;
            for (std::size_t cb = 0; cb < dim; cb += 2 * h) {
                for (std::size_t j = cb; j < cb + h; ++j) {
                    r0[j] = r0[j] + r1[j + h];
                    r0[j + h] = Complex<T>{};
                    r1[j] = Complex<T>{};
                    r1[j + h] = Complex<T>{};
                }
            }
        }
    }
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

template class DensityMatrix<double>;
template class DensityMatrix<float>;

}  // namespace lumo::core
