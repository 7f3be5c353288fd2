/*
 * Turns a parsed OpenQASM program into a simulator Circuit in two passes. declare first collects
 * the top-level registers, gate definitions and inputs and checks includes; then run lowers each
 * statement in order. Gate calls are expanded in place: built-in names go straight to the circuit,
 * and user gates are inlined recursively with their parameters and qubits bound in a fresh Env.
 * Conditional and loop statements lower their blocks into separate instruction lists. All of this
 * shares one expansion counter that charge keeps under kMaxExpansion, so a program that would blow
 * up fails with an error instead.
 */
#include "qasm/lowering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text_forms.hpp"
#include "qasm/gates_lib.hpp"
#include "qasm/lexer.hpp"
#include "qasm/parser.hpp"

namespace lumo::qasm {

namespace {

using simulator::Circuit;
using simulator::InstructionList;

// Pi as the double nearest to it; it enters expressions as a plain number.
constexpr double kPi = 3.141592653589793;
// Arguments and expression nodes handled per unit of the expansion budget.
constexpr std::size_t kWorkPerOperation = 8;

// A register's place in the flat numbering. Qubits and bits are numbered separately, and each
// register starts where the ones declared before it end.
struct Reg {
    std::size_t offset = 0;
    std::size_t size = 0;
};
using RegMap = std::unordered_map<std::string, Reg>;

// Consecutive circuit indices first .. first + count - 1. Whole registers are
// never spelled out, so a huge declared size costs nothing until used.
struct Span {
    std::size_t first = 0;
    std::size_t count = 0;
    // A count of 1 returns first for every j, so a single qubit repeats across a broadcast:
    // Span{5,1}.at(3) is 5, while Span{2,4}.at(3) is 5 as well, being 2 + 3.
    std::size_t at(std::size_t j) const { return count == 1 ? first : first + j; }
};

// Bindings of one inlined gate body; later entries shadow earlier ones. Small
// bodies search a short list; definitions with many names get a hash index so
// lookups stay constant-time.
template <class V>
class Bindings {
public:
    void reserve(std::size_t n) { list_.reserve(n); }
    // Appends only, so a repeated name is found at its later entry by either lookup path.
    void bind(std::string_view name, V value) { list_.emplace_back(name, value); }

    // Up to 16 entries, scan from the newest back so later bindings win. Above that, the index is
    // built on the first lookup, and insert_or_assign in ascending order leaves each name mapped
    // to its last position. The returned pointer points into list_.
    const V* find(std::string_view name) {
        if (list_.size() <= kLinearLimit) {
            for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
                if (it->first == name) return &it->second;
            }
            return nullptr;
        }
        if (index_.empty()) {
            for (std::size_t k = 0; k < list_.size(); ++k) index_.insert_or_assign(list_[k].first, k);
        }
        const auto it = index_.find(name);
        return it == index_.end() ? nullptr : &list_[it->second].second;
    }

private:
    static constexpr std::size_t kLinearLimit = 16;
    // Names are views into the gate declaration's strings, which live in the Program being
    // lowered.
    std::vector<std::pair<std::string_view, V>> list_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

using simulator::ParamExpr;

// Parameters and formal qubits of one gate-body application; a null Env stands for top-level
// statements.
struct Env {
    Bindings<ParamExpr> params;
    Bindings<std::size_t> qubits;
};

std::string at(std::size_t line, std::size_t col) { return std::to_string(line) + ":" + std::to_string(col); }

// Only Lower errors get the location prefix; other kinds pass through unchanged. Nested handlers
// each add their own prefix.
QasmError with_loc(const QasmError& e, std::size_t line, std::size_t col) {
    if (e.kind() != QasmErrorKind::Lower) return e;
    return QasmError::lower("at line " + at(line, col) + ": " + e.fields().text);
}

// Single-use: registers, gates and the expansion count accumulate, so each program needs a fresh
// instance, as lower_program creates.
class Lowerer {
public:
    // declare must run first: the circuit's width is the total of all qreg sizes, and gates_ must
    // hold every definition, so a call may appear before its gate definition in the text.
    Circuit run(const Program& program) {
        declare(program);
        Circuit circuit(n_qubits_);
        for (const Stmt& s : program.statements) lower_stmt(circuit, s);
        // Declared bits keep their places in the keys, measured or not, as in
        // every other OpenQASM tool.
        circuit.declare_classical_registers(std::move(creg_order_));
        return circuit;
    }

private:
    RegMap qregs_;
    RegMap cregs_;
    // Bit registers in declaration order with their sizes, handed to the circuit at the end.
    std::vector<simulator::CregDeclaration> creg_order_;
    // Points into the Program's statements, which stay alive for the whole run.
    std::unordered_map<std::string, const GateDecl*> gates_;
    std::unordered_set<std::string> inputs_;
    // For-loop variables in scope, innermost last; `used` tells whether the
    // body read the variable, so that the loop must be unrolled.
    struct LoopVar {
        std::string name;
        std::int64_t value = 0;
        bool used = false;
    };
    // Innermost loop last; eval_expr searches from the back so inner variables shadow outer ones.
    std::vector<LoopVar> loop_vars_;
    std::size_t n_qubits_ = 0;
    std::size_t n_cbits_ = 0;
    // Work charged so far; charge keeps it at or below kMaxExpansion.
    std::size_t expansion_ = 0;
    // Position of the outermost gate call being expanded, for the expansion error.
    std::size_t anchor_line_ = 0;
    std::size_t anchor_col_ = 0;

