#pragma once
// States are checked before they are allocated against the smallest memory
// limit that applies to this process: physical memory, the cgroup memory
// limit of a container, and the address-space and data rlimits. An oversized
// circuit then fails with a clear error naming that limit instead of being
// killed by the kernel or running on a truncated vector.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Room for new allocations under the tightest limit, and how a message names
// that limit: "this machine's N bytes of memory", "the cgroup memory limit of
// N bytes (/sys/fs/cgroup/memory.max)", "the N bytes left under the
// address-space limit RLIMIT_AS of M bytes", ... (the text follows "more than").
struct MemoryLimit {
    std::size_t bytes = 0;
    std::string description;
};

// What the limits are read from. The cgroup files are memory.max (v2) or
// memory.limit_in_bytes (v1) of the process's cgroup and its ancestors; a
// missing or unreadable file, or the value "max", is no limit.
struct MemorySources {
    std::size_t physical_bytes = 0;
    std::vector<std::string> cgroup_files;
    std::optional<std::size_t> address_space_limit;  // RLIMIT_AS soft limit, absent when unlimited
    std::size_t address_space_used = 0;              // VmSize
    std::optional<std::size_t> data_limit;           // RLIMIT_DATA soft limit, absent when unlimited
    std::size_t data_used = 0;                       // VmData
};

// The memory-limit files of the cgroups named in /proc/self/cgroup text,
// resolved through /proc/self/mountinfo text: the own cgroup's file first,
// then each ancestor's up to the mount point (a parent's limit binds too).
std::vector<std::string> cgroup_limit_files(std::string_view proc_cgroup, std::string_view mountinfo);

// This process's sources; the cgroup file list is found once and cached, the
// limits and current usage are read on every call.
MemorySources system_memory_sources();

// The tightest of the sources' limits. Physical memory wins ties, so without
// a tighter limit the message names the machine's memory.
MemoryLimit smallest_memory_limit(const MemorySources& sources);

// smallest_memory_limit(system_memory_sources()).
MemoryLimit usable_memory();

// Throws StateTooLargeError when 2^log2_entries entries of entry_bytes each
// overflow a size_t or exceed the limit (by default usable_memory()). `what`
// names the state kind ("state vector", "density matrix") in the message.
void ensure_state_fits(const char* what, std::size_t n_qubits, std::size_t log2_entries, std::size_t entry_bytes);
void ensure_state_fits(const char* what, std::size_t n_qubits, std::size_t log2_entries, std::size_t entry_bytes,
                       const MemoryLimit& limit);

}  // namespace lumo::core
