/*
 * Tests the QASM parser by parsing source text and comparing either a one-line rendering of the
 * resulting tree or the parse error message against expected text. parse runs the lexer, tokenize
 * and parse_program in that order. parse_error wraps parse and returns the exception text. The
 * show overloads recurse through blocks, statements, arguments and expressions to build the
 * rendering. Measure, unsupported and input statements also carry their source position.
 * Table-driven cases cover statement shapes, operator precedence, error messages and the 256-level
 * nesting limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qasm/parser.hpp"

namespace lumo::qasm {
namespace {

// Any QasmError thrown by the lexer, tokenizer or parser propagates unchanged to the caller.
Program parse(std::string_view text) {
    Lexer lexer(text);
    Parser parser(tokenize(lexer));
    return parse_program(parser);
}

// Only QasmError is caught, and its kind is also checked to be Parse. A successful parse returns
// the literal "no error", so a table row that expected a failure shows a readable mismatch instead
// of aborting the test.
std::string parse_error(std::string_view text) {
    try {
        parse(text);
    } catch (const QasmError& e) {
        EXPECT_EQ(e.kind(), QasmErrorKind::Parse);
        return e.what();
    }
    return "no error";
}

// Concatenation by appending: sidesteps a false -Wrestrict in g++ 12's
// operator+(const char*, std::string&&).
template <class... A>
std::string cat(const A&... parts) {
    // The fold appends each part left to right, so cat("a", num(1), "b") yields "a1b".
    std::string out;
    (out.append(parts), ...);
    return out;
}

std::string num(std::int64_t v) { return std::to_string(v); }

// Renders an expression as a prefix S-expression: (neg x) for unary minus, (fnN x) for a call
// where N is the numeric value of the fn enum, and (op lhs rhs) for binary nodes. Reals get an r
// prefix and std::to_string's six decimals, so 0.5 becomes r0.500000.
std::string show(const Expr& e) {
    switch (e.kind) {
        case Expr::Kind::Int: return num(e.int_value);
        case Expr::Kind::Real: return cat("r", std::to_string(e.real_value));
        case Expr::Kind::Pi: return "pi";
        case Expr::Kind::Ident: return e.name;
        case Expr::Kind::Neg: return cat("(neg ", show(*e.lhs), ")");
        case Expr::Kind::Call: return cat("(fn", num(static_cast<int>(e.fn)), " ", show(*e.lhs), ")");
        case Expr::Kind::Binary: {
            // Indexed by the numeric value of the op enum, so the labels depend on the enum
            // listing add, sub, mul, div and pow in that order.
            static const char* ops[] = {"+", "-", "*", "/", "^"};
            return cat("(", ops[static_cast<int>(e.op)], " ", show(*e.lhs), " ", show(*e.rhs), ")");
        }
    }
    // Reached only when kind holds a value outside the listed enumerators, since every case
    // returns.
    return "?";
}

// An indexed argument renders as name[i]; a whole-register argument is just its name.
std::string show(const Arg& a) { return a.index ? cat(a.name, "[", num(*a.index), "]") : a.name; }

std::string show(const Block& b);

// Position suffix for statements that record one, e.g. at(2, 22) gives " @2:22".
std::string at(std::size_t line, std::size_t col) { return cat(" @", num(line), ":", num(col)); }

// A compact one-line rendering of a statement, enough to see the tree's shape.
std::string show(const Stmt& s) {
    // One overload per statement alternative, because std::visit requires the visitor to accept
    // every alternative of the node variant.
    struct V {
        std::string operator()(const IncludeStmt& x) { return cat("include ", x.path); }
        std::string operator()(const QRegStmt& x) { return cat("qreg ", x.name, "[", num(x.size), "]"); }
        std::string operator()(const CRegStmt& x) { return cat("creg ", x.name, "[", num(x.size), "]"); }
        // Each parameter is followed by a comma, so (a, b) renders as (a,b,) and no parameters as
        // (). The body keeps only the called gate names, so rz(a) x; shows as rz;.
        std::string operator()(const GateDefStmt& x) {
            std::string out = cat("gate ", x.decl.name, "(");
            for (const auto& p : x.decl.params) out.append(p).append(",");
            out.append(")");
            for (const auto& q : x.decl.qubits) out.append(" ").append(q);
            out.append(" {");
            for (const auto& c : x.decl.body) out.append(" ").append(c.name).append(";");
            return out.append(" }");
        }
        std::string operator()(const OpaqueStmt& x) { return cat("opaque ", x.name); }
        // Parameters appear only when present, each followed by a comma, as in gphase(r0.500000,).
        std::string operator()(const GateCallStmt& x) {
            std::string out = x.call.name;
            if (!x.call.params.empty()) {
                out.append("(");
                for (const auto& p : x.call.params) out.append(show(p)).append(",");
                out.append(")");
            }
            for (const auto& a : x.call.args) out.append(" ").append(show(a));
            return out.append(";");
        }
        // Only the argument count is kept, so a bare barrier renders as barrier/0.
        std::string operator()(const BarrierStmt& x) { return cat("barrier/", num(static_cast<std::int64_t>(x.args.size()))); }
        std::string operator()(const MeasureStmt& x) {
            return cat("measure ", show(x.qarg), " -> ", show(x.carg), at(x.line, x.col));
        }
        std::string operator()(const ResetStmt& x) { return cat("reset ", show(x.qarg)); }
        // The single-statement body goes through the Stmt overload, while braced forms below go
        // through the Block overload.
        std::string operator()(const IfStmt& x) { return cat("if ", x.creg, "==", num(x.value), " ", show(*x.body)); }
        std::string operator()(const IfBlockStmt& x) {
            std::string out = cat("ifblock ", x.creg, "==", num(x.value), " ", show(x.then_body));
            if (x.else_body) out.append(" else ").append(show(*x.else_body));
            return out;
        }
        std::string operator()(const WhileStmt& x) {
            return cat("while ", x.creg, "==", num(x.value), " ", show(x.body));
        }
        std::string operator()(const ForStmt& x) {
            return cat("for ", x.var, " ", num(x.low), "..", num(x.high), " ", show(x.body));
        }
        std::string operator()(const SwitchStmt& x) {
            std::string out = cat("switch ", x.creg);
            for (const auto& [label, body] : x.cases) {
                // A case with a value shows that value; one without a value is the default arm.
                out.append(label ? cat(" case ", num(*label)) : std::string(" default"));
                out.append(" ").append(show(body));
            }
            return out;
        }
        std::string operator()(const UnsupportedStmt& x) {
            return cat("unsupported ", x.keyword, at(x.line, x.col));
        }
        std::string operator()(const InputStmt& x) { return cat("input ", x.name, at(x.line, x.col)); }
    };
    return std::visit(V{}, s.node);
}

std::string show(const Block& b) {
    std::string out = "{";
    for (const auto& s : b) out.append(" ").append(show(s));
    return out.append(" }");
}

std::string shape(std::string_view body) {
    const Program p = parse(std::string("OPENQASM 3;\n") + std::string(body));
    return show(p.statements);
}

struct Case {
    std::string source;
    std::string expected;
};

TEST(Parser, StatementShapes) {
    // qubit and bit declarations come back as qreg and creg, with qubit defaulting to size 1. An
    // unbraced if swallows its else as an unsupported statement at column 21, while a braced
    // then-branch turns either else form into an ifblock. A for range with a step keeps only low
    // and high. box and def become unsupported. input(t) q parses as a gate call named input.
    const std::vector<Case> cases = {
        {"qubit q; bit[0] c; qreg r[3]; creg d[2];", "{ qreg q[1] creg c[0] qreg r[3] creg d[2] }"},
        {"c[1] = measure q[0]; measure q[0] -> c[1];", "{ measure q[0] -> c[1] @2:1 measure q[0] -> c[1] @2:22 }"},
        {"c = measure q;", "{ measure q -> c @2:1 }"},
        {"if (c == 1) x q[0]; else y q[0]; z q;",
         "{ if c==1 x q[0]; unsupported else @2:21 z q; }"},
        {"if (c == 1) { x q; } else { y q; }", "{ ifblock c==1 { x q; } else { y q; } }"},
        {"if (c == 1) { x q; } else y q;", "{ ifblock c==1 { x q; } else { y q; } }"},
        {"box { h q[0]; } def f(qubit a) { x a; } def g(qubit q); h q;",
         "{ unsupported box @2:1 unsupported def @2:17 unsupported def @2:41 h q; }"},
        {"for i in [0:2:10] { } for int j in [0:3] { x q; }", "{ for i 0..10 { } for j 0..3 { x q; } }"},
        {"while (c == 0) { h q; measure q -> c; }", "{ while c==0 { h q; measure q -> c @2:23 } }"},
        {"switch (c) { case 0 { } case 1 { x q; } default { } }",
         "{ switch c case 0 { } case 1 { x q; } default { } }"},
        {"gate g(a, b) x, y { barrier x; rz(a) x; cx x, y; } gate e a { }",
         "{ gate g(a,b,) x y { rz; cx; } gate e() a { } }"},
        {"opaque o(t) a, b; gphase(0.5); barrier; barrier q, r[1];",
         "{ opaque o gphase(r0.500000,); barrier/0 barrier/2 }"},
        {"include \"stdgates.inc\"; reset q[2];", "{ include stdgates.inc reset q[2] }"},
        {"input float[64] t; input float u; input(t) q;", "{ input t @2:1 input u @2:20 input(t,) q; }"},
    };
    // The source is streamed on failure so the failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(shape(c.source), c.expected) << c.source;
}

// The expectations fix the grammar: unary minus binds tighter than ^, ^ is right-associative, - is
// left-associative, and unary plus is dropped. The fnN numbers give sin 0, cos 1, tan 2, exp 3, ln
// 4 and sqrt 5.
TEST(Parser, ExpressionPrecedence) {
    const std::vector<Case> cases = {
        {"-pi/2", "(/ (neg pi) 2)"},
        {"2*-pi", "(* 2 (neg pi))"},
        {"-2^2", "(^ (neg 2) 2)"},
        {"2^-1", "(^ 2 (neg 1))"},
        {"2^3^2", "(^ 2 (^ 3 2))"},
        {"1-2-3", "(- (- 1 2) 3)"},
        {"1+2*3", "(+ 1 (* 2 3))"},
        {"++(1)", "1"},
        {"sin(a)+sqrt(b)*ln(2)", "(+ (fn0 a) (* (fn5 b) (fn4 2)))"},
        {"exp(cos(tan(x)))", "(fn3 (fn1 (fn2 x)))"},
    };
    for (const auto& c : cases) {
        // Each expression becomes the only parameter of an rz call under an OPENQASM 2.0 header,
        // so the precedence rules hold for that header too.
        const Program p = parse("OPENQASM 2.0; rz(" + c.source + ") q;");
        // std::get throws if the first statement is not a gate call, and at throws if the list is
        // empty; either way the test fails loudly.
        const auto& call = std::get<GateCallStmt>(p.statements.at(0).node).call;
        EXPECT_EQ(show(call.params.at(0)), c.expected) << c.source;
    }
}

TEST(Parser, Errors) {
    // Positions point at the offending token, e.g. 1:10 is the version token after "OPENQASM ".
    // Messages name tokens by kind with their payload, as Ident("q"), Int(2), Real(2.0) or Eof.
    // Versions 3.1 and 4 are refused.
    const std::vector<Case> cases = {
        {"", "qasm parse error at line 1:1: expected 'OPENQASM', got Eof"},
        {"qreg q[1];", "qasm parse error at line 1:1: expected 'OPENQASM', got Qreg"},
        {"OPENQASM 3.1;", "qasm parse error at line 1:10: unsupported OPENQASM version 3.1"},
        {"OPENQASM 4;", "qasm parse error at line 1:10: unsupported OPENQASM version 4"},
        {"OPENQASM q;", "qasm parse error at line 1:10: expected version number after OPENQASM, got Ident(\"q\")"},
        {"OPENQASM 2.0;\nqreg q[2];\ncx q[0], q[1]", "qasm parse error at line 3:14: expected ';', got Eof"},
        {"OPENQASM 2.0;\nqreg q[2]\nh q;", "qasm parse error at line 3:1: expected ';', got Ident(\"h\")"},
        {"OPENQASM 3; rz(1 2) q;", "qasm parse error at line 1:18: expected ')', got Int(2)"},
        {"OPENQASM 3; gate g a { measure a -> c; }",
         "qasm parse error at line 1:24: expected gate call inside gate definition body, got Measure"},
        {"OPENQASM 3; measure q[0];", "qasm parse error at line 1:25: expected '->', got Semicolon"},
        // What conditions and loops still refuse, each with its reason.
        {"OPENQASM 3; if (c != 1) x q;",
         "qasm parse error at line 1:19: '!=' conditions are not supported; write (c == value) and put the "
         "statements in its else branch"},
        {"OPENQASM 3; if (c[0] 1) x q;",
         "qasm parse error at line 1:22: expected '==', got Int(1) (conditions are reg == value, reg[i] == value, "
         "reg[i] or !reg[i])"},
        {"OPENQASM 3; for float x in [0:1] { }",
         "qasm parse error at line 1:17: for-loop variable type Ident(\"float\") is not supported (use int or uint)"},
        {"OPENQASM 3; for i in q { }",
         "qasm parse error at line 1:22: expected a range [a:b] or a set {a, b, ...} after 'in', got Ident(\"q\") "
         "(loops over registers or arrays are not supported)"},
        {"OPENQASM 3; for i in {0, x} { }", "qasm parse error at line 1:26: expected for-loop set value integer, got "
                                             "Ident(\"x\")"},
        {"OPENQASM 3; float[64] x;",
         "qasm parse error at line 1:13: classical declaration of type float is not supported (classical values are "
         "bit registers, and angles input float[64] parameters)"},
        {"OPENQASM 3; int[32] n = 3;",
         "qasm parse error at line 1:13: classical declaration of type int is not supported (classical values are "
         "bit registers, and angles input float[64] parameters)"},
        {"OPENQASM 3; switch (c) { case 0, 1 { } }", "qasm parse error at line 1:32: expected '{', got Comma"},
        {"OPENQASM 3; switch (c) { x q; }",
         "qasm parse error at line 1:26: unexpected token Ident(\"x\") in switch \xE2\x80\x94 expected 'case', "
         "'default', or '}'"},
        {"OPENQASM 3; if (c == 1)", "qasm parse error at line 1:24: unexpected token Eof at start of statement"},
        {"OPENQASM 3; case 1 { }", "qasm parse error at line 1:13: unexpected token Case_ at start of statement"},
        {"OPENQASM 3; OPENQASM 3;", "qasm parse error at line 1:13: unexpected token Openqasm at start of statement"},
        {"OPENQASM 3; /* x */", "qasm parse error at line 1:13: unexpected token Slash at start of statement"},
        {"OPENQASM 3; include qelib1;",
         "qasm parse error at line 1:21: expected string after 'include', got Ident(\"qelib1\")"},
        {"OPENQASM 3; include \"a\"", "qasm parse error at line 1:24: expected ';' after include, got Eof"},
        {"OPENQASM 3; qreg q[-1];", "qasm parse error at line 1:20: expected qreg size integer, got Minus"},
        {"OPENQASM 3; qubit[2.0] q;", "qasm parse error at line 1:19: expected qubit size integer, got Real(2.0)"},
        {"OPENQASM 3; for i of [0:1] { }", "qasm parse error at line 1:19: expected keyword \"in\", got Ident(\"of\")"},
        {"OPENQASM 3; for i in (0:1) { }",
         "qasm parse error at line 1:22: expected a range [a:b] or a set {a, b, ...} after 'in', got LParen (loops "
         "over registers or arrays are not supported)"},
        {"OPENQASM 3; for i in [0,1] { }",
         "qasm parse error at line 1:24: expected ':' between low and high, got Comma"},
        {"OPENQASM 3; while c == 1 { }", "qasm parse error at line 1:19: expected '(' after 'while', got Ident(\"c\")"},
        {"OPENQASM 3; if (c == 1) { x q;", "qasm parse error at line 1:31: expected '}', got Eof"},
        {"OPENQASM 3; rz(*) q;", "qasm parse error at line 1:16: expected expression atom, got Star"},
        {"OPENQASM 3; rz(sin 1) q;", "qasm parse error at line 1:20: expected '(' after function name, got Int(1)"},
        {"OPENQASM 3; gate (a) q { }", "qasm parse error at line 1:18: expected gate name identifier, got LParen"},
        {"OPENQASM 3; c[0] = measure;", "qasm parse error at line 1:27: expected qarg register identifier, got Semicolon"},
        {"OPENQASM 3; c = h q;", "qasm parse error at line 1:17: expected 'measure', got Ident(\"h\")"},
    };
    // Rows that unexpectedly parse return "no error" from parse_error, so they fail as a plain
    // text mismatch.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.source), c.expected) << c.source;
}

