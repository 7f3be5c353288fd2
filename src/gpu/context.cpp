/*
 * Brings up a WebGPU instance, adapter and device, and wraps the platform calls that build
 * pipelines, buffers, bind groups and command buffers, submit them and read staging buffers back.
 * Each asynchronous request (adapter, device, queue completion, buffer mapping) registers a
 * wait-any-only callback that fills an outcome struct, then blocks on the instance with no timeout
 * and inspects that outcome. Validation errors reach the uncaptured-error callback, which stores
 * the first text in a thread-local slot; the helpers check that slot right after their platform
 * calls and turn a stored text into PlatformError. Every helper reaches the device, queue or
 * instance through a GpuContext, so bring_up_context must succeed first.
 */
#include "gpu/context.hpp"

#include <cstring>
#include <optional>

namespace lumo::gpu {

// Fails the build unless the chained WGSL source struct is 32 bytes; build_pipeline links its
// address into the shader descriptor through nextInChain.
static_assert(sizeof(WGPUShaderSourceWGSL) == 32, "WGPUShaderSourceWGSL layout");

namespace {

// Passed as the timeout of every InstanceWaitAny, so each wait blocks until its one future
// completes.
constexpr std::uint64_t kWaitForever = UINT64_MAX;

// Per calling thread, so a check on one thread never throws an error recorded on another; holds
// only the first text since the last clear.
thread_local std::optional<std::string> recorded_error;

// Gives an explicit length, so the text need not end in a terminator; the const char* overload
// below passes WGPU_STRLEN and leaves the platform to find the terminator.
WGPUStringView view(std::string_view s) { return {s.data(), s.size()}; }
WGPUStringView view(const char* s) { return {s, WGPU_STRLEN}; }

// Mirrors view(): null data yields an empty string, and WGPU_STRLEN means the text ends at its
// terminator.
std::string copy_message(WGPUStringView m) {
    if (m.data == nullptr) return {};
    return m.length == WGPU_STRLEN ? std::string(m.data) : std::string(m.data, m.length);
}

// Called by the platform inside the failing call; must neither throw nor
// block. Keeps the first error, the later ones usually follow from it.
void on_uncaptured_error(const WGPUDevice*, WGPUErrorType, WGPUStringView message, void*, void*) noexcept {
    try {
        if (!recorded_error) recorded_error = copy_message(message);
    } catch (...) {
        // Out of memory while copying the text: keep what we have.
    }
}

// Device loss is ignored; the AllowSpontaneous mode set in bring_up_context lets this run at any
// time, so it touches nothing.
void on_device_lost(const WGPUDevice*, WGPUDeviceLostReason, WGPUStringView, void*, void*) noexcept {}

// Filled by on_adapter or on_device. delivered separates a callback that never ran from one that
// reported failure; the handle is untyped so one struct serves both requests, and ownership of it
// passes to bring_up_context.
struct RequestOutcome {
    bool delivered = false;
    std::uint32_t status = 0;
    void* handle = nullptr;
    std::string message;
};

// Status and handle are stored before the message copy, so a failed copy (swallowed) still leaves
// them set.
void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* out,
                void*) noexcept {
    auto* o = static_cast<RequestOutcome*>(out);
    o->delivered = true;
    o->status = status;
    o->handle = adapter;
    try {
        o->message = copy_message(message);
    } catch (...) {
    }
}

// Same order as on_adapter: the handle is recorded even if copying the message fails.
void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* out, void*) noexcept {
    auto* o = static_cast<RequestOutcome*>(out);
    o->delivered = true;
    o->status = status;
    o->handle = device;
    try {
        o->message = copy_message(message);
    } catch (...) {
    }
}

// Outcome of a queue-completion or buffer-map request.
struct StatusOutcome {
    bool delivered = false;
    std::uint32_t status = 0;
    std::string message;
};

