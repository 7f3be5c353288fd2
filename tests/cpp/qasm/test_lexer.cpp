/*
 * Checks the QASM lexer and the message text of QasmError. One helper turns a source into a
 * compact listing of each token with its line and column, and another returns the message of the
 * lex error a source raises. Table-driven tests compare those strings with expected values,
 * passing each source along so a failing row names itself. A last test reads the integer width and
 * numeric fields of a single digit-run token directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qasm/lexer.hpp"

namespace lumo::qasm {
namespace {

// Tokens as "Debug@line:col", blank-separated.
std::string lex(std::string_view text) {
    // Lines and columns are 1-based and count bytes, not characters. The trailing Eof takes the
    // column just past the last byte, so the empty source gives Eof@1:1 and "h q; // done" ends at
    // Eof@1:13.
    Lexer lexer(text);
    std::string out;
    for (const Token& t : tokenize(lexer)) {
        if (!out.empty()) out += ' ';
        out += token_debug(t) + "@" + std::to_string(t.line) + ":" + std::to_string(t.col);
    }
    return out;
}

// Returns the first QasmError's message and also checks that it is of the Lex kind. A source that
// lexes without error yields "no error", so the expected-message comparison fails with a readable
// diff.
std::string lex_error(std::string_view text) {
    try {
        Lexer lexer(text);
        // The token vector is discarded; only whether tokenize throws matters here.
        tokenize(lexer);
    } catch (const QasmError& e) {
        EXPECT_EQ(e.kind(), QasmErrorKind::Lex);
        return e.what();
    }
    return "no error";
}

struct Case {
    std::string source;
    std::string expected;
};

TEST(Lexer, TokensAndPositions) {
    const std::vector<Case> cases = {
        {"", "Eof@1:1"},
        {"OPENQASM 2.0;", "Openqasm@1:1 Real(2.0)@1:10 Semicolon@1:13 Eof@1:14"},
        {"openqasm Pi pi", "Ident(\"openqasm\")@1:1 Ident(\"Pi\")@1:10 Pi@1:13 Eof@1:15"},
        {"a->b", "Ident(\"a\")@1:1 Arrow@1:2 Ident(\"b\")@1:4 Eof@1:5"},
        {"x == 1", "Ident(\"x\")@1:1 EqEq@1:3 Int(1)@1:6 Eof@1:7"},
        {"x==1", "Ident(\"x\")@1:1 EqEq@1:2 Int(1)@1:4 Eof@1:5"},
        {"x = = 1", "Ident(\"x\")@1:1 Eq@1:3 Eq@1:5 Int(1)@1:7 Eof@1:8"},
        {"(!c[0])", "LParen@1:1 Bang@1:2 Ident(\"c\")@1:3 LBracket@1:4 Int(0)@1:5 RBracket@1:6 RParen@1:7 Eof@1:8"},
        {"h q; // done", "Ident(\"h\")@1:1 Ident(\"q\")@1:3 Semicolon@1:4 Eof@1:13"},
        {"// c\nx", "Ident(\"x\")@2:1 Eof@2:2"},
        {"\t\rx\r\ny", "Ident(\"x\")@1:3 Ident(\"y\")@2:1 Eof@2:2"},
        {"/*x*/", "Slash@1:1 Star@1:2 Ident(\"x\")@1:3 Star@1:4 Slash@1:5 Eof@1:6"},
        {".5 3. 1.2.3", "Real(0.5)@1:1 Real(3.0)@1:4 Real(1.2)@1:7 Real(0.3)@1:10 Eof@1:12"},
        {"0x10", "Int(0)@1:1 Ident(\"x10\")@1:2 Eof@1:5"},
        {"1e400 2E-3 7e+1", "Real(inf)@1:1 Real(0.002)@1:7 Real(70.0)@1:12 Eof@1:16"},
        {"-1", "Minus@1:1 Int(1)@1:2 Eof@1:3"},
        {"include \"qelib1.inc\";", "Include@1:1 Str(\"qelib1.inc\")@1:9 Semicolon@1:21 Eof@1:22"},
        {"\"\xED\x95\x9C\" x", "Str(\"\xED\x95\x9C\")@1:1 Ident(\"x\")@1:7 Eof@1:8"},
        {"( ) [ ] { } , ; : + * / ^", "LParen@1:1 RParen@1:3 LBracket@1:5 RBracket@1:7 LBrace@1:9 RBrace@1:11 "
                                      "Comma@1:13 Semicolon@1:15 Colon@1:17 Plus@1:19 Star@1:21 Slash@1:23 "
                                      "Caret@1:25 Eof@1:26"},
        {"box def switch case default int sin cos tan exp ln sqrt",
         "Box_@1:1 Def@1:5 Switch@1:9 Case_@1:16 Default_@1:21 Int_@1:29 Sin@1:33 Cos@1:37 Tan@1:41 Exp@1:45 "
         "Ln@1:49 Sqrt@1:52 Eof@1:56"},
        {"\fa", "Ident(\"a\")@1:2 Eof@1:3"},
        {"include \"a\\b\";", "Include@1:1 Str(\"a\\\\b\")@1:9 Semicolon@1:14 Eof@1:15"},
        {"U CX in _a9", "Ident(\"U\")@1:1 Ident(\"CX\")@1:3 Ident(\"in\")@1:6 Ident(\"_a9\")@1:9 Eof@1:12"},
    };
    for (const auto& c : cases) EXPECT_EQ(lex(c.source), c.expected) << c.source;
}

