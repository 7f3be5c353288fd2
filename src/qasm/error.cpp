/*
 * Builds the OpenQASM importer's errors. Each named constructor fills only the fields its kind
 * reports into a QasmErrorFields and hands them to the QasmError constructor. That constructor
 * renders the user-visible text once through display_text and keeps the fields for callers that
 * inspect kind() or fields(). Fields a kind does not set keep their zero defaults, and that kind's
 * text never reads them.
 */
#include "qasm/error.hpp"

#include <utility>

namespace lumo::qasm {

namespace {
std::string num(std::uint64_t v) { return std::to_string(v); }
// Joins a position as "line:col", so at(3, 14) gives "3:14".
std::string at(std::uint64_t line, std::uint64_t col) { return num(line) + ":" + num(col); }
}  // namespace

std::string display_text(const QasmErrorFields& f) {
    // Each kind has one message shape; Lower and Unsupported carry no position, and the range
    // kinds show the index against the size.
    switch (f.kind) {
        case QasmErrorKind::Lex:
            return "qasm lex error at line " + at(f.line, f.col) + ": " + f.text;
        case QasmErrorKind::Parse:
            return "qasm parse error at line " + at(f.line, f.col) + ": " + f.text;
        case QasmErrorKind::Lower:
            return "qasm lower error: " + f.text;
        case QasmErrorKind::Unsupported:
            // The planned label is copied out of its string_view here, so the text no longer
            // depends on it.
            return "qasm unsupported feature: " + f.text + " (planned for " + std::string(f.planned) + ")";
        case QasmErrorKind::UnknownGate:
            return "qasm unknown gate '" + f.text + "' at line " + at(f.line, f.col);
        case QasmErrorKind::QubitCountMismatch:
            return "qasm gate '" + f.text + "' at line " + at(f.line, f.col) + " expected " + num(f.expected) +
                   " qubits, got " + num(f.got);
        case QasmErrorKind::QubitOutOfRange:
            return "qasm qubit index " + num(f.index) + " out of range (n_qubits=" + num(f.size) + ")";
        case QasmErrorKind::CbitOutOfRange:
            return "qasm cbit index " + num(f.index) + " out of range (n_cbits=" + num(f.size) + ")";
        case QasmErrorKind::RecursionLimit:
            return "qasm gate '" + f.text + "' inline expansion exceeded recursion limit " + num(f.limit);
        case QasmErrorKind::UndefinedCondRegister:
            return "qasm 'if (" + f.text + " == ...)' at line " + at(f.line, f.col) + ": classical register '" +
                   f.text + "' is not defined";
        case QasmErrorKind::CondValueOutOfRange:
            // A non-empty text means cond_value_above_max stored an unsigned value there;
            // otherwise the signed field prints, e.g. value -1 with max 7 reads "if (c == -1)" …
            // "(creg max=7)".
            return "qasm 'if (c == " + (f.text.empty() ? std::to_string(f.value) : f.text) + ")' at line " + at(f.line, f.col) +
                   ": value out of range (creg max=" + num(f.max) + ")";
        case QasmErrorKind::IfBodyNotOneGate:
            return "qasm 'if (c == N) ...' at line " + at(f.line, f.col) +
                   ": body must lower to exactly one gate (got " + num(f.got) + ")";
    }
    // Reached only when kind holds a value outside the listed enumerators, which yields an empty
    // message.
    return {};
}

// The base class is initialised before fields_, so display_text reads the fields before they are
// moved into the member.
QasmError::QasmError(QasmErrorFields fields) : core::UserError(display_text(fields)), fields_(std::move(fields)) {}

QasmError QasmError::lex(std::string message, std::uint64_t line, std::uint64_t col) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::Lex;
    f.text = std::move(message);
    f.line = line;
    f.col = col;
    return QasmError(std::move(f));
}

QasmError QasmError::parse(std::string message, std::uint64_t line, std::uint64_t col) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::Parse;
    f.text = std::move(message);
    f.line = line;
    f.col = col;
    return QasmError(std::move(f));
}

QasmError QasmError::lower(std::string message) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::Lower;
    f.text = std::move(message);
    return QasmError(std::move(f));
}

// The view is stored as it is, so the text it refers to must outlive the error; the header's
// planned constants are static strings.
QasmError QasmError::unsupported(std::string feature, std::string_view planned) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::Unsupported;
    f.text = std::move(feature);
    f.planned = planned;
    return QasmError(std::move(f));
}

QasmError QasmError::unknown_gate(std::string name, std::uint64_t line, std::uint64_t col) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::UnknownGate;
    f.text = std::move(name);
    f.line = line;
    f.col = col;
    return QasmError(std::move(f));
}

QasmError QasmError::qubit_count_mismatch(std::string name, std::uint64_t line, std::uint64_t col,
                                          std::uint64_t expected, std::uint64_t got) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::QubitCountMismatch;
    f.text = std::move(name);
    f.line = line;
    f.col = col;
    f.expected = expected;
    f.got = got;
    return QasmError(std::move(f));
}

// Carries no line or column; index 5 against 3 qubits reads "qasm qubit index 5 out of range
// (n_qubits=3)".
QasmError QasmError::qubit_out_of_range(std::uint64_t index, std::uint64_t n_qubits) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::QubitOutOfRange;
    f.index = index;
    f.size = n_qubits;
    return QasmError(std::move(f));
}

QasmError QasmError::cbit_out_of_range(std::uint64_t index, std::uint64_t n_cbits) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::CbitOutOfRange;
    f.index = index;
    f.size = n_cbits;
    return QasmError(std::move(f));
}

// The message names the gate whose inline expansion went deeper than limit.
QasmError QasmError::recursion_limit(std::string name, std::uint64_t limit) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::RecursionLimit;
    f.text = std::move(name);
    f.limit = limit;
    return QasmError(std::move(f));
}

QasmError QasmError::undefined_cond_register(std::string name, std::uint64_t line, std::uint64_t col) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::UndefinedCondRegister;
    f.text = std::move(name);
    f.line = line;
    f.col = col;
    return QasmError(std::move(f));
}

// The value is signed, so a negative literal keeps its sign in the message.
QasmError QasmError::cond_value_out_of_range(std::uint64_t line, std::uint64_t col, std::int64_t value,
                                             std::uint64_t max) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::CondValueOutOfRange;
    f.line = line;
    f.col = col;
    f.value = value;
    f.max = max;
    return QasmError(std::move(f));
}

QasmError QasmError::cond_value_above_max(std::uint64_t line, std::uint64_t col, std::uint64_t value,
                                          std::uint64_t max) {
    // The field holds a signed value; an unsigned one is shown through the text.
    QasmErrorFields f = cond_value_out_of_range(line, col, 0, max).fields_;
    // Reusing cond_value_out_of_range keeps kind, line, col and max the same, and only text
    // differs; value 300 with max 255 reads "if (c == 300)".
    f.text = std::to_string(value);
    return QasmError(std::move(f));
}

// got is the number of gates the if body actually lowered to, which the message shows beside the
// one required.
QasmError QasmError::if_body_not_one_gate(std::uint64_t line, std::uint64_t col, std::uint64_t got) {
    QasmErrorFields f;
    f.kind = QasmErrorKind::IfBodyNotOneGate;
    f.line = line;
    f.col = col;
    f.got = got;
    return QasmError(std::move(f));
}

}  // namespace lumo::qasm
