#pragma once
// A validation error of the WebGPU platform (a buffer or binding over the
// device limits, a dispatch over 65535 workgroups, a shader or pipeline that
// fails). The platform reports it to a callback; it is recorded there and
// thrown after the platform call has returned, never through the platform's
// own frames. what() is the platform's text unchanged.
//
// Deliberately not a GpuError: it unwinds to the engine boundary, which turns
// it into GpuError::Other with a hint chosen from that text.

#include <stdexcept>

namespace lumo::gpu {

class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lumo::gpu