// Takes the status as a plain integer so one body serves both the queue-done and the map
// callbacks; the lambdas in submit_and_wait and read_back convert their enums into it.
void on_status(std::uint32_t status, WGPUStringView message, void* out, void*) noexcept {
    auto* o = static_cast<StatusOutcome*>(out);
    o->delivered = true;
    o->status = status;
    try {
        o->message = copy_message(message);
    } catch (...) {
    }
}

// Waits on exactly one future; with wait-any-only callbacks the callback runs inside this call, so
// a Success return means the outcome was written before it returns.
WGPUWaitStatus wait(WGPUInstance instance, WGPUFuture future) {
    WGPUFutureWaitInfo info{future, 0};
    return webgpu_api()->InstanceWaitAny(instance, 1, &info, kWaitForever);
}

// Text for a failed wait, used in the device-request and device-poll errors; an unlisted value
// shows as its number, e.g. 7 gives "wait status 7".
std::string wait_status_text(WGPUWaitStatus s) {
    switch (s) {
        case WGPUWaitStatus_TimedOut: return "timed out";
        case 3: return "error";
        default: return "wait status " + std::to_string(s);
    }
}

// Appends the platform message in parentheses when there is one: status Error with message "x"
// gives "Error (x)", without a message just "Error".
std::string map_status_text(const StatusOutcome& o) {
    std::string name;
    switch (o.status) {
        case 2: name = "CallbackCancelled"; break;
        case WGPUMapAsyncStatus_Error: name = "Error"; break;
        case WGPUMapAsyncStatus_Aborted: name = "Aborted"; break;
        default: name = "status " + std::to_string(o.status); break;
    }
    return o.message.empty() ? name : name + " (" + o.message + ")";
}

}  // namespace

// The four fields are listed in the order of DeviceLimits' members, which this aggregate
// initialisation relies on.
DeviceLimits device_limits_of(const GpuContext& ctx) {
    const WGPULimits& l = ctx.limits;
    return {l.maxStorageBufferBindingSize, l.maxBufferSize, l.maxComputeWorkgroupStorageSize,
            l.maxStorageBuffersPerShaderStage};
}

void clear_platform_error() { recorded_error.reset(); }

// The optional stays engaged after the move, so it is reset explicitly; otherwise the next check
// would throw again with moved-from text.
void throw_if_platform_error() {
    if (recorded_error) {
        std::string text = std::move(*recorded_error);
        recorded_error.reset();
        throw PlatformError(text);
    }
}

