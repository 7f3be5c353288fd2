#pragma once
// Unitarity test of a 2x2 complex matrix: every entry of M·M† must lie within
// a tolerance of the identity.

#include <array>
#include <cstddef>

#include "core/complex.hpp"
#include "core/errors.hpp"

namespace lumo::transpiler {

// Row-major m00, m01, m10, m11.
using Complex2x2 = std::array<core::Complex<double>, 4>;

// The worst entry of M·M† (first in row-major order on a tie); what() is
// "matrix is not unitary: (M·M†)[r,c] = a+bi (expected x+yi, |error|=e, tol=t)".
class UnitarityError : public core::UserError {
public:
    UnitarityError(std::size_t row, std::size_t col, core::Complex<double> actual, core::Complex<double> expected,
                   double error, double tol);

    std::size_t row;
    std::size_t col;
    core::Complex<double> actual;
    core::Complex<double> expected;
    double error;
    double tol;
};

// Throws UnitarityError when an entry's error is strictly above tol. NaN
// errors never fail.
void is_unitary_2x2(const Complex2x2& m, double tol);

}  // namespace lumo::transpiler