TEST(Lexer, Errors) {
    // Positions point at the offending byte. In "a- >b" the space splits the arrow, so the lone
    // '>' fails at 1:4. Control bytes appear escaped in the message. An unterminated string is
    // reported at its opening quote, with a different wording when the end of input comes first.
    // In "2else", the e after a digit starts an exponent, and "2e" fails before "lse" is read.
    // UTF-8 indices count from the first byte of the string's content, so "a\xFF" fails at index
    // 1.
    const std::vector<Case> cases = {
        {"x\n  # y", "qasm lex error at line 2:3: unexpected character '#'"},
        {"a- >b", "qasm lex error at line 1:4: unexpected character '>'"},
        {"<", "qasm lex error at line 1:1: unexpected character '<'"},
        {"@", "qasm lex error at line 1:1: unexpected character '@'"},
        {"&", "qasm lex error at line 1:1: unexpected character '&'"},
        {"|", "qasm lex error at line 1:1: unexpected character '|'"},
        {"%", "qasm lex error at line 1:1: unexpected character '%'"},
        {"~", "qasm lex error at line 1:1: unexpected character '~'"},
        {"a . b", "qasm lex error at line 1:3: unexpected character '.'"},
        {"\xCF\x80", "qasm lex error at line 1:1: unexpected character '\xC3\x8F'"},
        {"'", "qasm lex error at line 1:1: unexpected character '\\''"},
        {std::string("\0", 1), "qasm lex error at line 1:1: unexpected character '\\0'"},
        {"\x01", "qasm lex error at line 1:1: unexpected character '\\u{1}'"},
        {"\v", "qasm lex error at line 1:1: unexpected character '\\u{b}'"},
        {"x \"abc", "qasm lex error at line 1:3: unterminated string literal at EOF"},
        {"\"ab\nc\"", "qasm lex error at line 1:1: unterminated string literal"},
        {"2else", "qasm lex error at line 1:1: invalid real \"2e\": invalid float literal"},
        {" 1e+", "qasm lex error at line 1:2: invalid real \"1e+\": invalid float literal"},
        {"\"a\xFF\"", "qasm lex error at line 1:1: non-utf8 string: invalid utf-8 sequence of 1 bytes from index 1"},
        {"\"\xE2\x82\"", "qasm lex error at line 1:1: non-utf8 string: incomplete utf-8 byte sequence from index 0"},
        {"\"\xE2\x82x\"", "qasm lex error at line 1:1: non-utf8 string: invalid utf-8 sequence of 2 bytes from index 0"},
        {"\"\xED\xA0\x80\"", "qasm lex error at line 1:1: non-utf8 string: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(lex_error(c.source), c.expected) << c.source;
}

// Every variant's display text, with fields that text cannot reach (a negative
// condition value, the largest register maximum).
TEST(QasmErrorDisplay, EveryVariant) {
    // The last two cond_value_out_of_range rows pass values no QASM text can produce: a negative
    // condition value, and the largest unsigned 64-bit register maximum.
    const std::vector<std::pair<QasmError, std::string>> cases = {
        {QasmError::lex("m", 3, 5), "qasm lex error at line 3:5: m"},
        {QasmError::parse("m", 2, 8), "qasm parse error at line 2:8: m"},
        {QasmError::lower("m"), "qasm lower error: m"},
        {QasmError::unsupported("f", kPlannedV04), "qasm unsupported feature: f (planned for v0.4+)"},
        {QasmError::unsupported("f", kPlannedV05), "qasm unsupported feature: f (planned for v0.5)"},
        {QasmError::unknown_gate("foo", 1, 2), "qasm unknown gate 'foo' at line 1:2"},
        {QasmError::qubit_count_mismatch("cx", 5, 1, 2, 3), "qasm gate 'cx' at line 5:1 expected 2 qubits, got 3"},
        {QasmError::qubit_out_of_range(4, 2), "qasm qubit index 4 out of range (n_qubits=2)"},
        {QasmError::cbit_out_of_range(7, 0), "qasm cbit index 7 out of range (n_cbits=0)"},
        {QasmError::recursion_limit("g", 16), "qasm gate 'g' inline expansion exceeded recursion limit 16"},
        {QasmError::undefined_cond_register("d", 4, 9),
         "qasm 'if (d == ...)' at line 4:9: classical register 'd' is not defined"},
        {QasmError::cond_value_out_of_range(6, 3, -1, 0), "qasm 'if (c == -1)' at line 6:3: value out of range (creg max=0)"},
        {QasmError::cond_value_out_of_range(1, 1, 5, 18446744073709551615u),
         "qasm 'if (c == 5)' at line 1:1: value out of range (creg max=18446744073709551615)"},
        {QasmError::if_body_not_one_gate(4, 1, 3),
         "qasm 'if (c == N) ...' at line 4:1: body must lower to exactly one gate (got 3)"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
}

// Any digit run is one Int token; the parser decides what a long one means.
TEST(Lexer, IntegersOfEveryWidth) {
    // A digit run up to the largest signed 64-bit value is Signed. 9223372036854775808 is one past
    // that value, so it is the first Unsigned. 18446744073709551616 is one past the unsigned
    // maximum, so it is the first Wider. real_value is filled for every width, including Wider.
    struct Width {
        std::string text;
        IntWidth width;
        double real;
    };
    const std::vector<Width> cases = {
        {"9223372036854775807", IntWidth::Signed, 9223372036854775807.0},
        {"9223372036854775808", IntWidth::Unsigned, 9223372036854775808.0},
        {"18446744073709551615", IntWidth::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", IntWidth::Wider, 18446744073709551616.0},
        {"100000000000000000000", IntWidth::Wider, 1e20},
    };
    for (const auto& c : cases) {
        // Each case is a single token, so Eof's column is the text length plus one.
        EXPECT_EQ(lex(c.text), "Int(" + c.text + ")@1:1 Eof@1:" + std::to_string(c.text.size() + 1));
        Lexer lexer(c.text);
        const Token t = tokenize(lexer).front();
        EXPECT_EQ(t.int_width, c.width) << c.text;
        EXPECT_EQ(t.real_value, c.real) << c.text;
        // uint_value is checked only for Unsigned rows, where printing it must give back the exact
        // digits.
        if (c.width == IntWidth::Unsigned) {
            EXPECT_EQ(std::to_string(t.uint_value), c.text);
        }
    }
}

}  // namespace
}  // namespace lumo::qasm