// Steps run in order instance, adapter, backend check, limits, device, queue; each failure throws
// before the next step, and any handle not yet inside an Owned is released first.
std::unique_ptr<GpuContext> bring_up_context(const char* device_label, WGPUBackendType requested) {
    const WebGpuApi* api = webgpu_api();
    // Without a loaded API there is no way to reach any adapter, so this is reported the same as
    // finding none.
    if (api == nullptr) throw GpuError::no_adapter();
    // Drops errors left by earlier sequences on this thread so they are not blamed on bring-up.
    clear_platform_error();

    auto ctx = std::make_unique<GpuContext>();
    WGPUInstanceDescriptor instance_desc{};
    // Lets the instance accept waits with a timeout such as kWaitForever; up to 64 futures per
    // wait are allowed, and wait() passes one.
    instance_desc.capabilities.timedWaitAnyEnable = 1;
    instance_desc.capabilities.timedWaitAnyMaxCount = 64;
    ctx->instance = Owned<WGPUInstance>(api->CreateInstance(&instance_desc));
    if (!ctx->instance) throw GpuError::no_adapter();

    WGPURequestAdapterOptions options{};
    options.featureLevel = WGPUFeatureLevel_Core;
    options.powerPreference = WGPUPowerPreference_HighPerformance;
    options.forceFallbackAdapter = 0;
    options.backendType = requested;
    RequestOutcome adapter_outcome;
    // Wait-any-only keeps the callback from firing outside InstanceWaitAny, so writing to the
    // stack-held adapter_outcome is done before this frame ends.
    WGPURequestAdapterCallbackInfo adapter_cb{nullptr, WGPUCallbackMode_WaitAnyOnly, on_adapter, &adapter_outcome,
                                              nullptr};
    WGPUFuture adapter_future = api->InstanceRequestAdapter(ctx->instance.get(), &options, adapter_cb);
    WGPUWaitStatus ws = wait(ctx->instance.get(), adapter_future);
    if (ws != WGPUWaitStatus_Success || !adapter_outcome.delivered ||
        adapter_outcome.status != WGPURequestAdapterStatus_Success || adapter_outcome.handle == nullptr) {
        // Not yet owned by an Owned, so released by hand before throwing.
        if (adapter_outcome.handle != nullptr) api->AdapterRelease(static_cast<WGPUAdapter>(adapter_outcome.handle));
        throw GpuError::no_adapter();
    }
    Owned<WGPUAdapter> adapter(static_cast<WGPUAdapter>(adapter_outcome.handle));

    // Without a working Vulkan driver Dawn hands out its Null backend with
    // status Success; everything would then "succeed" with garbage.
    WGPUAdapterInfo info{};
    if (api->AdapterGetInfo(adapter.get(), &info) != WGPUStatus_Success) throw GpuError::no_adapter();
    const WGPUBackendType found = info.backendType;
    // Freed before the backend check so the info's strings are released on the throwing path too.
    api->AdapterInfoFreeMembers(info);
    if (found == WGPUBackendType_Null || found == WGPUBackendType_Undefined) throw GpuError::no_adapter();

    // The adapter's limits are read here and requested back as the device's required limits, so
    // the device gets the adapter's full limits rather than the defaults.
    if (api->AdapterGetLimits(adapter.get(), &ctx->limits) != WGPUStatus_Success) {
        throw GpuError::device_creation("adapter limits unavailable");
    }
    // The struct is reused as requiredLimits, so no chained pointer from the query may travel with
    // it.
    ctx->limits.nextInChain = nullptr;

    // Dawn serialises calls on one device only with this feature; without it
    // concurrent runs on the shared device corrupt results.
    const WGPUFeatureName implicit_sync = WGPUFeatureName_ImplicitDeviceSynchronization;
    const bool has_sync = api->AdapterHasFeature(adapter.get(), implicit_sync) != 0;
    // The mutex's presence is the only sign of missing synchronisation; callers lock it when it is
    // set.
    if (!has_sync) ctx->serial = std::make_unique<std::mutex>();

    WGPUDeviceDescriptor device_desc{};
    device_desc.label = view(device_label);
    // The feature is required only when the adapter has it, since requiring an unsupported feature
    // would fail the device request.
    device_desc.requiredFeatureCount = has_sync ? 1 : 0;
    device_desc.requiredFeatures = has_sync ? &implicit_sync : nullptr;
    device_desc.requiredLimits = &ctx->limits;
    device_desc.deviceLostCallbackInfo = {nullptr, WGPUCallbackMode_AllowSpontaneous, on_device_lost, nullptr, nullptr};
    // Installed at creation, so every later validation error on this device lands in
    // recorded_error of the thread making the failing call.
    device_desc.uncapturedErrorCallbackInfo = {nullptr, on_uncaptured_error, nullptr, nullptr};
    RequestOutcome device_outcome;
    WGPURequestDeviceCallbackInfo device_cb{nullptr, WGPUCallbackMode_WaitAnyOnly, on_device, &device_outcome, nullptr};
    WGPUFuture device_future = api->AdapterRequestDevice(adapter.get(), &device_desc, device_cb);
    ws = wait(ctx->instance.get(), device_future);
    // An unanswered request and a refused one get different messages; when unanswered the handle
    // was never set, so nothing needs releasing.
    if (ws != WGPUWaitStatus_Success || !device_outcome.delivered) {
        throw GpuError::device_creation("device request not answered: " + wait_status_text(ws));
    }
    if (device_outcome.status != WGPURequestDeviceStatus_Success || device_outcome.handle == nullptr) {
        if (device_outcome.handle != nullptr) api->DeviceRelease(static_cast<WGPUDevice>(device_outcome.handle));
        throw GpuError::device_creation("RequestDevice status " + std::to_string(device_outcome.status) + ": " +
                                        device_outcome.message);
    }
    ctx->device = Owned<WGPUDevice>(static_cast<WGPUDevice>(device_outcome.handle));
    ctx->queue = Owned<WGPUQueue>(api->DeviceGetQueue(ctx->device.get()));
    // Errors raised while the device and queue were created surface here, after the context is
    // fully filled.
    throw_if_platform_error();
    return ctx;
}

