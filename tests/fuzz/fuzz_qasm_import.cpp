// OpenQASM importer: any bytes give a circuit or a QasmError, nothing else.
// A circuit that comes back must keep the builders' invariants.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qasm/error.hpp"
#include "qasm/lowering.hpp"
#include "simulator/circuit.hpp"

namespace {

using namespace lumo;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_qasm_import: %s\n", what);
    std::abort();
}

// Walks only the top-level list, without entering block bodies. A gate needs exactly as many
// targets as its kind acts on, and each gate target, measured qubit or cbit and reset qubit must
// lie below the circuit's register sizes; other kinds pass unchecked.
void check_top_level(const simulator::Circuit& c) {
    for (const simulator::Instruction& ins : c.instructions()) {
        if (const auto* g = ins.get_if<simulator::ApplyGate>()) {
            if (g->targets.size() != g->gate.n_qubits()) fail("gate arity");
            for (std::size_t q : g->targets)
                if (q >= c.n_qubits()) fail("gate qubit out of range");
        } else if (const auto* m = ins.get_if<simulator::Measure>()) {
            if (m->qubit >= c.n_qubits() || m->cbit >= c.n_cbits()) fail("measure out of range");
        } else if (const auto* r = ins.get_if<simulator::Reset>()) {
            if (r->qubit >= c.n_qubits()) fail("reset out of range");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Viewed with its explicit length: the bytes need no terminator, and embedded zero bytes stay
    // part of the text.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const simulator::Circuit c = qasm::parse_qasm(text);
        check_top_level(c);
    } catch (const qasm::QasmError& e) {
        // A QasmError is the accepted refusal, as long as its message is not empty; any other
        // exception escapes and the fuzzer records it as a crash.
        if (e.what()[0] == '\0') fail("empty error text");
    }
    return 0;
}
