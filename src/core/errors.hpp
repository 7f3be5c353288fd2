#pragma once
// The three ways an operation can fail, as C++ exceptions:
//  - UserError: an error value a user can trigger (bad argument, bad OpenQASM,
//    GPU failure); its text reaches Python unchanged as ValueError.
//  - InternalFault (fault.hpp): a violated precondition, a programming error.
//  - StateTooLargeError (memory_limit.hpp): a state that cannot fit in memory;
//    Python sees MemoryError.
// Operations that throw UserError validate before they mutate, so a failed
// call leaves every object as it was.

#include <stdexcept>
#include <string>

#include "core/fault.hpp"

namespace lumo::core {

class UserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lumo::core
