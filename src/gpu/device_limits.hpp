#pragma once
// What a device can hold, and the choices that follow from it: the number of
// state buffers and the size of the gate tiles. Pure functions of the limits,
// so they are checked without a GPU.

#include <cstddef>
#include <cstdint>

namespace lumo::gpu {

struct DeviceLimits {
    std::uint64_t max_storage_binding_bytes = 0;  // maxStorageBufferBindingSize
    std::uint64_t max_buffer_bytes = 0;           // maxBufferSize
    std::uint32_t max_workgroup_storage_bytes = 0;
    std::uint32_t max_storage_buffers_per_stage = 0;
};

// The kernels index amplitudes and carry counts in 32-bit fields: 2^31
// amplitudes is the largest state they address.
inline constexpr unsigned kMaxStatevectorQubits = 31;

// The density kernels index dim * dim entries in 32 bits.
inline constexpr unsigned kMaxDensityQubits = 15;

// The split the qubit count alone asks for (1, 2, 4 or 8); a floor for the
// device's choice.
unsigned statevector_split_for(std::size_t n_qubits);

// The smallest K in {1, 2, 4, 8}, not below statevector_split_for(n), whose
// parts each fit one storage binding and one buffer. Throws
// GpuError::Unsupported naming n and the limit when no K does, or when n
// exceeds kMaxStatevectorQubits.
unsigned statevector_split_for(std::size_t n_qubits, const DeviceLimits& limits);

// Throws GpuError::Unsupported when n exceeds kMaxStatevectorQubits.
void check_statevector_fields(std::size_t n_qubits);

// Tile kernels keep 2^t amplitudes of 8 bytes in workgroup memory: the largest
// t the limit allows, at most kMaxTileBits; 0 when not even a two-qubit tile fits.
inline constexpr unsigned kMaxTileBits = 12;
unsigned tile_bits_for(const DeviceLimits& limits);

}  // namespace lumo::gpu
