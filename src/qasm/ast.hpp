#pragma once
// Syntax tree of one OpenQASM program. Every node owns its children.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumo::qasm {

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, Pow };
enum class MathFn : std::uint8_t { Sin, Cos, Tan, Exp, Ln, Sqrt };

struct Expr {
    enum class Kind : std::uint8_t { Int, Real, Pi, Ident, Neg, Binary, Call };

    Kind kind{Kind::Int};
    std::int64_t int_value = 0;
    double real_value = 0.0;
    std::string name;                // Ident
    BinOp op{BinOp::Add};            // Binary
    MathFn fn{MathFn::Sin};          // Call
    std::unique_ptr<Expr> lhs;       // Neg and Call operand, Binary left side
    std::unique_ptr<Expr> rhs;       // Binary right side
    std::uint32_t height = 1;        // longest path to a leaf, bounded by the parser
    std::size_t nodes = 1;           // size of the tree: the cost of one evaluation
};

// Whole register (no index) or one element of it. Same shape for qubits and bits.
struct Arg {
    std::string name;
    std::optional<std::int64_t> index;
    // An index written as an expression (q[i], q[2*i + 1]), evaluated over the
    // loop variables when lowered; index is then empty.
    std::shared_ptr<const Expr> index_expr;
};

using QArg = Arg;
using CArg = Arg;

struct GateCall {
    std::string name;
    std::vector<Expr> params;
    std::vector<QArg> args;
    std::size_t line = 0;
    std::size_t col = 0;
};

struct GateDecl {
    std::string name;
    std::vector<std::string> params;
    std::vector<std::string> qubits;
    std::vector<GateCall> body;
    std::size_t line = 0;
    std::size_t col = 0;
};

struct Stmt;
using Block = std::vector<Stmt>;

struct IncludeStmt {
    std::string path;
    std::size_t line = 0, col = 0;
};
struct QRegStmt {
    std::string name;
    std::int64_t size = 0;
};
struct CRegStmt {
    std::string name;
    std::int64_t size = 0;
};
struct GateDefStmt {
    GateDecl decl;
};
struct OpaqueStmt {
    std::string name;
    std::size_t line = 0, col = 0;
};
struct GateCallStmt {
    GateCall call;
};
struct BarrierStmt {
    std::vector<QArg> args;
};
struct MeasureStmt {
    QArg qarg;
    CArg carg;
    std::size_t line = 0, col = 0;
};
struct ResetStmt {
    QArg qarg;
    std::size_t line = 0, col = 0;
};
struct IfStmt {
    std::string creg;
    std::shared_ptr<const Arg> bit;  // one bit of creg, else the whole register
    bool bare = false;                // (c[0]) or (!c[0]): no '==', value 1 or 0
    std::uint64_t value = 0;
    std::unique_ptr<Stmt> body;
    std::size_t line = 0, col = 0;
};
struct IfBlockStmt {
    std::string creg;
    std::shared_ptr<const Arg> bit;  // one bit of creg, else the whole register
    bool bare = false;                // (c[0]) or (!c[0]): no '==', value 1 or 0
    std::uint64_t value = 0;
    Block then_body;
    std::optional<Block> else_body;
    std::size_t line = 0, col = 0;
};
struct WhileStmt {
    std::string creg;
    std::shared_ptr<const Arg> bit;  // one bit of creg, else the whole register
    bool bare = false;                // (c[0]) or (!c[0]): no '==', value 1 or 0
    std::uint64_t value = 0;
    Block body;
    std::size_t line = 0, col = 0;
};
struct ForStmt {
    std::string var;
    std::int64_t low = 0, high = 0;
    std::int64_t step = 1;
    // for i in {a, b, ...}: the values in order; the range fields are unused then.
    std::optional<std::vector<std::int64_t>> set;
    Block body;
    std::size_t line = 0, col = 0;
};
// nullopt is the default label.
using SwitchLabel = std::optional<std::uint64_t>;
struct SwitchStmt {
    std::string creg;
    std::vector<std::pair<SwitchLabel, Block>> cases;
    std::size_t line = 0, col = 0;
};
// `input float[64] name;`: an angle parameter of the circuit.
struct InputStmt {
    std::string name;
    std::size_t line = 0, col = 0;
};
// A construct that is skipped, not executed: "else", "box" or "def".
struct UnsupportedStmt {
    std::string_view keyword;
    std::size_t line = 0, col = 0;
};

struct Stmt {
    std::variant<IncludeStmt, QRegStmt, CRegStmt, GateDefStmt, OpaqueStmt, GateCallStmt, BarrierStmt, MeasureStmt,
                 ResetStmt, IfStmt, IfBlockStmt, WhileStmt, ForStmt, SwitchStmt, UnsupportedStmt, InputStmt>
        node;
};

struct Program {
    std::vector<Stmt> statements;
};

}  // namespace lumo::qasm
