/*
 * Turns OpenQASM source text into a vector of tokens for the parser. tokenize runs a Scanner over
 * the Lexer it is given; the Scanner reads and moves that Lexer's pos, line and col, so after a
 * successful call the Lexer sits at the end of the source. Each pass skips blanks and // comments,
 * records the start position, then reads an identifier or keyword, a number, a string or
 * punctuation. A successful run ends with one Eof token. A character no rule accepts, a malformed
 * number or a bad string throws QasmError::lex with the token's starting line and column.
 */
#include "qasm/lexer.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/text_forms.hpp"

namespace lumo::qasm {

namespace {

// tok_name indexes this by Tok's numeric value, so the names must follow the enum's order, with
// Bang after Eof.
constexpr std::array<std::string_view, kTokKindCount> kTokNames = {
    "Openqasm", "Include", "Qreg", "Creg", "Gate", "Opaque", "Barrier", "Measure", "Reset", "If",
    "Qubit", "Bit", "Else", "For", "While", "Box_", "Def", "Switch", "Case_", "Default_",
    "Int_", "Sin", "Cos", "Tan", "Exp", "Ln", "Sqrt", "Pi",
    "Ident", "Int", "Real", "Str",
    "LParen", "RParen", "LBracket", "RBracket", "LBrace", "RBrace", "Comma", "Semicolon", "Colon",
    "Plus", "Minus", "Star", "Slash", "Caret", "Arrow", "EqEq", "Eq",
    "Eof",
    "Bang",
};

struct Keyword {
    std::string_view text;
    Tok kind;
};

// Matched whole and case-sensitively after an identifier is read, so OPENQASM is a keyword but
// openqasm, Pi and U stay identifiers. The linear scan over these entries runs once per word.
constexpr std::array<Keyword, 28> kKeywords = {{
    {"OPENQASM", Tok::Openqasm}, {"include", Tok::Include}, {"qreg", Tok::Qreg},   {"creg", Tok::Creg},
    {"gate", Tok::Gate},         {"opaque", Tok::Opaque},   {"barrier", Tok::Barrier},
    {"measure", Tok::Measure},   {"reset", Tok::Reset},     {"if", Tok::If},       {"qubit", Tok::Qubit},
    {"bit", Tok::Bit},           {"else", Tok::Else},       {"for", Tok::For},     {"while", Tok::While},
    {"box", Tok::Box_},          {"def", Tok::Def},         {"switch", Tok::Switch}, {"case", Tok::Case_},
    {"default", Tok::Default_},  {"int", Tok::Int_},        {"sin", Tok::Sin},     {"cos", Tok::Cos},
    {"tan", Tok::Tan},           {"exp", Tok::Exp},         {"ln", Tok::Ln},       {"sqrt", Tok::Sqrt},
    {"pi", Tok::Pi},
}};

std::optional<Tok> keyword_kind(std::string_view word) {
    for (const auto& k : kKeywords) {
        if (k.text == word) return k.kind;
    }
    return std::nullopt;
}

// These are ASCII-only byte classes. A byte of 0x80 or above is never a digit or identifier byte,
// so non-ASCII text outside strings ends in the unexpected-character error.
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_ident_start(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_'; }
bool is_ident_char(unsigned char b) { return is_ident_start(b) || is_digit(b); }
// A continuation byte has the bit pattern 10xxxxxx.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Empty when valid; otherwise the decoding error text.
std::string utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto invalid = [&](std::size_t len) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
    };
    auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        if (width == 0) return invalid(1);
        // A lead byte with nothing after it is reported as incomplete rather than invalid.
        if (i + 1 >= n) return incomplete();
        const unsigned char b1 = p[i + 1];
        bool second_ok = false;
        if (width == 2) second_ok = is_cont(b1);
        else if (width == 3)
            second_ok = (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && is_cont(b1)) ||
                        (b == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b >= 0xEE && is_cont(b1));
        else
            second_ok = (b == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && is_cont(b1)) ||
                        (b == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
        if (!second_ok) return invalid(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete();
            if (!is_cont(p[i + k])) return invalid(k);
        }
        i += width;
    }
    return {};
}

class Scanner {
public:
    explicit Scanner(Lexer& lx) : lx_(lx) {}

