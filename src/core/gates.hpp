#pragma once
// The gate table: one record per gate (names, arity, parameters, matrix,
// derivatives, inverse, kernel shape, peephole rewrites) that the circuit
// builders, the kernels, the exporter, the bindings, the peephole pass,
// fusion and the gradient read instead of switching on the kind.

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/complex.hpp"

namespace lumo::core {

// Order is the gate's ordinal (pickles store it); never reorder.
enum class GateKind : std::uint8_t {
#define LUMO_GATE(kind, builder, qubits, angles) kind,
#include "core/gate_list.inc"
#undef LUMO_GATE
};

inline constexpr std::size_t kGateKindCount = 0
#define LUMO_GATE(kind, builder, qubits, angles) +1
#include "core/gate_list.inc"
#undef LUMO_GATE
    ;

// How a gate reaches the kernels: a 2x2 on one qubit, that 2x2 under one or
// two controls (the controls first in the qubit list), a 4x4 on two qubits,
// or a controlled exchange.
enum class GateShape : std::uint8_t { Single, Controlled, DoublyControlled, TwoQubit, ControlledSwap };

// How an angle enters the gate's 2x2 block B: B' = G B (a generator from the
// left), B' = B G (from the right), U's theta (its own closed form), or a
// phase e^{i angle} on the whole block (generator i I).
enum class AngleForm : std::uint8_t { None, Left, Right, Theta, Phase };

struct AngleRule {
    AngleForm form = AngleForm::None;
    Mat2<double> generator{};
};

// What the peephole pass may do with two neighbours of this kind on one
// qubit: cancel it against its inverse (then `square` is what two of them
// make, when that is another gate), add the angles of a rotation, or drop it
// (the identity). Every other gate is left alone.
enum class PeepholeRule : std::uint8_t { Keep, Cancel, Rotation, Drop };

// The inverse: a gate of the table, its angles mapped: negated (a rotation),
// U's form (theta, phi, lambda) -> (-theta, -lambda, -phi), U2(phi, lambda)
// as U(-pi/2, -lambda, -phi).
enum class InverseAngles : std::uint8_t { None, Negate, USwap, FromU2 };

struct GateInfo {
    std::string_view name;  // variant name, as in the text form
    std::uint8_t n_qubits;
    std::uint8_t n_params;
    std::array<std::string_view, 4> param_names;
    std::array<std::string_view, 3> target_roles;  // meaning of each qubit position
    std::string_view method;                       // the builder and Python method
    std::array<std::string_view, 3> qubit_args;    // the Python method's qubit arguments
    std::string_view qasm2;                        // qelib1.inc spelling
    std::string_view qasm3;                        // stdgates.inc spelling
    // 3.0 writes this many angles (the missing ones 0.0): cu3 becomes cu.
    std::uint8_t qasm3_params;
    GateShape shape;
    // Controlled shapes: the one-qubit gate on the target, with the same
    // angles; `block_phase` >= 0 names an angle whose phase multiplies it.
    GateKind block;
    std::int8_t block_phase;
    std::array<AngleRule, 4> angle_rules;
    GateKind inverse;
    InverseAngles inverse_angles;
    PeepholeRule peephole;
    std::optional<GateKind> square;  // the gate two of these make, when the pass merges them
    std::string_view doc;            // the Python method's docstring
};

const GateInfo& gate_info(GateKind kind);

// A gate value: the kind plus its parameters (unused ones are 0.0).
struct Gate {
    GateKind kind{GateKind::H};
    std::array<double, 4> params{};

    std::uint8_t n_qubits() const { return gate_info(kind).n_qubits; }
    std::uint8_t n_params() const { return gate_info(kind).n_params; }
    bool is_single_qubit() const { return static_cast<int>(kind) <= static_cast<int>(GateKind::Id); }
    friend bool operator==(const Gate&, const Gate&) = default;
};

inline Gate make_gate(GateKind kind, double a = 0.0, double b = 0.0, double c = 0.0, double d = 0.0) {
    return Gate{kind, {a, b, c, d}};
}

// K: the 64-bit float nearest 1/sqrt(2) (0x3FE6A09E667F3BCD); 1.0/sqrt(2.0) is one ulp lower.
inline constexpr double kInvSqrt2 = 0.7071067811865476;
inline constexpr float kInvSqrt2F = 0.70710677f;

// The gate that undoes this one (its angles mapped as its row says).
Gate inverse_gate(const Gate& gate);

// Faults for gates of two or three qubits.
Mat2<double> matrix_2x2_f64(const Gate& gate);
Mat2<float> matrix_2x2_f32(const Gate& gate);

template <class T>
Mat2<T> matrix_2x2(const Gate& gate) {
    if constexpr (sizeof(T) == 8) return matrix_2x2_f64(gate);
    else return matrix_2x2_f32(gate);
}

// e^{i gamma} * U(theta, phi, lambda), the controlled block of CU; in 32 bits
// the phase factor is rounded first and the products are formed in 32 bits.
Mat2<double> cu_block_f64(const Gate& gate);
Mat2<float> cu_block_f32(const Gate& gate);

template <class T>
Mat2<T> cu_block(const Gate& gate) {
    if constexpr (sizeof(T) == 8) return cu_block_f64(gate);
    else return cu_block_f32(gate);
}

// The 2x2 the kernels apply: the matrix of a one-qubit gate, the controlled
// block of a controlled one (CU's with its phase); faults on TwoQubit and
// ControlledSwap shapes.
template <class T>
Mat2<T> block_matrix(const Gate& gate) {
    const GateInfo& info = gate_info(gate.kind);
    // matrix_2x2 faults for the shapes without a block.
    if (info.shape != GateShape::Controlled && info.shape != GateShape::DoublyControlled) return matrix_2x2<T>(gate);
    if (info.block_phase >= 0) return cu_block<T>(gate);
    return matrix_2x2<T>(Gate{info.block, gate.params});
}

// The 4x4 of a TwoQubit gate (local index: first qubit + 2 * second); faults
// on every other shape.
template <class T>
Mat4<T> matrix_4x4(const Gate& gate);

// d(block)/d(angle k) in 64 bits; faults when k is not one of its angles.
Mat2<double> block_derivative(const Gate& gate, std::size_t k);

// Text form inside messages: H, Rx(0.5), U(1.0, 0.0, 3.141592653589793).
std::string gate_text(const Gate& gate);

}  // namespace lumo::core
