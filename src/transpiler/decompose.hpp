#pragma once
// Z-Y-Z Euler decomposition of a single-qubit unitary:
// M = e^{i·alpha} · Rz(beta) · Ry(gamma) · Rz(delta).

#include <cstddef>

#include "simulator/circuit.hpp"
#include "transpiler/validate.hpp"

namespace lumo::transpiler {

struct ZyzAngles {
    double alpha = 0.0;
    double beta = 0.0;
    double gamma = 0.0;
    double delta = 0.0;
};

// No check: the matrix is taken to be unitary.
ZyzAngles decompose_unitary_zyz(const Complex2x2& m);

// Appends rz(delta), ry(gamma), rz(beta) on the qubit (even zero angles) and
// adds alpha to the global phase. The caller checks the qubit index.
void append_unitary(simulator::Circuit& circuit, const Complex2x2& m, std::size_t qubit);

}  // namespace lumo::transpiler
