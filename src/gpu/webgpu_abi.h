/* The subset of the WebGPU C API (mid-2025 webgpu.h, as implemented by Dawn)
 * that the GPU backends use. No system header ships it, so the declarations
 * live here; tests/cpp/gpu/check_webgpu_layout.sh compares every struct below
 * with the layouts recorded in the library's own debug information.
 * Names follow webgpu.h so that the comparison can match them. */
#ifndef LUMO_GPU_WEBGPU_ABI_H
#define LUMO_GPU_WEBGPU_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Booleans are 32-bit, so each bool field below takes four bytes; nonzero means true. */
typedef uint32_t WGPUBool;
/* Bit sets are 64-bit; the usage, map-mode and stage masks below are ORed together into one of
   these. */
typedef uint64_t WGPUFlags;
typedef WGPUFlags WGPUBufferUsage;
typedef WGPUFlags WGPUMapMode;
typedef WGPUFlags WGPUShaderStage;

/* Handles are pointers to incomplete structs: they are only held and passed back to the library,
   never looked into. */
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
typedef struct WGPUSurfaceImpl* WGPUSurface;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUTextureViewImpl* WGPUTextureView;
typedef struct WGPUQuerySetImpl* WGPUQuerySet;

/* Enumerations are 32-bit; only the values used are named. */
typedef uint32_t WGPUSType;
/* Every enumeration is a plain uint32_t, so each enum field takes four bytes, as the library's own
   enums do. */
typedef uint32_t WGPUCallbackMode;
typedef uint32_t WGPUWaitStatus;
typedef uint32_t WGPUStatus;
typedef uint32_t WGPURequestAdapterStatus;
typedef uint32_t WGPURequestDeviceStatus;
typedef uint32_t WGPUMapAsyncStatus;
typedef uint32_t WGPUQueueWorkDoneStatus;
typedef uint32_t WGPUPopErrorScopeStatus;
typedef uint32_t WGPUErrorType;
typedef uint32_t WGPUErrorFilter;
typedef uint32_t WGPUDeviceLostReason;
typedef uint32_t WGPUBackendType;
typedef uint32_t WGPUAdapterType;
typedef uint32_t WGPUFeatureLevel;
typedef uint32_t WGPUPowerPreference;
typedef uint32_t WGPUFeatureName;
typedef uint32_t WGPUBufferBindingType;
typedef uint32_t WGPUSamplerBindingType;
typedef uint32_t WGPUTextureSampleType;
typedef uint32_t WGPUTextureViewDimension;
typedef uint32_t WGPUStorageTextureAccess;
typedef uint32_t WGPUTextureFormat;

/* A string length of WGPU_STRLEN means the data is null-terminated and the library finds the end
   itself. */
#define WGPU_STRLEN SIZE_MAX
/* As a binding or copy size, this means the rest of the buffer from the offset. */
#define WGPU_WHOLE_SIZE UINT64_MAX
#define WGPU_WHOLE_MAP_SIZE SIZE_MAX

/* Each success value named here is 1, not 0, so a zero-initialized status never reads as success. */
enum {
    /* The sType tag of a WGPUShaderSourceWGSL hung off a shader module descriptor's chain. */
    WGPUSType_ShaderSourceWGSL = 2,
    /* WaitAnyOnly callbacks run only inside InstanceWaitAny on their future. AllowProcessEvents
       callbacks also run inside event processing, and AllowSpontaneous callbacks run on any thread
       at any time. */
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
    /* InstanceWaitAny's result: Success when a future completed, TimedOut when none did before the
       timeout. */
    WGPUWaitStatus_Success = 1,
    WGPUWaitStatus_TimedOut = 2,
    WGPUStatus_Success = 1,
    WGPURequestAdapterStatus_Success = 1,
    WGPURequestDeviceStatus_Success = 1,
    /* A map callback status: Error covers a failed map, and Aborted a map cut short, for example
       by an unmap or destroy before it finished. */
    WGPUMapAsyncStatus_Success = 1,
    WGPUMapAsyncStatus_Error = 3,
    WGPUMapAsyncStatus_Aborted = 4,
    WGPUQueueWorkDoneStatus_Success = 1,
    WGPUPopErrorScopeStatus_Success = 1,
    /* The error type a popped scope or uncaptured-error callback reports; NoError means the scope
       caught nothing. */
    WGPUErrorType_NoError = 1,
    WGPUErrorType_Validation = 2,
    WGPUErrorType_OutOfMemory = 3,
    /* Filters for DevicePushErrorScope: a scope catches only errors of its own type. */
    WGPUErrorFilter_Validation = 1,
    WGPUErrorFilter_OutOfMemory = 2,
    /* Destroyed marks a loss caused by destroying the device. */
    WGPUDeviceLostReason_Unknown = 1,
    WGPUDeviceLostReason_Destroyed = 2,
    /* Undefined in the adapter options lets the library choose a backend; Null is a backend that
       runs no GPU work. */
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_Null = 1,
    WGPUBackendType_Vulkan = 6,
    WGPUAdapterType_CPU = 3,
    WGPUFeatureLevel_Core = 2,
    WGPUPowerPreference_HighPerformance = 2,
    /* A zeroed buffer layout reads as BindingNotUsed, so a layout entry only needs the type of the
       binding it actually uses. */
    WGPUBufferBindingType_BindingNotUsed = 0,
    WGPUBufferBindingType_Uniform = 2,
    WGPUBufferBindingType_Storage = 3,
    WGPUBufferBindingType_ReadOnlyStorage = 4,
    /* Dawn: one device usable from several threads at once. */
    WGPUFeatureName_ImplicitDeviceSynchronization = 0x50004
};

