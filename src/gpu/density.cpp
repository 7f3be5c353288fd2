/*
 * Evolves a host density matrix on the GPU. apply_circuit checks the matrix size and every op,
 * then uploads rho into one storage buffer. Each op becomes one or two passes, each with its own
 * uniform buffer and bind group. All dispatches and a final copy to a staging buffer go into one
 * command buffer, which is submitted, waited on and read back into rho. create brings up the
 * context and the seven density pipelines, indexed by DensityKernel. One process-wide instance
 * lives in a BackendCache slot that is never destroyed.
 */
#include "gpu/density.hpp"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "gpu/backend_cache.hpp"
#include "gpu/context.hpp"
#include "gpu/kernels.hpp"
#include "gpu/timing_record.hpp"
#include "gpu/uniforms.hpp"

namespace lumo::gpu {

namespace {

// Kernel-table positions.
enum DensityKernel : std::size_t { Row1q, Col1q, Row2q, Col2q, RowCtrl, ColCtrl, Kraus };

// Storage at binding 0 and uniform at binding 1, the layout every density kernel declares in
// kRhoBindings.
constexpr BindingKind kBindings[] = {BindingKind::Storage, BindingKind::Uniform};

// Throws Unsupported for the first bad field it finds. apply_circuit calls it for every op before
// any buffer exists, so a rejected circuit leaves rho untouched.
void validate(const WgpuDensityOp& op, std::size_t n) {
    // Builds the qubit-count text only when a message needs it.
    const auto ns = [n] { return std::to_string(n); };
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, dm::Single>) {
                if (o.target >= n) {
                    throw GpuError::unsupported("Single target " + std::to_string(o.target) + " >= n_qubits " + ns());
                }
            } else if constexpr (std::is_same_v<T, dm::Two>) {
                // Equal qubits are rejected because bit0 and bit1 would coincide: the quad
                // kernel's four entries would collapse to two, each written twice.
                if (o.q0 >= n || o.q1 >= n || o.q0 == o.q1) {
                    throw GpuError::unsupported("Two q0=" + std::to_string(o.q0) + " q1=" + std::to_string(o.q1) +
                                                " 잘못됨");
                }
            } else if constexpr (std::is_same_v<T, dm::Controlled1q>) {
                // Control and target must differ, or the kernel's test (ctrl set, tgt clear) would
                // never pass for any index.
                if (o.ctrl >= n || o.tgt >= n || o.ctrl == o.tgt) {
                    throw GpuError::unsupported("Controlled1q ctrl=" + std::to_string(o.ctrl) +
                                                " tgt=" + std::to_string(o.tgt) + " 잘못됨");
                }
            } else {
                // The remaining variant alternative is handled as a Kraus1q: it needs a target in
                // range and a bounded operator list.
                if (o.target >= n) {
                    throw GpuError::unsupported("Kraus1q target " + std::to_string(o.target) + " >= n_qubits " + ns());
                }
                // The Kraus uniform holds eight vec4 with two per 2x2 operator, so the operator
                // count must be at least 1 and at most kMaxKrausOps.
                if (o.ops.empty() || o.ops.size() > uniforms::kMaxKrausOps) {
                    throw GpuError::unsupported("Kraus1q: ops 개수 " + std::to_string(o.ops.size()) +
                                                " (1..=4 만 지원)");
                }
            }
        },
        op);
}

// One dispatch to record: the pipeline to use, and the uniform bytes for its buffer.
struct Pass {
    DensityKernel kernel;
    UniformBytes block;
};

// Geometries: single-qubit passes, two-qubit passes, controlled passes, Kraus.
struct Geometry {
    Dispatch one;
    Dispatch two;
    Dispatch controlled;
    Dispatch kraus;
};

// The passes of one op in order: row then column for unitaries, one for a channel.
std::vector<Pass> passes_of(const WgpuDensityOp& op, unsigned n, const Geometry& g) {
    // Each pass gets the dispatches_x of its geometry, so the kernel's linear_index can rebuild
    // the flat invocation number from a 2D grid.
    return std::visit(
        [&](const auto& o) -> std::vector<Pass> {
            using T = std::decay_t<decltype(o)>;
            // Row pass first, acting with the matrix from the left along columns, then the column
            // pass, acting from the right along rows, as two separate dispatches.
            if constexpr (std::is_same_v<T, dm::Single>) {
                const std::uint32_t dx = g.one.dispatches_x;
                return {{Row1q, uniforms::density_1q_row(n, o.target, o.matrix, dx)},
                        {Col1q, uniforms::density_1q_col(n, o.target, o.matrix, dx)}};
            } else if constexpr (std::is_same_v<T, dm::Two>) {
                const std::uint32_t dx = g.two.dispatches_x;
                return {{Row2q, uniforms::density_2q_row(n, o.q0, o.q1, o.matrix, dx)},
                        {Col2q, uniforms::density_2q_col(n, o.q0, o.q1, o.matrix, dx)}};
            } else if constexpr (std::is_same_v<T, dm::Controlled1q>) {
                const std::uint32_t dx = g.controlled.dispatches_x;
                return {{RowCtrl, uniforms::density_controlled_row(n, o.ctrl, o.tgt, o.matrix, dx)},
                        {ColCtrl, uniforms::density_controlled_col(n, o.ctrl, o.tgt, o.matrix, dx)}};
            } else {
                // A channel is a single pass: the Kraus kernel reads each 2x2 block, sums K B
                // K^dagger over the operators and writes the block back in place.
                return {{Kraus, uniforms::density_kraus(n, o.target, o.ops, g.kraus.dispatches_x)}};
            }
        },
        op);
}

