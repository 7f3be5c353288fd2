#include "core/statevector.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <string>

#include "core/fault.hpp"
#include "core/memory_limit.hpp"

namespace lumo::core {
namespace {

using std::size_t;

// Threading is a policy: every kernel describes its work as a range of
// independent items and one body over a sub-range; small states run the body
// once on the calling thread, larger ones hand sub-ranges to the shared pool.
template <class Body>
void for_items(size_t n_amps, size_t n_items, const Body& body) {
    if (n_amps < kParallelThreshold) {
        body(size_t{0}, n_items);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_items, 1),
                      [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

// k with a 0 bit inserted at each of the ascending positions.
inline size_t insert_zero_bits(size_t k, size_t lo, size_t hi) {
    const size_t low = (size_t{1} << lo) - 1;
    const size_t mid = ((size_t{1} << (hi - 1)) - 1) & ~low;
    const size_t high = ~((size_t{1} << (hi - 1)) - 1);
    return (k & low) | ((k & mid) << 1) | ((k & high) << 2);
}

inline size_t insert_zero_bits(size_t k, size_t p0, size_t p1, size_t p2) {
    const size_t m0 = (size_t{1} << p0) - 1;
    const size_t m1 = ((size_t{1} << (p1 - 1)) - 1) & ~m0;
    const size_t m2 = ((size_t{1} << (p2 - 2)) - 1) & ~(m0 | m1);
    const size_t m3 = ~(m0 | m1 | m2);
    return (k & m0) | ((k & m1) << 1) | ((k & m2) << 2) | ((k & m3) << 3);
}

typedef double F64x2 __attribute__((vector_size(16)));
typedef float F32x4 __attribute__((vector_size(16)));

// Runs 256 MiB or more apart (a power of two in these kernels, so a multiple
// of 256 MiB): writing their lines back alternately was measured at about a
// sixth of the memory bandwidth, so such runs are written back tile by tile.
inline bool far_apart(const void* lo, const void* hi) {
    return static_cast<const char*>(hi) - static_cast<const char*>(lo) >= (std::ptrdiff_t{1} << 28);
}

// The inner step of the pair kernels: M applied to the pairs (lo[k*stride],
// hi[k*stride]), k < len. Each product is (xu - yv) + (xv + yu)i and the two
// products of a row are added in matrix order. The vector loops compute the
// same operations lane by lane on (re, im) vectors: the imaginary parts of M
// are stored with the sign of the real lane folded in (-im, +im), and
// multiplying by -im then adding is exactly subtracting the product.
template <class T>
struct PairStep {
    using V = std::conditional_t<sizeof(T) == 8, F64x2, F32x4>;
    static constexpr size_t kPerVec = 16 / sizeof(Complex<T>);  // 1 for double, 2 for float
    static constexpr size_t kTile = 65536 / sizeof(Complex<T>);    // far runs: 64 KiB per tile

    Mat2<T> m;
    V r00, i00, r01, i01, r10, i10, r11, i11;
    // Float only: both rows in one vector, for a pair that fills one vector.
    V rows_r0, rows_i0, rows_r1, rows_i1;

    static V splat(T x) {
        V v;
        for (size_t l = 0; l < 16 / sizeof(T); ++l) v[l] = x;
        return v;
    }
    static V signed_im(T im) {
        V v;
        for (size_t l = 0; l < 16 / sizeof(T); ++l) v[l] = l % 2 ? im : -im;
        return v;
    }
    static V load(const Complex<T>* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(Complex<T>* p, V v) { std::memcpy(static_cast<void*>(p), &v, sizeof v); }
    static V swap_re_im(V v) {
        if constexpr (kPerVec == 1) return __builtin_shufflevector(v, v, 1, 0);
        else return __builtin_shufflevector(v, v, 1, 0, 3, 2);
    }

    explicit PairStep(const Mat2<T>& mat)
        : m(mat), r00(splat(mat[0].re)), i00(signed_im(mat[0].im)), r01(splat(mat[1].re)),
          i01(signed_im(mat[1].im)), r10(splat(mat[2].re)), i10(signed_im(mat[2].im)), r11(splat(mat[3].re)),
          i11(signed_im(mat[3].im)) {
        if constexpr (kPerVec == 2) {
            rows_r0 = V{mat[0].re, mat[0].re, mat[2].re, mat[2].re};
            rows_i0 = V{-mat[0].im, mat[0].im, -mat[2].im, mat[2].im};
            rows_r1 = V{mat[1].re, mat[1].re, mat[3].re, mat[3].re};
            rows_i1 = V{-mat[1].im, mat[1].im, -mat[3].im, mat[3].im};
        }
    }

    void pair(Complex<T>& x, Complex<T>& y) const {
        const T ur = x.re, ui = x.im, vr = y.re, vi = y.im;
        x.re = (m[0].re * ur - m[0].im * ui) + (m[1].re * vr - m[1].im * vi);
        x.im = (m[0].re * ui + m[0].im * ur) + (m[1].re * vi + m[1].im * vr);
        y.re = (m[2].re * ur - m[2].im * ui) + (m[3].re * vr - m[3].im * vi);
        y.im = (m[2].re * ui + m[2].im * ur) + (m[3].re * vi + m[3].im * vr);
    }

    // (u, v) <- M (u, v) for the pairs held lane-wise in two vectors.
    void apply(V& u, V& v) const {
        const V su = swap_re_im(u), sv = swap_re_im(v);
        const V x = (r00 * u + i00 * su) + (r01 * v + i01 * sv);
        v = (r10 * u + i10 * su) + (r11 * v + i11 * sv);
        u = x;
    }

    void operator()(Complex<T>* __restrict lo, Complex<T>* __restrict hi, size_t len, size_t stride) const {
        size_t k = 0;
        if (stride == 1) {
            if (far_apart(lo, hi)) {
                // The upper results go through a small buffer so that each
                // tile's write-backs reach memory as two sequential runs.
                alignas(64) Complex<T> upper[kTile];
                for (; k + kTile <= len; k += kTile) {
                    for (size_t j = 0; j < kTile; j += kPerVec) {
                        V u = load(lo + k + j), v = load(hi + k + j);
                        apply(u, v);
                        store(lo + k + j, u);
                        store(upper + j, v);
                    }
                    std::memcpy(static_cast<void*>(hi + k), upper, sizeof upper);
                }
            }
            for (; k + kPerVec <= len; k += kPerVec) {
                V u = load(lo + k), v = load(hi + k);
                apply(u, v);
                store(lo + k, u);
                store(hi + k, v);
            }
        } else if constexpr (kPerVec == 2) {
            // Two strided pairs per vector.
            for (; k + 2 <= len; k += 2) {
                Complex<T>& x0 = lo[k * stride];
                Complex<T>& x1 = lo[(k + 1) * stride];
                Complex<T>& y0 = hi[k * stride];
                Complex<T>& y1 = hi[(k + 1) * stride];
                V u = {x0.re, x0.im, x1.re, x1.im}, v = {y0.re, y0.im, y1.re, y1.im};
                apply(u, v);
                x0 = {u[0], u[1]}, x1 = {u[2], u[3]};
                y0 = {v[0], v[1]}, y1 = {v[2], v[3]};
            }
        } else {
            for (; k < len; ++k) {
                V u = load(lo + k * stride), v = load(hi + k * stride);
                apply(u, v);
                store(lo + k * stride, u);
                store(hi + k * stride, v);
            }
        }
        for (; k < len; ++k) pair(lo[k * stride], hi[k * stride]);
    }

    // Pairs of neighbours (a[2k], a[2k+1]), k < len.
    void adjacent(Complex<T>* __restrict a, size_t len) const {
        if constexpr (kPerVec == 2) {
            for (size_t k = 0; k < len; ++k) {
                const V w = load(a + 2 * k);
                const V x = __builtin_shufflevector(w, w, 0, 1, 0, 1), sx = __builtin_shufflevector(w, w, 1, 0, 1, 0);
                const V y = __builtin_shufflevector(w, w, 2, 3, 2, 3), sy = __builtin_shufflevector(w, w, 3, 2, 3, 2);
                store(a + 2 * k, (rows_r0 * x + rows_i0 * sx) + (rows_r1 * y + rows_i1 * sy));
            }
        } else {
            for (size_t k = 0; k < len; ++k) {
                V u = load(a + 2 * k), v = load(a + 2 * k + 1);
                apply(u, v);
                store(a + 2 * k, u);
                store(a + 2 * k + 1, v);
            }
        }
    }
};

// The inner step of the two-qubit kernel on four runs (local indices 0..3):
// b'_r = sum over k of U[r][k] b_k, products and sums in the order of the
// pair step, with the same lane-wise vectors.
template <class T>
struct QuadStep {
    using Pair = PairStep<T>;
    using V = typename Pair::V;
    static constexpr size_t kPerVec = Pair::kPerVec;

    V re[16], im[16];

    explicit QuadStep(const Mat4<T>& u) {
        for (size_t e = 0; e < 16; ++e) re[e] = Pair::splat(u[e].re), im[e] = Pair::signed_im(u[e].im);
    }

    void apply(V (&b)[4]) const {
        const V sb[4] = {Pair::swap_re_im(b[0]), Pair::swap_re_im(b[1]), Pair::swap_re_im(b[2]),
                         Pair::swap_re_im(b[3])};
        V out[4];
        for (size_t r = 0; r < 4; ++r) {
            V acc = re[4 * r] * b[0] + im[4 * r] * sb[0];
            for (size_t c = 1; c < 4; ++c) acc = acc + (re[4 * r + c] * b[c] + im[4 * r + c] * sb[c]);
            out[r] = acc;
        }
        for (size_t r = 0; r < 4; ++r) b[r] = out[r];
    }

    void operator()(Complex<T>* __restrict a0, Complex<T>* __restrict a1, Complex<T>* __restrict a2,
                    Complex<T>* __restrict a3, size_t len, size_t stride) const {
        Complex<T>* const runs[4] = {a0, a1, a2, a3};
        size_t k = 0;
        if (stride == 1 && far_apart(a0, a3)) {
            // As in the pair step: results gather in a tile, then go out run by run.
            constexpr size_t kTile = 16384 / sizeof(Complex<T>);
            alignas(64) Complex<T> out[4][kTile];
            for (; k + kTile <= len; k += kTile) {
                for (size_t j = 0; j < kTile; j += kPerVec) {
                    V b[4];
                    for (size_t r = 0; r < 4; ++r) b[r] = Pair::load(runs[r] + k + j);
                    apply(b);
                    for (size_t r = 0; r < 4; ++r) Pair::store(out[r] + j, b[r]);
                }
                for (size_t r = 0; r < 4; ++r) std::memcpy(static_cast<void*>(runs[r] + k), out[r], sizeof out[r]);
            }
        }
        const auto whole = [&](size_t at) {
            V b[4];
            for (size_t r = 0; r < 4; ++r) b[r] = Pair::load(runs[r] + at);
            apply(b);
            for (size_t r = 0; r < 4; ++r) Pair::store(runs[r] + at, b[r]);
        };
        if constexpr (kPerVec == 1) {
            for (; k < len; ++k) whole(k * stride);
        } else {
            if (stride == 1) {
                for (; k + 2 <= len; k += 2) whole(k);
            } else {
                for (; k + 2 <= len; k += 2) {
                    V b[4];
                    for (size_t r = 0; r < 4; ++r) {
                        const Complex<T> x0 = runs[r][k * stride], x1 = runs[r][(k + 1) * stride];
                        b[r] = V{x0.re, x0.im, x1.re, x1.im};
                    }
                    apply(b);
                    for (size_t r = 0; r < 4; ++r) {
                        runs[r][k * stride] = {b[r][0], b[r][1]};
                        runs[r][(k + 1) * stride] = {b[r][2], b[r][3]};
                    }
                }
            }
            if (k < len) {
                // A last single group: the upper lanes compute a copy that is dropped.
                V b[4];
                for (size_t r = 0; r < 4; ++r) {
                    const Complex<T> x = runs[r][k * stride];
                    b[r] = V{x.re, x.im, x.re, x.im};
                }
                apply(b);
                for (size_t r = 0; r < 4; ++r) runs[r][k * stride] = {b[r][0], b[r][1]};
            }
        }
    }
};

template <class T>
void swap_runs(Complex<T>* __restrict x, Complex<T>* __restrict y, size_t len, size_t stride) {
    size_t k = 0;
    if (stride == 1 && far_apart(x, y)) {
        constexpr size_t kTile = 65536 / sizeof(Complex<T>);
        alignas(64) Complex<T> tile[kTile];
        for (; k + kTile <= len; k += kTile) {
            std::memcpy(static_cast<void*>(tile), x + k, sizeof tile);
            std::memcpy(static_cast<void*>(x + k), y + k, sizeof tile);
            std::memcpy(static_cast<void*>(y + k), tile, sizeof tile);
        }
    }
    for (size_t i = k * stride; i < len * stride; i += stride) std::swap(x[i], y[i]);
}

// Qubits reach the kernels unchecked from other layers; an out-of-range or
// repeated qubit would make the index arithmetic leave the vector.
void check_qubits(const char* kernel, size_t n_qubits, std::initializer_list<size_t> qubits) {
    for (auto it = qubits.begin(); it != qubits.end(); ++it) {
        if (*it >= n_qubits) {
            fault(std::string(kernel) + ": qubit " + std::to_string(*it) + " out of range (n_qubits=" +
                  std::to_string(n_qubits) + ")");
        }
        for (auto jt = qubits.begin(); jt != it; ++jt) {
            if (*jt == *it) fault(std::string(kernel) + ": qubit " + std::to_string(*it) + " repeated");
        }
    }
}

// Group numbers [k0, k1) in runs along which the base index moves with a
// fixed stride: the bits of k below the first inserted position pass through
// unchanged (stride 1); when the lowest positions are inserted themselves,
// consecutive k step the base by a power of two instead. `pos` is ascending.
template <size_t N, class Run>
void for_runs(size_t k0, size_t k1, const size_t (&pos)[N], const Run& run) {
    size_t r = 0;
    while (r < N && pos[r] == r) ++r;
    const size_t stride = size_t{1} << r;
    // k bits below seg_bits map linearly onto the base index.
    const size_t seg_bits = r < N ? pos[r] - r : sizeof(size_t) * 8;
    const size_t seg_mask = seg_bits >= sizeof(size_t) * 8 ? ~size_t{0} : (size_t{1} << seg_bits) - 1;
    for (size_t k = k0; k < k1;) {
        const size_t left_in_segment = seg_mask - (k & seg_mask);  // minus one, to stay in range
        const size_t len = std::min(left_in_segment, k1 - k - 1) + 1;
        if constexpr (N == 2) run(insert_zero_bits(k, pos[0], pos[1]), len, stride);
        else run(insert_zero_bits(k, pos[0], pos[1], pos[2]), len, stride);
        k += len;
    }
}

// Large states are walked with strides of up to half their size; with 4 KiB
// pages such walks thrash the TLB. Asking for huge pages before the first
// touch lets the kernel back the vector with 2 MiB pages where it can.
void advise_huge_pages(void* data, size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

template <class T>
void StateVector<T>::check_creatable(size_t n_qubits) {
    if (n_qubits == 0) fault("qubit 수는 1 이상이어야 합니다");
    ensure_state_fits("state vector", n_qubits, n_qubits, sizeof(Complex<T>));
}

template <class T>
StateVector<T>::StateVector(size_t n_qubits) : n_qubits_(n_qubits) {
    check_creatable(n_qubits);
    const size_t n = size_t{1} << n_qubits;
    amps_.reserve(n);
    advise_huge_pages(amps_.data(), n * sizeof(Complex<T>));
    amps_.resize(n);
    amps_[0] = Complex<T>{T(1), T(0)};
}

template <class T>
void apply_single_qubit_gate(StateVector<T>& sv, const Mat2<T>& m, size_t target) {
    check_qubits("apply_single_qubit_gate", sv.n_qubits(), {target});
    const size_t n = sv.size(), half = size_t{1} << target, block = half << 1;
    Complex<T>* a = sv.data();
    const PairStep<T> step(m);
    if (n > block || n < kParallelThreshold) {
        for_items(n, n / block, [&](size_t b0, size_t b1) {
            if (half == 1) {
                // Blocks of one pair each: one loop over neighbours, not a loop per block.
                step.adjacent(a + 2 * b0, b1 - b0);
            } else {
                for (size_t b = b0; b < b1; ++b) step(a + b * block, a + b * block + half, half, 1);
            }
        });
    } else {
        // One block: the pairs across the two halves are the items.
        for_items(n, half, [&](size_t k0, size_t k1) { step(a + k0, a + half + k0, k1 - k0, 1); });
    }
}

template <class T>
void apply_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, size_t control, size_t target) {
    check_qubits("apply_controlled_gate", sv.n_qubits(), {control, target});
    const size_t n = sv.size(), pos[2] = {std::min(control, target), std::max(control, target)};
    const size_t cbit = size_t{1} << control, tbit = size_t{1} << target;
    Complex<T>* a = sv.data();
    const PairStep<T> step(m);
    for_items(n, n / 4, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, pos, [&](size_t g, size_t len, size_t stride) {
            step(a + g + cbit, a + g + cbit + tbit, len, stride);
        });
    });
}

template <class T>
void apply_doubly_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, size_t c1, size_t c2, size_t target) {
    check_qubits("apply_doubly_controlled_gate", sv.n_qubits(), {c1, c2, target});
    size_t pos[3] = {c1, c2, target};
    std::sort(pos, pos + 3);
    const size_t n = sv.size(), cbits = (size_t{1} << c1) + (size_t{1} << c2), tbit = size_t{1} << target;
    Complex<T>* a = sv.data();
    const PairStep<T> step(m);
    for_items(n, n / 8, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, pos, [&](size_t g, size_t len, size_t stride) {
            step(a + g + cbits, a + g + cbits + tbit, len, stride);
        });
    });
}

