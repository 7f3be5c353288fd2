#pragma once
// Threading is a policy: every kernel describes its work as a range of
// independent items and one body over a sub-range; small states run the body
// once on the calling thread, larger ones hand sub-ranges to the shared pool.

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstddef>

#include "core/statevector.hpp"  // kParallelThreshold

namespace lumo::core {

// body(i0, i1) over the items [0, n_items) of work on n_amps amplitudes (or
// entries): one call below kParallelThreshold, sub-ranges on the pool above.
template <class Body>
void for_items(std::size_t n_amps, std::size_t n_items, const Body& body) {
    if (n_amps < kParallelThreshold) {
        body(std::size_t{0}, n_items);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_items, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace lumo::core