    // Each pass yields exactly one token. Line and col are taken after blanks are skipped, so
    // every token and every lex error points at its first byte.
    std::vector<Token> run() {
        std::vector<Token> out;
        // Ordinary programs have about one token per two bytes; pages of the
        // reservation that are never written cost nothing.
        out.reserve(lx_.source.size() / 2 + 1);
        for (;;) {
            skip_blanks_and_comments();
            Token tok;
            tok.line = lx_.line;
            tok.col = lx_.col;
            if (at_end()) {
                tok.kind = Tok::Eof;
                out.push_back(std::move(tok));
                return out;
            }
            const unsigned char b = peek(0);
            if (is_ident_start(b)) {
                const std::size_t start = lx_.pos;
                while (!at_end() && is_ident_char(peek(0))) advance();
                const std::string_view word = lx_.source.substr(start, lx_.pos - start);
                if (auto kw = keyword_kind(word)) {
                    tok.kind = *kw;
                } else {
                    tok.kind = Tok::Ident;
                    tok.text = word;
                }
            } else if (is_digit(b) || (b == '.' && is_digit(peek(1)))) {
                read_number(tok);
            } else if (b == '"') {
                read_string(tok);
            } else if (b == '-') {
                advance();
                if (!at_end() && peek(0) == '>') {
                    advance();
                    tok.kind = Tok::Arrow;
                } else {
                    tok.kind = Tok::Minus;
                }
            } else if (b == '=') {
                advance();
                if (!at_end() && peek(0) == '=') {
                    advance();
                    tok.kind = Tok::EqEq;
                } else {
                    tok.kind = Tok::Eq;
                }
            } else if (auto single = punct_kind(b)) {
                advance();
                tok.kind = *single;
            } else {
                throw QasmError::lex("unexpected character " + core::quote_byte(b), tok.line, tok.col);
            }
            out.push_back(std::move(tok));
        }
    }

private:
    Lexer& lx_;

    bool at_end() const { return lx_.pos >= lx_.source.size(); }
    // 0 past the end: never a digit, letter or punctuation.
    unsigned char peek(std::size_t k) const {
        const std::size_t i = lx_.pos + k;
        return i < lx_.source.size() ? static_cast<unsigned char>(lx_.source[i]) : 0;
    }
    // Callers check at_end first. A line feed starts the next line at column 1; any other byte,
    // including each byte of a multi-byte character, moves col by one.
    void advance() {
        if (static_cast<unsigned char>(lx_.source[lx_.pos]) == '\n') {
            ++lx_.line;
            lx_.col = 1;
        } else {
            ++lx_.col;
        }
        ++lx_.pos;
    }

    static std::optional<Tok> punct_kind(unsigned char b) {
        switch (b) {
            case '!': return Tok::Bang;
            case '(': return Tok::LParen;
            case ')': return Tok::RParen;
            case '[': return Tok::LBracket;
            case ']': return Tok::RBracket;
            case '{': return Tok::LBrace;
            case '}': return Tok::RBrace;
            case ',': return Tok::Comma;
            case ';': return Tok::Semicolon;
            case ':': return Tok::Colon;
            case '+': return Tok::Plus;
            case '*': return Tok::Star;
            case '/': return Tok::Slash;
            case '^': return Tok::Caret;
            default: return std::nullopt;
        }
    }

    void skip_blanks_and_comments() {
        for (;;) {
            if (at_end()) return;
            const unsigned char b = peek(0);
            if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') {
                advance();
            } else if (b == '/' && peek(1) == '/') {
                // Comments hold no line feed, so only the column moves.
                const std::size_t nl = lx_.source.find('\n', lx_.pos);
                const std::size_t stop = nl == std::string_view::npos ? lx_.source.size() : nl;
                lx_.col += stop - lx_.pos;
                lx_.pos = stop;
            } else {
                return;
            }
        }
    }

