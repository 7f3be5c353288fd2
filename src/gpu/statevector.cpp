/*
 * Runs a list of state-vector ops on the GPU against a caller's amplitude span. apply_circuit_with
 * checks the length, the split K and the qubit count, then run validates every op, uploads the
 * amplitudes as K equal storage buffers and asks plan_tiles which ops can be batched into tile
 * dispatches. Each plan step gets its own uniform buffer and bind group. All dispatches and the
 * copies to staging buffers are recorded into one command buffer, submitted, waited on and read
 * back into the same span. Impl holds the context, the eagerly built state-vector pipelines, the
 * device limits and the tile pipelines, which are built lazily; statevector_slot caches the
 * backend that create builds.
 */
#include "gpu/statevector.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/backend_cache.hpp"
#include "gpu/context.hpp"
#include "gpu/kernels.hpp"
#include "gpu/tile_plan.hpp"
#include "gpu/timing_record.hpp"
#include "gpu/uniforms.hpp"

namespace lumo::gpu {

namespace {

// One-letter aliases keep each binding table below on one line, in binding-index order.
constexpr BindingKind S = BindingKind::Storage;
constexpr BindingKind U = BindingKind::Uniform;
constexpr BindingKind R = BindingKind::ReadOnlyStorage;

// Returns the binding kinds in binding-index order for a kernel family, so the pipeline layout
// matches the WGSL; for example, TiledK2 gives two read-write state buffers, then the read-only
// gate records, then the uniform.
std::span<const BindingKind> family_bindings(KernelFamily family) {
    static constexpr BindingKind plain[] = {S, U};
    static constexpr BindingKind k2[] = {S, S, U};
    static constexpr BindingKind k4[] = {S, S, S, S, U};
    static constexpr BindingKind k8[] = {S, S, S, S, S, S, S, S, U};
    static constexpr BindingKind reduction[] = {R, S, U};
    static constexpr BindingKind tiled[] = {S, R, U};
    static constexpr BindingKind tiled_k2[] = {S, S, R, U};
    static constexpr BindingKind tiled_k4[] = {S, S, S, S, R, U};
    static constexpr BindingKind tiled_k8[] = {S, S, S, S, S, S, S, S, R, U};
    switch (family) {
        case KernelFamily::Plain: return plain;
        case KernelFamily::SplitK2: return k2;
        case KernelFamily::SplitK4: return k4;
        case KernelFamily::SplitK8: return k8;
        case KernelFamily::NormReduction: return reduction;
        case KernelFamily::TiledPlain: return tiled;
        case KernelFamily::TiledK2: return tiled_k2;
        case KernelFamily::TiledK4: return tiled_k4;
        case KernelFamily::TiledK8: return tiled_k8;
    }
    // Reached only for a value outside the enumerators, since the switch above returns for every
    // named family.
    return plain;
}

// Position of K among 1, 2, 4, 8 as its trailing-zero count: 1→0, 2→1, 4→2, 8→3. It indexes the
// tile arrays in Impl.
std::size_t split_index(unsigned k) { return static_cast<std::size_t>(std::countr_zero(k)); }

// Kernel-table positions of the (single, two, controlled) triple of each K.
std::size_t first_kernel_of_split(unsigned k) {
    // Each triple is stored in the variant's order (Single, Two, Controlled1q), so first +
    // op.index() picks the pipeline; for K=4, a Two op gives 6+1=7. The default case serves K=8.
    switch (k) {
        case 1: return 0;
        case 2: return 3;
        case 4: return 6;
        default: return 9;
    }
}

// Debug labels for one split; state, staging and part_names each hold K entries, indexed by part
// b.
struct SplitLabels {
    std::vector<std::string> state;
    std::vector<std::string> staging;
    std::vector<std::string> part_names;  // in the read-back failure texts
    const char* bind_group;
    const char* encoder;
    const char* pass;
};

// K=1 and K=2 use fixed names; any other K takes the generated "_b<index>" names, and K=4 or else
// the K=8 texts for the shared labels.
SplitLabels labels_for(unsigned k) {
    SplitLabels l;
    if (k == 1) {
        l.state = {"apply_circuit state"};
        l.staging = {"apply_circuit staging"};
        // One empty suffix, so K=1 read-back failure texts name no part.
        l.part_names = {""};
        l.bind_group = "bg";
        l.encoder = "apply_circuit encoder";
        l.pass = "apply_circuit op";
    } else if (k == 2) {
        l.state = {"apply_circuit_k2 state_lo", "apply_circuit_k2 state_hi"};
        l.staging = {"apply_circuit_k2 staging_lo", "apply_circuit_k2 staging_hi"};
        l.part_names = {" lo", " hi"};
        l.bind_group = "k2 bg";
        l.encoder = "apply_circuit_k2 encoder";
        l.pass = "apply_circuit_k2 op";
    } else {
        const std::string prefix = "apply_circuit_k" + std::to_string(k);
        for (unsigned b = 0; b < k; ++b) {
            l.state.push_back(prefix + " state_b" + std::to_string(b));
            l.staging.push_back(prefix + " staging_b" + std::to_string(b));
            l.part_names.push_back(" b" + std::to_string(b));
        }
        l.bind_group = k == 4 ? "k4 bg" : "k8 bg";
        l.encoder = k == 4 ? "apply_circuit_k4 encoder" : "apply_circuit_k8 encoder";
        l.pass = k == 4 ? "apply_circuit_k4 op" : "apply_circuit_k8 op";
    }
    return l;
}

// Qubit checks; the K = 1 texts differ from the split ones.
void validate(const WgpuStatevectorOp& op, unsigned n, unsigned k) {
    // Builds the qubit-count text only when an error is thrown.
    const auto ns = [n] { return std::to_string(n); };
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, sv::Single>) {
                // A target must be below n; only K=1 keeps its own wording.
                if (o.target >= n) {
                    throw GpuError::unsupported(
                        k == 1
                            ? "Single: target " + std::to_string(o.target) + " 가 범위 벗어남 (n_qubits=" + ns() + ")"
                            : "Single: target " + std::to_string(o.target) + " >= n_qubits " + ns());
                }
            } else if constexpr (std::is_same_v<T, sv::Two>) {
                // Both qubits must be below n and distinct; equal qubits would make the 4x4 index
                // 2*bit(q1)+bit(q0) meaningless.
                if (o.q0 >= n || o.q1 >= n || o.q0 == o.q1) {
                    std::string text = "Two: q0=" + std::to_string(o.q0) + " q1=" + std::to_string(o.q1) + " 잘못됨";
                    if (k != 1) text += " (n_qubits=" + ns() + ")";
                    throw GpuError::unsupported(text);
                }
            } else {
                // The control and target must be below n and distinct.
                if (o.ctrl >= n || o.tgt >= n || o.ctrl == o.tgt) {
                    std::string text =
                        "Controlled1q: ctrl=" + std::to_string(o.ctrl) + " tgt=" + std::to_string(o.tgt) + " 잘못됨";
                    if (k != 1) text += " (n_qubits=" + ns() + ")";
                    throw GpuError::unsupported(text);
                }
            }
        },
        op);
}