// Labels follow the base, e.g. "sv" gives "sv shader", "sv bgl", "sv pl", "sv pipeline"; they are
// held in named strings because view() only borrows their bytes. The shader module and pipeline
// layout are released at return, while the returned Pipeline keeps the pipeline and bind group
// layout.
Pipeline build_pipeline(const GpuContext& ctx, std::string_view label, std::string_view wgsl,
                        std::span<const BindingKind> bindings) {
    const WebGpuApi& api = *webgpu_api();
    const std::string base(label);
    const std::string shader_label = base + " shader";
    const std::string bgl_label = base + " bgl";
    const std::string pl_label = base + " pl";
    const std::string pipeline_label = base + " pipeline";

    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = view(wgsl);
    WGPUShaderModuleDescriptor shader_desc{};
    shader_desc.nextInChain = &source.chain;
    shader_desc.label = view(shader_label);
    Owned<WGPUShaderModule> shader(api.DeviceCreateShaderModule(ctx.device.get(), &shader_desc));
    throw_if_platform_error();

    // Value-initialised entries leave every field zero except the binding number (its index),
    // compute visibility and buffer type.
    std::vector<WGPUBindGroupLayoutEntry> entries(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        WGPUBindGroupLayoutEntry& e = entries[i];
        e.binding = static_cast<std::uint32_t>(i);
        e.visibility = WGPUShaderStage_Compute;
        switch (bindings[i]) {
            case BindingKind::Storage: e.buffer.type = WGPUBufferBindingType_Storage; break;
            case BindingKind::ReadOnlyStorage: e.buffer.type = WGPUBufferBindingType_ReadOnlyStorage; break;
            case BindingKind::Uniform: e.buffer.type = WGPUBufferBindingType_Uniform; break;
        }
    }
    WGPUBindGroupLayoutDescriptor bgl_desc{};
    bgl_desc.label = view(bgl_label);
    bgl_desc.entryCount = entries.size();
    bgl_desc.entries = entries.data();
    Pipeline out;
    out.layout = Owned<WGPUBindGroupLayout>(api.DeviceCreateBindGroupLayout(ctx.device.get(), &bgl_desc));
    throw_if_platform_error();

    WGPUBindGroupLayout layouts[] = {out.layout.get()};
    WGPUPipelineLayoutDescriptor pl_desc{};
    pl_desc.label = view(pl_label);
    pl_desc.bindGroupLayoutCount = 1;
    pl_desc.bindGroupLayouts = layouts;
    Owned<WGPUPipelineLayout> pipeline_layout(api.DeviceCreatePipelineLayout(ctx.device.get(), &pl_desc));
    throw_if_platform_error();

    WGPUComputePipelineDescriptor cp_desc{};
    cp_desc.label = view(pipeline_label);
    cp_desc.layout = pipeline_layout.get();
    cp_desc.compute.module = shader.get();
    cp_desc.compute.entryPoint = view("main");
    out.pipeline = Owned<WGPUComputePipeline>(api.DeviceCreateComputePipeline(ctx.device.get(), &cp_desc));
    throw_if_platform_error();
    return out;
}

Owned<WGPUBuffer> create_buffer(const GpuContext& ctx, const char* label, WGPUBufferUsage usage, std::size_t size) {
    WGPUBufferDescriptor desc{};
    desc.label = view(label);
    desc.usage = usage;
    desc.size = size;
    Owned<WGPUBuffer> buffer(webgpu_api()->DeviceCreateBuffer(ctx.device.get(), &desc));
    throw_if_platform_error();
    return buffer;
}

