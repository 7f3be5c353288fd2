#pragma once
// The kernel instruction sets a test can switch between on this CPU, and a
// guard that puts the process-wide choice back when the test leaves.

#include <vector>

#include "core/kernel_isa.hpp"

namespace lumo::test {

inline std::vector<core::KernelIsa> available_isas() {
    using core::KernelIsa;
    std::vector<KernelIsa> out{KernelIsa::Portable};
    if (core::best_kernel_isa() >= KernelIsa::Avx2) out.push_back(KernelIsa::Avx2);
    if (core::best_kernel_isa() >= KernelIsa::Avx512) out.push_back(KernelIsa::Avx512);
    return out;
}

struct IsaGuard {
    core::KernelIsa saved = core::kernel_isa();
    ~IsaGuard() { core::use_kernel_isa(saved); }
};

}  // namespace lumo::test