    void charge(std::size_t amount, std::size_t line, std::size_t col) {
        // Compares against the remaining budget instead of adding first, so a huge amount cannot
        // overflow. With expansion_ at kMaxExpansion - 2, an amount of 3 throws.
        if (amount > kMaxExpansion - expansion_) {
            throw QasmError::lower("at line " + at(line, col) + ": program expands to more than " +
                                   std::to_string(kMaxExpansion) + " operations");
        }
        expansion_ += amount;
    }

    // ---- pass 1 ----

    static void add_register(RegMap& regs, std::size_t& total, const std::string& name, std::int64_t size,
                             const char* kind) {
        // Each map is checked separately, so a qreg and a creg may share a name.
        if (regs.count(name) != 0) {
            throw QasmError::lower(std::string("duplicate ") + kind + " declaration " + core::quote_str(name));
        }
        const auto n = static_cast<std::size_t>(size);
        // Rejects a size that would push the running total past size_t, keeping every offset
        // valid.
        if (n > std::numeric_limits<std::size_t>::max() - total) {
            throw QasmError::lower(std::string(kind) + " declaration " + core::quote_str(name) +
                                   " makes the total size overflow");
        }
        // The new register starts at the running total: qreg a[2]; qreg b[3]; puts a at 0..1 and b
        // at 2..4.
        regs.emplace(name, Reg{total, n});
        total += n;
    }

    // Walks top-level statements only; declarations nested in blocks are never collected here.
    void declare(const Program& program) {
        for (const Stmt& stmt : program.statements) {
            if (const auto* s = std::get_if<IncludeStmt>(&stmt.node)) {
                if (s->path != "qelib1.inc" && s->path != "stdgates.inc") {
                    throw QasmError::unsupported("include of " + core::quote_str(s->path) + " at line " +
                                                     at(s->line, s->col) +
                                                     " not supported (only qelib1.inc / stdgates.inc)",
                                                 kPlannedV04);
                }
            } else if (const auto* s = std::get_if<QRegStmt>(&stmt.node)) {
                add_register(qregs_, n_qubits_, s->name, s->size, "qreg/qubit");
            } else if (const auto* s = std::get_if<CRegStmt>(&stmt.node)) {
                add_register(cregs_, n_cbits_, s->name, s->size, "creg/bit");
                creg_order_.push_back({s->name, static_cast<std::size_t>(s->size)});
            } else if (const auto* s = std::get_if<GateDefStmt>(&stmt.node)) {
                // emplace fails when the name is taken, which reports the second definition.
                if (!gates_.emplace(s->decl.name, &s->decl).second) {
                    throw QasmError::lower("duplicate gate definition " + core::quote_str(s->decl.name));
                }
            } else if (const auto* s = std::get_if<InputStmt>(&stmt.node)) {
                if (!inputs_.insert(s->name).second) {
                    throw QasmError::lower("duplicate input declaration " + core::quote_str(s->name) + " at line " +
                                           at(s->line, s->col));
                }
            } else if (const auto* s = std::get_if<OpaqueStmt>(&stmt.node)) {
                // Any opaque declaration stops lowering, even one that is never called.
                throw QasmError::unsupported("opaque gate declaration " + core::quote_str(s->name) + " at line " +
                                                 at(s->line, s->col) + " not supported",
                                             kPlannedV05);
            }
        }
    }

