#include "simulator/result.hpp"

#include <string>

#include "core/errors.hpp"
#include "core/memory_limit.hpp"

namespace lumo::simulator {

// The classical register and every counts key hold one byte per classical bit;
// a count raised by an enormous cbit index must fail here, not be killed by
// the kernel while the register is zero-filled.
void check_register_fits(std::size_t n_qubits, std::size_t n_cbits) {
    const core::MemoryLimit limit = core::usable_memory();
    if (n_cbits > limit.bytes / 8) {
        throw core::StateTooLargeError("classical register of " + std::to_string(n_cbits) +
                                           " bits does not fit in " + limit.description,
                                       n_qubits);
    }
}

const CountsMap& result_counts(const SimulationResult& result) {
    return std::visit([](const auto& r) -> const CountsMap& { return r.counts; }, result);
}

std::string_view result_backend_label(const SimulationResult& result) {
    return (std::holds_alternative<StatevectorF32>(result) || std::holds_alternative<StatevectorF64>(result))
               ? "statevector"
               : "density_matrix";
}

std::string_view result_precision_label(const SimulationResult& result) {
    return (std::holds_alternative<StatevectorF64>(result) || std::holds_alternative<DensityF64>(result)) ? "f64"
                                                                                                          : "f32";
}

std::size_t result_n_qubits(const SimulationResult& result) {
    return std::visit(
        [](const auto& r) {
            if constexpr (requires { r.slice; }) {
                if (r.slice) return r.slice->n_qubits;  // a distributed run's slice has fewer
            }
            return r.state.n_qubits();
        },
        result);
}

bool result_fused(const SimulationResult& result) {
    return std::visit(
        [](const auto& r) {
            if constexpr (requires { r.fused; }) return r.fused;
            else return false;
        },
        result);
}
}  // namespace lumo::simulator