// Chooses the uniform layout for K (K=1, K=2, or the general _kn form for 4 and 8). It passes the
// x dispatch count from the geometry that run sizes for that op kind: len/2 invocations for
// Single, len/4 for Two and len for Controlled1q.
UniformBytes encode(const WgpuStatevectorOp& op, unsigned n, unsigned k, const std::array<Dispatch, 3>& geo) {
    return std::visit(
        [&](const auto& o) -> UniformBytes {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, sv::Single>) {
                const std::uint32_t dx = geo[0].dispatches_x;
                if (k == 1) return uniforms::single_qubit(n, o.target, o.matrix, dx);
                if (k == 2) return uniforms::single_qubit_k2(n, o.target, o.matrix, dx);
                return uniforms::single_qubit_kn(n, k, o.target, o.matrix, dx);
            } else if constexpr (std::is_same_v<T, sv::Two>) {
                const std::uint32_t dx = geo[1].dispatches_x;
                if (k == 1) return uniforms::two_qubit(n, o.q0, o.q1, o.matrix, dx);
                if (k == 2) return uniforms::two_qubit_k2(n, o.q0, o.q1, o.matrix, dx);
                return uniforms::two_qubit_kn(n, k, o.q0, o.q1, o.matrix, dx);
            } else {
                const std::uint32_t dx = geo[2].dispatches_x;
                if (k == 1) return uniforms::controlled_1q(n, o.ctrl, o.tgt, o.matrix, dx);
                if (k == 2) return uniforms::controlled_1q_k2(n, o.ctrl, o.tgt, o.matrix, dx);
                return uniforms::controlled_1q_kn(n, k, o.ctrl, o.tgt, o.matrix, dx);
            }
        },
        op);
}

}  // namespace

