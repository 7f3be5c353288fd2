#include "core/gates.hpp"

#include <cmath>

#include "core/fault.hpp"
#include "core/text_forms.hpp"

namespace lumo::core {
namespace {

constexpr std::array<GateInfo, kGateKindCount> kGateTable{{
    {"H", 1, 0, {}, {"qubit"}},
    {"X", 1, 0, {}, {"qubit"}},
    {"Y", 1, 0, {}, {"qubit"}},
    {"Z", 1, 0, {}, {"qubit"}},
    {"S", 1, 0, {}, {"qubit"}},
    {"Sdg", 1, 0, {}, {"qubit"}},
    {"T", 1, 0, {}, {"qubit"}},
    {"Tdg", 1, 0, {}, {"qubit"}},
    {"Sx", 1, 0, {}, {"qubit"}},
    {"Sxdg", 1, 0, {}, {"qubit"}},
    {"Rx", 1, 1, {"theta"}, {"qubit"}},
    {"Ry", 1, 1, {"theta"}, {"qubit"}},
    {"Rz", 1, 1, {"theta"}, {"qubit"}},
    {"P", 1, 1, {"lambda"}, {"qubit"}},
    {"U2", 1, 2, {"phi", "lambda"}, {"qubit"}},
    {"U", 1, 3, {"theta", "phi", "lambda"}, {"qubit"}},
    {"Id", 1, 0, {}, {"qubit"}},
    {"CNOT", 2, 0, {}, {"control", "target"}},
    {"CZ", 2, 0, {}, {"qubit a", "qubit b"}},
    {"CY", 2, 0, {}, {"control", "target"}},
    {"CH", 2, 0, {}, {"control", "target"}},
    {"CRx", 2, 1, {"theta"}, {"control", "target"}},
    {"CRy", 2, 1, {"theta"}, {"control", "target"}},
    {"CRz", 2, 1, {"theta"}, {"control", "target"}},
    {"CP", 2, 1, {"lambda"}, {"control", "target"}},
    {"CU3", 2, 3, {"theta", "phi", "lambda"}, {"control", "target"}},
    {"CU", 2, 4, {"theta", "phi", "lambda", "gamma"}, {"control", "target"}},
    {"SWAP", 2, 0, {}, {"qubit a", "qubit b"}},
    {"Toffoli", 3, 0, {}, {"control 1", "control 2", "target"}},
    {"Fredkin", 3, 0, {}, {"control", "swap qubit a", "swap qubit b"}},
}};

struct SinCos {
    double s, c;
};
inline SinCos sincos_of(double x) { return {std::sin(x), std::cos(x)}; }

constexpr double K = kInvSqrt2;
using M = Mat2<double>;

M u_matrix(double theta, double phi, double lambda) {
    const auto [s, c] = sincos_of(theta * 0.5);
    const auto l = sincos_of(lambda);
    const auto p = sincos_of(phi);
    const auto pl = sincos_of(phi + lambda);
    return M{{{c, 0.0}, {-(s * l.c), -(s * l.s)}, {s * p.c, s * p.s}, {c * pl.c, c * pl.s}}};
}

}  // namespace

const GateInfo& gate_info(GateKind kind) { return kGateTable[static_cast<std::size_t>(kind)]; }

Mat2<double> matrix_2x2_f64(const Gate& g) {
    const auto& a = g.params;
    switch (g.kind) {
        case GateKind::H: return M{{{K, 0}, {K, 0}, {K, 0}, {-K, 0}}};
        case GateKind::X: return M{{{0, 0}, {1, 0}, {1, 0}, {0, 0}}};
        case GateKind::Y: return M{{{0, 0}, {0, -1}, {0, 1}, {0, 0}}};
        case GateKind::Z: return M{{{1, 0}, {0, 0}, {0, 0}, {-1, 0}}};
        case GateKind::S: return M{{{1, 0}, {0, 0}, {0, 0}, {0, 1}}};
        case GateKind::Sdg: return M{{{1, 0}, {0, 0}, {0, 0}, {0, -1}}};
        case GateKind::T: return M{{{1, 0}, {0, 0}, {0, 0}, {K, K}}};
        case GateKind::Tdg: return M{{{1, 0}, {0, 0}, {0, 0}, {K, -K}}};
        case GateKind::Sx: return M{{{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}}};
        case GateKind::Sxdg: return M{{{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}}};
        case GateKind::Rx: {
            const auto [s, c] = sincos_of(a[0] * 0.5);
            return M{{{c, 0}, {0, -s}, {0, -s}, {c, 0}}};
        }
        case GateKind::Ry: {
            const auto [s, c] = sincos_of(a[0] * 0.5);
            return M{{{c, 0}, {-s, 0}, {s, 0}, {c, 0}}};
        }
        case GateKind::Rz: {
            const auto lo = sincos_of(a[0] * -0.5);
            const auto hi = sincos_of(a[0] * 0.5);
            return M{{{lo.c, lo.s}, {0, 0}, {0, 0}, {hi.c, hi.s}}};
        }
        case GateKind::P: {
            const auto l = sincos_of(a[0]);
            return M{{{1, 0}, {0, 0}, {0, 0}, {l.c, l.s}}};
        }
        case GateKind::U2: {
            const double phi = a[0], lambda = a[1];
            const auto l = sincos_of(lambda);
            const auto p = sincos_of(phi);
            const auto pl = sincos_of(lambda + phi);
            return M{{{K, 0}, {l.c * -K, l.s * -K}, {p.c * K, p.s * K}, {pl.c * K, pl.s * K}}};
        }
        case GateKind::U: return u_matrix(a[0], a[1], a[2]);
        case GateKind::Id: return M{{{1, 0}, {0, 0}, {0, 0}, {1, 0}}};
        default: fault("matrix_2x2는 단일 큐비트 게이트에만 사용 가능");
    }
}

Mat2<float> matrix_2x2_f32(const Gate& g) {
    const M m = matrix_2x2_f64(g);
    Mat2<float> out;
    for (std::size_t i = 0; i < 4; ++i) out[i] = {static_cast<float>(m[i].re), static_cast<float>(m[i].im)};
    return out;
}

Mat2<double> cu_block_f64(const Gate& g) {
    M m = u_matrix(g.params[0], g.params[1], g.params[2]);
    const auto f = sincos_of(g.params[3]);
    for (auto& e : m) e = {e.re * f.c - e.im * f.s, e.im * f.c + e.re * f.s};
    return m;
}

Mat2<float> cu_block_f32(const Gate& g) {
    const M u = u_matrix(g.params[0], g.params[1], g.params[2]);
    const auto f64 = sincos_of(g.params[3]);
    const float fc = static_cast<float>(f64.c), fs = static_cast<float>(f64.s);
    Mat2<float> out;
    for (std::size_t i = 0; i < 4; ++i) {
        const float a = static_cast<float>(u[i].re), b = static_cast<float>(u[i].im);
        out[i] = {a * fc - b * fs, b * fc + a * fs};
    }
    return out;
}

std::string gate_text(const Gate& g) {
    const GateInfo& info = gate_info(g.kind);
    std::string out(info.name);
    if (info.n_params == 0) return out;
    out += '(';
    for (std::size_t i = 0; i < info.n_params; ++i) {
        if (i) out += ", ";
        out += debug_f64(g.params[i]);
    }
    out += ')';
    return out;
}

}  // namespace lumo::core
