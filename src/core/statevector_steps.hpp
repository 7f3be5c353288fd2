#pragma once
// The inner steps of the state-vector kernels, written once over the vector
// width W (bytes) and compiled per instruction set by
// statevector_kernels.cpp. Everything here is inlined into those wrappers, so
// wide vectors never cross a call (hence no ABI concerns).
//
// Rounding. Every amplitude is computed as in the scalar pair step: each
// product (xu - yv) + (xv + yu)i, the two products of a row added in matrix
// order. The vector forms compute the same operations lane by lane on
// (re, im) vectors: the imaginary parts of M are stored with the sign of the
// real lane folded in (-im, +im), and multiplying by -im then adding is
// exactly subtracting the product. Only the width changes, never a bit.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "core/complex.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

#define LUMO_INLINE [[gnu::always_inline]] inline
#define LUMO_STEPS_ISA 0

namespace lumo::core::steps {
#include "core/statevector_steps.inc"
}  // namespace lumo::core::steps

#undef LUMO_STEPS_ISA
#undef LUMO_INLINE

#pragma GCC diagnostic pop
