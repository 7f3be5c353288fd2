/*
 * Derives from device limits how many storage buffers a state vector is split across and how many
 * qubits a gate tile holds. These are pure integer functions, so any limit set can exercise them.
 * Errors are thrown as Unsupported.
 */
#include "gpu/device_limits.hpp"

#include <algorithm>
#include <string>

#include "gpu/errors.hpp"

namespace lumo::gpu {

// Floor by size alone: 27 qubits or fewer give 1, 28 to 29 give 2, 30 to 31 give 4, and larger
// counts give 8.
unsigned statevector_split_for(std::size_t n_qubits) {
    if (n_qubits <= 27) return 1;
    if (n_qubits <= 29) return 2;
    if (n_qubits <= 31) return 4;
    return 8;
}

void check_statevector_fields(std::size_t n_qubits) {
    if (n_qubits > kMaxStatevectorQubits) {
        throw GpuError::unsupported("a state of " + std::to_string(n_qubits) +
                                    " qubits is beyond the GPU kernels' 32-bit amplitude indices (at most " +
                                    std::to_string(kMaxStatevectorQubits) + " qubits)");
    }
}

unsigned statevector_split_for(std::size_t n_qubits, const DeviceLimits& limits) {
    check_statevector_fields(n_qubits);
    // 8 bytes per amplitude, so 28 qubits take 2^31 bytes.
    const std::uint64_t state_bytes = (std::uint64_t{1} << n_qubits) * 8;
    const std::uint64_t part_limit = std::min(limits.max_storage_binding_bytes, limits.max_buffer_bytes);
    // Doubles from the floor up to 8. Example: 28 qubits (2 GiB) with a 256 MiB part limit. K=2
    // gives 1 GiB, K=4 gives 512 MiB, and K=8 gives 256 MiB, which fits, so 8 is returned.
    for (unsigned k = statevector_split_for(n_qubits); k <= 8; k *= 2) {
        if (state_bytes / k <= part_limit) return k;
    }
    throw GpuError::unsupported("a state of " + std::to_string(n_qubits) + " qubits (" + std::to_string(state_bytes) +
                                " bytes) needs more than 8 storage buffers on this device (storage binding limit " +
                                std::to_string(limits.max_storage_binding_bytes) + " bytes, buffer limit " +
                                std::to_string(limits.max_buffer_bytes) + " bytes)");
}

// Stops at the largest t with 8*2^t <= the limit. A 16384-byte limit gives t = 11, since 8<<12
// exceeds it. Results of 0 or 1 are returned as 0.
unsigned tile_bits_for(const DeviceLimits& limits) {
    unsigned t = 0;
    while (t < kMaxTileBits && (std::uint64_t{8} << (t + 1)) <= limits.max_workgroup_storage_bytes) ++t;
    return t >= 2 ? t : 0;
}

}  // namespace lumo::gpu
