#pragma once
// The internal fault: a violated precondition inside the core or the engine's
// CPU paths. It signals a programming error, never a user error; the Python
// module turns it into its own BaseException-derived type.

#include <exception>
#include <string>

namespace lumo::core {

class InternalFault : public std::exception {
public:
    explicit InternalFault(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] inline void fault(std::string message) { throw InternalFault(std::move(message)); }

}  // namespace lumo::core
