#pragma once
// Byte-wise OpenQASM lexer shared by versions 2.0 and 3.0. Positions count
// bytes: every byte adds one column, a line feed starts the next line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qasm/error.hpp"

namespace lumo::qasm {

// Order is fixed: the parser's messages show these names.
enum class Tok : std::uint8_t {
    Openqasm, Include, Qreg, Creg, Gate, Opaque, Barrier, Measure, Reset, If,
    Qubit, Bit, Else, For, While, Box_, Def, Switch, Case_, Default_,
    Int_, Sin, Cos, Tan, Exp, Ln, Sqrt, Pi,
    Ident, Int, Real, Str,
    LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Semicolon, Colon,
    Plus, Minus, Star, Slash, Caret, Arrow, EqEq, Eq,
    Eof,
    Bang,  // "!" of a negated one-bit condition; after Eof so the older kinds keep their places
};

inline constexpr std::size_t kTokKindCount = 51;

std::string_view tok_name(Tok kind);

// Which 64-bit integer an Int token's digits fit: a signed one (int_value),
// only an unsigned one (uint_value), or neither.
enum class IntWidth : std::uint8_t { Signed, Unsigned, Wider };

// Ident and Str payloads view the lexed text, which must outlive the tokens;
// the parser copies what the syntax tree keeps.
struct Token {
    Tok kind{Tok::Eof};
    std::size_t line = 1;
    std::size_t col = 1;
    std::string_view text;   // Ident, Str, Int (its digits)
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;   // Int of width Unsigned
    IntWidth int_width = IntWidth::Signed;
    double real_value = 0.0;        // Real; for Int the digits read as a real
};

// Name alone, or with its payload: Ident("q"), Str("qelib1.inc"), Int(3), Real(0.5).
std::string token_debug(const Token& token);

struct Lexer {
    std::string_view source;
    std::size_t pos = 0;
    std::size_t line = 1;
    std::size_t col = 1;

    explicit Lexer(std::string_view text) : source(text) {}
};

// The whole input as tokens ending in exactly one Eof; throws a Lex QasmError.
std::vector<Token> tokenize(Lexer& lexer);

}  // namespace lumo::qasm