    // ---- arguments and expressions ----

    // An index written as an expression: a whole number from the loop
    // variables and literals.
    std::size_t eval_index(const Arg& arg) {
        // With no Env, loop variables and inputs are visible but gate parameters are not.
        const ParamExpr v = eval_expr(*arg.index_expr, nullptr);
        if (!v.is_number()) {
            throw QasmError::lower("index of " + core::quote_str(arg.name) +
                                   " depends on an input parameter; indices must be integers");
        }
        const double x = v.number();
        // The negated test also rejects NaN, and the bound keeps the cast below 2^63. For example,
        // 2.5 fails the floor test, while -0.0 passes and yields index 0.
        if (!(x >= 0.0 && x < 9.2e18) || x != std::floor(x)) {
            throw QasmError::lower("index of " + core::quote_str(arg.name) + " is " + core::plain_f64(x) +
                                   ", not a non-negative integer");
        }
        return static_cast<std::size_t>(x);
    }

    std::optional<std::size_t> index_of(const Arg& arg) {
        // An expression index takes precedence over a literal one.
        if (arg.index_expr) return eval_index(arg);
        if (arg.index) return static_cast<std::size_t>(*arg.index);
        return std::nullopt;
    }

    Span resolve_qarg(const QArg& arg, Env* env) {
        if (env != nullptr) {
            // Inside a gate body, the gate's formal qubit names are looked up before global
            // registers, and they stand for single qubits only.
            if (const std::size_t* q = env->qubits.find(arg.name)) {
                if (arg.index || arg.index_expr) {
                    throw QasmError::lower("indexed qubit '" + arg.name + "[" +
                                           (arg.index ? std::to_string(*arg.index) : std::string("...")) +
                                           "]' inside gate body not allowed");
                }
                return Span{*q, 1};
            }
        }
        const auto it = qregs_.find(arg.name);
        if (it == qregs_.end()) throw QasmError::lower("undefined qreg/qubit register " + core::quote_str(arg.name));
        const Reg& r = it->second;
        const std::optional<std::size_t> i = index_of(arg);
        // No index means the whole register, which the caller broadcasts over.
        if (!i) return Span{r.offset, r.size};
        if (*i >= r.size) throw QasmError::qubit_out_of_range(*i, r.size);
        return Span{r.offset + *i, 1};
    }

    Span resolve_carg(const CArg& arg) {
        const auto it = cregs_.find(arg.name);
        if (it == cregs_.end()) throw QasmError::lower("undefined creg/bit register " + core::quote_str(arg.name));
        const Reg& r = it->second;
        const std::optional<std::size_t> i = index_of(arg);
        if (!i) return Span{r.offset, r.size};
        if (*i >= r.size) throw QasmError::cbit_out_of_range(*i, r.size);
        return Span{r.offset + *i, 1};
    }

