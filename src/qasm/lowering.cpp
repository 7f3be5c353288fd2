#include "qasm/lowering.hpp"

#if __has_include("simulator/circuit.hpp")
#include "simulator/circuit.hpp"

namespace lumo::qasm {

lumo::simulator::Circuit parse_qasm(std::string_view) {
    throw QasmError::unsupported("OpenQASM import", kPlannedV04);
}

}  // namespace lumo::qasm
#endif
