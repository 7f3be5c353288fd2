#pragma once
// The closed gate set: one record per gate (name, arity, parameters) that the
// circuit model, the kernels, the importer, the exporter and the bindings read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/complex.hpp"

namespace lumo::core {

// Order is the gate's ordinal; never reorder.
enum class GateKind : std::uint8_t {
    H, X, Y, Z, S, Sdg, T, Tdg, Sx, Sxdg, Rx, Ry, Rz, P, U2, U, Id,
    CNOT, CZ, CY, CH, CRx, CRy, CRz, CP, CU3, CU, SWAP, Toffoli, Fredkin,
};

inline constexpr std::size_t kGateKindCount = 30;

struct GateInfo {
    std::string_view name;  // variant name, as in the text form
    std::uint8_t n_qubits;
    std::uint8_t n_params;
    std::array<std::string_view, 4> param_names;
    std::array<std::string_view, 3> target_roles;  // meaning of each qubit position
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

// Text form inside messages: H, Rx(0.5), U(1.0, 0.0, 3.141592653589793).
std::string gate_text(const Gate& gate);

}  // namespace lumo::core