    // Numbers fold as they are read, with the double operations of the text
    // (a number-only expression gives the same bits as before parameters
    // existed); a declared input is a parameter symbol.
    ParamExpr eval_expr(const Expr& e, Env* env) {
        using Op = ParamExpr::Op;
        switch (e.kind) {
            case Expr::Kind::Int: return static_cast<double>(e.int_value);
            case Expr::Kind::Real: return e.real_value;
            case Expr::Kind::Pi: return kPi;
            case Expr::Kind::Ident: {
                // Gate parameters come first, then loop variables (top level only), then declared
                // inputs.
                if (const ParamExpr* v = env != nullptr ? env->params.find(e.name) : nullptr) return *v;
                // Gate bodies see their own parameters only.
                if (env == nullptr) {
                    for (auto it = loop_vars_.rbegin(); it != loop_vars_.rend(); ++it) {
                        if (it->name == e.name) {
                            // Marks the variable as read, which makes the enclosing for loop
                            // unroll.
                            it->used = true;
                            return static_cast<double>(it->value);
                        }
                    }
                }
                // An input stays symbolic, so the resulting expression is no longer a plain
                // number.
                if (inputs_.count(e.name) != 0) return ParamExpr::symbol(e.name);
                throw QasmError::lower("undefined parameter " + core::quote_str(e.name) + " in expression");
            }
            case Expr::Kind::Neg: return ParamExpr::unary(Op::Neg, eval_expr(*e.lhs, env));
            case Expr::Kind::Binary: {
                const ParamExpr a = eval_expr(*e.lhs, env);
                const ParamExpr b = eval_expr(*e.rhs, env);
                switch (e.op) {
                    case BinOp::Add: return ParamExpr::binary(Op::Add, a, b);
                    case BinOp::Sub: return ParamExpr::binary(Op::Sub, a, b);
                    case BinOp::Mul: return ParamExpr::binary(Op::Mul, a, b);
                    case BinOp::Div: return ParamExpr::binary(Op::Div, a, b);
                    case BinOp::Pow: return ParamExpr::binary(Op::Pow, a, b);
                }
                return 0.0;
            }
            case Expr::Kind::Call: {
                const ParamExpr a = eval_expr(*e.lhs, env);
                switch (e.fn) {
                    case MathFn::Sin: return ParamExpr::unary(Op::Sin, a);
                    case MathFn::Cos: return ParamExpr::unary(Op::Cos, a);
                    case MathFn::Tan: return ParamExpr::unary(Op::Tan, a);
                    case MathFn::Exp: return ParamExpr::unary(Op::Exp, a);
                    case MathFn::Ln: return ParamExpr::unary(Op::Log, a);
                    case MathFn::Sqrt: return ParamExpr::unary(Op::Sqrt, a);
                }
                return 0.0;
            }
        }
        return 0.0;
    }

    // Lists every bit index of the register for a condition. Registers over 64 bits are charged
    // their size, since the list itself grows with them.
    std::vector<std::size_t> bits_of(const Reg& r, std::size_t line, std::size_t col) {
        // Up to 64 bits cost no more than the instruction that holds them.
        if (r.size > 64) charge(r.size, line, col);
        std::vector<std::size_t> bits(r.size);
        for (std::size_t k = 0; k < r.size; ++k) bits[k] = r.offset + k;
        return bits;
    }

    const Reg& cond_register(const std::string& name, std::size_t line, std::size_t col) const {
        const auto it = cregs_.find(name);
        if (it == cregs_.end()) throw QasmError::undefined_cond_register(name, line, col);
        return it->second;
    }

    // The register a condition reads, or the one-bit register of c[i].
    template <class S>
    Reg cond_reg(const S& s) {
        // s.bare marks a condition naming the register alone, which only a one-bit register may
        // use.
        const Reg& whole = cond_register(s.creg, s.line, s.col);
        if (!s.bit) {
            if (s.bare && whole.size != 1) {
                throw QasmError::lower("condition (" + std::string(s.creg) + ") at line " + at(s.line, s.col) +
                                       ": register '" + s.creg + "' has " + std::to_string(whole.size) +
                                       " bits; test one bit (" + s.creg + "[0]) or compare with == value");
            }
            return whole;
        }
        std::size_t i = 0;
        try {
            // Errors from evaluating the bit index get the condition's location.
            i = *index_of(*s.bit);
        } catch (const QasmError& e) {
            throw with_loc(e, s.line, s.col);
        }
        if (i >= whole.size) throw QasmError::cbit_out_of_range(i, whole.size);
        // A one-bit register at the chosen bit, so the value checks below use width 1.
        return Reg{whole.offset + i, 1};
    }

