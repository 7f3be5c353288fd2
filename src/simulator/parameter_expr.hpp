#pragma once
// Angle expressions over named parameters: numbers, parameters, + - * / **,
// negation and sin cos tan exp log sqrt. Evaluation runs in float64 in the
// order the expression was written, so a bound angle has the bits the same
// arithmetic on plain floats gives. Immutable; copies share their nodes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::simulator {

class ParamExpr {
public:
    enum class Op : std::uint8_t { Number, Symbol, Neg, Add, Sub, Mul, Div, Pow, Sin, Cos, Tan, Exp, Log, Sqrt };

    // Deepest expression accepted: evaluating, printing and freeing recurse.
    static constexpr std::size_t kMaxDepth = 1000;

    ParamExpr() = default;  // the number 0
    ParamExpr(double value) : value_(value) {}  // NOLINT: numbers convert implicitly

    // Faults with a UserError on an empty name.
    static ParamExpr symbol(std::string name);
    // Neg or a function; a number operand is folded to a number.
    static ParamExpr unary(Op op, const ParamExpr& operand);
    // Add .. Pow; two number operands are folded to a number.
    static ParamExpr binary(Op op, const ParamExpr& lhs, const ParamExpr& rhs);

    bool is_number() const { return node_ == nullptr; }
    double number() const { return value_; }  // only for is_number()
    Op op() const;
    const std::string& name() const;  // only for Symbol
    const ParamExpr& lhs() const;     // the operand of unary ops
    const ParamExpr& rhs() const;
    std::size_t depth() const;

    void collect_symbols(std::set<std::string>& out) const;
    // Symbols found in `values` become numbers and every operation whose
    // operands are then numbers is folded; the others stay.
    ParamExpr substitute(const std::map<std::string, double>& values) const;
    // d/d`name` at `values` (which must bind every symbol), by forward mode
    // through each operation's exact derivative; 0 when `name` is absent.
    double derivative(const std::string& name, const std::map<std::string, double>& values) const;

    // "2*theta + 0.1", "sin(-phi)"; numbers in their shortest round-trip form.
    // `qasm_names` spells log as ln and ** as ^ (binding looser than unary
    // minus there) and never uses an exponent in numbers, so the importer
    // reads the text back to the same expression.
    std::string text(bool qasm_names = false) const;

    friend bool operator==(const ParamExpr& a, const ParamExpr& b);

    static const char* op_name(Op op);  // "add", "sin", ...
    static bool op_from_name(std::string_view name, Op& out);

private:
    struct Node;
    explicit ParamExpr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    double value_ = 0.0;
    std::shared_ptr<const Node> node_;
};

// Arithmetic that folds numbers, for code that builds angles (the importer's
// gate library): on two numbers it is exactly the double operation.
using ParamOp = ParamExpr::Op;
inline ParamExpr operator+(const ParamExpr& a, const ParamExpr& b) { return ParamExpr::binary(ParamOp::Add, a, b); }
inline ParamExpr operator-(const ParamExpr& a, const ParamExpr& b) { return ParamExpr::binary(ParamOp::Sub, a, b); }
inline ParamExpr operator*(const ParamExpr& a, const ParamExpr& b) { return ParamExpr::binary(ParamOp::Mul, a, b); }
inline ParamExpr operator/(const ParamExpr& a, const ParamExpr& b) { return ParamExpr::binary(ParamOp::Div, a, b); }
inline ParamExpr operator-(const ParamExpr& a) { return ParamExpr::unary(ParamOp::Neg, a); }

// Natural order of parameter names: runs of digits compare by their value,
// so p2 comes before p10 and p[2] before p[10]; everything else by character.
// A strict total order (names equal but for leading zeros fall back to the
// plain order).
bool natural_less(std::string_view a, std::string_view b);

// Sorts names into natural order.
std::vector<std::string> natural_sorted(const std::set<std::string>& names);

}  // namespace lumo::simulator
