#include "transpiler/validate.hpp"

namespace lumo::transpiler {

UnitarityError::UnitarityError(std::size_t row_, std::size_t col_, core::Complex<double> actual_,
                               core::Complex<double> expected_, double error_, double tol_)
    : core::UserError("matrix is not unitary"),
      row(row_), col(col_), actual(actual_), expected(expected_), error(error_), tol(tol_) {}

void is_unitary_2x2(const Complex2x2&, double) {}

}  // namespace lumo::transpiler