    // Largest value a register of the given width holds.
    static std::uint64_t register_max(std::size_t size) {
        // Shifting by 64 or more is undefined, so those widths saturate. For example, size 3 gives
        // 7.
        return size < 64 ? (std::uint64_t{1} << size) - 1 : std::numeric_limits<std::uint64_t>::max();
    }

    static void check_cond_value(const Reg& r, std::uint64_t value, std::size_t line, std::size_t col) {
        const std::uint64_t max = register_max(r.size);
        // A value above the register's maximum could never match, so it is rejected early.
        if (value > max) throw QasmError::cond_value_above_max(line, col, value, max);
    }

    // ---- gate calls ----

    void lower_gate_call(Circuit& circuit, const GateCall& call, Env* env, std::size_t depth) {
        // Each inlined body adds one level of depth, so a recursive definition stops here instead
        // of overflowing the stack.
        if (depth > kMaxInlineDepth) throw QasmError::recursion_limit(call.name, kMaxInlineDepth);
        if (depth == 0) {
            anchor_line_ = call.line;
            anchor_col_ = call.col;
        }
        // Inside gate bodies this work repeats with every expansion, so wide
        // argument lists and large expressions are paid for in proportion.
        std::size_t size = call.args.size();
        for (const Expr& e : call.params) size += e.nodes;
        if (size >= kWorkPerOperation) charge(size / kWorkPerOperation, anchor_line_, anchor_col_);

        std::vector<ParamExpr> params;
        params.reserve(call.params.size());
        // Parameters are evaluated once per call and shared by every broadcast application.
        for (const Expr& e : call.params) params.push_back(eval_expr(e, env));

        std::vector<Span> spans;
        spans.reserve(call.args.size());
        for (const QArg& a : call.args) spans.push_back(resolve_qarg(a, env));

        // Single-qubit spans repeat, and longer ones must share one length. For cx q[0], r with r
        // of size 4, the width is 4 and the pairs are (q0,r0) to (q0,r3); lengths 3 and 4 together
        // throw.
        std::size_t width = 1;
        for (std::size_t k = 0; k < spans.size(); ++k) {
            const std::size_t len = spans[k].count;
            // An empty register would leave this application without a qubit.
            if (len == 0) {
                throw QasmError::lower("gate '" + call.name + "' at line " + at(call.line, call.col) + ": register " +
                                       core::quote_str(call.args[k].name) + " has no qubits");
            }
            if (len > 1) {
                if (width > 1 && width != len) {
                    throw QasmError::lower("gate '" + call.name + "' at line " + at(call.line, call.col) +
                                           ": broadcast size mismatch (" + std::to_string(width) + " vs " +
                                           std::to_string(len) + ")");
                }
                width = len;
            }
        }

        // Applications that emit nothing (gates with empty bodies) still cost
        // time, so a broadcast is paid for before it runs.
        if (width > 1) charge(width, anchor_line_, anchor_col_);
        std::vector<std::size_t> qubits(spans.size());
        for (std::size_t j = 0; j < width; ++j) {
            // Builds the operand list for application j, taking index j of each longer span.
            for (std::size_t k = 0; k < spans.size(); ++k) qubits[k] = spans[k].at(j);
            const std::size_t before = circuit.instructions().size();
            // When apply_named_gate reports it handled the name, the instructions it added are
            // charged (at least one), and user definitions are not consulted.
            if (apply_named_gate(circuit, call.name, params, qubits, call.line, call.col)) {
                // A call that emits nothing (gphase) still costs one.
                charge(std::max<std::size_t>(1, circuit.instructions().size() - before), anchor_line_, anchor_col_);
                continue;
            }
            const auto it = gates_.find(call.name);
            if (it == gates_.end()) throw QasmError::unknown_gate(call.name, call.line, call.col);
            // User gates are looked up only after built-ins, so a definition whose name a built-in
            // handles is never expanded.
            const GateDecl& decl = *it->second;
            if (decl.params.size() != params.size()) {
                throw QasmError::lower("gate " + core::quote_str(decl.name) + " expected " +
                                       std::to_string(decl.params.size()) + " parameters, got " +
                                       std::to_string(params.size()));
            }
            if (decl.qubits.size() != qubits.size()) {
                throw QasmError::qubit_count_mismatch(decl.name, decl.line, decl.col, decl.qubits.size(),
                                                      qubits.size());
            }
            // Repeated operands are rejected before the body is expanded onto them.
            check_distinct_qubits(call.name, qubits, call.line, call.col);
            charge(1, anchor_line_, anchor_col_);
            // A fresh Env per application: the body sees only its own parameters and qubits, in
            // declaration order.
            Env inner;
            inner.params.reserve(params.size());
            for (std::size_t k = 0; k < params.size(); ++k) inner.params.bind(decl.params[k], params[k]);
            inner.qubits.reserve(qubits.size());
            for (std::size_t k = 0; k < qubits.size(); ++k) inner.qubits.bind(decl.qubits[k], qubits[k]);
            for (const GateCall& body_call : decl.body) lower_gate_call(circuit, body_call, &inner, depth + 1);
        }
    }

