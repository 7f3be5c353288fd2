/*
 * Maps each Circuit gate method name to its English docstring in a constexpr table.
 * gate_method_doc looks a name up by linear scan and gives an empty view when no row matches.
 */
#pragma once
// English docstrings of the Circuit gate methods, by method name: what each
// gate does, after the method's text signature.

#include <string_view>

namespace lumo::bindings {

// One row holds the Python method name and the text that follows its signature. Both views refer
// to string literals of static lifetime, so a view returned from the table never dangles.
struct GateMethodDoc {
    std::string_view method;
    std::string_view doc;
};

// Every name appears once. If a name were added twice, gate_method_doc would return the earlier
// row's text because the scan stops at the first match. Row order has no other effect.
inline constexpr GateMethodDoc kGateMethodDocs[] = {
    {"h", "Appends a Hadamard gate on `qubit`."},
    {"x", "Appends a Pauli-X (NOT) gate on `qubit`."},
    {"y", "Appends a Pauli-Y gate on `qubit`."},
    {"z", "Appends a Pauli-Z gate on `qubit`."},
    {"s", "Appends an S gate (phase pi/2) on `qubit`."},
    {"sdg", "Appends an S-dagger gate (phase -pi/2) on `qubit`."},
    {"t", "Appends a T gate (phase pi/4) on `qubit`."},
    {"tdg", "Appends a T-dagger gate (phase -pi/4) on `qubit`."},
    {"sx", "Appends a square root of X on `qubit`."},
    {"sxdg", "Appends the inverse square root of X on `qubit`."},
    {"p", "Appends a phase gate diag(1, e^(i lambda)) on `qubit`; `lambda` may be a parameter."},
    {"u2", "Appends U2(phi, lambda) = U(pi/2, phi, lambda) on `qubit`; angles may be parameters."},
    {"u", "Appends the general one-qubit gate U(theta, phi, lambda) on `qubit`; angles may be parameters."},
    {"rx", "Appends a rotation exp(-i theta X / 2) on `qubit`; `theta` may be a parameter."},
    {"ry", "Appends a rotation exp(-i theta Y / 2) on `qubit`; `theta` may be a parameter."},
    {"rz", "Appends a rotation exp(-i theta Z / 2) on `qubit`; `theta` may be a parameter."},
    {"id", "Appends an identity gate on `qubit` (it changes nothing)."},
    {"cx", "Appends a controlled-X (CNOT) with `control` and `target`."},
    {"cz", "Appends a controlled-Z on `qubit0` and `qubit1`."},
    {"swap", "Appends a SWAP of `qubit0` and `qubit1`."},
    {"cy", "Appends a controlled-Y with `control` and `target`."},
    {"ch", "Appends a controlled-Hadamard with `control` and `target`."},
    {"crx", "Appends a controlled RX(theta) with `control` and `target`; `theta` may be a parameter."},
    {"cry", "Appends a controlled RY(theta) with `control` and `target`; `theta` may be a parameter."},
    {"crz", "Appends a controlled RZ(theta) with `control` and `target`; `theta` may be a parameter."},
    {"cp", "Appends a controlled phase gate P(lambda) with `control` and `target`; `lambda` may be a parameter."},
    {"cu3", "Appends a controlled U(theta, phi, lambda) with `control` and `target`; angles may be parameters."},
    {"cu", "Appends a controlled U(theta, phi, lambda) with the phase e^(i gamma) on the control's |1> branch."},
    {"ccx", "Appends a Toffoli (doubly controlled X) with controls `ctrl1`, `ctrl2` and `target`."},
    {"cswap", "Appends a Fredkin (controlled SWAP) of `target1` and `target2` with `control`."},
};

// The docstring of a gate method, or an empty view for an unknown name.
constexpr std::string_view gate_method_doc(std::string_view method) {
    // The function is constexpr, so a lookup with a literal name can be evaluated at compile time.
    // For example, "cx" returns the CNOT text.
    for (const GateMethodDoc& d : kGateMethodDocs) {
        if (d.method == method) return d.doc;
    }
    // A default-constructed view is empty, so a caller can test empty() to tell an unknown method
    // from a documented one.
    return {};
}

}  // namespace lumo::bindings