// Hostile nesting ends in a Parse error, not a stack overflow.
TEST(Parser, NestingIsBounded) {
    // Builds n copies of s back to back; used for both the hostile and the boundary inputs.
    const auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // 100000 levels is far past the 256 limit, so each input must be refused by the depth check
    // long before recursion could exhaust the stack.
    const std::size_t deep = 100000;
    // One input per recursive path: parentheses, unary minus, function calls, right-associative ^,
    // left-associative + and *, braced and unbraced if, and for loops.
    const std::vector<std::string> hostile = {
        "OPENQASM 3; rz(" + repeat("(", deep) + "1" + repeat(")", deep) + ") q;",
        "OPENQASM 3; rz(" + repeat("-", deep) + "1) q;",
        "OPENQASM 3; rz(" + repeat("sin(", deep) + "1" + repeat(")", deep) + ") q;",
        "OPENQASM 3; rz(1" + repeat("^1", deep) + ") q;",
        "OPENQASM 3; rz(1" + repeat("+1", deep) + ") q;",
        "OPENQASM 3; rz(1" + repeat("*1", deep) + ") q;",
        "OPENQASM 3; " + repeat("if (c == 1) { ", deep) + repeat("}", deep),
        "OPENQASM 3; " + repeat("if (c == 1) ", deep) + "x q;",
        "OPENQASM 3; " + repeat("for i in [0:1] { ", deep) + repeat("}", deep),
    };
    for (const auto& text : hostile) {
        const std::string err = parse_error(text);
        EXPECT_NE(err.find("nested deeper than 256 levels"), std::string::npos) << err;
    }
    // Skipped constructs are skipped flat, however deep.
    EXPECT_NO_THROW(parse("OPENQASM 3; box " + repeat("{ ", deep) + repeat("}", deep)));
    // 256 nested levels of each kind pass, the 257th fails; statement and
    // expression depths are counted apart.
    const auto nested = [&](std::size_t n) {
        // Builds one input per nesting kind at depth n. The second while variant leaves the
        // innermost block empty, so the limit counts blocks rather than statements. The chained
        // else variant counts each else as a level. The last variant puts n loop levels around n
        // parentheses, which passes at 256 only because the two depths are counted separately.
        return std::vector<std::string>{
            "OPENQASM 3; rz(" + repeat("(", n) + "1" + repeat(")", n) + ") q;",
            "OPENQASM 3; rz(" + repeat("sin(", n) + "1" + repeat(")", n) + ") q;",
            "OPENQASM 3; rz(" + repeat("-", n) + "1) q;",
            "OPENQASM 3; rz(1" + repeat("^1", n) + ") q;",
            "OPENQASM 3; rz(1" + repeat("+1", n) + ") q;",
            "OPENQASM 3; " + repeat("while (c == 1) { ", n) + "x q;" + repeat("}", n),
            "OPENQASM 3; " + repeat("while (c == 1) { ", n - 1) + "while (c == 1) { }" + repeat("}", n - 1),
            "OPENQASM 3; " + repeat("if (c == 1) ", n) + "x q;",
            "OPENQASM 3; " + repeat("if (c == 1) { } else ", n) + "x q;",
            "OPENQASM 3; " + repeat("switch (c) { default { ", n) + repeat("} }", n),
            "OPENQASM 3; " + repeat("for i in [0:1] { ", n) + "rz(" + repeat("(", n) + "1" + repeat(")", n) +
                ") q;" + repeat("}", n),
        };
    };
    // substr(0, 40) keeps failure messages short for these very long inputs.
    for (const auto& text : nested(256)) EXPECT_NO_THROW(parse(text)) << text.substr(0, 40);
    // Each kind alone must trip the limit at 257, including the flat-looking + and ^ chains.
    for (const auto& text : nested(257)) {
        const std::string err = parse_error(text);
        EXPECT_NE(err.find("nested deeper than 256 levels"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace lumo::qasm
