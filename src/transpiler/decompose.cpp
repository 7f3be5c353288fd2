#include "transpiler/decompose.hpp"

#include <cmath>

namespace lumo::transpiler {

namespace {

using C = core::Complex<double>;

// Below this modulus an entry's argument is noise and is not used.
constexpr double kTiny = 1e-12;

double arg(C z) { return std::atan2(z.im, z.re); }
double modulus(C z) { return std::hypot(z.re, z.im); }

}  // namespace

ZyzAngles decompose_unitary_zyz(const Complex2x2& m) {
    const C det = m[0] * m[3] - m[1] * m[2];
    ZyzAngles a;
    a.alpha = std::atan2(det.im, det.re) * 0.5;

    // Divide out e^{i·alpha} so the rest has determinant 1.
    const C unphase{std::cos(a.alpha), -std::sin(a.alpha)};
    const C m00 = m[0] * unphase;
    const C m10 = m[2] * unphase;
    const C m11 = m[3] * unphase;

    const double r0 = modulus(m00);
    const double r1 = modulus(m10);
    a.gamma = 2.0 * std::atan2(r1, r0);

    if (r0 > kTiny && r1 > kTiny) {
        const double a11 = arg(m11);
        const double a10 = arg(m10);
        a.beta = a11 + a10;
        a.delta = a11 - a10;
    } else {
        // Only beta + delta (diagonal) or beta - delta (anti-diagonal) is
        // determined; put it all into beta. An off-diagonal of exactly kTiny
        // beside a diagonal above it is still the diagonal case: its phase
        // would lose the diagonal's phases.
        a.delta = 0.0;
        const bool anti_diagonal = r1 >= kTiny && r0 <= kTiny;
        a.beta = anti_diagonal ? 2.0 * arg(m10) : 2.0 * arg(m11);
    }
    return a;
}

void append_unitary(simulator::Circuit& circuit, const Complex2x2& m, std::size_t qubit) {
    const ZyzAngles a = decompose_unitary_zyz(m);
    circuit.rz(qubit, a.delta).ry(qubit, a.gamma).rz(qubit, a.beta);
    circuit.set_global_phase(circuit.global_phase() + a.alpha);
}

}  // namespace lumo::transpiler
