#include "transpiler/decompose.hpp"

namespace lumo::transpiler {

ZyzAngles decompose_unitary_zyz(const Complex2x2&) { return {}; }

void append_unitary(simulator::Circuit&, const Complex2x2&, std::size_t) {}

}  // namespace lumo::transpiler
