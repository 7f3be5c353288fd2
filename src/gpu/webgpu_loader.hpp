#pragma once
// Loads the WebGPU library at run time, so the module imports and every CPU
// path works where it is missing. Search order:
//   1. MORVA_SIM_WEBGPU_LIB, a file path, when set and non-empty (then only it);
//   2. the path baked in at build time (meson option webgpu_library);
//   3. libwebgpu_wrapper.so through the normal dlopen search.
// The library is opened once per process with RTLD_NOW | RTLD_LOCAL and never
// closed.

#include <string>

#include "gpu/webgpu_abi.h"

namespace lumo::gpu {

#define LUMO_WEBGPU_FUNCTIONS(X)            \
    X(CreateInstance)                       \
    X(InstanceRelease)                      \
    X(InstanceRequestAdapter)               \
    X(InstanceWaitAny)                      \
    X(AdapterGetLimits)                     \
    X(AdapterGetInfo)                       \
    X(AdapterInfoFreeMembers)               \
    X(AdapterHasFeature)                    \
    X(AdapterRequestDevice)                 \
    X(AdapterRelease)                       \
    X(DeviceGetQueue)                       \
    X(DeviceCreateBuffer)                   \
    X(DeviceCreateShaderModule)             \
    X(DeviceCreateBindGroupLayout)          \
    X(DeviceCreatePipelineLayout)           \
    X(DeviceCreateComputePipeline)          \
    X(DeviceCreateBindGroup)                \
    X(DeviceCreateCommandEncoder)           \
    X(DevicePushErrorScope)                 \
    X(DevicePopErrorScope)                  \
    X(DeviceRelease)                        \
    X(QueueSubmit)                          \
    X(QueueOnSubmittedWorkDone)             \
    X(QueueRelease)                         \
    X(BufferMapAsync)                       \
    X(BufferGetMappedRange)                 \
    X(BufferGetConstMappedRange)            \
    X(BufferUnmap)                          \
    X(BufferDestroy)                        \
    X(BufferRelease)                        \
    X(ShaderModuleRelease)                  \
    X(BindGroupLayoutRelease)               \
    X(BindGroupRelease)                     \
    X(PipelineLayoutRelease)                \
    X(ComputePipelineRelease)               \
    X(CommandEncoderBeginComputePass)       \
    X(CommandEncoderCopyBufferToBuffer)     \
    X(CommandEncoderFinish)                 \
    X(CommandEncoderRelease)                \
    X(ComputePassEncoderSetPipeline)        \
    X(ComputePassEncoderSetBindGroup)       \
    X(ComputePassEncoderDispatchWorkgroups) \
    X(ComputePassEncoderEnd)                \
    X(ComputePassEncoderRelease)            \
    X(CommandBufferRelease)

struct WebGpuApi {
#define LUMO_WEBGPU_MEMBER(name) WGPUProc##name name = nullptr;
    LUMO_WEBGPU_FUNCTIONS(LUMO_WEBGPU_MEMBER)
#undef LUMO_WEBGPU_MEMBER
};

// The entry points, or nullptr when no library could be loaded or one lacks
// a symbol; the reason is in webgpu_load_failure().
const WebGpuApi* webgpu_api();
const std::string& webgpu_load_failure();

}  // namespace lumo::gpu