/* Usage bits ORed into a buffer descriptor. WebGPU allows MapRead only together with CopyDst, so
   read-back goes through a separate copy target. */
#define WGPUBufferUsage_MapRead ((WGPUBufferUsage)0x1)
#define WGPUBufferUsage_CopySrc ((WGPUBufferUsage)0x4)
#define WGPUBufferUsage_CopyDst ((WGPUBufferUsage)0x8)
#define WGPUBufferUsage_Uniform ((WGPUBufferUsage)0x40)
#define WGPUBufferUsage_Storage ((WGPUBufferUsage)0x80)
#define WGPUMapMode_Read ((WGPUMapMode)0x1)
#define WGPUShaderStage_Compute ((WGPUShaderStage)0x4)

/* Text with an explicit length: a view runs for length bytes, so a message given to a callback is
   taken with its length, not read up to a terminator. */
typedef struct WGPUStringView {
    const char* data;
    size_t length;
} WGPUStringView;

/* Extension link: a struct that starts with this header can be hung off another's nextInChain, and
   sType tells the library which struct it is. */
typedef struct WGPUChainedStruct {
    struct WGPUChainedStruct* next;
    WGPUSType sType;
} WGPUChainedStruct;

/* Identifies one asynchronous operation; the calls that take callback info return it, and it is
   passed to InstanceWaitAny. */
typedef struct WGPUFuture {
    uint64_t id;
} WGPUFuture;

typedef struct WGPUFutureWaitInfo {
    WGPUFuture future;
    WGPUBool completed;
} WGPUFutureWaitInfo;

/* Callbacks receive the two userdata pointers from their callback info unchanged; the message view
   is valid only during the call. */
typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type,
                                            WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1,
                                      void* userdata2);
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                          void* userdata1, void* userdata2);
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus status, WGPUErrorType type,
                                          WGPUStringView message, void* userdata1, void* userdata2);

typedef struct WGPURequestAdapterCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void* userdata1;
    void* userdata2;
} WGPURequestAdapterCallbackInfo;

typedef struct WGPURequestDeviceCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void* userdata1;
    void* userdata2;
} WGPURequestDeviceCallbackInfo;

typedef struct WGPUDeviceLostCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUDeviceLostCallbackInfo;

/* Unlike the other callback infos, this one has no mode field, so its layout is three pointers
   after the chain link. */
typedef struct WGPUUncapturedErrorCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUUncapturedErrorCallbackInfo;

typedef struct WGPUBufferMapCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUBufferMapCallbackInfo;

typedef struct WGPUQueueWorkDoneCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUQueueWorkDoneCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUQueueWorkDoneCallbackInfo;

typedef struct WGPUPopErrorScopeCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUPopErrorScopeCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUPopErrorScopeCallbackInfo;

/* timedWaitAnyEnable must be set at instance creation for InstanceWaitAny to accept a nonzero
   timeout; timedWaitAnyMaxCount bounds the futures in such a wait. */
typedef struct WGPUInstanceCapabilities {
    WGPUChainedStruct* nextInChain;
    WGPUBool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
} WGPUInstanceCapabilities;

typedef struct WGPUInstanceDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUInstanceCapabilities capabilities;
} WGPUInstanceDescriptor;

/* A null compatibleSurface and BackendType_Undefined leave the choice to the library;
   forceFallbackAdapter asks for a software adapter. */
