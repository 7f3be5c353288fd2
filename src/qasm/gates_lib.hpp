#pragma once
// Built-in gate library standing in for qelib1.inc and stdgates.inc. Gates the
// circuit model has natively but that the include files define by expansion
// (cy, ch, crx, cry, crz, cp, cu3, cu) are written out the same way, so an
// import uses only H, X, Y, Z, S, Sdg, T, Tdg, Rx, Ry, Rz, U, Id, CNOT, CZ,
// SWAP, Toffoli, Fredkin and changes of the global phase.

#include <cstddef>
#include <span>
#include <string_view>

#include "qasm/error.hpp"
#include "simulator/circuit.hpp"

namespace lumo::qasm {

// True when the name is built in and was applied; false (circuit untouched)
// for any other name. Throws QasmError on a wrong parameter or qubit count, or
// on a qubit used twice; nothing is appended then.
bool apply_named_gate(simulator::Circuit& circuit, std::string_view name, std::span<const simulator::ParamExpr> params,
                      std::span<const std::size_t> qubits, std::size_t line, std::size_t col);

// Controlled U(theta, phi, lambda) as two phase gates, two CNOTs and two U's.
// Angles may depend on input parameters (numbers give the plain gates).
using Angle = simulator::ParamExpr;
void apply_cu3(simulator::Circuit& circuit, std::size_t control, std::size_t target, const Angle& theta,
               const Angle& phi, const Angle& lambda);

// Throws a Lower QasmError naming the gate when a qubit repeats in the list.
void check_distinct_qubits(std::string_view gate, std::span<const std::size_t> qubits, std::size_t line,
                           std::size_t col);

}  // namespace lumo::qasm