struct WgpuStatevectorBackend::Impl {
    std::unique_ptr<GpuContext> ctx;
    std::vector<Pipeline> pipelines;
    DeviceLimits limits;
    unsigned tile_bits = 0;
    // By split index (K = 1, 2, 4, 8). Built on first use: each costs tens of
    // milliseconds to compile, and most processes never split their state.
    std::array<bool, kTileKernelCount> tile_allowed{};
    // Mutable so that the const tile_pipeline can build on demand; call_once makes concurrent
    // first calls compile a pipeline only once.
    mutable std::array<std::once_flag, kTileKernelCount> tile_built;
    mutable std::array<std::optional<Pipeline>, kTileKernelCount> tile_pipelines;

    // The tile pipeline for K, or null where the device cannot bind the K
    // state buffers beside the gate records.
    const Pipeline* tile_pipeline(unsigned k) const {
        // A K whose state buffers plus the gate records exceed the device's storage-binding limit
        // gets null, and run then falls back to one dispatch per op.
        const std::size_t s = split_index(k);
        if (!tile_allowed[s]) return nullptr;
        std::call_once(tile_built[s], [&] {
            const auto sources = tile_kernels(tile_bits);
            const KernelSource& source = sources[s];
            tile_pipelines[s] = build_pipeline(*ctx, source.label, source.wgsl, family_bindings(source.family));
        });
        // If build_pipeline throws, call_once leaves the flag unset, so the next call retries the
        // build instead of dereferencing an empty optional.
        return &*tile_pipelines[s];
    }
};

// The Private tag lets only create, through make_shared, construct a backend.
WgpuStatevectorBackend::WgpuStatevectorBackend(Private) : impl_(std::make_unique<Impl>()) {}
WgpuStatevectorBackend::~WgpuStatevectorBackend() = default;

// Times device bring-up (t0 to t1) separately from building the pipelines and reading the limits
// (t1 to t2).
std::shared_ptr<const WgpuStatevectorBackend> WgpuStatevectorBackend::create() {
    auto backend = std::make_shared<WgpuStatevectorBackend>(Private{});
    const auto t0 = std::chrono::steady_clock::now();
    backend->impl_->ctx = bring_up_context("morva-sim wgpu device");
    const auto t1 = std::chrono::steady_clock::now();
    Impl& impl = *backend->impl_;
    // Built in table order, so pipelines[i] is kernel-table position i, which
    // first_kernel_of_split relies on.
    for (const KernelSource& k : statevector_kernels()) {
        impl.pipelines.push_back(build_pipeline(*impl.ctx, k.label, k.wgsl, family_bindings(k.family)));
    }
    impl.limits = device_limits_of(*impl.ctx);
    impl.tile_bits = tile_bits_for(impl.limits);
    // A tile_bits of 0 means the device cannot tile, and every tile_allowed entry stays false.
    // With a limit of 8 storage buffers, K=1, 2 and 4 need 2, 3 and 5 bindings and are allowed,
    // while K=8 needs 9 and is refused.
    if (impl.tile_bits != 0) {
        // The K state buffers and the gate records are K + 1 storage bindings.
        for (std::size_t s = 0; s < kTileKernelCount; ++s)
            impl.tile_allowed[s] = (std::size_t{1} << s) + 1 <= impl.limits.max_storage_buffers_per_stage;
    }
    const auto t2 = std::chrono::steady_clock::now();
    // Stored as (device bring-up, pipeline build) in milliseconds.
    backend->creation_timings_ = {milliseconds_between(t0, t1), milliseconds_between(t1, t2)};
    return backend;
}

