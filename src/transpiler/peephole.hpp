#pragma once
// Peephole optimiser: cancels, fuses and drops adjacent single-qubit gates of
// the top-level instruction list in place, pass after pass until a pass
// changes nothing. Bodies of control-flow blocks are left as they are.

#include <cstddef>

#include "simulator/circuit.hpp"

namespace lumo::transpiler {

// Totals over all passes run.
struct PeepholeStats {
    std::size_t passes = 0;
    std::size_t removed = 0;
    std::size_t merged = 0;
};

// Runs at most max_iters passes (none for 0). The global phase never changes.
// A circuit with unbound parameters is refused (core::UserError), unchanged.
PeepholeStats peephole_optimize(simulator::Circuit& circuit, std::size_t max_iters);

}  // namespace lumo::transpiler