// Created mapped so the bytes are copied straight in without a queue write; a null mapped range
// throws with the buffer label.
Owned<WGPUBuffer> create_buffer_init(const GpuContext& ctx, const char* label, WGPUBufferUsage usage, const void* bytes,
                                     std::size_t size) {
    const WebGpuApi& api = *webgpu_api();
    WGPUBufferDescriptor desc{};
    desc.label = view(label);
    desc.usage = usage;
    desc.size = size;
    desc.mappedAtCreation = 1;
    Owned<WGPUBuffer> buffer(api.DeviceCreateBuffer(ctx.device.get(), &desc));
    throw_if_platform_error();
    void* mapped = api.BufferGetMappedRange(buffer.get(), 0, size);
    throw_if_platform_error();
    if (mapped == nullptr) throw PlatformError(std::string("mapping at creation failed for ") + label);
    std::memcpy(mapped, bytes, size);
    api.BufferUnmap(buffer.get());
    throw_if_platform_error();
    return buffer;
}

Owned<WGPUBindGroup> create_bind_group(const GpuContext& ctx, const char* label, const Pipeline& pipeline,
                                       std::span<const WGPUBuffer> buffers) {
    // Binding i gets buffers[i] from offset 0 with WGPU_WHOLE_SIZE, so the span's order must match
    // the bindings given to build_pipeline.
    std::vector<WGPUBindGroupEntry> entries(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        entries[i].binding = static_cast<std::uint32_t>(i);
        entries[i].buffer = buffers[i];
        entries[i].offset = 0;
        entries[i].size = WGPU_WHOLE_SIZE;
    }
    WGPUBindGroupDescriptor desc{};
    desc.label = view(label);
    desc.layout = pipeline.layout.get();
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    Owned<WGPUBindGroup> group(webgpu_api()->DeviceCreateBindGroup(ctx.device.get(), &desc));
    throw_if_platform_error();
    return group;
}

Owned<WGPUCommandBuffer> record_commands(const GpuContext& ctx, const char* encoder_label, const char* pass_label,
                                         std::span<const DispatchRecord> records, std::span<const BufferCopy> copies) {
    const WebGpuApi& api = *webgpu_api();
    WGPUCommandEncoderDescriptor enc_desc{};
    enc_desc.label = view(encoder_label);
    Owned<WGPUCommandEncoder> encoder(api.DeviceCreateCommandEncoder(ctx.device.get(), &enc_desc));
    throw_if_platform_error();
    WGPUComputePassDescriptor pass_desc{};
    pass_desc.label = view(pass_label);
    // Each dispatch gets its own pass, with a depth of one workgroup; the pass encoder is released
    // at the end of every iteration, after End.
    for (const DispatchRecord& r : records) {
        Owned<WGPUComputePassEncoder> pass(api.CommandEncoderBeginComputePass(encoder.get(), &pass_desc));
        api.ComputePassEncoderSetPipeline(pass.get(), r.pipeline->pipeline.get());
        api.ComputePassEncoderSetBindGroup(pass.get(), 0, r.bind_group, 0, nullptr);
        api.ComputePassEncoderDispatchWorkgroups(pass.get(), r.x, r.y, 1);
        api.ComputePassEncoderEnd(pass.get());
    }
    // Copies come after all dispatches and always run from offset 0 to offset 0.
    for (const BufferCopy& c : copies) api.CommandEncoderCopyBufferToBuffer(encoder.get(), c.from, 0, c.to, 0, c.size);
    // Encoding errors (a dispatch over the per-dimension limit) surface here.
    WGPUCommandBufferDescriptor cb_desc{};
    Owned<WGPUCommandBuffer> commands(api.CommandEncoderFinish(encoder.get(), &cb_desc));
    throw_if_platform_error();
    return commands;
}

