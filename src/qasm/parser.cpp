/*
 * Recursive-descent parser that turns the token list held by a Parser into a Program syntax tree.
 * Impl keeps a reference to that Parser and moves its pos forward as it reads. program() checks
 * the OPENQASM header, then parse_stmt picks a helper by the leading token, and those helpers call
 * the expression ladder (add/sub, mul/div, right-associative pow, unary minus, atoms). Two
 * counters, one for statements and one for expressions, limit nesting through the Nest guard, and
 * check_height limits expression tree height so that later recursive evaluation and destruction
 * stay shallow. The first error throws QasmError at the current token's line and column, which
 * ends the parse.
 */
#include "qasm/parser.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/text_forms.hpp"

namespace lumo::qasm {

namespace {

class Impl {
public:
    // If the list is empty or does not end in Eof, a default Token is appended. This keeps tokens
    // non-empty, so cur() and ahead() always have a last element to return and advance() has a
    // place to stop.
    explicit Impl(Parser& p) : p_(p) {
        if (p_.tokens.empty() || p_.tokens.back().kind != Tok::Eof) p_.tokens.push_back(Token{});
    }

    // The version must be 2 or 3, written as an integer or a real. It is only checked and never
    // stored in the Program. Statements are then read until Eof.
    Program program() {
        expect(Tok::Openqasm, "'OPENQASM'");
        const Token& v = cur();
        if (v.kind == Tok::Int) {
            // An Int token whose width is not Signed is reported by its source text, because
            // int_value is not used for it.
            if (v.int_width != IntWidth::Signed) fail("unsupported OPENQASM version " + std::string(v.text));
            if (v.int_value != 2 && v.int_value != 3) {
                fail("unsupported OPENQASM version " + std::to_string(v.int_value));
            }
        } else if (v.kind == Tok::Real) {
            const double x = v.real_value;
            // The tolerance accepts 2.0 and 3.0 and rejects 2.5 or 3.1. Because the test is
            // negated, a NaN also fails.
            if (!(std::fabs(x - 2.0) < 1e-9 || std::fabs(x - 3.0) < 1e-9)) {
                fail("unsupported OPENQASM version " + core::plain_f64(x));
            }
        } else {
            fail("expected version number after OPENQASM, got " + token_debug(v));
        }
        // The version token is consumed only after it passes, so a failure points at the version
        // itself.
        advance();
        expect(Tok::Semicolon, "';'");
        Program prog;
        while (cur().kind != Tok::Eof) prog.statements.push_back(parse_stmt());
        return prog;
    }

private:
    Parser& p_;
    // Statements and expressions nest independently: a parameter inside a
    // deeply nested block still has its full expression depth.
    std::size_t stmt_depth_ = 0;
    std::size_t expr_depth_ = 0;

    // Counts one level of nesting for as long as it lives; kMaxNesting levels
    // pass. Blocks and single-statement bodies are levels of statements; the
    // parameter itself is level 0 of its expression, each inner parse a level.
    class Nest {
    public:
        // Increments the referenced counter and throws once it exceeds kMaxNesting + base. With
        // base 0, the (kMaxNesting+1)th nested block fails. Expressions pass base 1, so the
        // parameter's own parse_expr call is the extra level. The destructor undoes the increment
        // when the level ends.
        Nest(Impl& impl, std::size_t& depth, std::size_t base, const char* what) : depth_(depth) {
            if (++depth_ > kMaxNesting + base) impl.fail_nesting(what);
        }
        ~Nest() { --depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;

    private:
        std::size_t& depth_;
    };

