#pragma once
// OpenQASM 2.0 / 3.0 import: text -> tokens -> syntax tree -> Circuit.

#include <string_view>

#include "qasm/error.hpp"

namespace lumo::simulator {
class Circuit;
}

namespace lumo::qasm {

// Lexes, parses and lowers one program. Throws QasmError on the first failure;
// nothing is returned then.
lumo::simulator::Circuit parse_qasm(std::string_view source);

}  // namespace lumo::qasm