// Submission errors are checked before waiting; then the queue-done future is awaited with no
// timeout.
void submit_and_wait(const GpuContext& ctx, WGPUCommandBuffer commands) {
    const WebGpuApi& api = *webgpu_api();
    api.QueueSubmit(ctx.queue.get(), 1, &commands);
    throw_if_platform_error();
    // Heap-held so that a callback delivered after a failed wait still
    // writes to live memory.
    auto done = std::make_unique<StatusOutcome>();
    WGPUQueueWorkDoneCallbackInfo cb{
        nullptr, WGPUCallbackMode_WaitAnyOnly,
        [](WGPUQueueWorkDoneStatus s, WGPUStringView m, void* o, void* u) noexcept { on_status(s, m, o, u); },
        done.get(), nullptr};
    WGPUFuture future = api.QueueOnSubmittedWorkDone(ctx.queue.get(), cb);
    WGPUWaitStatus ws = wait(ctx.instance.get(), future);
    if (ws != WGPUWaitStatus_Success) {
        (void)done.release();
        throw GpuError::buffer_io("device poll: " + wait_status_text(ws));
    }
    // A successful wait whose callback was not delivered or reported failure is still an error,
    // carrying the status and any message.
    if (!done->delivered || done->status != WGPUQueueWorkDoneStatus_Success) {
        throw GpuError::buffer_io("device poll: queue work not done (status " + std::to_string(done->status) +
                                  (done->message.empty() ? ")" : ", " + done->message + ")"));
    }
}

// All maps are requested before any wait, and waits run in order; statuses and mapped ranges are
// checked for every part before the first copy, so no destination is written unless every part
// mapped.
void read_back(const GpuContext& ctx, std::span<const ReadBackPart> parts) {
    const WebGpuApi& api = *webgpu_api();
    std::vector<std::unique_ptr<StatusOutcome>> outcomes;
    std::vector<WGPUFuture> futures;
    outcomes.reserve(parts.size());
    futures.reserve(parts.size());
    for (const ReadBackPart& p : parts) {
        outcomes.push_back(std::make_unique<StatusOutcome>());
        WGPUBufferMapCallbackInfo cb{
            nullptr, WGPUCallbackMode_WaitAnyOnly,
            [](WGPUMapAsyncStatus s, WGPUStringView m, void* o, void* u) noexcept { on_status(s, m, o, u); },
            outcomes.back().get(), nullptr};
        futures.push_back(api.BufferMapAsync(p.staging, WGPUMapMode_Read, 0, p.size, cb));
    }
    for (std::size_t i = 0; i < futures.size(); ++i) {
        WGPUWaitStatus ws = wait(ctx.instance.get(), futures[i]);
        if (ws != WGPUWaitStatus_Success) {
            // The pending callbacks may still fire later: leave their targets alive.
            for (auto& o : outcomes) (void)o.release();
            throw GpuError::buffer_io("device poll: " + wait_status_text(ws));
        }
    }
    // Errors recorded during the map requests and waits are dropped; success is judged from each
    // outcome's status instead.
    clear_platform_error();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const StatusOutcome& o = *outcomes[i];
        if (!o.delivered) throw GpuError::buffer_io("recv map" + parts[i].name + ": mapping callback not delivered");
        if (o.status != WGPUMapAsyncStatus_Success) {
            throw GpuError::buffer_io("map_async" + parts[i].name + ": " + map_status_text(o));
        }
    }
    for (const ReadBackPart& p : parts) {
        const void* mapped = api.BufferGetConstMappedRange(p.staging, 0, p.size);
        if (mapped == nullptr) {
            throw GpuError::buffer_io("map_async" + p.name + ": mapped range unavailable");
        }
    }
    // Each staging buffer is unmapped right after its copy, so a buffer can be mapped again by a
    // later read-back.
    for (const ReadBackPart& p : parts) {
        std::memcpy(p.destination, api.BufferGetConstMappedRange(p.staging, 0, p.size), p.size);
        api.BufferUnmap(p.staging);
    }
}

}  // namespace lumo::gpu
