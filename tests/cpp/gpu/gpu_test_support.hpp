#pragma once
// Shared by the GPU tests: getting a backend (skip without an adapter, fail in
// CI), random operations and the CPU reference they are compared with.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/density.hpp"
#include "core/statevector.hpp"
#include "gpu/density.hpp"
#include "gpu/statevector.hpp"

namespace lumo::gpu::test_support {

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// Runs make(); a NoAdapter skips the test outside CI and fails it in CI.
#define LUMO_GPU_BACKEND_OR_SKIP(var, make)                                              \
    decltype(make) var;                                                                  \
    try {                                                                                \
        var = make;                                                                      \
    } catch (const ::lumo::gpu::GpuError& e) {                                           \
        if (e.kind() != ::lumo::gpu::GpuErrorKind::NoAdapter) throw;                     \
        if (::lumo::gpu::test_support::in_ci()) FAIL() << "CI is set but: " << e.what(); \
        GTEST_SKIP() << e.what();                                                        \
    }

using core::C32;
using core::Mat2;
using core::Mat4;

inline C32 random_c32(std::mt19937_64& rng) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const float re = d(rng);
    const float im = d(rng);
    return {re, im};
}

// A random unitary: a product of rotations, so the state stays normalised
// and errors do not grow.
inline Mat2<float> random_unitary2(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> a(0.0, 6.283185307179586);
    const double th = a(rng), ph = a(rng), la = a(rng);
    const double c = std::cos(th / 2), s = std::sin(th / 2);
    return {C32{static_cast<float>(c), 0.0f},
            C32{static_cast<float>(-std::cos(la) * s), static_cast<float>(-std::sin(la) * s)},
            C32{static_cast<float>(std::cos(ph) * s), static_cast<float>(std::sin(ph) * s)},
            C32{static_cast<float>(std::cos(ph + la) * c), static_cast<float>(std::sin(ph + la) * c)}};
}

// Kronecker product of two random unitaries times a random diagonal phase:
// unitary, with all 16 entries generally distinct.
inline Mat4<float> random_unitary4(std::mt19937_64& rng) {
    const Mat2<float> a = random_unitary2(rng);
    const Mat2<float> b = random_unitary2(rng);
    std::uniform_real_distribution<double> d(0.0, 6.283185307179586);
    Mat4<float> out{};
    for (unsigned r = 0; r < 4; ++r) {
        const double ph = d(rng);
        const C32 phase{static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
        for (unsigned c = 0; c < 4; ++c) {
            // Index 2*bit(q1) + bit(q0): a acts on q1, b on q0.
            out[r * 4 + c] = phase * (a[(r >> 1) * 2 + (c >> 1)] * b[(r & 1) * 2 + (c & 1)]);
        }
    }
    return out;
}

inline std::vector<C32> random_state(std::mt19937_64& rng, unsigned n) {
    std::vector<C32> s(std::size_t{1} << n);
    double norm = 0;
    for (C32& a : s) {
        a = random_c32(rng);
        norm += a.norm_sq();
    }
    const float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (C32& a : s) a = inv * a;
    return s;
}

inline std::vector<WgpuStatevectorOp> random_ops(std::mt19937_64& rng, unsigned n, std::size_t count) {
    std::vector<WgpuStatevectorOp> ops;
    std::uniform_int_distribution<unsigned> q(0, n - 1);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned kind = n >= 2 ? static_cast<unsigned>(rng() % 3) : 0;
        const unsigned a = q(rng);
        unsigned b = q(rng);
        while (n >= 2 && b == a) b = q(rng);
        if (kind == 0)
            ops.emplace_back(sv::Single{a, random_unitary2(rng)});
        else if (kind == 1)
            ops.emplace_back(sv::Two{a, b, random_unitary4(rng)});
        else
            ops.emplace_back(sv::Controlled1q{a, b, random_unitary2(rng)});
    }
    return ops;
}

// The CPU path applies the same ops with the core's kernels.
inline std::vector<C32> cpu_reference(std::vector<C32> state, const std::vector<WgpuStatevectorOp>& ops) {
    const unsigned n = static_cast<unsigned>(std::countr_zero(state.size()));
    core::StateVectorF32 sv(n);
    sv.amplitudes() = std::move(state);
    for (const WgpuStatevectorOp& op : ops) {
        if (const auto* s = std::get_if<sv::Single>(&op))
            core::apply_single_qubit_gate(sv, s->matrix, s->target);
        else if (const auto* t = std::get_if<sv::Two>(&op))
            core::apply_two_qubit_gate(sv, t->matrix, t->q0, t->q1);
        else {
            const auto& c = std::get<sv::Controlled1q>(op);
            core::apply_controlled_gate(sv, c.matrix, c.ctrl, c.tgt);
        }
    }
    return std::move(sv.amplitudes());
}

inline float max_abs_diff(const std::vector<C32>& a, const std::vector<C32>& b) {
    float worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max({worst, std::abs(a[i].re - b[i].re), std::abs(a[i].im - b[i].im)});
    }
    return worst;
}

}  // namespace lumo::gpu::test_support