    // ---- statements ----

    InstructionList lower_block(const Block& block) {
        // The scratch circuit has the same width, so block bodies use the same qubit numbering.
        // Their charges still go to the shared budget.
        Circuit scratch(n_qubits_);
        for (const Stmt& s : block) lower_stmt(scratch, s);
        return scratch.take_instructions();
    }

    void lower_stmt(Circuit& circuit, const Stmt& stmt) {
        // Overload resolution picks the lower_node matching the statement's alternative.
        std::visit([&](const auto& s) { lower_node(circuit, s); }, stmt.node);
    }

    // Declarations were gathered in pass 1 (inside blocks they are ignored);
    // barriers have no effect on the simulation.
    void lower_node(Circuit&, const IncludeStmt&) {}
    void lower_node(Circuit&, const QRegStmt&) {}
    void lower_node(Circuit&, const CRegStmt&) {}
    void lower_node(Circuit&, const GateDefStmt&) {}
    void lower_node(Circuit&, const OpaqueStmt&) {}
    void lower_node(Circuit&, const BarrierStmt&) {}
    void lower_node(Circuit&, const InputStmt&) {}

    // Top-level calls have no Env and start at depth 0, which resets the anchor.
    void lower_node(Circuit& circuit, const GateCallStmt& s) { lower_gate_call(circuit, s.call, nullptr, 0); }

    void lower_node(Circuit& circuit, const MeasureStmt& s) {
        Span q;
        Span c;
        try {
            q = resolve_qarg(s.qarg, nullptr);
            c = resolve_carg(s.carg);
        } catch (const QasmError& e) {
            throw with_loc(e, s.line, s.col);
        }
        // Both sides must cover the same number of indices. For instance, measure q -> c with
        // three qubits and three bits gives three measures paired by position.
        if (q.count != c.count) {
            throw QasmError::lower("measure at line " + at(s.line, s.col) + ": qubit/cbit broadcast size mismatch (" +
                                   std::to_string(q.count) + " vs " + std::to_string(c.count) + ")");
        }
        charge(q.count, s.line, s.col);
        // Indexing from first is enough here, since equal counts mean both spans are single or
        // both whole.
        for (std::size_t k = 0; k < q.count; ++k) circuit.measure(q.first + k, c.first + k);
    }

    void lower_node(Circuit& circuit, const ResetStmt& s) {
        Span q;
        try {
            q = resolve_qarg(s.qarg, nullptr);
        } catch (const QasmError& e) {
            throw with_loc(e, s.line, s.col);
        }
        charge(q.count, s.line, s.col);
        for (std::size_t k = 0; k < q.count; ++k) circuit.reset(q.first + k);
    }