namespace {
// The length must be a power of two with at least one qubit: 1 and 6 are refused, and 8 (n=3)
// passes.
void check_length(std::size_t len) {
    if (len < 2 || !std::has_single_bit(len)) {
        throw GpuError::unsupported("state.len() = " + std::to_string(len) + " 는 2^k (k≥1) 이어야 함");
    }
}
}  // namespace

// Uses a default-constructed Options, in which split 0 leaves the choice of K to
// statevector_split_for.
void WgpuStatevectorBackend::apply_circuit(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops) const {
    apply_circuit_with(state, ops, {});
}

void WgpuStatevectorBackend::apply_circuit_with_split(std::span<core::C32> state,
                                                      std::span<const WgpuStatevectorOp> ops, unsigned k) const {
    // Forces split K instead of letting the device limits choose it.
    apply_circuit_with(state, ops, {k, true});
}

void WgpuStatevectorBackend::apply_circuit_with(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops,
                                                const Options& options) const {
    const std::size_t len = state.size();
    check_length(len);
    const unsigned k = options.split;
    // A split of 0 is kept as the request to choose automatically.
    if (k != 0 && k != 1 && k != 2 && k != 4 && k != 8) {
        throw GpuError::unsupported("split " + std::to_string(k) + " (1, 2, 4 or 8 only)");
    }
    // Every part needs at least one amplitude pair: K=8 requires len ≥ 16. For K=0 this check
    // always passes.
    if (len < 2 * std::size_t{k}) {
        throw GpuError::unsupported("split " + std::to_string(k) + " needs at least " + std::to_string(2 * k) +
                                    " amplitudes (state.len() = " + std::to_string(len) + ")");
    }
    // An empty op list returns with the state untouched, but only after the length and split
    // checks, so bad arguments still throw.
    if (ops.empty()) return;
    // n = log2(len), for example len 1024 gives n = 10.
    const auto n = static_cast<std::size_t>(std::countr_zero(len));
    // Decided before anything is allocated: a state the device cannot hold
    // is refused here, not by the platform halfway through.
    check_statevector_fields(n);
    unsigned tile_bits = 0;
    if (options.tiles) {
        tile_bits = impl_->tile_bits;
        // A requested tile size can only lower the device's and is raised to at least 2: with a
        // device value of 10, a request of 1 gives 2 and a request of 14 gives 10. A device value
        // of 0 stays 0.
        if (options.tile_bits != 0) tile_bits = std::min(tile_bits, std::max(options.tile_bits, 2u));
    }
    run(state, ops, k != 0 ? k : statevector_split_for(n, impl_->limits), tile_bits);
}

const DeviceLimits& WgpuStatevectorBackend::device_limits() const noexcept { return impl_->limits; }

unsigned WgpuStatevectorBackend::tile_bits() const noexcept { return impl_->tile_bits; }

