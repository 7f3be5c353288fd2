#pragma once
// Where the state of a distributed run's result sits: each process keeps its
// own contiguous slice of the 2^n amplitudes, equal to the single-process
// state from global index `offset` on.

#include <cstddef>
#include <cstdint>

namespace lumo::simulator {

struct SliceInfo {
    std::size_t n_qubits = 0;  // of the whole state
    std::uint64_t offset = 0;  // global index of the slice's first amplitude
    int rank = 0;
    int processes = 1;
};

}  // namespace lumo::simulator
