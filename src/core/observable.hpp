#pragma once
// A weighted sum of Pauli strings, the operator whose expectation value a run
// reports. Strings are written as in the counts keys: one letter per qubit
// from I, X, Y, Z, qubit 0 rightmost. Every constructor and operation
// validates first and throws UserError with a one-line message naming the
// offending term, so a failed call changes nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/complex.hpp"

namespace lumo::core {

struct PauliTerm {
    std::string label;  // num_qubits letters, qubit 0 last
    C64 coeff;
    friend bool operator==(const PauliTerm&, const PauliTerm&) = default;
};

class Observable {
public:
    using ListEntry = std::pair<std::string, C64>;
    using SparseEntry = std::tuple<std::string, std::vector<std::size_t>, C64>;

    // Terms in the given order. The width comes from the first label, or from
    // num_qubits when given (required for an empty list).
    static Observable from_list(const std::vector<ListEntry>& terms, std::optional<std::size_t> num_qubits = {});
    // Letters on the listed qubits, identity elsewhere.
    static Observable from_sparse_list(const std::vector<SparseEntry>& terms, std::size_t num_qubits);

    std::size_t num_qubits() const { return num_qubits_; }
    const std::vector<PauliTerm>& terms() const { return terms_; }
    // True when no coefficient has an imaginary part.
    bool is_real() const;

    // Concatenation of the terms (other's negated for -); both must have the
    // same width.
    Observable plus(const Observable& other) const;
    Observable minus(const Observable& other) const;
    // Every weight times s (finite, and every product finite).
    Observable scaled(C64 s) const;
    // Equal strings merged in order of first appearance; zero weights dropped.
    Observable simplify() const;

    // Same width and the same terms in the same order with the same weights.
    friend bool operator==(const Observable&, const Observable&) = default;

private:
    Observable(std::size_t num_qubits, std::vector<PauliTerm> terms)
        : num_qubits_(num_qubits), terms_(std::move(terms)) {}

    std::size_t num_qubits_ = 0;
    std::vector<PauliTerm> terms_;
};

// "1.5", "(0.5+2j)" style text of a weight, shortest round-trip digits.
std::string weight_text(C64 w);

}  // namespace lumo::core