    [[noreturn]] void fail_nesting(const char* what) const {
        fail(std::string(what) + " nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }

    // Expression trees are at most kMaxNesting operators deep (a leaf has height 1).
    void check_height(std::uint32_t height) const {
        // A leaf has height 1. A chain of kMaxNesting stacked operators reaches kMaxNesting + 1
        // and passes, and one more operator fails.
        if (height > kMaxNesting + 1) fail_nesting("expression");
    }

    const Token& cur() const { return p_.tokens[p_.pos]; }
    // Look-ahead past the end returns the last token instead of reading out of range. The
    // at_measure_assignment scan relies on this to stop.
    const Token& ahead(std::size_t k) const {
        const std::size_t i = p_.pos + k;
        return i < p_.tokens.size() ? p_.tokens[i] : p_.tokens.back();
    }
    bool at(Tok kind) const { return cur().kind == kind; }
    // Never moves past the last token, so repeated advances at the end leave cur() on it. Loops
    // that stop at Eof need this.
    void advance() {
        if (p_.pos + 1 < p_.tokens.size()) ++p_.pos;
    }
    Token bump() {
        Token t = cur();
        advance();
        return t;
    }

    // The position is that of the token where the problem was noticed, which is not always where
    // the construct began.
    [[noreturn]] void fail(std::string message) const {
        throw QasmError::parse(std::move(message), cur().line, cur().col);
    }

    // The returned reference points into p_.tokens. Only the constructor grows that vector, so the
    // reference stays valid.
    const Token& expect(Tok kind, const char* what) {
        if (!at(kind)) fail(std::string("expected ") + what + ", got " + token_debug(cur()));
        const Token& t = cur();
        advance();
        return t;
    }

    std::string parse_ident(const char* what) {
        if (!at(Tok::Ident)) fail(std::string("expected ") + what + " identifier, got " + token_debug(cur()));
        std::string text(cur().text);
        advance();
        return text;
    }

    // Raised as a lex error, with the same message whether the number was a size, a value or a
    // loop bound.
    [[noreturn]] void fail_too_large() const {
        throw QasmError::lex(
            "invalid integer " + core::quote_str(cur().text) + ": number too large to fit in target type",
            cur().line, cur().col);
    }

    // Only Signed-width integers are accepted here, so results stay within int64. Unsigned or
    // Wider tokens are reported as too large.
    std::int64_t parse_int(const char* what) {
        if (!at(Tok::Int)) fail(std::string("expected ") + what + " integer, got " + token_debug(cur()));
        if (cur().int_width != IntWidth::Signed) fail_too_large();
        const std::int64_t v = cur().int_value;
        advance();
        return v;
    }

    // A register value: any unsigned 64-bit integer.
    std::uint64_t parse_value(const char* what) {
        if (!at(Tok::Int)) fail(std::string("expected ") + what + " integer, got " + token_debug(cur()));
        std::uint64_t v = 0;
        switch (cur().int_width) {
            // Signed tokens convert directly, Unsigned ones are read from uint_value, and Wider
            // ones fail. This is why a case or condition value can exceed what parse_int allows.
            case IntWidth::Signed: v = static_cast<std::uint64_t>(cur().int_value); break;
            case IntWidth::Unsigned: v = cur().uint_value; break;
            case IntWidth::Wider: fail_too_large();
        }
        advance();
        return v;
    }

    // An integer with an optional minus sign (for-loop ranges).
    std::int64_t parse_signed_int(const char* what) {
        if (!at(Tok::Minus)) return parse_int(what);
        advance();
        if (!at(Tok::Int)) fail(std::string("expected ") + what + " integer, got " + token_debug(cur()));
        std::int64_t v = 0;
        if (cur().int_width == IntWidth::Signed) {
            v = -cur().int_value;
        } else if (cur().int_width == IntWidth::Unsigned && cur().uint_value == (std::uint64_t{1} << 63)) {
            v = std::numeric_limits<std::int64_t>::min();
        } else {
            fail_too_large();
        }
        advance();
        return v;
    }

    std::int64_t parse_size(const char* what) {
        const std::int64_t v = parse_int(what);
        // The message carries the caller's context word, e.g. "qreg size: size must be
        // non-negative".
        if (v < 0) fail(std::string(what) + ": size must be non-negative, got " + std::to_string(v));
        return v;
    }

    // Reads a name with an optional [index]. Examples: "q[3]" stores index 3, and "q[i]", "q[2*i]"
    // or "q[3+i]" store index_expr. A leading '-' or a token that cannot start an expression goes
    // through parse_size, so "q[-1]" fails with "expected qarg index integer, got" the minus sign.
    Arg parse_arg(const char* reg_what, const char* index_what) {
        Arg a;
        a.name = parse_ident(reg_what);
        if (at(Tok::LBracket)) {
            advance();
            // A literal stays a literal; anything else that starts an
            // expression (q[i], q[i + 1], q[2*i]) is evaluated when lowered.
            const bool literal = at(Tok::Minus) || (at(Tok::Int) && ahead(1).kind == Tok::RBracket);
            const bool expression = at(Tok::Ident) || at(Tok::LParen) || at(Tok::Int);
            if (literal || !expression) a.index = parse_size(index_what);
            else a.index_expr = std::make_shared<const Expr>(parse_expr());
            expect(Tok::RBracket, "']'");
        }
        return a;
    }

    // After an identifier: is this `name = measure ...` or `name[...] = measure ...`?
    bool at_measure_assignment() const {
        if (ahead(1).kind == Tok::Eq) return true;
        if (ahead(1).kind != Tok::LBracket) return false;
        std::size_t depth = 0;
        for (std::size_t k = 1;; ++k) {
            const Tok t = ahead(k).kind;
            if (t == Tok::Eof || t == Tok::Semicolon) return false;
            if (t == Tok::LBracket) ++depth;
            if (t == Tok::RBracket && --depth == 0) return ahead(k + 1).kind == Tok::Eq;
        }
    }
    QArg parse_qarg() { return parse_arg("qarg register", "qarg index"); }
    CArg parse_carg() { return parse_arg("carg register", "carg index"); }

    // The Nest lives for the whole block, so blocks nested inside count as deeper levels. At Eof
    // the loop stops and expect reports the missing '}'.
    Block parse_block() {
        Nest nest(*this, stmt_depth_, 0, "statement");
        expect(Tok::LBrace, "'{'");
        Block body;
        while (!at(Tok::RBrace) && !at(Tok::Eof)) body.push_back(parse_stmt());
        expect(Tok::RBrace, "'}'");
        return body;
    }

    std::vector<QArg> parse_barrier() {
        // Consumes the 'barrier' keyword. "barrier;" with no arguments gives an empty list.
        advance();
        std::vector<QArg> args;
        if (!at(Tok::Semicolon)) {
            args.push_back(parse_qarg());
            while (at(Tok::Comma)) {
                advance();
                args.push_back(parse_qarg());
            }
        }
        expect(Tok::Semicolon, "';'");
        return args;
    }

    // Holds one parsed condition head. bit holds the whole indexed operand, including any index
    // expression. bare marks that value was implied (1, or 0 after '!') instead of written after
    // '=='.
    struct Condition {
        std::string reg;
        std::shared_ptr<const Arg> bit;  // set for one bit of reg
        bool bare = false;
        std::uint64_t value = 0;
    };

    // Condition head shared by if and while: (c == n), (c[i] == n), (c[i])
    // testing for 1, (!c[i]) testing for 0; a bare (c) or (!c) tests a
    // register of one bit.
    Condition parse_condition(const char* lparen_what, const char* value_what) {
        // Examples: "(c == 5)" gives value 5 with bare false. "(c[1])" gives bare with value 1,
        // and "(!c[1])" gives bare with value 0. A negated head must close right after the
        // operand, so "(!c == 5)" fails at the ')' expect. '!=' is detected as a '!' token
        // followed by '='.
        expect(Tok::LParen, lparen_what);
        const bool negated = at(Tok::Bang);
        if (negated) advance();
        Condition c;
        Arg operand = parse_arg("classical register", "classical bit index");
        c.reg = operand.name;
        const bool indexed = operand.index || operand.index_expr;
        // Stored in a shared_ptr so that the if, if-block and while statements can copy the
        // condition's operand.
        if (indexed) c.bit = std::make_shared<const Arg>(std::move(operand));
        if (negated || at(Tok::RParen)) {
            c.value = negated ? 0 : 1;
            c.bare = true;
        } else if (at(Tok::Bang) && ahead(1).kind == Tok::Eq) {
            fail("'!=' conditions are not supported; write (" + c.reg + (indexed ? "[...]" : "") +
                 " == value) and put the statements in its else branch");
        } else {
            if (!at(Tok::EqEq)) {
                fail("expected '==', got " + token_debug(cur()) +
                     " (conditions are reg == value, reg[i] == value, reg[i] or !reg[i])");
            }
            advance();
            c.value = parse_value(value_what);
        }
        expect(Tok::RParen, "')'");
        return c;
    }

    Stmt parse_stmt() {
        // The position is captured before any token is consumed, so each statement records where
        // it starts.
        const std::size_t line = cur().line;
        const std::size_t col = cur().col;
        switch (cur().kind) {
            case Tok::Include: {
                advance();
                if (!at(Tok::Str)) fail("expected string after 'include', got " + token_debug(cur()));
                std::string path(cur().text);
                advance();
                expect(Tok::Semicolon, "';' after include");
                return Stmt{IncludeStmt{std::move(path), line, col}};
            }
            case Tok::Qreg:
            case Tok::Creg: {
                // qreg and creg give the size after the name, with brackets required. The qubit
                // and bit cases below give it before the name and default to 1. Both forms produce
                // the same statement types.
                const bool quantum = at(Tok::Qreg);
                advance();
                std::string name = parse_ident(quantum ? "qreg name" : "creg name");
                expect(Tok::LBracket, "'['");
                const std::int64_t size = parse_size(quantum ? "qreg size" : "creg size");
                expect(Tok::RBracket, "']'");
                expect(Tok::Semicolon, "';'");
                if (quantum) return Stmt{QRegStmt{std::move(name), size}};
                return Stmt{CRegStmt{std::move(name), size}};
            }
            case Tok::Qubit:
            case Tok::Bit: {
                const bool quantum = at(Tok::Qubit);
                advance();
                std::int64_t size = 1;
                if (at(Tok::LBracket)) {
                    advance();
                    size = parse_size(quantum ? "qubit size" : "bit size");
                    expect(Tok::RBracket, "']'");
                }
                std::string name = parse_ident(quantum ? "qubit name" : "bit name");
                expect(Tok::Semicolon, "';'");
                if (quantum) return Stmt{QRegStmt{std::move(name), size}};
                return Stmt{CRegStmt{std::move(name), size}};
            }
            case Tok::Gate:
                return Stmt{GateDefStmt{parse_gate_def()}};
            case Tok::Opaque: {
                // Only the name and position are kept. Parameters and qubits are skipped token by
                // token up to ';'.
                advance();
                std::string name = parse_ident("opaque name");
                while (!at(Tok::Semicolon) && !at(Tok::Eof)) advance();
                expect(Tok::Semicolon, "';'");
                return Stmt{OpaqueStmt{std::move(name), line, col}};
            }
            case Tok::Barrier:
                return Stmt{BarrierStmt{parse_barrier()}};
            case Tok::Measure: {
                advance();
                QArg q = parse_qarg();
                expect(Tok::Arrow, "'->'");
                CArg c = parse_carg();
                expect(Tok::Semicolon, "';'");
                return Stmt{MeasureStmt{std::move(q), std::move(c), line, col}};
            }
            case Tok::Reset: {
                advance();
                QArg q = parse_qarg();
                expect(Tok::Semicolon, "';'");
                return Stmt{ResetStmt{std::move(q), line, col}};
            }
            case Tok::If: {
                advance();
                Condition cond = parse_condition("'(' after 'if'", "if value");
                // A braced body produces IfBlockStmt with an optional else. An unbraced body
                // produces IfStmt holding a single statement and no else, so a following 'else'
                // starts its own statement and is skipped as unsupported.
                if (at(Tok::LBrace)) {
                    IfBlockStmt s{std::move(cond.reg), cond.bit, cond.bare, cond.value, parse_block(), std::nullopt,
                                  line, col};
                    if (at(Tok::Else)) {
                        advance();
                        if (at(Tok::LBrace)) {
                            s.else_body = parse_block();
                        } else {
                            // A single-statement else counts as one nesting level, the same as a
                            // braced block.
                            Nest nest(*this, stmt_depth_, 0, "statement");
                            Block one;
                            one.push_back(parse_stmt());
                            s.else_body = std::move(one);
                        }
                    }
                    return Stmt{std::move(s)};
                }
                Nest nest(*this, stmt_depth_, 0, "statement");
                auto body = std::make_unique<Stmt>(parse_stmt());
                return Stmt{IfStmt{std::move(cond.reg), cond.bit, cond.bare, cond.value, std::move(body), line, col}};
            }
            case Tok::While: {
                advance();
                Condition cond = parse_condition("'(' after 'while'", "while value");
                // The while body must be braced, because parse_block expects '{'.
                return Stmt{WhileStmt{std::move(cond.reg), cond.bit, cond.bare, cond.value, parse_block(), line, col}};
            }
            case Tok::For:
                return Stmt{parse_for_loop()};
            case Tok::Switch:
                return Stmt{parse_switch()};
            // These constructs are recorded as UnsupportedStmt and their tokens are skipped;
            // nothing is lowered from them.
            case Tok::Else:
                return Stmt{skip_unsupported("else")};
            case Tok::Box_:
                return Stmt{skip_unsupported("box")};
            case Tok::Def:
                return Stmt{skip_unsupported("def")};
            case Tok::Ident: {
                // input and float are matched by identifier text, because the lexer gives them no
                // keyword tokens.
                if (cur().text == "input" && ahead(1).kind == Tok::Ident && ahead(1).text == "float")
                    return Stmt{parse_input()};
                if (at_measure_assignment()) {
                    CArg c = parse_carg();
                    expect(Tok::Eq, "'='");
                    expect(Tok::Measure, "'measure'");
                    QArg q = parse_qarg();
                    expect(Tok::Semicolon, "';'");
                    return Stmt{MeasureStmt{std::move(q), std::move(c), line, col}};
                }
                // `float[64] x;`, `uint[8] n;`: a sized type starts a classical declaration.
                if (ahead(1).kind == Tok::LBracket && is_classical_type(cur().text)) fail_classical_declaration();
                return Stmt{GateCallStmt{parse_gate_call_inner()}};
            }
            // The int keyword always fails. fail is noreturn, so the default case is never reached
            // from here.
            case Tok::Int_:
                fail_classical_declaration();
            default:
                fail("unexpected token " + token_debug(cur()) + " at start of statement");
        }
    }

    static bool is_classical_type(std::string_view word) {
        for (std::string_view t : {"float", "uint", "bool", "angle", "complex", "duration", "stretch"}) {
            if (word == t) return true;
        }
        return false;
    }

    [[noreturn]] void fail_classical_declaration() const {
        // int has its own token kind, so its name is spelled out; other types come from the
        // identifier text.
        fail("classical declaration of type " + std::string(cur().kind == Tok::Int_ ? "int" : cur().text) +
             " is not supported (classical values are bit registers, and angles input float[64] parameters)");
    }

    // input float[64] name;  or  input float name;  (float is 64 bits wide)
    InputStmt parse_input() {
        // The caller has already checked that the next two tokens are input and float. The width
        // is optional, and only 64 passes, so float[32] fails here.
        const std::size_t line = cur().line, col = cur().col;
        advance();  // input
        advance();  // float
        if (at(Tok::LBracket)) {
            advance();
            if (!at(Tok::Int) || cur().int_width != IntWidth::Signed || cur().int_value != 64) {
                fail("input float width must be 64, got " + token_debug(cur()));
            }
            advance();
            expect(Tok::RBracket, "']'");
        }
        std::string name = parse_ident("input name");
        expect(Tok::Semicolon, "';'");
        return InputStmt{std::move(name), line, col};
    }

    // Parameters sit in optional parentheses, and "()" gives none. At least one qubit name is
    // required. The body accepts only gate calls and barriers; barriers are parsed and then
    // discarded, so they do not appear in d.body.
    GateDecl parse_gate_def() {
        GateDecl d;
        d.line = cur().line;
        d.col = cur().col;
        advance();
        d.name = parse_ident("gate name");
        if (at(Tok::LParen)) {
            advance();
            if (!at(Tok::RParen)) {
                d.params.push_back(parse_ident("gate param"));
                while (at(Tok::Comma)) {
                    advance();
                    d.params.push_back(parse_ident("gate param"));
                }
            }
            expect(Tok::RParen, "')'");
        }
        d.qubits.push_back(parse_ident("gate qubit"));
        while (at(Tok::Comma)) {
            advance();
            d.qubits.push_back(parse_ident("gate qubit"));
        }
        expect(Tok::LBrace, "'{'");
        for (;;) {
            if (at(Tok::Barrier)) {
                parse_barrier();
            } else if (at(Tok::Ident)) {
                d.body.push_back(parse_gate_call_inner());
            } else if (at(Tok::RBrace) || at(Tok::Eof)) {
                expect(Tok::RBrace, "'}'");
                return d;
            } else {
                fail("expected gate call inside gate definition body, got " + token_debug(cur()));
            }
        }
    }

    ForStmt parse_for_loop() {
        ForStmt s;
        s.line = cur().line;
        s.col = cur().col;
        advance();
        // The variable's type: none, int or uint, with an optional width.
        const bool name_next = at(Tok::Ident) && ahead(1).kind == Tok::Ident && ahead(1).text == "in";
        // Accepts "for int i", "for uint[8] i" and similar forms; the width is read and checked
        // for sign but not stored.
        if (at(Tok::Int_) || (at(Tok::Ident) && cur().text == "uint" && !name_next)) {
            advance();
            if (at(Tok::LBracket)) {
                advance();
                parse_size("for-loop variable width");
                expect(Tok::RBracket, "']'");
            }
        } else if ((at(Tok::Ident) && !name_next &&
                    ((ahead(1).kind == Tok::Ident && ahead(2).kind == Tok::Ident && ahead(2).text == "in") ||
                     ahead(1).kind == Tok::LBracket)) ||
                   at(Tok::Bit) || at(Tok::Qubit)) {
            fail("for-loop variable type " + token_debug(cur()) + " is not supported (use int or uint)");
        }
        s.var = parse_ident("for-loop variable name");
        if (!(at(Tok::Ident) && cur().text == "in")) {
            fail("expected keyword \"in\", got " + token_debug(cur()));
        }
        advance();
        if (at(Tok::LBrace)) {
            // A set of integers: {0, 2, 5}.
            advance();
            std::vector<std::int64_t> values;
            if (!at(Tok::RBrace)) {
                values.push_back(parse_signed_int("for-loop set value"));
                while (at(Tok::Comma)) {
                    advance();
                    values.push_back(parse_signed_int("for-loop set value"));
                }
            }
            expect(Tok::RBrace, "'}' after the set's values");
            s.set = std::move(values);
            s.body = parse_block();
            return s;
        }
        // Only literal ranges and sets are accepted. Anything else after 'in', such as a register
        // name, stops here.
        if (!at(Tok::LBracket)) {
            fail("expected a range [a:b] or a set {a, b, ...} after 'in', got " + token_debug(cur()) +
                 " (loops over registers or arrays are not supported)");
        }
        expect(Tok::LBracket, "'[' after 'in'");
        // Range bounds are literal integers, not expressions. "[0:4]" sets low 0 and high 4 and
        // leaves step at its default.
        s.low = parse_signed_int("for-loop range low");
        expect(Tok::Colon, "':' between low and high");
        s.high = parse_signed_int("for-loop range high");
        // [start:step:stop]: the middle value was the step.
        if (at(Tok::Colon)) {
            advance();
            // "[0:2:10]" first reads 2 into high, then moves it to step and reads 10 as the new
            // high.
            s.step = s.high;
            s.high = parse_signed_int("for-loop range high");
        }
        expect(Tok::RBracket, "']'");
        s.body = parse_block();
        return s;
    }

    SwitchStmt parse_switch() {
        SwitchStmt s;
        s.line = cur().line;
        s.col = cur().col;
        advance();
        expect(Tok::LParen, "'(' after 'switch'");
        // The switch target is a bare register name; an indexed bit fails at the ')' expect.
        s.creg = parse_ident("classical register");
        expect(Tok::RParen, "')'");
        expect(Tok::LBrace, "'{' after switch (cond)");
        for (;;) {
            if (at(Tok::Case_)) {
                advance();
                // Each case takes one value, so "case 1, 2" fails when parse_block expects '{'.
                // Cases keep source order, and duplicates are not checked here.
                const std::uint64_t v = parse_value("case value");
                s.cases.emplace_back(SwitchLabel{v}, parse_block());
            } else if (at(Tok::Default_)) {
                advance();
                // An empty SwitchLabel marks the default case.
                s.cases.emplace_back(SwitchLabel{}, parse_block());
            } else if (at(Tok::RBrace)) {
                advance();
                return s;
            } else {
                fail("unexpected token " + token_debug(cur()) +
                     " in switch \xE2\x80\x94 expected 'case', 'default', or '}'");
            }
        }
    }

    // Consumes the keyword, then tokens up to either a ';' at depth 0 or the '}' that closes the
    // first brace group. "def f() { h q; }" ends after its '}', and "box;" ends after ';'. A '}'
    // at depth 0 is left in place for the enclosing block to close.
    UnsupportedStmt skip_unsupported(std::string_view keyword) {
        UnsupportedStmt s{keyword, cur().line, cur().col};
        advance();
        std::size_t depth = 0;
        for (;;) {
            switch (cur().kind) {
                case Tok::Eof:
                    return s;
                case Tok::LBrace:
                    ++depth;
                    advance();
                    break;
                case Tok::RBrace:
                    if (depth == 0) return s;
                    advance();
                    if (--depth == 0) return s;
                    break;
                case Tok::Semicolon:
                    advance();
                    if (depth == 0) return s;
                    break;
                default:
                    advance();
                    break;
            }
        }
    }

    // Reads a name, optional parameter expressions in parentheses, then zero or more qargs.
    // "gphase(pi);" has no arguments, and "rz(t) q[0], q[1];" has two.
    GateCall parse_gate_call_inner() {
        GateCall c;
        c.line = cur().line;
        c.col = cur().col;
        c.name = parse_ident("gate name");
        if (at(Tok::LParen)) {
            advance();
            if (!at(Tok::RParen)) {
                c.params.push_back(parse_expr());
                while (at(Tok::Comma)) {
                    advance();
                    c.params.push_back(parse_expr());
                }
            }
            expect(Tok::RParen, "')'");
        }
        if (!at(Tok::Semicolon)) {
            c.args.push_back(parse_qarg());
            while (at(Tok::Comma)) {
                advance();
                c.args.push_back(parse_qarg());
            }
        }
        expect(Tok::Semicolon, "';'");
        return c;
    }

    // ---- expressions ----

    Expr combine(BinOp op, Expr lhs, Expr rhs) {
        // Example: "a+b" gets height 2 and nodes 3. nodes feeds the per-call work count that
        // lowering charges against kMaxExpansion.
        Expr e;
        e.kind = Expr::Kind::Binary;
        e.op = op;
        e.height = std::max(lhs.height, rhs.height) + 1;
        e.nodes = lhs.nodes + rhs.nodes + 1;
        // Long operator chains build deep trees without deep recursion here,
        // but evaluating and freeing them recurses.
        check_height(e.height);
        // Height is checked before the operands are moved into the new node, so an over-tall tree
        // is rejected before it grows further.
        e.lhs = std::make_unique<Expr>(std::move(lhs));
        e.rhs = std::make_unique<Expr>(std::move(rhs));
        return e;
    }

    // Does not check height itself, so its callers call check_height first.
    Expr unary(Expr::Kind kind, Expr operand) {
        Expr e;
        e.kind = kind;
        e.height = operand.height + 1;
        e.nodes = operand.nodes + 1;
        e.lhs = std::make_unique<Expr>(std::move(operand));
        return e;
    }

    Expr parse_expr() {
        // Each parenthesis or function argument re-enters here and counts one expression level. A
        // chain such as "a-b-c" stays at one level and folds left into (a-b)-c.
        Nest nest(*this, expr_depth_, 1, "expression");
        Expr lhs = parse_mul();
        while (at(Tok::Plus) || at(Tok::Minus)) {
            const BinOp op = at(Tok::Plus) ? BinOp::Add : BinOp::Sub;
            advance();
            Expr rhs = parse_mul();
            lhs = combine(op, std::move(lhs), std::move(rhs));
        }
        return lhs;
    }

    Expr parse_mul() {
        Expr lhs = parse_pow();
        while (at(Tok::Star) || at(Tok::Slash)) {
            const BinOp op = at(Tok::Star) ? BinOp::Mul : BinOp::Div;
            advance();
            Expr rhs = parse_pow();
            lhs = combine(op, std::move(lhs), std::move(rhs));
        }
        return lhs;
    }

    // Right-associative by recursion, so "2^3^2" is 2^(3^2), and each '^' adds a nesting level.
    // The base comes from parse_unary, so "-2^2" parses as (-2)^2. A signed exponent such as
    // "2^-1" also works.
    Expr parse_pow() {
        Expr base = parse_unary();
        if (at(Tok::Caret)) {
            advance();
            Nest nest(*this, expr_depth_, 1, "expression");
            Expr exponent = parse_pow();
            return combine(BinOp::Pow, std::move(base), std::move(exponent));
        }
        return base;
    }

    Expr parse_unary() {
        while (at(Tok::Plus)) advance();
        if (at(Tok::Minus)) {
            advance();
            Nest nest(*this, expr_depth_, 1, "expression");
            Expr operand = parse_unary();
            check_height(operand.height + 1);
            return unary(Expr::Kind::Neg, std::move(operand));
        }
        return parse_atom();
    }

    Expr parse_atom() {
        Expr e;
        switch (cur().kind) {
            case Tok::Int:
                // Digits beyond 64 bits are still a number where a real is expected.
                if (cur().int_width == IntWidth::Signed) {
                    e.kind = Expr::Kind::Int;
                    e.int_value = cur().int_value;
                } else {
                    e.kind = Expr::Kind::Real;
                    e.real_value = cur().real_value;
                }
                advance();
                return e;
            case Tok::Real:
                e.kind = Expr::Kind::Real;
                e.real_value = cur().real_value;
                advance();
                return e;
            case Tok::Pi:
                e.kind = Expr::Kind::Pi;
                advance();
                return e;
            case Tok::Ident:
                e.kind = Expr::Kind::Ident;
                e.name = std::string(cur().text);
                advance();
                return e;
            case Tok::Sin:
            case Tok::Cos:
            case Tok::Tan:
            case Tok::Exp:
            case Tok::Ln:
            case Tok::Sqrt: {
                // The offset from Tok::Sin is cast to MathFn. This requires the six function
                // tokens to be consecutive and in the same order as MathFn.
                const auto fn = static_cast<MathFn>(static_cast<int>(cur().kind) - static_cast<int>(Tok::Sin));
                advance();
                expect(Tok::LParen, "'(' after function name");
                Expr arg = parse_expr();
                expect(Tok::RParen, "')'");
                check_height(arg.height + 1);
                Expr call = unary(Expr::Kind::Call, std::move(arg));
                call.fn = fn;
                return call;
            }
            case Tok::LParen: {
                advance();
                // Parentheses add no node of their own and only shape the tree. The level is
                // counted by the Nest in parse_expr.
                Expr inner = parse_expr();
                expect(Tok::RParen, "')'");
                return inner;
            }
            default:
                fail("expected expression atom, got " + token_debug(cur()));
        }
    }
};

}  // namespace

// A fresh Impl is built per call. It reads from and advances the Parser's pos, and any QasmError
// propagates to the caller.
Program parse_program(Parser& parser) { return Impl(parser).program(); }

}  // namespace lumo::qasm
