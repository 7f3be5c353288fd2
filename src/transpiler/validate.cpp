#include "transpiler/validate.hpp"

#include <cmath>
#include <string>

#include "core/text_forms.hpp"

namespace lumo::transpiler {

namespace {

using C = core::Complex<double>;

std::string unitarity_text(std::size_t row, std::size_t col, C actual, C expected, double error, double tol) {
    std::string s = "matrix is not unitary: (M·M†)[";
    s += std::to_string(row);
    s += ',';
    s += std::to_string(col);
    s += "] = ";
    s += core::plain_f64(actual.re);
    s += '+';
    s += core::plain_f64(actual.im);
    s += "i (expected ";
    s += core::plain_f64(expected.re);
    s += '+';
    s += core::plain_f64(expected.im);
    s += "i, |error|=";
    s += core::exp3_f64(error);
    s += ", tol=";
    s += core::exp3_f64(tol);
    s += ')';
    return s;
}

// Strictly worse than the current worst, so an earlier entry wins a tie. A NaN
// error is reported only when no entry fails by a number.
bool worse(double error, double current) {
    if (std::isnan(error)) return false;
    return std::isnan(current) || error > current;
}

}  // namespace

UnitarityError::UnitarityError(std::size_t row_, std::size_t col_, C actual_, C expected_, double error_,
                               double tol_)
    : core::UserError(unitarity_text(row_, col_, actual_, expected_, error_, tol_)),
      row(row_), col(col_), actual(actual_), expected(expected_), error(error_), tol(tol_) {}

void is_unitary_2x2(const Complex2x2& m, double tol) {
    const C m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
    const C p[4] = {
        C{m00.norm_sq() + m01.norm_sq(), 0.0},
        m00 * m10.conj() + m01 * m11.conj(),
        m10 * m00.conj() + m11 * m01.conj(),
        C{m10.norm_sq() + m11.norm_sq(), 0.0},
    };
    int worst = -1;
    double worst_error = 0.0;
    for (int k = 0; k < 4; ++k) {
        const C expected{(k == 0 || k == 3) ? 1.0 : 0.0, 0.0};
        const double error = std::hypot(p[k].re - expected.re, p[k].im - expected.im);
        // A NaN entry is not within any tolerance, so a matrix with NaN is
        // never taken as unitary.
        if (error <= tol) continue;
        if (worst < 0 || worse(error, worst_error)) {
            worst = k;
            worst_error = error;
        }
    }
    if (worst < 0) return;
    const auto r = static_cast<std::size_t>(worst / 2);
    const auto c = static_cast<std::size_t>(worst % 2);
    throw UnitarityError(r, c, p[worst], C{r == c ? 1.0 : 0.0, 0.0}, worst_error, tol);
}

}  // namespace lumo::transpiler