template <class T>
void apply_two_qubit_gate(StateVector<T>& sv, const Mat4<T>& u, size_t q0, size_t q1) {
    check_qubits("apply_two_qubit_gate", sv.n_qubits(), {q0, q1});
    const size_t n = sv.size(), pos[2] = {std::min(q0, q1), std::max(q0, q1)};
    const size_t b0 = size_t{1} << q0, b1 = size_t{1} << q1;
    Complex<T>* a = sv.data();
    const QuadStep<T> step{u};
    for_items(n, n / 4, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, pos, [&](size_t g, size_t len, size_t stride) {
            step(a + g, a + g + b0, a + g + b1, a + g + b0 + b1, len, stride);
        });
    });
}

template <class T>
void apply_controlled_swap(StateVector<T>& sv, size_t control, size_t qa, size_t qb) {
    check_qubits("apply_controlled_swap", sv.n_qubits(), {control, qa, qb});
    size_t pos[3] = {control, qa, qb};
    std::sort(pos, pos + 3);
    const size_t n = sv.size(), cbit = size_t{1} << control, abit = size_t{1} << qa, bbit = size_t{1} << qb;
    Complex<T>* a = sv.data();
    for_items(n, n / 8, [&](size_t k0, size_t k1) {
        for_runs(k0, k1, pos, [&](size_t g, size_t len, size_t stride) {
            swap_runs(a + g + cbit + abit, a + g + cbit + bbit, len, stride);
        });
    });
}