typedef struct WGPURequestAdapterOptions {
    WGPUChainedStruct* nextInChain;
    WGPUFeatureLevel featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    WGPUSurface compatibleSurface;
} WGPURequestAdapterOptions;

/* Filled by AdapterGetInfo; its strings belong to the library and are released by
   AdapterInfoFreeMembers, which takes the struct by value and frees only those strings. */
typedef struct WGPUAdapterInfo {
    WGPUChainedStruct* nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
} WGPUAdapterInfo;

/* Filled by AdapterGetLimits and passed back as requiredLimits. The 64-bit fields are 8-aligned,
   so the order of the 32-bit fields around them fixes where padding falls and must stay as
   declared. */
typedef struct WGPULimits {
    WGPUChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    /* Byte limits on a single binding; a storage binding larger than maxStorageBufferBindingSize
       fails validation. */
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    uint32_t maxVertexBuffers;
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    /* Upper bound on each count given to ComputePassEncoderDispatchWorkgroups. */
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
} WGPULimits;

typedef struct WGPUQueueDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUQueueDescriptor;

/* The queue descriptor and the two callback infos are held by value, so this struct's layout
   includes theirs. */
typedef struct WGPUDeviceDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    const WGPUFeatureName* requiredFeatures;
    const WGPULimits* requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
} WGPUDeviceDescriptor;

/* mappedAtCreation gives a mapped range at once, before any GPU use; WebGPU then requires size to
   be a multiple of 4. */
typedef struct WGPUBufferDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBufferUsage usage;
    uint64_t size;
    WGPUBool mappedAtCreation;
} WGPUBufferDescriptor;

typedef struct WGPUShaderModuleDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUShaderModuleDescriptor;

typedef struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
} WGPUShaderSourceWGSL;

/* minBindingSize 0 defers the size check to dispatch time; hasDynamicOffset adds an offset
   supplied at SetBindGroup. */
typedef struct WGPUBufferBindingLayout {
    WGPUChainedStruct* nextInChain;
    WGPUBufferBindingType type;
    WGPUBool hasDynamicOffset;
    uint64_t minBindingSize;
} WGPUBufferBindingLayout;

typedef struct WGPUSamplerBindingLayout {
    WGPUChainedStruct* nextInChain;
    WGPUSamplerBindingType type;
} WGPUSamplerBindingLayout;

typedef struct WGPUTextureBindingLayout {
    WGPUChainedStruct* nextInChain;
    WGPUTextureSampleType sampleType;
    WGPUTextureViewDimension viewDimension;
    WGPUBool multisampled;
} WGPUTextureBindingLayout;

typedef struct WGPUStorageTextureBindingLayout {
    WGPUChainedStruct* nextInChain;
    WGPUStorageTextureAccess access;
    WGPUTextureFormat format;
    WGPUTextureViewDimension viewDimension;
} WGPUStorageTextureBindingLayout;

/* Holds all four binding kinds. Only one is set, and the others stay zeroed so the library ignores
   them; bindingArraySize 0 binds a single resource. */
typedef struct WGPUBindGroupLayoutEntry {
    WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUShaderStage visibility;
    uint32_t bindingArraySize;
    WGPUBufferBindingLayout buffer;
    WGPUSamplerBindingLayout sampler;
    WGPUTextureBindingLayout texture;
    WGPUStorageTextureBindingLayout storageTexture;
} WGPUBindGroupLayoutEntry;

typedef struct WGPUBindGroupLayoutDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t entryCount;
    const WGPUBindGroupLayoutEntry* entries;
} WGPUBindGroupLayoutDescriptor;

/* For a buffer binding, sampler and textureView stay null; size WGPU_WHOLE_SIZE covers the buffer
   from offset to its end. */
typedef struct WGPUBindGroupEntry {
    WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
} WGPUBindGroupEntry;

typedef struct WGPUBindGroupDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    size_t entryCount;
    const WGPUBindGroupEntry* entries;
} WGPUBindGroupDescriptor;

typedef struct WGPUPipelineLayoutDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t bindGroupLayoutCount;
    const WGPUBindGroupLayout* bindGroupLayouts;
    uint32_t immediateSize;
} WGPUPipelineLayoutDescriptor;

/* Sets a pipeline-overridable shader constant by its key; the value is a double whatever the
   constant's declared type. */
typedef struct WGPUConstantEntry {
    WGPUChainedStruct* nextInChain;
    WGPUStringView key;
    double value;
} WGPUConstantEntry;