// Row and column passes of one gate kind share a dispatch shape, since both cover the same number
// of invocations.
const Dispatch& geometry_of(DensityKernel k, const Geometry& g) {
    switch (k) {
        case Row1q:
        case Col1q: return g.one;
        case Row2q:
        case Col2q: return g.two;
        case RowCtrl:
        case ColCtrl: return g.controlled;
        case Kraus: return g.kraus;
    }
    // Reached only for a value outside the enum.
    return g.one;
}

}  // namespace

// pipelines is indexed by DensityKernel, so its order must follow density_kernels().
struct WgpuDensityBackend::Impl {
    std::unique_ptr<GpuContext> ctx;
    std::vector<Pipeline> pipelines;
    DeviceLimits limits;
};

// Private is a private tag type, so code outside the class cannot name it and must go through
// create.
WgpuDensityBackend::WgpuDensityBackend(Private) : impl_(std::make_unique<Impl>()) {}
WgpuDensityBackend::~WgpuDensityBackend() = default;

// Times two phases: t0 to t1 covers context bring-up, and t1 to t2 covers the limits query and
// pipeline compilation.
std::shared_ptr<const WgpuDensityBackend> WgpuDensityBackend::create() {
    auto backend = std::make_shared<WgpuDensityBackend>(Private{});
    const auto t0 = std::chrono::steady_clock::now();
    backend->impl_->ctx = bring_up_context("morva-sim wgpu density device");
    const auto t1 = std::chrono::steady_clock::now();
    backend->impl_->limits = device_limits_of(*backend->impl_->ctx);
    // The push order follows density_kernels(), which lists row1q, col1q, row2q, col2q, ctrl row,
    // ctrl col, kraus. This is the same order as DensityKernel, so pipelines[pass.kernel] picks
    // the right one.
    for (const KernelSource& k : density_kernels()) {
        backend->impl_->pipelines.push_back(build_pipeline(*backend->impl_->ctx, k.label, k.wgsl, kBindings));
    }
    const auto t2 = std::chrono::steady_clock::now();
    backend->creation_timings_ = {milliseconds_between(t0, t1), milliseconds_between(t1, t2)};
    return backend;
}

