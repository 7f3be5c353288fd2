#pragma once
// The flat operations the engine hands to the GPU backends. The GPU layer knows
// no circuits: the engine lowers each instruction to one of these.

#include <cstdint>
#include <variant>
#include <vector>

#include "core/complex.hpp"

namespace lumo::gpu {

namespace sv {
struct Single {
    std::uint32_t target;
    core::Mat2<float> matrix;
};
// Matrix row/column index = 2*bit(q1) + bit(q0).
struct Two {
    std::uint32_t q0;
    std::uint32_t q1;
    core::Mat4<float> matrix;
};
// matrix acts on tgt where the ctrl bit is 1.
struct Controlled1q {
    std::uint32_t ctrl;
    std::uint32_t tgt;
    core::Mat2<float> matrix;
};
}  // namespace sv

using WgpuStatevectorOp = std::variant<sv::Single, sv::Two, sv::Controlled1q>;

namespace dm {
// The unitary ops are the state vector's: the same fields, applied as U rho U^dagger.
using sv::Controlled1q;
using sv::Single;
using sv::Two;
// rho <- sum K rho K^dagger over ops (1 to 4 operators).
struct Kraus1q {
    std::uint32_t target;
    std::vector<core::Mat2<float>> ops;
};
}  // namespace dm

using WgpuDensityOp = std::variant<dm::Single, dm::Two, dm::Controlled1q, dm::Kraus1q>;

}  // namespace lumo::gpu
