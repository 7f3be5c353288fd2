#pragma once
// What both GPU backends share: the device bring-up, owned platform handles,
// the pipeline builder, buffers created with contents, one-submission command
// recording and the read-back of staging buffers.
//
// Platform validation errors reach a callback on the calling thread; it only
// records the text. Every helper below checks the record right after its
// platform call returned and throws PlatformError from our own frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/device_limits.hpp"
#include "gpu/errors.hpp"
#include "gpu/platform_error.hpp"
#include "gpu/webgpu_abi.h"
#include "gpu/webgpu_loader.hpp"

namespace lumo::gpu {

template <class H>
struct HandleRelease;
#define LUMO_GPU_HANDLE_RELEASE(Handle, fn)                    \
    template <>                                                \
    struct HandleRelease<Handle> {                             \
        static void release(Handle h) { webgpu_api()->fn(h); } \
    };
LUMO_GPU_HANDLE_RELEASE(WGPUInstance, InstanceRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUAdapter, AdapterRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUDevice, DeviceRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUQueue, QueueRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUBuffer, BufferRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUShaderModule, ShaderModuleRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUBindGroupLayout, BindGroupLayoutRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUBindGroup, BindGroupRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUPipelineLayout, PipelineLayoutRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUComputePipeline, ComputePipelineRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUCommandEncoder, CommandEncoderRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUComputePassEncoder, ComputePassEncoderRelease)
LUMO_GPU_HANDLE_RELEASE(WGPUCommandBuffer, CommandBufferRelease)
#undef LUMO_GPU_HANDLE_RELEASE

// One reference to a platform object, released on destruction.
template <class H>
class Owned {
public:
    Owned() = default;
    explicit Owned(H h) : h_(h) {}
    Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_ != nullptr) HandleRelease<H>::release(std::exchange(h_, nullptr));
    }

private:
    H h_ = nullptr;
};

// Forgets any error recorded on this thread (call before a platform sequence).
void clear_platform_error();
// Throws PlatformError with the first error recorded on this thread since the
// last clear, if any.
void throw_if_platform_error();

struct GpuContext {
    Owned<WGPUInstance> instance;  // kept: waits on futures go through it
    Owned<WGPUDevice> device;
    Owned<WGPUQueue> queue;
    WGPULimits limits{};
    // Set only when the adapter lacks implicit device synchronization: then
    // calls on this device are serialised here instead.
    std::unique_ptr<std::mutex> serial;
};

// Instance, adapter (Null backend counts as none) and device with the
// adapter's limits. Throws GpuError (NoAdapter, DeviceCreation) or
// PlatformError. backend narrows the adapter request (tests ask for Null).
std::unique_ptr<GpuContext> bring_up_context(const char* device_label,
                                             WGPUBackendType backend = WGPUBackendType_Undefined);

// The limits our choices depend on, as the device reports them.
DeviceLimits device_limits_of(const GpuContext& ctx);

enum class BindingKind : std::uint8_t { Storage, ReadOnlyStorage, Uniform };

// A compute pipeline together with the bind group layout it was built with.
struct Pipeline {
    Owned<WGPUComputePipeline> pipeline;
    Owned<WGPUBindGroupLayout> layout;
};

// Shader "{label} shader", layout "{label} bgl", pipeline layout "{label} pl",
// pipeline "{label} pipeline", entry point "main"; binding i of group 0 has
// kind bindings[i].
Pipeline build_pipeline(const GpuContext& ctx, std::string_view label, std::string_view wgsl,
                        std::span<const BindingKind> bindings);

// A buffer created mapped, filled with bytes and unmapped.
Owned<WGPUBuffer> create_buffer_init(const GpuContext& ctx, const char* label, WGPUBufferUsage usage, const void* bytes,
                                     std::size_t size);
Owned<WGPUBuffer> create_buffer(const GpuContext& ctx, const char* label, WGPUBufferUsage usage, std::size_t size);
// Binding i is buffers[i], bound whole.
Owned<WGPUBindGroup> create_bind_group(const GpuContext& ctx, const char* label, const Pipeline& pipeline,
                                       std::span<const WGPUBuffer> buffers);

// One compute pass holding one dispatch.
struct DispatchRecord {
    const Pipeline* pipeline;
    WGPUBindGroup bind_group;
    std::uint32_t x;
    std::uint32_t y;
};
struct BufferCopy {
    WGPUBuffer from;
    WGPUBuffer to;
    std::size_t size;
};

// Records every dispatch in its own pass, then the copies, and finishes the
// encoder; the command buffer is not submitted yet.
Owned<WGPUCommandBuffer> record_commands(const GpuContext& ctx, const char* encoder_label, const char* pass_label,
                                         std::span<const DispatchRecord> records, std::span<const BufferCopy> copies);
// Submits and blocks until the queue reports the work done. Throws
// GpuError::BufferIo ("device poll: ...") when the wait fails.
void submit_and_wait(const GpuContext& ctx, WGPUCommandBuffer commands);

// Maps every staging buffer for reading and copies it to its destination,
// but only once every mapping succeeded. parts[i] names buffer i in the
// failure texts ("recv map{name}: ...", "map_async{name}: ...").
struct ReadBackPart {
    WGPUBuffer staging;
    void* destination;
    std::size_t size;
    std::string name;
};
void read_back(const GpuContext& ctx, std::span<const ReadBackPart> parts);

}  // namespace lumo::gpu
