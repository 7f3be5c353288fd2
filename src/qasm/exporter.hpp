#pragma once
// OpenQASM 2.0 / 3.0 export: Circuit -> text with one register q and one
// register c, one statement per line.

#include <string>

#include "simulator/circuit.hpp"

namespace lumo::qasm {

// Writes the circuit as OpenQASM 3.0 when version3 is true, 2.0 otherwise.
// Circuits the chosen version cannot express end in lumo::core::InternalFault;
// no partial text is returned then.
std::string circuit_to_qasm(const lumo::simulator::Circuit& circuit, bool version3);

}  // namespace lumo::qasm
