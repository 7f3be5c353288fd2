/*
 * Maps each GPU error kind to its variant name and to its display text. The GpuError constructor
 * passes that text to UserError and keeps the kind and payload for callers.
 */
#include "gpu/errors.hpp"

namespace lumo::gpu {

std::string_view gpu_error_kind_name(GpuErrorKind kind) {
    switch (kind) {
        case GpuErrorKind::NoAdapter: return "NoAdapter";
        case GpuErrorKind::DeviceCreation: return "DeviceCreation";
        case GpuErrorKind::ShaderCompile: return "ShaderCompile";
        case GpuErrorKind::BufferIo: return "BufferIo";
        case GpuErrorKind::Unsupported: return "Unsupported";
        case GpuErrorKind::Other: return "Other";
    }
    // Reached only for a value outside the enum.
    return "Other";
}

std::string gpu_error_text(GpuErrorKind kind, std::string_view payload) {
    std::string prefix;
    switch (kind) {
        case GpuErrorKind::NoAdapter:
            // NoAdapter returns fixed text and never reads the payload.
            return "no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 software "
                   "adapter 설치 필요할 수 있음)";
        case GpuErrorKind::DeviceCreation: prefix = "wgpu device 생성 실패: "; break;
        case GpuErrorKind::ShaderCompile: prefix = "shader compile / pipeline 실패: "; break;
        case GpuErrorKind::BufferIo: prefix = "buffer IO 실패: "; break;
        case GpuErrorKind::Unsupported: prefix = "지원되지 않음: "; break;
        case GpuErrorKind::Other: prefix = "GPU error: "; break;
    }
    // The payload is appended verbatim after the kind's prefix.
    prefix.append(payload);
    return prefix;
}

// The payload is dropped for NoAdapter, so payload() is empty there whatever text was passed in.
GpuError::GpuError(GpuErrorKind kind, std::string payload)
    : core::UserError(gpu_error_text(kind, payload)),
      kind_(kind),
      payload_(kind == GpuErrorKind::NoAdapter ? std::string() : std::move(payload)) {}

}  // namespace lumo::gpu
