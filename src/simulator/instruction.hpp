#pragma once
// The instruction model: ten variants, in this order, whose control-flow
// bodies are owned lists, so copying an Instruction copies the whole tree.

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/gates.hpp"
#include "core/noise.hpp"
#include "simulator/parameter_expr.hpp"

namespace lumo::simulator {

struct Instruction;

// Visitor built from lambdas, for std::visit over the instruction variants.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
using InstructionList = std::vector<Instruction>;

// Owns exactly one value on the heap and copies it deeply; lets a variant hold
// a value of the type being defined.
template <class T>
class Box {
public:
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    const T& get() const { return *ptr_; }

private:
    std::unique_ptr<T> ptr_;
};

// A gate's angles as expressions, by parameter position (plain numbers where
// an angle has no parameter).
using GateAngles = std::array<ParamExpr, 4>;

struct ApplyGate {
    core::Gate gate;
    std::vector<std::size_t> targets;  // one per qubit of the gate, in the gate's order
    // Set only when an angle depends on a parameter; gate.params then holds 0
    // at those positions. The engine only ever receives bound circuits.
    std::shared_ptr<const GateAngles> angles = nullptr;
};

// A channel on its qubits, listed in the channel's order (the first listed
// qubit is bit 0 of its matrices' index); as many as the channel has.
struct ApplyNoise {
    ApplyNoise(core::NoiseChannel c, std::size_t target) : channel(std::move(c)), targets{target} {}
    ApplyNoise(core::NoiseChannel c, std::vector<std::size_t> qubits)
        : channel(std::move(c)), targets(std::move(qubits)) {}

    core::NoiseChannel channel;
    std::vector<std::size_t> targets;
};

struct Measure {
    std::size_t qubit;
    std::size_t cbit;
};

struct MeasureAll {};

struct Reset {
    std::size_t qubit;
};

// Classical-bit lists: bit k of the compared integer is the flag of
// cbit_indices[k] (position k mod 64 beyond 64 entries); bits at or beyond the
// run's n_cbits read as 0.
struct IfEq {
    std::vector<std::size_t> cbit_indices;
    std::uint64_t value;
    Box<Instruction> body;  // exactly one instruction
};

struct IfElse {
    std::vector<std::size_t> cbit_indices;
    std::uint64_t value;
    InstructionList then_body;
    std::optional<InstructionList> else_body;  // absent and empty are distinct values
};

struct WhileLoop {
    std::vector<std::size_t> cbit_indices;
    std::uint64_t value;
    InstructionList body;
    std::size_t max_iters;
};

struct ForLoop {
    std::size_t iterations;
    InstructionList body;
};

struct SwitchCase {
    std::optional<std::uint64_t> value;  // absent: the default case
    InstructionList body;
};

struct Switch {
    std::vector<std::size_t> cbit_indices;
    std::vector<SwitchCase> cases;  // in the order received
};

// Variant index = the instruction's ordinal.
enum class InstructionKind : std::uint8_t {
    ApplyGate, ApplyNoise, Measure, MeasureAll, Reset, IfEq, IfElse, WhileLoop, ForLoop, Switch,
};

using InstructionNode =
    std::variant<ApplyGate, ApplyNoise, Measure, MeasureAll, Reset, IfEq, IfElse, WhileLoop, ForLoop, Switch>;

struct Instruction {
    InstructionNode node;

    template <class V>
        requires std::is_constructible_v<InstructionNode, V&&> &&
                 (!std::is_same_v<std::remove_cvref_t<V>, Instruction>)
    Instruction(V&& v) : node(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

    InstructionKind kind() const { return static_cast<InstructionKind>(node.index()); }
    template <class V>
    bool is() const { return std::holds_alternative<V>(node); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&node); }
    template <class V>
    V* get_if() { return std::get_if<V>(&node); }
};

// Why `targets` cannot carry `channel` (a repeated qubit, or a count other
// than the channel's), or empty when they can. Ranges are the caller's.
std::string noise_targets_problem(const core::NoiseChannel& channel, std::span<const std::size_t> targets);

// Deep structural equality; parameters compare as doubles (NaN never equal).
bool operator==(const Instruction& a, const Instruction& b);

// The variant name: "ApplyGate", ..., "Switch".
const char* instruction_kind_name(InstructionKind kind);

// The structured text form used inside messages, e.g.
// ApplyGate { gate: H, targets: [0] }, Measure { qubit: 0, cbit: 1 }, MeasureAll,
// IfElse { cbit_indices: [0], value: 1, then_body: [...], else_body: None }.
std::string instruction_text(const Instruction& instruction);
std::string instruction_list_text(const InstructionList& list);

// Levels of control-flow nesting: 0 for a list of plain instructions, 1 for a
// list holding a block of plain instructions, and so on. Iterative, so it is
// safe on any input.
std::size_t nesting_depth(const InstructionList& list);

// Where the terminal measurements begin, as the static path sees them: a
// final MeasureAll alone, or a trailing run of Measure instructions (the
// list's size when it ends in anything else). They leave the state an
// observable reads unchanged.
std::size_t terminal_measurements_start(std::span<const Instruction> instructions);

// The highest classical bit the list names, bodies included: the bits its
// measurements write (n_qubits - 1 for a MeasureAll) and the bits its blocks'
// conditions read; nothing when it names none. Iterative, like nesting_depth.
std::optional<std::size_t> highest_named_cbit(const InstructionList& list, std::size_t n_qubits);

// Register value of a classical-bit list over a per-shot register of byte
// flags: bit k mod 64 is the flag of indices[k]; indices at or beyond the
// register's size read as 0.
std::uint64_t register_value(std::span<const std::size_t> cbit_indices, std::span<const std::uint8_t> reg);

}  // namespace lumo::simulator