/* entryPoint names the compute function in module; constants lists override values applied when
   the pipeline is built. */
typedef struct WGPUComputeState {
    WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
} WGPUComputeState;

typedef struct WGPUComputePipelineDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
} WGPUComputePipelineDescriptor;

typedef struct WGPUCommandEncoderDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandEncoderDescriptor;

typedef struct WGPUPassTimestampWrites {
    WGPUChainedStruct* nextInChain;
    WGPUQuerySet querySet;
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
} WGPUPassTimestampWrites;

/* A null timestampWrites records no timestamps for the pass. */
typedef struct WGPUComputePassDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    const WGPUPassTimestampWrites* timestampWrites;
} WGPUComputePassDescriptor;

typedef struct WGPUCommandBufferDescriptor {
    WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandBufferDescriptor;

/* Entry points, in the form the loader resolves them with dlsym. */
typedef WGPUInstance (*WGPUProcCreateInstance)(const WGPUInstanceDescriptor* descriptor);
typedef void (*WGPUProcInstanceRelease)(WGPUInstance instance);
/* Returns a future; the adapter arrives through the callback, and with WaitAnyOnly mode only from
   inside InstanceWaitAny. */
typedef WGPUFuture (*WGPUProcInstanceRequestAdapter)(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                                                     WGPURequestAdapterCallbackInfo callbackInfo);
/* timeoutNS is in nanoseconds: 0 polls without blocking, and a nonzero value needs
   timedWaitAnyEnable. */
typedef WGPUWaitStatus (*WGPUProcInstanceWaitAny)(WGPUInstance instance, size_t futureCount,
                                                  WGPUFutureWaitInfo* futures, uint64_t timeoutNS);
/* Fills the caller's struct and reports through the status whether it could. */
typedef WGPUStatus (*WGPUProcAdapterGetLimits)(WGPUAdapter adapter, WGPULimits* limits);
typedef WGPUStatus (*WGPUProcAdapterGetInfo)(WGPUAdapter adapter, WGPUAdapterInfo* info);
typedef void (*WGPUProcAdapterInfoFreeMembers)(WGPUAdapterInfo info);
/* Checks a feature before a device descriptor requires it; requiring an absent feature makes
   device creation fail. */
typedef WGPUBool (*WGPUProcAdapterHasFeature)(WGPUAdapter adapter, WGPUFeatureName feature);
/* Device creation is asynchronous like adapter requests: it returns a future, then a callback
   delivers the device. */
typedef WGPUFuture (*WGPUProcAdapterRequestDevice)(WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor,
                                                   WGPURequestDeviceCallbackInfo callbackInfo);
typedef void (*WGPUProcAdapterRelease)(WGPUAdapter adapter);
typedef WGPUQueue (*WGPUProcDeviceGetQueue)(WGPUDevice device);
typedef WGPUBuffer (*WGPUProcDeviceCreateBuffer)(WGPUDevice device, const WGPUBufferDescriptor* descriptor);
typedef WGPUShaderModule (*WGPUProcDeviceCreateShaderModule)(WGPUDevice device,
                                                             const WGPUShaderModuleDescriptor* descriptor);
typedef WGPUBindGroupLayout (*WGPUProcDeviceCreateBindGroupLayout)(WGPUDevice device,
                                                                   const WGPUBindGroupLayoutDescriptor* descriptor);
typedef WGPUPipelineLayout (*WGPUProcDeviceCreatePipelineLayout)(WGPUDevice device,
                                                                 const WGPUPipelineLayoutDescriptor* descriptor);
typedef WGPUComputePipeline (*WGPUProcDeviceCreateComputePipeline)(WGPUDevice device,
                                                                   const WGPUComputePipelineDescriptor* descriptor);
typedef WGPUBindGroup (*WGPUProcDeviceCreateBindGroup)(WGPUDevice device, const WGPUBindGroupDescriptor* descriptor);
typedef WGPUCommandEncoder (*WGPUProcDeviceCreateCommandEncoder)(WGPUDevice device,
                                                                 const WGPUCommandEncoderDescriptor* descriptor);
/* Scopes nest: errors between a push and its pop are caught by the innermost scope whose filter
   matches, and the pop reports the first such error through its callback. */
typedef void (*WGPUProcDevicePushErrorScope)(WGPUDevice device, WGPUErrorFilter filter);
typedef WGPUFuture (*WGPUProcDevicePopErrorScope)(WGPUDevice device, WGPUPopErrorScopeCallbackInfo callbackInfo);
typedef void (*WGPUProcDeviceRelease)(WGPUDevice device);
/* Queues the command buffers in array order; a submitted command buffer cannot be submitted again. */
typedef void (*WGPUProcQueueSubmit)(WGPUQueue queue, size_t commandCount, const WGPUCommandBuffer* commands);
/* The future completes once all work submitted before the call has finished on the GPU. */
typedef WGPUFuture (*WGPUProcQueueOnSubmittedWorkDone)(WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo callbackInfo);
typedef void (*WGPUProcQueueRelease)(WGPUQueue queue);
/* Maps [offset, offset + size) for reading; the range becomes readable only after the callback
   reports Success. */
typedef WGPUFuture (*WGPUProcBufferMapAsync)(WGPUBuffer buffer, WGPUMapMode mode, size_t offset, size_t size,
                                             WGPUBufferMapCallbackInfo callbackInfo);
typedef void* (*WGPUProcBufferGetMappedRange)(WGPUBuffer buffer, size_t offset, size_t size);
/* Const pointer into a read-mapped range, valid until BufferUnmap. */
typedef const void* (*WGPUProcBufferGetConstMappedRange)(WGPUBuffer buffer, size_t offset, size_t size);
/* Ends the mapping and invalidates every pointer taken from it. */
typedef void (*WGPUProcBufferUnmap)(WGPUBuffer buffer);
/* Destroy frees the buffer's memory at once; Release only drops this reference to the handle. */
typedef void (*WGPUProcBufferDestroy)(WGPUBuffer buffer);
typedef void (*WGPUProcBufferRelease)(WGPUBuffer buffer);
typedef void (*WGPUProcShaderModuleRelease)(WGPUShaderModule shaderModule);
typedef void (*WGPUProcBindGroupLayoutRelease)(WGPUBindGroupLayout bindGroupLayout);
typedef void (*WGPUProcBindGroupRelease)(WGPUBindGroup bindGroup);
typedef void (*WGPUProcPipelineLayoutRelease)(WGPUPipelineLayout pipelineLayout);
typedef void (*WGPUProcComputePipelineRelease)(WGPUComputePipeline computePipeline);
/* Commands go into the pass until ComputePassEncoderEnd; the command encoder accepts nothing else
   while a pass is open. */
typedef WGPUComputePassEncoder (*WGPUProcCommandEncoderBeginComputePass)(WGPUCommandEncoder commandEncoder,
                                                                         const WGPUComputePassDescriptor* descriptor);
/* Offsets and size must be multiples of 4, and source and destination must be distinct buffers. */
typedef void (*WGPUProcCommandEncoderCopyBufferToBuffer)(WGPUCommandEncoder commandEncoder, WGPUBuffer source,
                                                         uint64_t sourceOffset, WGPUBuffer destination,
                                                         uint64_t destinationOffset, uint64_t size);
/* Closes the encoder into a command buffer for QueueSubmit; the encoder records nothing
   afterwards. */
typedef WGPUCommandBuffer (*WGPUProcCommandEncoderFinish)(WGPUCommandEncoder commandEncoder,
                                                          const WGPUCommandBufferDescriptor* descriptor);
typedef void (*WGPUProcCommandEncoderRelease)(WGPUCommandEncoder commandEncoder);
typedef void (*WGPUProcComputePassEncoderSetPipeline)(WGPUComputePassEncoder computePassEncoder,
                                                      WGPUComputePipeline pipeline);
/* Binds group at groupIndex for the following dispatches; the dynamic offsets, one per dynamic
   binding, may be empty. */
typedef void (*WGPUProcComputePassEncoderSetBindGroup)(WGPUComputePassEncoder computePassEncoder, uint32_t groupIndex,
                                                       WGPUBindGroup group, size_t dynamicOffsetCount,
                                                       const uint32_t* dynamicOffsets);
/* Each count must not exceed maxComputeWorkgroupsPerDimension; a count of 0 dispatches nothing. */
typedef void (*WGPUProcComputePassEncoderDispatchWorkgroups)(WGPUComputePassEncoder computePassEncoder,
                                                             uint32_t workgroupCountX, uint32_t workgroupCountY,
                                                             uint32_t workgroupCountZ);
typedef void (*WGPUProcComputePassEncoderEnd)(WGPUComputePassEncoder computePassEncoder);
typedef void (*WGPUProcComputePassEncoderRelease)(WGPUComputePassEncoder computePassEncoder);
typedef void (*WGPUProcCommandBufferRelease)(WGPUCommandBuffer commandBuffer);

#ifdef __cplusplus
}
#endif

#endif
