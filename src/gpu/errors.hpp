#pragma once
// The one error type of the GPU stack and of the engine's validating entry.
// It is an error value: its what() is the display text that reaches Python
// unchanged as ValueError.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace lumo::gpu {

// Order is fixed; never reorder.
enum class GpuErrorKind : std::uint8_t {
    NoAdapter,       // no payload
    DeviceCreation,
    ShaderCompile,
    BufferIo,
    Unsupported,
    Other,
};

// The variant name (NoAdapter, DeviceCreation, ...).
std::string_view gpu_error_kind_name(GpuErrorKind kind);

// The display text of a kind with its payload inserted verbatim; the payload
// of NoAdapter is ignored.
std::string gpu_error_text(GpuErrorKind kind, std::string_view payload);

class GpuError : public core::UserError {
public:
    GpuError(GpuErrorKind kind, std::string payload);

    static GpuError no_adapter() { return GpuError(GpuErrorKind::NoAdapter, {}); }
    static GpuError device_creation(std::string s) { return GpuError(GpuErrorKind::DeviceCreation, std::move(s)); }
    static GpuError shader_compile(std::string s) { return GpuError(GpuErrorKind::ShaderCompile, std::move(s)); }
    static GpuError buffer_io(std::string s) { return GpuError(GpuErrorKind::BufferIo, std::move(s)); }
    static GpuError unsupported(std::string s) { return GpuError(GpuErrorKind::Unsupported, std::move(s)); }
    static GpuError other(std::string s) { return GpuError(GpuErrorKind::Other, std::move(s)); }

    GpuErrorKind kind() const noexcept { return kind_; }
    // Empty for NoAdapter.
    const std::string& payload() const noexcept { return payload_; }

private:
    GpuErrorKind kind_;
    std::string payload_;
};

}  // namespace lumo::gpu
