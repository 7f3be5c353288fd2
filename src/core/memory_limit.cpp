#include "core/memory_limit.hpp"

#include <unistd.h>

#include <climits>

namespace lumo::core {

std::size_t physical_memory_bytes() {
    static const std::size_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page_size <= 0) return std::size_t(-1);  // unknown: let the allocator decide
        const auto p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page_size);
        return p > std::size_t(-1) / s ? std::size_t(-1) : p * s;
    }();
    return bytes;
}

void ensure_state_fits(const char* what, std::size_t n_qubits, std::size_t log2_entries, std::size_t entry_bytes) {
    constexpr std::size_t bits = sizeof(std::size_t) * CHAR_BIT;
    // 2^log2_entries * entry_bytes must stay below 2^bits.
    const bool overflows = log2_entries >= bits || (entry_bytes != 0 && (std::size_t(-1) >> log2_entries) < entry_bytes);
    if (overflows) {
        throw StateTooLargeError(std::string(what) + " of " + std::to_string(n_qubits) +
                                     " qubits is too large: its size does not fit in 64-bit addressing",
                                 n_qubits);
    }
    const std::size_t need = (std::size_t{1} << log2_entries) * entry_bytes;
    const std::size_t have = physical_memory_bytes();
    if (need > have) {
        throw StateTooLargeError(std::string(what) + " of " + std::to_string(n_qubits) + " qubits needs " +
                                     std::to_string(need) + " bytes, more than this machine's " +
                                     std::to_string(have) + " bytes of memory",
                                 n_qubits);
    }
}

}  // namespace lumo::core