void WgpuDensityBackend::apply_circuit(std::span<core::C32> rho, std::size_t n_qubits,
                                       std::span<const WgpuDensityOp> ops) const {
    // dim^2 = 4^n; beyond 31 qubits that no longer fits 64 bits and no
    // buffer could hold it anyway.
    const bool representable = n_qubits < 32;
    // dim = 2^n, so n = 3 gives dim 8 and dim2 64. At n >= 32 the shift is skipped and dim is set
    // to 0, so the size check always fails and the message reports 4^n.
    const std::size_t dim = representable ? std::size_t{1} << n_qubits : 0;
    const std::size_t dim2 = dim * dim;
    // The length check comes before the empty-circuit return, so a wrong-sized rho is rejected
    // even with no ops.
    if (!representable || rho.size() != dim2) {
        throw GpuError::unsupported(
            "rho.len() = " + std::to_string(rho.size()) + " 가 dim²=" +
            (representable ? std::to_string(dim2) : std::string("4^") + std::to_string(n_qubits)) + " 와 다름");
    }
    // An empty circuit returns before the lock and any GPU work.
    if (ops.empty()) return;
    // At 15 qubits dim2 = 4^15 = 2^30 fits the kernels' u32 counts. At 16, dim*dim = 2^32 wraps to
    // 0 in the shader's bound check.
    if (n_qubits > kMaxDensityQubits) {
        throw GpuError::unsupported("a density matrix of " + std::to_string(n_qubits) +
                                    " qubits is beyond the GPU kernels' 32-bit entry indices (at most " +
                                    std::to_string(kMaxDensityQubits) + " qubits)");
    }
    // All ops are validated up front, so nothing is uploaded when any op would fail.
    for (const WgpuDensityOp& op : ops) validate(op, n_qubits);

    const GpuContext& ctx = *impl_->ctx;
    std::unique_lock<std::mutex> serial;
    // When the context carries a mutex, the lock is held to the end of the function. It covers
    // upload, submit and read-back.
    if (ctx.serial) serial = std::unique_lock(*ctx.serial);
    clear_platform_error();
    PhaseClock clock;

    const std::size_t bytes = dim2 * sizeof(core::C32);
    // CopySrc lets the final copy move the result into staging. The buffer is created already
    // holding rho.
    Owned<WGPUBuffer> storage = create_buffer_init(
        ctx, "density apply_circuit storage",
        WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst, rho.data(), bytes);
    // A separate map-readable buffer receives the result, since the storage buffer itself is not
    // mappable.
    Owned<WGPUBuffer> staging =
        create_buffer(ctx, "density staging", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, bytes);
    const double upload_ms = clock.lap();

    // Truncates to 32 bits. With n <= 15 every count here is at most 2^30, so nothing wraps.
    const auto count = [](std::size_t c) { return static_cast<std::uint32_t>(c); };  // modulo 2^32
    // Invocation counts per geometry for n = 3 (dim 8): 1q passes cover dim/2*dim = 32 row pairs
    // times lines; 2q passes cover dim/4*dim = 16; controlled passes cover every entry, 64, most
    // of which exit on the bit test; Kraus covers (dim/2)^2 = 16 blocks.
    const Geometry geo{dispatch_for(count(dim / 2 * dim)), dispatch_for(count(dim / 4 * dim)),
                       dispatch_for(count(dim2)), dispatch_for(count(dim / 2 * (dim / 2)))};
    const auto n = static_cast<unsigned>(n_qubits);
    // records holds raw pipeline and bind-group handles. These vectors keep every uniform buffer
    // and bind group alive until submit_and_wait returns.
    std::vector<Owned<WGPUBuffer>> uniform_buffers;
    std::vector<Owned<WGPUBindGroup>> bind_groups;
    std::vector<DispatchRecord> records;
    for (const WgpuDensityOp& op : ops) {
        // Passes are recorded in op order, and within an op in passes_of order. Each pass gets its
        // own uniform buffer because all of them are encoded before a single submit.
        for (const Pass& pass : passes_of(op, n, geo)) {
            uniform_buffers.push_back(create_buffer_init(ctx, "density uniform",
                                                         WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst,
                                                         pass.block.data(), pass.block.size()));
            const Pipeline& pipeline = impl_->pipelines[pass.kernel];
            const WGPUBuffer bound[] = {storage.get(), uniform_buffers.back().get()};
            bind_groups.push_back(create_bind_group(ctx, "density bg", pipeline, bound));
            const Dispatch& d = geometry_of(pass.kernel, geo);
            records.push_back({&pipeline, bind_groups.back().get(), d.x, d.y});
        }
    }
    // One copy of the whole matrix into staging, recorded after all dispatches.
    const BufferCopy copy[] = {{storage.get(), staging.get(), bytes}};
    Owned<WGPUCommandBuffer> commands =
        record_commands(ctx, "density apply_circuit encoder", "density op pass", records, copy);
    const double encode_ms = clock.lap();

    // Blocks until the submitted work has finished.
    submit_and_wait(ctx, commands.get());
    const double dispatch_ms = clock.lap();

    // Copies the mapped staging bytes back over rho.
    const ReadBackPart part[] = {{staging.get(), rho.data(), bytes, ""}};
    read_back(ctx, part);
    // Reports upload, encode, dispatch and read-back times, plus the number of dispatches
    // recorded.
    record_apply_timings({upload_ms, encode_ms, dispatch_ms, clock.lap(), records.size()});
}

const DeviceLimits& WgpuDensityBackend::device_limits() const noexcept { return impl_->limits; }

namespace {
// The heap slot is never deleted, so it stays usable during static destruction.
BackendCache<WgpuDensityBackend>& density_slot() {
    // Never destroyed, like the state-vector slot.
    static auto* slot = new BackendCache<WgpuDensityBackend>("density");
    return *slot;
}
}  // namespace

// The first caller constructs through create, and later callers share that instance.
std::shared_ptr<const WgpuDensityBackend> cached_wgpu_density_backend() {
    return density_slot().get([] { return WgpuDensityBackend::create(); });
}

namespace testing {
// Puts make in place of create for the same slot the real accessor uses.
std::shared_ptr<const WgpuDensityBackend> cached_wgpu_density_backend_with(
    const std::function<std::shared_ptr<const WgpuDensityBackend>()>& make) {
    return density_slot().get(make);
}
}  // namespace testing

}  // namespace lumo::gpu