    // The scan is greedy: digits, at most one dot before any exponent, and one e or E with an
    // optional sign right after it. A run with neither dot nor exponent is an integer. 2e is taken
    // as the text 2e; from_chars stops after 2, so ptr != last throws invalid real.
    void read_number(Token& tok) {
        const std::size_t start = lx_.pos;
        bool dot = false;
        bool exponent = false;
        while (!at_end()) {
            const unsigned char b = peek(0);
            if (is_digit(b)) {
                advance();
            } else if (b == '.' && !dot && !exponent) {
                dot = true;
                advance();
            } else if ((b == 'e' || b == 'E') && !exponent) {
                exponent = true;
                advance();
                if (!at_end() && (peek(0) == '+' || peek(0) == '-')) advance();
            } else {
                break;
            }
        }
        const std::string_view text = lx_.source.substr(start, lx_.pos - start);
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (dot || exponent) {
            double value = 0.0;
            // from_chars stores no value when it reports result_out_of_range, which is why that
            // case is read a second time below.
            const auto [ptr, ec] = std::from_chars(first, last, value);
            if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
                throw QasmError::lex("invalid real " + core::quote_str(text) + ": invalid float literal", tok.line,
                                     tok.col);
            }
            if (ec == std::errc::result_out_of_range) {
                // Overflow reads as infinity and underflow as zero, like any decimal
                // text nearest-rounded; strtod gives exactly that.
                const std::string copy(text);
                value = std::strtod(copy.c_str(), nullptr);
            }
            tok.kind = Tok::Real;
            tok.real_value = value;
        } else {
            // Every digit run is an Int token; whether it fits a signed or an
            // unsigned 64-bit integer matters only where the parser needs an
            // integer, and in an expression a longer one reads as a real.
            tok.kind = Tok::Int;
            tok.text = text;
            std::int64_t value = 0;
            const auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() && ec != std::errc::result_out_of_range) {
                throw QasmError::lex("invalid integer " + core::quote_str(text) + ": invalid digit found in string",
                                     tok.line, tok.col);
            }
            if (ec == std::errc()) {
                tok.int_value = value;
                tok.int_width = IntWidth::Signed;
                // Conversion rounds to nearest, as reading the digits would.
                tok.real_value = static_cast<double>(value);
                return;
            }
            // 9223372036854775808 overflows int64 but fits uint64, so it is Unsigned.
            // 18446744073709551616 fits neither and is Wider; from_chars then stores nothing,
            // uint_value stays 0, and only text and real_value carry the number.
            std::uint64_t wide = 0;
            const auto [wptr, wec] = std::from_chars(first, last, wide);
            tok.uint_value = wide;
            tok.int_width = wec == std::errc() ? IntWidth::Unsigned : IntWidth::Wider;
            const std::string copy(text);
            tok.real_value = std::strtod(copy.c_str(), nullptr);
        }
    }

    // No escapes exist: the content runs to the next quote, and a line feed or the end of input
    // before it is an error at the opening quote. A raw index replaces advance because the content
    // holds no line feed, so only col moves: by the content's byte length plus one for the closing
    // quote. text excludes both quotes.
    void read_string(Token& tok) {
        advance();  // opening quote
        const std::size_t start = lx_.pos;
        std::size_t i = start;
        const std::size_t n = lx_.source.size();
        while (i < n && lx_.source[i] != '"' && lx_.source[i] != '\n') ++i;
        if (i >= n) throw QasmError::lex("unterminated string literal at EOF", tok.line, tok.col);
        if (lx_.source[i] == '\n') throw QasmError::lex("unterminated string literal", tok.line, tok.col);
        const std::string_view inner = lx_.source.substr(start, i - start);
        if (std::string err = utf8_error(inner); !err.empty()) {
            throw QasmError::lex("non-utf8 string: " + err, tok.line, tok.col);
        }
        lx_.col += (i - start) + 1;
        lx_.pos = i + 1;
        tok.kind = Tok::Str;
        tok.text = inner;
    }
};

}  // namespace

// There is no range check, so the enum value must be below kTokKindCount.
std::string_view tok_name(Tok kind) { return kTokNames[static_cast<std::size_t>(kind)]; }

// int_value is set only for Signed ints, so wider ones print their digits instead: Int(42) versus
// Int(18446744073709551616).
std::string token_debug(const Token& token) {
    std::string out(tok_name(token.kind));
    switch (token.kind) {
        case Tok::Ident:
        case Tok::Str:
            return out + "(" + core::quote_str(token.text) + ")";
        case Tok::Int:
            if (token.int_width != IntWidth::Signed) return out + "(" + std::string(token.text) + ")";
            return out + "(" + std::to_string(token.int_value) + ")";
        case Tok::Real:
            return out + "(" + core::debug_f64(token.real_value) + ")";
        default:
            return out;
    }
}

// The temporary Scanner holds a reference to lexer only for this call. Lexing starts from
// lexer.pos, so a Lexer already at its end yields just Eof.
std::vector<Token> tokenize(Lexer& lexer) { return Scanner(lexer).run(); }

}  // namespace lumo::qasm