void WgpuStatevectorBackend::run(std::span<core::C32> state, std::span<const WgpuStatevectorOp> ops, unsigned k,
                                 unsigned tile_bits) const {
    const std::size_t len = state.size();
    const auto n = static_cast<unsigned>(std::countr_zero(len));
    // Checked before anything is allocated, so a bad op is reported as such
    // even for a state the device could not hold.
    for (const WgpuStatevectorOp& op : ops) validate(op, n, k);

    const GpuContext& ctx = *impl_->ctx;
    // The lock is taken only when the context has a serial mutex, and it is held until run
    // returns, covering submit and read-back.
    std::unique_lock<std::mutex> serial;
    if (ctx.serial) serial = std::unique_lock(*ctx.serial);
    // Clears any error recorded by an earlier call, so only this run's platform errors are thrown.
    clear_platform_error();
    PhaseClock clock;

    const SplitLabels labels = labels_for(k);
    // Part b holds amplitudes [b*part_len, (b+1)*part_len): with len 16 and K=4, part 2 holds
    // indices 8 to 11.
    const std::size_t part_len = len / k;
    const std::size_t part_bytes = part_len * sizeof(core::C32);
    std::vector<Owned<WGPUBuffer>> parts;
    std::vector<Owned<WGPUBuffer>> staging;
    std::vector<WGPUBuffer> part_handles;
    for (unsigned b = 0; b < k; ++b) {
        parts.push_back(create_buffer_init(ctx, labels.state[b].c_str(),
                                           WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst,
                                           state.data() + b * part_len, part_bytes));
        part_handles.push_back(parts.back().get());
    }
    // Separate MapRead buffers are needed because storage buffers cannot be mapped for reading;
    // the parts are copied into them after the dispatches.
    for (unsigned b = 0; b < k; ++b) {
        staging.push_back(create_buffer(ctx, labels.staging[b].c_str(),
                                        WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, part_bytes));
    }
    const double upload_ms = clock.lap();

    // Truncates to 32 bits, the width the dispatch and uniform fields use.
    const auto count = [](std::size_t c) { return static_cast<std::uint32_t>(c); };  // modulo 2^32
    // Ordered like the variant's alternatives, so geo[op.index()] is the geometry for each op
    // kind.
    const std::array<Dispatch, 3> geo = {dispatch_for(count(len / 2)), dispatch_for(count(len / 4)),
                                         dispatch_for(count(len))};
    const std::size_t first = first_kernel_of_split(k);
    // The gate records of a call are one binding: a batch whose records
    // would not fit runs one dispatch per op instead.
    const std::uint64_t record_limit = std::min(impl_->limits.max_storage_binding_bytes, impl_->limits.max_buffer_bytes);
    // When the records would not fit one binding, tile_bits is set to 0, and that disables tiling
    // for the whole call.
    if (std::uint64_t{ops.size()} * uniforms::kTileGateBytes > record_limit) tile_bits = 0;
    const Pipeline* tile_pipeline = tile_bits != 0 ? impl_->tile_pipeline(k) : nullptr;
    // With 0 tile bits, plan_tiles is given no tile size, so a null tile pipeline also means the
    // plan has no tiled steps.
    const std::vector<PlanStep> plan = plan_tiles(ops, n, tile_pipeline != nullptr ? tile_bits : 0);

    // Every tiled op's record, in op order, in one buffer for the call.
    UniformBytes gate_records;
    // Records are appended in plan order; the loop below hands out next_record offsets in the same
    // order, so the two loops must walk the plan identically.
    for (const PlanStep& step : plan) {
        if (!step.tiled) continue;
        for (std::size_t i = step.first; i < step.first + step.count; ++i) {
            const UniformBytes record = uniforms::tile_gate(ops[i], step.tile_qubits);
            gate_records.insert(gate_records.end(), record.begin(), record.end());
        }
    }
    Owned<WGPUBuffer> gates;
    // The gates buffer exists only when some step is tiled; otherwise tile_bindings carries an
    // empty handle but is never bound.
    if (!gate_records.empty()) {
        gates = create_buffer_init(ctx, "tile gates", WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
                                   gate_records.data(), gate_records.size());
    }

    std::vector<Owned<WGPUBuffer>> uniform_buffers;
    std::vector<Owned<WGPUBindGroup>> bind_groups;
    std::vector<DispatchRecord> records;
    uniform_buffers.reserve(plan.size());
    bind_groups.reserve(plan.size());
    records.reserve(plan.size());
    // The last slot of each binding list is the uniform buffer, replaced for every step before its
    // bind group is created.
    std::vector<WGPUBuffer> bindings = part_handles;
    bindings.push_back(nullptr);
    std::vector<WGPUBuffer> tile_bindings = part_handles;
    tile_bindings.push_back(gates.get());
    tile_bindings.push_back(nullptr);
    std::uint32_t next_record = 0;
    for (const PlanStep& step : plan) {
        if (step.tiled) {
            const auto t = static_cast<unsigned>(step.tile_qubits.size());
            // Sizes the dispatch as len >> t groups of kWorkgroupSize invocations: with len 2^20
            // and t = 10, that is 1024 × 64 invocations.
            const Dispatch d = dispatch_for(count((len >> t) * kWorkgroupSize));
            // next_record is the index of this step's first record in the gates buffer.
            const UniformBytes block = uniforms::tile_run(n, k, step.tile_qubits, next_record,
                                                          static_cast<std::uint32_t>(step.count), d.dispatches_x);
            next_record += static_cast<std::uint32_t>(step.count);
            uniform_buffers.push_back(create_buffer_init(
                ctx, "uniform", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, block.data(), block.size()));
            tile_bindings.back() = uniform_buffers.back().get();
            bind_groups.push_back(create_bind_group(ctx, labels.bind_group, *tile_pipeline, tile_bindings));
            records.push_back({tile_pipeline, bind_groups.back().get(), d.x, d.y});
            continue;
        }
        // An untiled step runs the single op ops[step.first] with its own uniform.
        const WgpuStatevectorOp& op = ops[step.first];
        const UniformBytes block = encode(op, n, k, geo);
        uniform_buffers.push_back(create_buffer_init(ctx, "uniform", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst,
                                                     block.data(), block.size()));
        const std::size_t kind = op.index();
        const Pipeline& pipeline = impl_->pipelines[first + kind];
        bindings.back() = uniform_buffers.back().get();
        bind_groups.push_back(create_bind_group(ctx, labels.bind_group, pipeline, bindings));
        records.push_back({&pipeline, bind_groups.back().get(), geo[kind].x, geo[kind].y});
    }
    // The copies are recorded after every dispatch in the same command buffer, so staging receives
    // the final state.
    std::vector<BufferCopy> copies;
    for (unsigned b = 0; b < k; ++b) copies.push_back({parts[b].get(), staging[b].get(), part_bytes});
    Owned<WGPUCommandBuffer> commands = record_commands(ctx, labels.encoder, labels.pass, records, copies);
    const double encode_ms = clock.lap();

    submit_and_wait(ctx, commands.get());
    const double dispatch_ms = clock.lap();

    std::vector<ReadBackPart> read;
    for (unsigned b = 0; b < k; ++b) {
        // Each staging buffer is read back into the same slice of the span it was uploaded from,
        // labelled with its part name for error texts.
        read.push_back({staging[b].get(), state.data() + b * part_len, part_bytes, labels.part_names[b]});
    }
    read_back(ctx, read);
    // The read-back time is the last lap, and the dispatch count is one per plan step.
    record_apply_timings({upload_ms, encode_ms, dispatch_ms, clock.lap(), records.size()});
}

namespace {
// Heap-allocated and never freed, so the cached backend outlives static destruction.
BackendCache<WgpuStatevectorBackend>& statevector_slot() {
    // Never destroyed: the backend lives until the process exits, and its
    // platform objects must not be released after the platform's own exit
    // handlers ran.
    static auto* slot = new BackendCache<WgpuStatevectorBackend>("statevector");
    return *slot;
}
}  // namespace

std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend() {
    return statevector_slot().get([] { return WgpuStatevectorBackend::create(); });
}

namespace testing {
// Fills or reads the same slot as cached_wgpu_statevector_backend, but through a caller-supplied
// factory.
std::shared_ptr<const WgpuStatevectorBackend> cached_wgpu_statevector_backend_with(
    const std::function<std::shared_ptr<const WgpuStatevectorBackend>()>& make) {
    return statevector_slot().get(make);
}
}  // namespace testing

}  // namespace lumo::gpu