    void lower_node(Circuit& circuit, const IfStmt& s) {
        // The register and value are checked before the body is lowered.
        const Reg r = cond_reg(s);
        check_cond_value(r, s.value, s.line, s.col);
        const auto* body = std::get_if<GateCallStmt>(&s.body->node);
        if (body == nullptr) throw QasmError::if_body_not_one_gate(s.line, s.col, 0);
        // A single-gate condition packs the register into one 64-bit value.
        if (r.size == 0 || r.size > 64) {
            throw QasmError::lower("'if (" + s.creg + " == ...)' at line " + at(s.line, s.col) +
                                   ": classical register '" + s.creg + "' has " + std::to_string(r.size) +
                                   " bits (must be 1 to 64)");
        }
        // Counts what the body emits: a broadcast or a user gate that expands to two instructions
        // fails here. c_if_last then conditions that one instruction.
        const std::size_t before = circuit.instructions().size();
        lower_gate_call(circuit, body->call, nullptr, 0);
        const std::size_t got = circuit.instructions().size() - before;
        if (got != 1) throw QasmError::if_body_not_one_gate(s.line, s.col, got);
        circuit.c_if_last(bits_of(r, s.line, s.col), s.value);
    }

    void lower_node(Circuit& circuit, const IfBlockStmt& s) {
        const Reg r = cond_reg(s);
        check_cond_value(r, s.value, s.line, s.col);
        // Both branches are lowered into their own lists; the whole construct is charged one
        // besides what the bodies cost.
        InstructionList then_body = lower_block(s.then_body);
        std::optional<InstructionList> else_body;
        if (s.else_body) else_body = lower_block(*s.else_body);
        charge(1, s.line, s.col);
        circuit.add_if_else(bits_of(r, s.line, s.col), s.value, std::move(then_body),
                            std::move(else_body));
    }

    void lower_node(Circuit& circuit, const WhileStmt& s) {
        const Reg r = cond_reg(s);
        // One bit holds 0 or 1; a whole register's width is not compared here.
        if (s.bit) check_cond_value(r, s.value, s.line, s.col);
        // The body is lowered once; kWhileMaxIters is passed along as the cap on repeats.
        InstructionList body = lower_block(s.body);
        charge(1, s.line, s.col);
        circuit.add_while_loop(bits_of(r, s.line, s.col), s.value, std::move(body),
                               kWhileMaxIters);
    }

    // Values of [low:step:high], high included: 0 when the step leads away
    // from high; a wrapped 0 when the count does not fit 64 bits.
    static std::uint64_t range_count(std::int64_t low, std::int64_t step, std::int64_t high) {
        // Works in unsigned arithmetic so wide ranges cannot overflow. For example, low 0, step 3,
        // high 10 gives a span of 10, 10/3 + 1 = 4 values (0, 3, 6, 9); a step of -2 gives a
        // stride of 2.
        const bool up = step > 0;
        if (up ? high < low : high > low) return 0;
        const std::uint64_t span = up ? static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low)
                                      : static_cast<std::uint64_t>(low) - static_cast<std::uint64_t>(high);
        const std::uint64_t stride = up ? static_cast<std::uint64_t>(step) : std::uint64_t{0} - static_cast<std::uint64_t>(step);
        // For low INT64_MIN, high INT64_MAX and step 1, the span is 2^64 - 1, so the added 1 wraps
        // to 0.
        return span / stride + 1;
    }

    // Keeps a loop variable in scope for as long as it lives.
    class LoopScope {
    public:
        // Pushes on construction and pops in the destructor, so the variable leaves scope even
        // when lowering throws. Copying is deleted to keep one push per pop.
        LoopScope(std::vector<LoopVar>& vars, const std::string& name, std::int64_t first) : vars_(vars) {
            vars_.push_back(LoopVar{name, first, false});
        }
        ~LoopScope() { vars_.pop_back(); }
        LoopScope(const LoopScope&) = delete;
        LoopScope& operator=(const LoopScope&) = delete;
        // The back entry is this scope's variable, because inner scopes have popped theirs by the
        // time this one is used.
        LoopVar& var() { return vars_.back(); }

    private:
        std::vector<LoopVar>& vars_;
    };