template <class T>
void apply_gate_typed(StateVector<T>& sv, const Gate& gate, std::span<const size_t> targets) {
    const size_t need = gate.n_qubits();
    if (targets.size() < need) {
        fault("apply_gate_typed: " + std::string(gate_info(gate.kind).name) + " needs " + std::to_string(need) +
              " qubits, got " + std::to_string(targets.size()));
    }
    if (gate.is_single_qubit()) {
        apply_single_qubit_gate(sv, matrix_2x2<T>(gate), targets[0]);
        return;
    }
    const auto controlled = [&](Gate single) {
        apply_controlled_gate(sv, matrix_2x2<T>(single), targets[0], targets[1]);
    };
    const auto& p = gate.params;
    const Complex<T> one{T(1), T(0)}, zero{}, minus_one{T(-1), T(0)};
    switch (gate.kind) {
        case GateKind::CNOT: return controlled(make_gate(GateKind::X));
        case GateKind::CY: return controlled(make_gate(GateKind::Y));
        case GateKind::CH: return controlled(make_gate(GateKind::H));
        case GateKind::CRx: return controlled(make_gate(GateKind::Rx, p[0]));
        case GateKind::CRy: return controlled(make_gate(GateKind::Ry, p[0]));
        case GateKind::CRz: return controlled(make_gate(GateKind::Rz, p[0]));
        case GateKind::CP: return controlled(make_gate(GateKind::P, p[0]));
        case GateKind::CU3: return controlled(make_gate(GateKind::U, p[0], p[1], p[2]));
        case GateKind::CU:
            return apply_controlled_gate(sv, cu_block<T>(gate), targets[0], targets[1]);
        case GateKind::CZ: {
            const Mat4<T> u{one, zero, zero, zero, zero, one, zero, zero,
                            zero, zero, one, zero, zero, zero, zero, minus_one};
            return apply_two_qubit_gate(sv, u, targets[0], targets[1]);
        }
        case GateKind::SWAP: {
            const Mat4<T> u{one, zero, zero, zero, zero, zero, one, zero,
                            zero, one, zero, zero, zero, zero, zero, one};
            return apply_two_qubit_gate(sv, u, targets[0], targets[1]);
        }
        case GateKind::Toffoli:
            return apply_doubly_controlled_gate(sv, matrix_2x2<T>(make_gate(GateKind::X)), targets[0], targets[1],
                                                targets[2]);
        case GateKind::Fredkin: return apply_controlled_swap(sv, targets[0], targets[1], targets[2]);
        default: fault("apply_gate_typed: unknown gate kind " + std::to_string(static_cast<int>(gate.kind)));
    }
}

#define LUMO_INSTANTIATE(T)                                                                                  \
    template class StateVector<T>;                                                                           \
    template void apply_single_qubit_gate<T>(StateVector<T>&, const Mat2<T>&, size_t);                      \
    template void apply_controlled_gate<T>(StateVector<T>&, const Mat2<T>&, size_t, size_t);                \
    template void apply_doubly_controlled_gate<T>(StateVector<T>&, const Mat2<T>&, size_t, size_t, size_t); \
    template void apply_two_qubit_gate<T>(StateVector<T>&, const Mat4<T>&, size_t, size_t);                 \
    template void apply_controlled_swap<T>(StateVector<T>&, size_t, size_t, size_t);                        \
    template void apply_gate_typed<T>(StateVector<T>&, const Gate&, std::span<const size_t>);

LUMO_INSTANTIATE(double)
LUMO_INSTANTIATE(float)

#undef LUMO_INSTANTIATE

}  // namespace lumo::core
