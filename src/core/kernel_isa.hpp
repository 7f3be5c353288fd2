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

// Defines `name` over the parameter list `params`, forwarding `args` to
// `body` compiled once per instruction set (everything it calls inlined) and
// picked by kernel_isa() at every call, so use_kernel_isa steers it like the
// state-vector kernels. Every set does the same operations in the same order
// (no fused multiply-add): the choice changes no bit.
#define LUMO_ISA_CLONES(ret, name, params, args, body)                                          \
    __attribute__((flatten)) static ret name##_portable params { return body args; }             \
    __attribute__((target("avx2"), flatten)) static ret name##_avx2 params { return body args; } \
    __attribute__((target("avx512f"), flatten)) static ret name##_avx512 params {                \
        return body args;                                                                        \
    }                                                                                            \
    static ret name params {                                                                     \
        switch (::lumo::core::kernel_isa()) {                                                    \
            case ::lumo::core::KernelIsa::Portable: return name##_portable args;                 \
            case ::lumo::core::KernelIsa::Avx2: return name##_avx2 args;                         \
            case ::lumo::core::KernelIsa::Avx512: break;                                         \
        }                                                                                        \
        return name##_avx512 args;                                                               \
    }

}  // namespace lumo::core
