#pragma once
// The message a call fails with, for tables of refusals: compare texts
// instead of writing a try block per case.

#include <string>
#include <utility>

#include "core/fault.hpp"

namespace lumo::test {

inline constexpr const char* kNoFault = "<no fault>";

// The what() of the E the call throws, or kNoFault when it returns; any
// other exception propagates.
template <class E = core::InternalFault, class F>
std::string fault_text(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const E& e) {
        return e.what();
    }
    return kNoFault;
}

}  // namespace lumo::test
