#include "qasm/exporter.hpp"

#include "core/fault.hpp"

namespace lumo::qasm {

std::string circuit_to_qasm(const lumo::simulator::Circuit& circuit, bool version3) {
    (void)circuit;
    (void)version3;
    lumo::core::fault("QASM export: not built yet");
}

}  // namespace lumo::qasm