    // A body that never reads its variable is one ForLoop of the repeated
    // body; one that does is unrolled, each value lowered in turn.
    void lower_node(Circuit& circuit, const ForStmt& s) {
        std::uint64_t iterations = 0;
        if (s.set) {
            // An explicit value list: its length is the iteration count, and an empty list skips
            // the loop.
            iterations = s.set->size();
        } else {
            // The range as written for messages, with a step of 1 left out.
            const std::string range = "[" + std::to_string(s.low) + ":" +
                                      (s.step == 1 ? "" : std::to_string(s.step) + ":") + std::to_string(s.high) + "]";
            if (s.step == 0) {
                throw QasmError::lower("at line " + at(s.line, s.col) + ": for-loop range " + range +
                                       " has a step of 0");
            }
            // An empty range emits nothing, and its body is never lowered, so nothing inside it is
            // checked.
            if (s.step > 0 ? s.high < s.low : s.high > s.low) return;
            iterations = range_count(s.low, s.step, s.high);
            // Only the full 64-bit range with step 1 wraps to 0.
            if (iterations == 0) {
                throw QasmError::lower("at line " + at(s.line, s.col) + ": for-loop range " + range +
                                       " has too many iterations");
            }
        }
        if (iterations == 0) return;
        // Two's-complement steps: every value lies between low and high.
        const auto value_at = [&](std::uint64_t k) {
            if (s.set) return (*s.set)[k];
            // Computed modulo 2^64 and cast back. For example, low 10, step -3 and k = 2 give 10 +
            // 2 * (2^64 - 3) = 4.
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(s.low) + k * static_cast<std::uint64_t>(s.step));
        };
        LoopScope scope(loop_vars_, s.var, value_at(0));
        InstructionList body;
        try {
            // A trial lowering with the first value shows whether the body reads the variable.
            body = lower_block(s.body);
        } catch (const QasmError& e) {
            throw with_loc(e, s.line, s.col);
        }
        // An unread variable means every iteration is the same, so the trial body repeats under
        // one ForLoop at a cost of one, whatever the count.
        if (!scope.var().used) {
            charge(1, s.line, s.col);
            circuit.add_for_loop(static_cast<std::size_t>(iterations), std::move(body));
            return;
        }
        // The trial body is dropped. Each value is lowered straight into the circuit and charged
        // one per iteration on top of its body, which bounds huge unrolled loops.
        for (std::uint64_t k = 0; k < iterations; ++k) {
            charge(1, s.line, s.col);
            scope.var().value = value_at(k);
            try {
                for (const Stmt& stmt : s.body) lower_stmt(circuit, stmt);
            } catch (const QasmError& e) {
                throw with_loc(e, s.line, s.col);
            }
        }
    }

    void lower_node(Circuit& circuit, const SwitchStmt& s) {
        // Switch uses the whole register; no width or label check is made against it here.
        const Reg& r = cond_register(s.creg, s.line, s.col);
        std::vector<simulator::SwitchCase> cases;
        cases.reserve(s.cases.size());
        for (const auto& [label, block] : s.cases) {
            InstructionList body = lower_block(block);
            cases.push_back(simulator::SwitchCase{label, std::move(body)});
        }
        // One for the switch plus one per case, besides what the case bodies were charged.
        charge(1 + s.cases.size(), s.line, s.col);
        circuit.add_switch(bits_of(r, s.line, s.col), std::move(cases));
    }

    void lower_node(Circuit&, const UnsupportedStmt& s) {
        throw QasmError::unsupported("OpenQASM 3.0 '" + std::string(s.keyword) + "' (dynamic circuits) at line " +
                                         at(s.line, s.col),
                                     kPlannedV05);
    }
};

}  // namespace

// A fresh Lowerer per program, since its state only accumulates.
Circuit lower_program(const Program& program) { return Lowerer().run(program); }

Circuit parse_qasm(std::string_view source) {
    Lexer lexer(source);
    Parser parser(tokenize(lexer));
    // The program stays alive through lowering, because gate pointers and bindings view its
    // strings; the tokens view source in the same way.
    const Program program = parse_program(parser);
    return lower_program(program);
}

}  // namespace lumo::qasm
