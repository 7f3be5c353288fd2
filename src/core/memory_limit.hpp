#pragma once
// States are checked against physical memory before they are allocated, so an
// oversized circuit fails with a clear error instead of being killed by the
// kernel or running on a truncated vector.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lumo::core {

class StateTooLargeError : public std::runtime_error {
public:
    StateTooLargeError(std::string message, std::size_t n_qubits)
        : std::runtime_error(std::move(message)), n_qubits_(n_qubits) {}
    std::size_t n_qubits() const { return n_qubits_; }

private:
    std::size_t n_qubits_;
};

// Physical memory of this machine in bytes (sysconf), cached.
std::size_t physical_memory_bytes();

// Throws StateTooLargeError when 2^log2_entries entries of entry_bytes each
// overflow a size_t or exceed physical memory. `what` names the state kind
// ("state vector", "density matrix") in the message.
void ensure_state_fits(const char* what, std::size_t n_qubits, std::size_t log2_entries, std::size_t entry_bytes);

}  // namespace lumo::core
