#pragma once
// Which vector instruction set the state-vector kernels use. Every set
// computes the same products and sums in the same order (no fused
// multiply-add), so the choice changes speed, never a bit of a result.

#include <cstdint>
#include <string_view>

namespace lumo::core {

enum class KernelIsa : std::uint8_t { Portable, Avx2, Avx512 };

// The widest set this CPU (and its operating system) supports.
KernelIsa best_kernel_isa();

// The set in use: best_kernel_isa() unless changed by use_kernel_isa.
KernelIsa kernel_isa();

// Chooses the set for every later kernel call, for tests and benchmarks that
// compare the variants; faults on a set this CPU lacks.
void use_kernel_isa(KernelIsa isa);

std::string_view kernel_isa_name(KernelIsa isa);

}  // namespace lumo::core
