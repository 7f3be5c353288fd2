#pragma once
// The single error type of the OpenQASM importer. Every stage (lexer, parser,
// lowering, gate library) reports its first failure as one QasmError; what()
// is the display text that reaches the user.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace lumo::qasm {

enum class QasmErrorKind : std::uint8_t {
    Lex,
    Parse,
    Lower,
    Unsupported,
    UnknownGate,
    QubitCountMismatch,
    QubitOutOfRange,
    CbitOutOfRange,
    RecursionLimit,
    UndefinedCondRegister,
    CondValueOutOfRange,
    IfBodyNotOneGate,
};

// Fields of every variant; a variant uses only the ones its display text names.
struct QasmErrorFields {
    QasmErrorKind kind{QasmErrorKind::Lower};
    std::string text;              // message (Lex, Parse, Lower), feature, or gate/register name
    std::string_view planned;      // Unsupported: "v0.4+" or "v0.5"
    std::uint64_t line = 0;
    std::uint64_t col = 0;
    std::uint64_t expected = 0;    // QubitCountMismatch
    std::uint64_t got = 0;         // QubitCountMismatch, IfBodyNotOneGate
    std::uint64_t index = 0;       // QubitOutOfRange, CbitOutOfRange
    std::uint64_t size = 0;        // QubitOutOfRange (n_qubits), CbitOutOfRange (n_cbits)
    std::uint64_t limit = 0;       // RecursionLimit
    std::int64_t value = 0;        // CondValueOutOfRange (unless text holds an unsigned value)
    std::uint64_t max = 0;         // CondValueOutOfRange
};

inline constexpr std::string_view kPlannedV04 = "v0.4+";
inline constexpr std::string_view kPlannedV05 = "v0.5";

std::string display_text(const QasmErrorFields& fields);

class QasmError : public core::UserError {
public:
    explicit QasmError(QasmErrorFields fields);

    QasmErrorKind kind() const noexcept { return fields_.kind; }
    const QasmErrorFields& fields() const noexcept { return fields_; }

    static QasmError lex(std::string message, std::uint64_t line, std::uint64_t col);
    static QasmError parse(std::string message, std::uint64_t line, std::uint64_t col);
    static QasmError lower(std::string message);
    static QasmError unsupported(std::string feature, std::string_view planned);
    static QasmError unknown_gate(std::string name, std::uint64_t line, std::uint64_t col);
    static QasmError qubit_count_mismatch(std::string name, std::uint64_t line, std::uint64_t col,
                                          std::uint64_t expected, std::uint64_t got);
    static QasmError qubit_out_of_range(std::uint64_t index, std::uint64_t n_qubits);
    static QasmError cbit_out_of_range(std::uint64_t index, std::uint64_t n_cbits);
    static QasmError recursion_limit(std::string name, std::uint64_t limit);
    static QasmError undefined_cond_register(std::string name, std::uint64_t line, std::uint64_t col);
    static QasmError cond_value_out_of_range(std::uint64_t line, std::uint64_t col, std::int64_t value,
                                             std::uint64_t max);
    static QasmError cond_value_above_max(std::uint64_t line, std::uint64_t col, std::uint64_t value,
                                          std::uint64_t max);
    static QasmError if_body_not_one_gate(std::uint64_t line, std::uint64_t col, std::uint64_t got);

private:
    QasmErrorFields fields_;
};

}  // namespace lumo::qasm
