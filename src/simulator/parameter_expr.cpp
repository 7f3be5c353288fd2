/*
 * Builds, evaluates and prints symbolic gate-parameter expressions, where each value is either a
 * plain number or a shared, immutable tree of symbols, arithmetic and elementary functions. The
 * unary and binary factories fold operations on numbers into numbers at once and record each
 * tree's depth, refusing trees deeper than kMaxDepth with a UserError. substitute rebuilds through
 * those factories so fully bound subtrees collapse to numbers, and derivative walks the tree once
 * in forward mode, carrying value and slope together. text prints with only the parentheses the
 * precedence rules require, in a plain or a QASM spelling, and natural_less orders parameter names
 * with digit runs compared by value.
 */
#include "simulator/parameter_expr.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/text_forms.hpp"

namespace lumo::simulator {

// One operation of the tree, never changed after creation; children are held as ParamExpr, so
// copies share subtrees. A symbol's depth is 1, an operation's is one more than its deepest
// operand.
struct ParamExpr::Node {
    Op op;
    std::string name;  // Symbol
    ParamExpr lhs;     // operand of Neg and the functions
    ParamExpr rhs;
    std::size_t depth;
};

namespace {

using Op = ParamExpr::Op;

// Both checks rely on the enum order that kOpNames mirrors: neg, then add to pow binary, then sin
// to sqrt unary.
bool is_unary(Op op) { return op == Op::Neg || op >= Op::Sin; }
bool is_binary(Op op) { return op >= Op::Add && op <= Op::Pow; }

// No domain check here: log(-1) gives NaN and Div by zero gives an infinity, as <cmath> and IEEE
// arithmetic define.
double apply_unary(Op op, double x) {
    switch (op) {
        case Op::Neg: return -x;
        case Op::Sin: return std::sin(x);
        case Op::Cos: return std::cos(x);
        case Op::Tan: return std::tan(x);
        case Op::Exp: return std::exp(x);
        case Op::Log: return std::log(x);
        case Op::Sqrt: return std::sqrt(x);
        default: core::fault("ParamExpr: not a unary operation");
    }
}

double apply_binary(Op op, double a, double b) {
    switch (op) {
        case Op::Add: return a + b;
        case Op::Sub: return a - b;
        case Op::Mul: return a * b;
        case Op::Div: return a / b;
        case Op::Pow: return std::pow(a, b);
        default: core::fault("ParamExpr: not a binary operation");
    }
}

// Binding strength for the text form: sums < products < powers < unary minus.
int precedence(const ParamExpr& e) {
    // Negative numbers are always parenthesised as operands: "theta*(-0.5)".
    if (e.is_number()) return std::signbit(e.number()) ? 0 : 5;
    // A positive number or a function call binds tightest (5), so it is never wrapped.
    switch (e.op()) {
        case Op::Add:
        case Op::Sub: return 1;
        case Op::Mul:
        case Op::Div: return 2;
        case Op::Neg: return 3;
        case Op::Pow: return 4;
        default: return 5;
    }
}

void append_text(std::string& out, const ParamExpr& e, bool qasm);

// The operand in parentheses when it binds less tightly than `needed`.
void append_operand(std::string& out, const ParamExpr& e, int needed, bool qasm) {
    // Example: a - (b - c) has a Sub on the right, needing 2 while it has 1, so it is wrapped; (a
    // - b) - c prints bare as "a - b - c".
    const bool wrap = precedence(e) < needed;
    if (wrap) out += '(';
    append_text(out, e, qasm);
    if (wrap) out += ')';
}

void append_text(std::string& out, const ParamExpr& e, bool qasm) {
    if (e.is_number()) {
        out += qasm ? core::plain_f64(e.number()) : core::debug_f64(e.number());
        return;
    }
    const Op op = e.op();
    switch (op) {
        case Op::Symbol: out += e.name(); return;
        // Nested minus prints as "-(-x)" since Neg (3) is below 4; in the QASM spelling a power
        // under a minus is also wrapped, "-(x^2)", while the plain spelling prints "-x**2".
        case Op::Neg:
            out += '-';
            append_operand(out, e.lhs(), qasm ? 5 : 4, qasm);
            return;
        case Op::Add:
        case Op::Sub:
        case Op::Mul:
        case Op::Div: {
            const int p = precedence(e);
            // Left-associative: the right side needs parentheses at equal strength.
            append_operand(out, e.lhs(), p, qasm);
            out += op == Op::Add ? " + " : op == Op::Sub ? " - " : op == Op::Mul ? "*" : "/";
            append_operand(out, e.rhs(), p + 1, qasm);
            return;
        }
        // The base needs 5, so a power or a negative number as base is wrapped, "(a**b)**c" and
        // "(-2)**x"; the exponent needs only 4, so "a**b**c" stands for a**(b**c).
        case Op::Pow:
            append_operand(out, e.lhs(), 5, qasm);
            out += qasm ? "^" : "**";
            append_operand(out, e.rhs(), 4, qasm);
            return;
        default:
            // The argument already sits in the call's parentheses, so it is printed without a
            // wrap.
            out += qasm && op == Op::Log ? "ln" : ParamExpr::op_name(op);
            out += '(';
            append_text(out, e.lhs(), qasm);
            out += ')';
            return;
    }
}

// Indexed by the Op value, so op_name and op_from_name depend on this list matching the enum
// order.
constexpr const char* kOpNames[] = {"number", "symbol", "neg", "add", "sub", "mul", "div",
                                    "pow",    "sin",    "cos", "tan", "exp", "log", "sqrt"};

std::size_t depth_of(const ParamExpr& e) { return e.is_number() ? 1 : e.depth(); }

// Reported as a user error because the depth comes from the input expression; the cap also bounds
// the recursion of every tree walk below.
void check_depth(std::size_t depth) {
    if (depth > ParamExpr::kMaxDepth) {
        throw core::UserError("parameter expression nests deeper than " + std::to_string(ParamExpr::kMaxDepth) +
                              " levels");
    }
}

}  // namespace

ParamExpr ParamExpr::symbol(std::string name) {
    if (name.empty()) throw core::UserError("a parameter name must not be empty");
    return ParamExpr(std::make_shared<const Node>(Node{Op::Symbol, std::move(name), {}, {}, 1}));
}

ParamExpr ParamExpr::unary(Op op, const ParamExpr& operand) {
    if (!is_unary(op)) core::fault("ParamExpr::unary: not a unary operation");
    // Constant folding: unary(Sin, 0) returns the number 0, not a node.
    if (operand.is_number()) return ParamExpr(apply_unary(op, operand.number()));
    const std::size_t depth = depth_of(operand) + 1;
    check_depth(depth);
    return ParamExpr(std::make_shared<const Node>(Node{op, {}, operand, {}, depth}));
}

ParamExpr ParamExpr::binary(Op op, const ParamExpr& lhs, const ParamExpr& rhs) {
    if (!is_binary(op)) core::fault("ParamExpr::binary: not a binary operation");
    // Only folds when both sides are numbers; x + 0 stays a node.
    if (lhs.is_number() && rhs.is_number()) return ParamExpr(apply_binary(op, lhs.number(), rhs.number()));
    // Example: (a + b) * c has depth max(2, 1) + 1 = 3.
    const std::size_t depth = std::max(depth_of(lhs), depth_of(rhs)) + 1;
    check_depth(depth);
    return ParamExpr(std::make_shared<const Node>(Node{op, {}, lhs, rhs, depth}));
}

ParamExpr::Op ParamExpr::op() const { return node_ ? node_->op : Op::Number; }

const std::string& ParamExpr::name() const {
    if (!node_ || node_->op != Op::Symbol) core::fault("ParamExpr::name: not a symbol");
    return node_->name;
}

const ParamExpr& ParamExpr::lhs() const {
    // Valid for every unary and binary operation; numbers and symbols have no operand.
    if (!node_ || node_->op == Op::Symbol) core::fault("ParamExpr::lhs: no operand");
    return node_->lhs;
}

const ParamExpr& ParamExpr::rhs() const {
    if (!node_ || !is_binary(node_->op)) core::fault("ParamExpr::rhs: not a binary operation");
    return node_->rhs;
}

std::size_t ParamExpr::depth() const { return node_ ? node_->depth : 1; }

void ParamExpr::collect_symbols(std::set<std::string>& out) const {
    if (!node_) return;
    // The set drops duplicates, so a symbol used twice appears once.
    if (node_->op == Op::Symbol) {
        out.insert(node_->name);
        return;
    }
    node_->lhs.collect_symbols(out);
    if (is_binary(node_->op)) node_->rhs.collect_symbols(out);
}

ParamExpr ParamExpr::substitute(const std::map<std::string, double>& values) const {
    if (!node_) return *this;
    if (node_->op == Op::Symbol) {
        const auto it = values.find(node_->name);
        return it == values.end() ? *this : ParamExpr(it->second);
    }
    // Rebuilding through the factories folds what became constant: theta*2 with theta = 0.5
    // becomes the number 1; unbound symbols stay symbols.
    if (is_binary(node_->op)) return binary(node_->op, node_->lhs.substitute(values), node_->rhs.substitute(values));
    return unary(node_->op, node_->lhs.substitute(values));
}

namespace {

struct Dual {
    double value;
    double slope;
};

// Every symbol in the tree must be bound in `values`, not only `name`, since each node's value
// feeds the slopes of its parents.
Dual forward(const ParamExpr& e, const std::string& name, const std::map<std::string, double>& values) {
    if (e.is_number()) return {e.number(), 0.0};
    const Op op = e.op();
    if (op == Op::Symbol) {
        const auto it = values.find(e.name());
        if (it == values.end()) core::fault("ParamExpr::derivative: unbound symbol");
        return {it->second, e.name() == name ? 1.0 : 0.0};
    }
    const Dual a = forward(e.lhs(), name, values);
    if (is_unary(op)) {
        const double v = apply_unary(op, a.value);
        switch (op) {
            case Op::Neg: return {v, -a.slope};
            case Op::Sin: return {v, std::cos(a.value) * a.slope};
            case Op::Cos: return {v, -std::sin(a.value) * a.slope};
            case Op::Tan: {
                const double c = std::cos(a.value);
                return {v, a.slope / (c * c)};
            }
            case Op::Exp: return {v, v * a.slope};
            case Op::Log: return {v, a.slope / a.value};
            // With v = sqrt(a), v' = a'/(2v).
            default: return {v, a.slope / (2.0 * v)};  // Sqrt
        }
    }
    const Dual b = forward(e.rhs(), name, values);
    const double v = apply_binary(op, a.value, b.value);
    switch (op) {
        case Op::Add: return {v, a.slope + b.slope};
        case Op::Sub: return {v, a.slope - b.slope};
        case Op::Mul: return {v, a.slope * b.value + a.value * b.slope};
        // Quotient rule rewritten with v = a/b: (a'b - ab')/b² = (a' - v·b')/b.
        case Op::Div: return {v, (a.slope - v * b.slope) / b.value};
        default: {  // Pow; each side's term only where that side varies (log of a negative base otherwise)
            double slope = 0.0;
            // Example: x**2 at x = -3 gives 2·(-3)·1 = -6; without the guards the constant
            // exponent's term would be 0·log(-3), a NaN.
            if (a.slope != 0.0) slope += b.value * std::pow(a.value, b.value - 1.0) * a.slope;
            if (b.slope != 0.0) slope += v * std::log(a.value) * b.slope;
            return {v, slope};
        }
    }
}

}  // namespace

double ParamExpr::derivative(const std::string& name, const std::map<std::string, double>& values) const {
    return forward(*this, name, values).slope;
}

std::string ParamExpr::text(bool qasm_names) const {
    std::string out;
    append_text(out, *this, qasm_names);
    return out;
}

// Structural only: a + b and b + a differ. Numbers compare as doubles, so NaN never equals itself
// and 0.0 equals -0.0; a number never equals a node.
bool operator==(const ParamExpr& a, const ParamExpr& b) {
    if (a.is_number() || b.is_number()) {
        // As doubles, like the gate parameters beside them.
        return a.is_number() && b.is_number() && a.value_ == b.value_;
    }
    // The same shared node needs no walk.
    if (a.node_ == b.node_) return true;
    const ParamExpr::Node& x = *a.node_;
    const ParamExpr::Node& y = *b.node_;
    if (x.op != y.op) return false;
    if (x.op == Op::Symbol) return x.name == y.name;
    return x.lhs == y.lhs && (!is_binary(x.op) || x.rhs == y.rhs);
}

const char* ParamExpr::op_name(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

// Linear search over the table; on no match `out` is left unchanged. "number" and "symbol" are
// accepted too.
bool ParamExpr::op_from_name(std::string_view name, Op& out) {
    for (std::size_t i = 0; i < std::size(kOpNames); ++i) {
        if (name == kOpNames[i]) {
            out = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

// Orders names so that "q2" sorts before "q10": each pair of digit runs is compared by value, and
// other characters byte by byte.
bool natural_less(std::string_view a, std::string_view b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie])) ++ie;
            while (je < b.size() && digit(b[je])) ++je;
            // The value: significant digits first by count, then by text.
            std::size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const std::string_view da = a.substr(is, ie - is), db = b.substr(js, je - js);
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ie;
            j = je;
            continue;
        }
        // As unsigned bytes, like the plain string order.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // When one name runs out first, the shorter one is less, as in "q" before "q1".
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    // Reached only when both end together with every run equal in value, such as "q007" and "q7";
    // plain string order then breaks the tie ("q007" first), so distinct names never compare
    // equal.
    return a < b;
}

std::vector<std::string> natural_sorted(const std::set<std::string>& names) {
    // The set has already removed duplicates; only the order changes here.
    std::vector<std::string> out(names.begin(), names.end());
    std::sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) { return natural_less(x, y); });
    return out;
}

}  // namespace lumo::simulator
