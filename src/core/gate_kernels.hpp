#pragma once
// The gate-to-kernel table as data: every gate lowers to one of the five
// state-vector kernel shapes with its matrix and its qubits in the kernel's
// argument order. The CPU state vector and the distributed one both run their
// gates through this one table, so both apply the same matrices.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/complex.hpp"
#include "core/gates.hpp"

namespace lumo::core {

enum class KernelKind : std::uint8_t { Single, Controlled, DoublyControlled, TwoQubit, ControlledSwap };

template <class T>
struct KernelCall {
    KernelKind kind = KernelKind::Single;
    Mat2<T> m{};                          // Single, Controlled, DoublyControlled
    Mat4<T> u{};                          // TwoQubit
    std::array<std::size_t, 3> qubits{};  // Single: t; Controlled: c, t; Doubly: c1, c2, t;
                                          // TwoQubit: q0, q1; ControlledSwap: c, a, b
};

// Faults on a target list shorter than the gate needs.
template <class T>
KernelCall<T> kernel_call(const Gate& gate, std::span<const std::size_t> targets);

}  // namespace lumo::core
