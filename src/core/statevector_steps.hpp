#pragma once
// The inner steps of the state-vector kernels, written once over the vector
// width W (bytes) and compiled per instruction set by
// statevector_kernels.cpp. Everything here is inlined into those wrappers, so
// wide vectors never cross a call (hence no ABI concerns).
//
// Rounding. Every amplitude is computed as in the scalar pair step: each
// product (xu - yv) + (xv + yu)i, the two products of a row added in matrix
// order. The vector forms compute the same operations lane by lane on
// (re, im) vectors: the imaginary parts of M are stored with the sign of the
// real lane folded in (-im, +im), and multiplying by -im then adding is
// exactly subtracting the product. Only the width changes, never a bit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/complex.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

#define LUMO_INLINE [[gnu::always_inline]] inline

namespace lumo::core::steps {

using std::size_t;

// Runs 256 MiB or more apart (a power of two in these kernels, so a multiple
// of 256 MiB): writing their lines back alternately was measured at about a
// sixth of the memory bandwidth, so such runs are written back tile by tile.
inline constexpr size_t kFarApartBytes = size_t{1} << 28;

LUMO_INLINE bool far_apart(const void* lo, const void* hi, size_t far_bytes) {
    return static_cast<size_t>(static_cast<const char*>(hi) - static_cast<const char*>(lo)) >= far_bytes;
}

// k with a 0 bit inserted at each of the ascending positions.
LUMO_INLINE size_t insert_zero_bits(size_t k, size_t lo, size_t hi) {
    const size_t low = (size_t{1} << lo) - 1;
    const size_t mid = ((size_t{1} << (hi - 1)) - 1) & ~low;
    const size_t high = ~((size_t{1} << (hi - 1)) - 1);
    return (k & low) | ((k & mid) << 1) | ((k & high) << 2);
}

LUMO_INLINE size_t insert_zero_bits(size_t k, size_t p0, size_t p1, size_t p2) {
    const size_t m0 = (size_t{1} << p0) - 1;
    const size_t m1 = ((size_t{1} << (p1 - 1)) - 1) & ~m0;
    const size_t m2 = ((size_t{1} << (p2 - 2)) - 1) & ~(m0 | m1);
    const size_t m3 = ~(m0 | m1 | m2);
    return (k & m0) | ((k & m1) << 1) | ((k & m2) << 2) | ((k & m3) << 3);
}

// Group numbers [k0, k1) in runs along which the base index moves with a
// fixed stride: the bits of k below the first inserted position pass through
// unchanged (stride 1); when the lowest positions are inserted themselves,
// consecutive k step the base by a power of two instead. `pos` is ascending.
template <size_t N, class Run>
LUMO_INLINE void for_runs(size_t k0, size_t k1, const size_t (&pos)[N], const Run& run) {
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

template <class T, size_t W>
struct Lanes {
    typedef T V __attribute__((vector_size(W)));
    static constexpr size_t kLanes = W / sizeof(T);
    static constexpr size_t kPerVec = kLanes / 2;  // complex numbers per vector

    LUMO_INLINE static V splat(T x) {
        V v;
        for (size_t l = 0; l < kLanes; ++l) v[l] = x;
        return v;
    }
    LUMO_INLINE static V signed_im(T im) {
        V v;
        for (size_t l = 0; l < kLanes; ++l) v[l] = l % 2 ? im : -im;
        return v;
    }
    LUMO_INLINE static V load(const Complex<T>* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    LUMO_INLINE static void store(Complex<T>* p, V v) { std::memcpy(static_cast<void*>(p), &v, sizeof v); }
    template <size_t... I>
    LUMO_INLINE static V swap_re_im(V v, std::index_sequence<I...>) {
        return __builtin_shufflevector(v, v, (I ^ 1)...);
    }
    LUMO_INLINE static V swap_re_im(V v) { return swap_re_im(v, std::make_index_sequence<kLanes>{}); }
    // Lane l takes the re/im lane (flipped when Flip) of the complex number
    // (l / 2 with bit H cleared, or set when Upper) of the same vector.
    template <size_t H, bool Upper, bool Flip, size_t... I>
    LUMO_INLINE static V partner(V v, std::index_sequence<I...>) {
        return __builtin_shufflevector(v, v,
                                       (2 * (Upper ? ((I / 2) | H) : ((I / 2) & ~H)) + ((I & 1) ^ size_t{Flip}))...);
    }
    template <size_t H, bool Upper, bool Flip>
    LUMO_INLINE static V partner(V v) {
        return partner<H, Upper, Flip>(v, std::make_index_sequence<kLanes>{});
    }
};

struct Nothing {
    template <class... A>
    explicit Nothing(const A&...) {}
};

// M applied to amplitude pairs, at vector width W; what does not fill a
// W-byte vector falls through to the 16-byte step and then to scalar code.
template <class T, size_t W>
struct PairStep {
    using L = Lanes<T, W>;
    using V = typename L::V;
    static constexpr size_t kPerVec = L::kPerVec;
    static constexpr size_t kTile = 65536 / sizeof(Complex<T>);  // far runs: 64 KiB per tile
    static constexpr size_t kShapes = kPerVec >= 8 ? 3 : kPerVec >= 4 ? 2 : kPerVec >= 2 ? 1 : 0;

    Mat2<T> m;
    V r00, i00, r01, i01, r10, i10, r11, i11;
    // Pairs inside one vector (distance 2^s < kPerVec): per lane, the
    // coefficients of the pair's lower and upper member for that lane's row.
    V xr[kShapes + 1], xi[kShapes + 1], yr[kShapes + 1], yi[kShapes + 1];
    std::conditional_t<(W > 16), PairStep<T, 16>, Nothing> narrow;

    LUMO_INLINE explicit PairStep(const Mat2<T>& mat)
        : m(mat), r00(L::splat(mat[0].re)), i00(L::signed_im(mat[0].im)), r01(L::splat(mat[1].re)),
          i01(L::signed_im(mat[1].im)), r10(L::splat(mat[2].re)), i10(L::signed_im(mat[2].im)),
          r11(L::splat(mat[3].re)), i11(L::signed_im(mat[3].im)), narrow(mat) {
        for (size_t s = 0; s < kShapes; ++s) {
            for (size_t l = 0; l < L::kLanes; ++l) {
                const bool upper = ((l / 2) >> s) & 1;
                const Complex<T> mx = upper ? mat[2] : mat[0], my = upper ? mat[3] : mat[1];
                xr[s][l] = mx.re, yr[s][l] = my.re;
                xi[s][l] = l % 2 ? mx.im : -mx.im, yi[s][l] = l % 2 ? my.im : -my.im;
            }
        }
    }

    LUMO_INLINE void pair(Complex<T>& x, Complex<T>& y) const {
        const T ur = x.re, ui = x.im, vr = y.re, vi = y.im;
        x.re = (m[0].re * ur - m[0].im * ui) + (m[1].re * vr - m[1].im * vi);
        x.im = (m[0].re * ui + m[0].im * ur) + (m[1].re * vi + m[1].im * vr);
        y.re = (m[2].re * ur - m[2].im * ui) + (m[3].re * vr - m[3].im * vi);
        y.im = (m[2].re * ui + m[2].im * ur) + (m[3].re * vi + m[3].im * vr);
    }

    // (u, v) <- M (u, v) for the pairs held lane-wise in two vectors.
    LUMO_INLINE void apply(V& u, V& v) const {
        const V su = L::swap_re_im(u), sv = L::swap_re_im(v);
        const V x = (r00 * u + i00 * su) + (r01 * v + i01 * sv);
        v = (r10 * u + i10 * su) + (r11 * v + i11 * sv);
        u = x;
    }

    // Pairs at distance 2^S inside each of n_vec vectors from a.
    template <size_t S>
    LUMO_INLINE void in_vectors(Complex<T>* a, size_t n_vec) const {
        constexpr size_t H = size_t{1} << S;
        for (size_t j = 0; j < n_vec; ++j) {
            const V w = L::load(a + j * kPerVec);
            const V x = L::template partner<H, false, false>(w), sx = L::template partner<H, false, true>(w);
            const V y = L::template partner<H, true, false>(w), sy = L::template partner<H, true, true>(w);
            L::store(a + j * kPerVec, (xr[S] * x + xi[S] * sx) + (yr[S] * y + yi[S] * sy));
        }
    }

    // M applied to the pairs (lo[k*stride], hi[k*stride]), k < len.
    LUMO_INLINE void runs(Complex<T>* __restrict lo, Complex<T>* __restrict hi, size_t len, size_t stride,
                          size_t far_bytes) const {
        size_t k = 0;
        if (stride == 1) {
            if (far_apart(lo, hi, far_bytes)) {
                // The upper results go through a small buffer so that each
                // tile's write-backs reach memory as two sequential runs.
                alignas(64) Complex<T> upper[kTile];
                for (; k + kTile <= len; k += kTile) {
                    for (size_t j = 0; j < kTile; j += kPerVec) {
                        V u = L::load(lo + k + j), v = L::load(hi + k + j);
                        apply(u, v);
                        L::store(lo + k + j, u);
                        L::store(upper + j, v);
                    }
                    std::memcpy(static_cast<void*>(hi + k), upper, sizeof upper);
                }
            }
            for (; k + kPerVec <= len; k += kPerVec) {
                V u = L::load(lo + k), v = L::load(hi + k);
                apply(u, v);
                L::store(lo + k, u);
                L::store(hi + k, v);
            }
        }
        if constexpr (W > 16) narrow.rest(lo, hi, k, len, stride);
        else rest(lo, hi, k, len, stride);
    }

    // The 16-byte step's handling of what is left from k on: strided runs and tails.
    LUMO_INLINE void rest(Complex<T>* __restrict lo, Complex<T>* __restrict hi, size_t k, size_t len,
                          size_t stride) const {
        static_assert(W == 16);
        if (stride == 1) {
            for (; k + kPerVec <= len; k += kPerVec) {
                V u = L::load(lo + k), v = L::load(hi + k);
                apply(u, v);
                L::store(lo + k, u);
                L::store(hi + k, v);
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
                V u = L::load(lo + k * stride), v = L::load(hi + k * stride);
                apply(u, v);
                L::store(lo + k * stride, u);
                L::store(hi + k * stride, v);
            }
        }
        for (; k < len; ++k) pair(lo[k * stride], hi[k * stride]);
    }

    // Blocks b0 <= b < b1 of 2 * half amplitudes from a: pair k of block b is
    // (k-th of its lower half, k-th of its upper half).
    LUMO_INLINE void blocks(Complex<T>* a, size_t half, size_t b0, size_t b1, size_t far_bytes) const {
        if (half < kPerVec) {
            Complex<T>* p = a + 2 * half * b0;
            const size_t n_vec = (b1 - b0) * 2 * half / kPerVec;
            if constexpr (kShapes >= 1)
                if (half == 1) in_vectors<0>(p, n_vec);
            if constexpr (kShapes >= 2)
                if (half == 2) in_vectors<1>(p, n_vec);
            if constexpr (kShapes >= 3)
                if (half == 4) in_vectors<2>(p, n_vec);
            // Whole blocks that do not fill a vector.
            if constexpr (W > 16) narrow.blocks(a, half, b0 + n_vec * kPerVec / (2 * half), b1, far_bytes);
            return;
        }
        if (half == 1) {
            // Blocks of one pair each: one loop over neighbours, not a loop per block.
            for (size_t b = b0; b < b1; ++b) {
                V u = L::load(a + 2 * b), v = L::load(a + 2 * b + 1);
                apply(u, v);
                L::store(a + 2 * b, u);
                L::store(a + 2 * b + 1, v);
            }
            return;
        }
        for (size_t b = b0; b < b1; ++b) runs(a + b * 2 * half, a + b * 2 * half + half, half, 1, far_bytes);
    }
};

// The inner step of the two-qubit kernel on four runs (local indices 0..3):
// b'_r = sum over k of U[r][k] b_k, products and sums in the order of the
// pair step, with the same lane-wise vectors.
template <class T, size_t W>
struct QuadStep {
    using L = Lanes<T, W>;
    using V = typename L::V;
    static constexpr size_t kPerVec = L::kPerVec;
    static constexpr size_t kTile = 16384 / sizeof(Complex<T>);

    V re[16], im[16];
    std::conditional_t<(W > 16), QuadStep<T, 16>, Nothing> narrow;

    LUMO_INLINE explicit QuadStep(const Mat4<T>& u) : narrow(u) {
        for (size_t e = 0; e < 16; ++e) re[e] = L::splat(u[e].re), im[e] = L::signed_im(u[e].im);
    }

    LUMO_INLINE void apply(V (&b)[4]) const {
        const V sb[4] = {L::swap_re_im(b[0]), L::swap_re_im(b[1]), L::swap_re_im(b[2]), L::swap_re_im(b[3])};
        V out[4];
        for (size_t r = 0; r < 4; ++r) {
            V acc = re[4 * r] * b[0] + im[4 * r] * sb[0];
            for (size_t c = 1; c < 4; ++c) acc = acc + (re[4 * r + c] * b[c] + im[4 * r + c] * sb[c]);
            out[r] = acc;
        }
        for (size_t r = 0; r < 4; ++r) b[r] = out[r];
    }

    LUMO_INLINE void whole(Complex<T>* const (&runs)[4], size_t at) const {
        V b[4];
        for (size_t r = 0; r < 4; ++r) b[r] = L::load(runs[r] + at);
        apply(b);
        for (size_t r = 0; r < 4; ++r) L::store(runs[r] + at, b[r]);
    }

    LUMO_INLINE void operator()(Complex<T>* a0, Complex<T>* a1, Complex<T>* a2, Complex<T>* a3, size_t len,
                                size_t stride, size_t far_bytes) const {
        Complex<T>* const runs[4] = {a0, a1, a2, a3};
        size_t k = 0;
        if (stride == 1) {
            if (far_apart(a0, a3, far_bytes)) {
                // As in the pair step: results gather in a tile, then go out run by run.
                alignas(64) Complex<T> out[4][kTile];
                for (; k + kTile <= len; k += kTile) {
                    for (size_t j = 0; j < kTile; j += kPerVec) {
                        V b[4];
                        for (size_t r = 0; r < 4; ++r) b[r] = L::load(runs[r] + k + j);
                        apply(b);
                        for (size_t r = 0; r < 4; ++r) L::store(out[r] + j, b[r]);
                    }
                    for (size_t r = 0; r < 4; ++r)
                        std::memcpy(static_cast<void*>(runs[r] + k), out[r], sizeof out[r]);
                }
            }
            for (; k + kPerVec <= len; k += kPerVec) whole(runs, k);
        }
        if constexpr (W > 16) narrow.rest(runs, k, len, stride);
        else rest(runs, k, len, stride);
    }

    LUMO_INLINE void rest(Complex<T>* const (&runs)[4], size_t k, size_t len, size_t stride) const {
        static_assert(W == 16);
        if constexpr (kPerVec == 1) {
            for (; k < len; ++k) whole(runs, k * stride);
        } else {
            if (stride == 1) {
                for (; k + 2 <= len; k += 2) whole(runs, k);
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

// The kernel bodies over a range of independent items, one per shape; the
// kernels hand item ranges to them (whole or split over the pool).

// Items: blocks of 2 * half amplitudes.
template <class T, size_t W>
LUMO_INLINE void single_blocks(Complex<T>* a, const Mat2<T>& m, size_t half, size_t b0, size_t b1, size_t far) {
    const PairStep<T, W> step(m);
    step.blocks(a, half, b0, b1, far);
}

// Items: pairs (k-th of the lower half, k-th of the upper half) of one block.
template <class T, size_t W>
LUMO_INLINE void single_halves(Complex<T>* a, const Mat2<T>& m, size_t half, size_t k0, size_t k1, size_t far) {
    const PairStep<T, W> step(m);
    step.runs(a + k0, a + half + k0, k1 - k0, 1, far);
}

// Items: group numbers k; the pair is (g + lo_off, g + hi_off) with g = k
// with zero bits inserted at `pos`.
template <class T, size_t W, size_t N>
LUMO_INLINE void pair_groups(Complex<T>* a, const Mat2<T>& m, const size_t (&pos)[N], size_t lo_off,
                             size_t hi_off, size_t k0, size_t k1, size_t far) {
    const PairStep<T, W> step(m);
    for_runs(k0, k1, pos, [&](size_t g, size_t len, size_t stride) {
        step.runs(a + g + lo_off, a + g + hi_off, len, stride, far);
    });
}

template <class T, size_t W>
LUMO_INLINE void quad_groups(Complex<T>* a, const Mat4<T>& u, const size_t (&pos)[2], size_t b0, size_t b1,
                             size_t k0, size_t k1, size_t far) {
    const QuadStep<T, W> step(u);
    for_runs(k0, k1, pos, [&](size_t g, size_t len, size_t stride) {
        step(a + g, a + g + b0, a + g + b1, a + g + b0 + b1, len, stride, far);
    });
}

// Exchange of the runs x[k*stride] and y[k*stride]: data movement only.
template <class T>
inline void swap_runs(Complex<T>* __restrict x, Complex<T>* __restrict y, size_t len, size_t stride,
                      size_t far_bytes) {
    size_t k = 0;
    if (stride == 1 && far_apart(x, y, far_bytes)) {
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

template <class T, size_t N>
inline void swap_groups(Complex<T>* a, const size_t (&pos)[N], size_t x_off, size_t y_off, size_t k0, size_t k1,
                        size_t far) {
    for_runs(k0, k1, pos, [&](size_t g, size_t len, size_t stride) {
        swap_runs(a + g + x_off, a + g + y_off, len, stride, far);
    });
}

}  // namespace lumo::core::steps

#undef LUMO_INLINE

#pragma GCC diagnostic pop
