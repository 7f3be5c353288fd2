// The GPU backends on the real platform, against the CPU kernels.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <bit>
#include <map>
#include <string>
#include <thread>

#include "gpu/context.hpp"
#include "gpu/kernels.hpp"
#include "gpu/uniforms.hpp"
#include "gpu_test_support.hpp"

namespace lumo::gpu {
namespace {

using namespace test_support;

// Row-major 2x2 matrices, in the same layout random_unitary4 indexes as r * 4 + c.
const Mat2<float> X = {C32{0, 0}, C32{1, 0}, C32{1, 0}, C32{0, 0}};
const Mat2<float> I2 = {C32{1, 0}, C32{0, 0}, C32{0, 0}, C32{1, 0}};
// 1/√2 rounded to float, so H is unitary only up to float error.
const float kH = 0.70710678f;
const Mat2<float> H = {C32{kH, 0}, C32{kH, 0}, C32{kH, 0}, C32{-kH, 0}};
// Identity with rows 1 and 2 exchanged: it swaps |01> and |10> in the 2 * bit(q1) + bit(q0) index
// order.
const Mat4<float> SWAP = {C32{1, 0}, {}, {}, {}, {}, {}, C32{1, 0}, {}, {}, C32{1, 0}, {}, {}, {}, {}, {}, C32{1, 0}};

// Returns the text of a thrown std::exception or a fixed marker when nothing is thrown, so the
// error tests can compare a single string. Exceptions not derived from std::exception propagate.
std::string what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// For each size, the GPU result with the default layout and with forced splits into k buffers must
// match the CPU kernels.
TEST(GpuStatevector, RandomOpsMatchCpuForEverySplit) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    std::mt19937_64 rng(11);
    for (unsigned n : {1u, 2u, 3u, 5u, 8u}) {
        const std::vector<C32> start = random_state(rng, n);
        const std::vector<WgpuStatevectorOp> ops = random_ops(rng, n, 40);
        const std::vector<C32> expected = cpu_reference(start, ops);
        // Without this guard, a backend that did nothing would pass whenever the ops happened to
        // leave the state almost unchanged.
        ASSERT_GT(max_abs_diff(start, expected), 1e-3f) << "the ops must change the state";
        std::vector<C32> natural = start;
        backend->apply_circuit(natural, ops);
        EXPECT_LT(max_abs_diff(natural, expected), 2e-5f) << "n=" << n;
        for (unsigned k : {1u, 2u, 4u, 8u}) {
            // Each of the k buffers needs at least two amplitudes. So n = 1 runs only k = 1, n = 2
            // runs k ≤ 2 and n = 3 runs k ≤ 4.
            if ((std::size_t{1} << n) < 2 * k) continue;
            std::vector<C32> got = start;
            backend->apply_circuit_with_split(got, ops, k);
            EXPECT_LT(max_abs_diff(got, expected), 2e-5f) << "n=" << n << " k=" << k;
            // The split result must also agree with the unsplit GPU run, not only with the CPU.
            EXPECT_LT(max_abs_diff(got, natural), 2e-5f) << "n=" << n << " k=" << k;
        }
    }
}

// The cases where a split kernel has to look across buffers: the top qubit
// as either member of a pair, as control and as target.
TEST(GpuStatevector, TopQubitAcrossBuffers) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    std::mt19937_64 rng(5);
    const unsigned n = 5;
    const Mat4<float> u4 = random_unitary4(rng);
    const Mat2<float> u2 = random_unitary2(rng);
    // Each case is a single op, so a mismatch points straight at one kernel and role.
    const std::vector<std::vector<WgpuStatevectorOp>> cases = {
        {sv::Two{n - 1, 0, SWAP}},        {sv::Two{0, n - 1, SWAP}},
        {sv::Two{n - 1, 1, u4}},          {sv::Two{2, n - 1, u4}},
        {sv::Two{n - 1, n - 2, u4}},      {sv::Controlled1q{n - 1, 0, u2}},
        {sv::Controlled1q{0, n - 1, u2}}, {sv::Controlled1q{n - 2, n - 1, u2}},
        {sv::Single{n - 1, u2}},          {sv::Single{n - 3, u2}},
    };
    const std::vector<C32> start = random_state(rng, n);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::vector<C32> expected = cpu_reference(start, cases[c]);
        for (unsigned k : {1u, 2u, 4u, 8u}) {
            std::vector<C32> got = start;
            backend->apply_circuit_with_split(got, cases[c], k);
            // One op accumulates less float error than 40, so the bound is ten times tighter than
            // in the random test.
            EXPECT_LT(max_abs_diff(got, expected), 2e-6f) << "case " << c << " k=" << k;
        }
    }
    // With the control on the top qubit only the hi half may change.
    std::vector<C32> got = start;
    // Splitting in two puts the indices with the top bit clear, which is the control-off half, in
    // the first buffer.
    backend->apply_circuit_with_split(got, std::vector<WgpuStatevectorOp>{sv::Controlled1q{n - 1, 0, X}}, 2);
    // Exact equality: untouched amplitudes must keep their bits, not merely stay within a
    // tolerance.
    for (std::size_t i = 0; i < got.size() / 2; ++i) EXPECT_EQ(got[i], start[i]) << i;
}

// 2^22 amplitudes: the controlled kernel needs 65536 workgroups and goes 2D,
// the single-qubit kernel stays 1D; every amplitude is touched exactly once.
TEST(GpuStatevector, TwoDimensionalDispatchAt22Qubits) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    // Checks the premise first, so a change to dispatch_for fails here rather than silently
    // testing only 1D dispatches.
    ASSERT_EQ(dispatch_for(1u << 22).y, 2u);
    std::mt19937_64 rng(22);
    const unsigned n = 22;
    const std::vector<C32> start = random_state(rng, n);
    // Controls and targets on qubit 0, qubit 21 and qubit 3 exercise both ends of the index space.
    const std::vector<WgpuStatevectorOp> ops = {sv::Controlled1q{0, n - 1, random_unitary2(rng)},
                                                sv::Single{n - 1, random_unitary2(rng)},
                                                sv::Controlled1q{n - 1, 3, random_unitary2(rng)}};
    const std::vector<C32> expected = cpu_reference(start, ops);
    std::vector<C32> got = start;
    backend->apply_circuit(got, ops);
    EXPECT_LT(max_abs_diff(got, expected), 2e-6f);
    // The split kernels rebuild the 2D index the same way.
    for (unsigned k : {2u, 8u}) {
        got = start;
        backend->apply_circuit_with_split(got, ops, k);
        EXPECT_LT(max_abs_diff(got, expected), 2e-6f) << "k=" << k;
    }
}

// Length 1 is 2^0 and is refused along with 0, 3 and 6, since at least one qubit is required. The
// same text comes from every entry point, even with an empty op list.
TEST(GpuStatevector, EmptyOpsAndBadLengths) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    std::vector<C32> one_qubit = {C32{0.6f, 0}, C32{0, 0.8f}};
    // An empty op list must leave the values bit-for-bit as they were.
    backend->apply_circuit(one_qubit, {});
    EXPECT_EQ(one_qubit[0], (C32{0.6f, 0}));
    EXPECT_EQ(one_qubit[1], (C32{0, 0.8f}));
    const std::vector<WgpuStatevectorOp> x0 = {sv::Single{0, X}};
    for (std::size_t len : {0u, 1u, 3u, 6u}) {
        std::vector<C32> state(len, C32{1, 0});
        const std::string expected = "지원되지 않음: state.len() = " + std::to_string(len) + " 는 2^k (k≥1) 이어야 함";
        EXPECT_EQ(what_of([&] { backend->apply_circuit(state, {}); }), expected);
        EXPECT_EQ(what_of([&] { backend->apply_circuit(state, x0); }), expected);
        EXPECT_EQ(what_of([&] { backend->apply_circuit_with_split(state, x0, 2); }), expected);
    }
}

// The wording depends on the path. The k = 1 text is shared with apply_circuit, while split runs
// give their own text, which adds the qubit count or phrases the range check differently.
TEST(GpuStatevector, InvalidOpTextsLeaveTheStateUnchanged) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    struct Case {
        WgpuStatevectorOp op;
        const char* k1;
        const char* split;
    };
    const Case cases[] = {
        {sv::Single{4, X}, "Single: target 4 가 범위 벗어남 (n_qubits=4)", "Single: target 4 >= n_qubits 4"},
        {sv::Two{1, 1, SWAP}, "Two: q0=1 q1=1 잘못됨", "Two: q0=1 q1=1 잘못됨 (n_qubits=4)"},
        {sv::Two{0, 7, SWAP}, "Two: q0=0 q1=7 잘못됨", "Two: q0=0 q1=7 잘못됨 (n_qubits=4)"},
        {sv::Controlled1q{2, 2, X}, "Controlled1q: ctrl=2 tgt=2 잘못됨",
         "Controlled1q: ctrl=2 tgt=2 잘못됨 (n_qubits=4)"},
        {sv::Controlled1q{5, 0, X}, "Controlled1q: ctrl=5 tgt=0 잘못됨",
         "Controlled1q: ctrl=5 tgt=0 잘못됨 (n_qubits=4)"},
    };
    std::mt19937_64 rng(3);
    const std::vector<C32> start = random_state(rng, 4);
    for (const Case& c : cases) {
        // Two valid ops first: the third one still fails the whole call.
        const std::vector<WgpuStatevectorOp> ops = {sv::Single{0, H}, sv::Controlled1q{0, 1, X}, c.op};
        for (unsigned k : {1u, 2u, 4u, 8u}) {
            std::vector<C32> state = start;
            const std::string text = what_of([&] { backend->apply_circuit_with_split(state, ops, k); });
            EXPECT_EQ(text, std::string("지원되지 않음: ") + (k == 1 ? c.k1 : c.split)) << "k=" << k;
            // Exactly zero difference: validation of the whole list must happen before anything is
            // written back.
            EXPECT_EQ(max_abs_diff(state, start), 0.0f);
        }
        std::vector<C32> state = start;
        // apply_circuit without a split must give the k = 1 text.
        EXPECT_EQ(what_of([&] { backend->apply_circuit(state, ops); }), std::string("지원되지 않음: ") + c.k1);
    }
}

// The tile kernel against one dispatch per op: the same products summed in
// the same order, so the bits of the one-buffer per-op path, for every split
// (the per-op K = 2 pair kernel reorders a descending pair's sums, so only
// it may differ in the last bits), with tiles over low and high qubits, for
// states of one and of many tiles; and the same bits run to run.
TEST(GpuStatevector, TilesGiveTheBitsOfOneDispatchPerOp) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    // tile_bits gives the tile size as a power of two, and zero means the device has no tile
    // kernels.
    const unsigned t = backend->tile_bits();
    if (t == 0) GTEST_SKIP() << "no tile kernels on this device";
    std::mt19937_64 rng(24);
    // n = t + 2 is four tiles, while n = 2 and n = 5 are smaller or larger depending on the
    // device's t.
    for (unsigned n : {2u, 5u, t + 2}) {
        const std::vector<C32> start = random_state(rng, n);
        std::vector<WgpuStatevectorOp> ops = random_ops(rng, n, 60);
        // The top qubits in pairs and controls, so tiles span the split buffers.
        ops.emplace_back(sv::Two{n - 1, 0, random_unitary4(rng)});
        ops.emplace_back(sv::Controlled1q{n - 1, n - 2, random_unitary2(rng)});
        ops.emplace_back(sv::Single{n - 1, random_unitary2(rng)});
        const std::vector<C32> expected = cpu_reference(start, ops);
        std::vector<C32> per_op = start;
        // The first option field is the split count and the second turns the tile kernels on.
        backend->apply_circuit_with(per_op, ops, {1, false});
        // The per-op path is expected to make one dispatch for each op.
        EXPECT_EQ(last_apply_timings().dispatches, ops.size());
        for (unsigned k : {1u, 2u, 4u, 8u}) {
            if ((std::size_t{1} << n) < 2 * k) continue;
            std::vector<C32> tiled = start;
            backend->apply_circuit_with(tiled, ops, {k, true});
            // Tiling must actually fuse ops, using fewer than half as many dispatches.
            EXPECT_LT(last_apply_timings().dispatches, ops.size() / 2) << "n=" << n << " k=" << k;
            // Exact vector equality, because the tile kernel sums the same products in the same
            // order as the one-buffer per-op path.
            EXPECT_EQ(tiled, per_op) << "n=" << n << " k=" << k;
            EXPECT_LT(max_abs_diff(tiled, expected), 2e-5f) << "n=" << n << " k=" << k;
            std::vector<C32> per_op_k = start;
            backend->apply_circuit_with(per_op_k, ops, {k, false});
            // The per-op path with the same k can differ in the last bits (the K = 2 pair
            // reordering), so only a tolerance applies here.
            EXPECT_LT(max_abs_diff(tiled, per_op_k), 2e-6f) << "n=" << n << " k=" << k;
            std::vector<C32> again = start;
            backend->apply_circuit_with(again, ops, {k, true});
            // A second tiled run must reproduce the first run bit for bit.
            EXPECT_EQ(again, tiled) << "n=" << n << " k=" << k;
        }
    }
}

// Tiles of four amplitudes at 18 qubits are 65536 workgroups, one more than a
// dispatch row holds: the tile kernel takes its tile from a 2D grid.
TEST(GpuStatevector, TilesFromATwoDimensionalDispatch) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    if (backend->tile_bits() == 0) GTEST_SKIP() << "no tile kernels on this device";
    // 2^16 workgroups' worth of invocations must spill into a second grid row.
    ASSERT_EQ(dispatch_for((1u << 16) * kWorkgroupSize).y, 2u);
    std::mt19937_64 rng(18);
    const unsigned n = 18;
    const std::vector<C32> start = random_state(rng, n);
    const std::vector<WgpuStatevectorOp> ops = {sv::Single{n - 1, random_unitary2(rng)},
                                                sv::Controlled1q{n - 1, 3, random_unitary2(rng)},
                                                sv::Two{3, n - 1, random_unitary4(rng)}};
    std::vector<C32> per_op = start;
    backend->apply_circuit_with(per_op, ops, {1, false});
    std::vector<C32> tiled = start;
    // The third field forces 2 tile bits, which means four amplitudes per tile and 2^18 / 4 =
    // 65536 tiles.
    backend->apply_circuit_with(tiled, ops, {1, true, 2});
    // All three ops must fuse into a single dispatch.
    EXPECT_EQ(last_apply_timings().dispatches, 1u);
    EXPECT_EQ(tiled, per_op);
}

// A span over 2^n amplitudes of address space only: pages are never touched
// unless the backend reads them, so a refusal "before any GPU work" costs nothing.
// Empty where the address space is limited (ulimit -v).
class UntouchedState {
public:
    // The size is 2^n amplitudes. MAP_NORESERVE asks for no swap reservation, and anonymous pages
    // read as zero until written.
    explicit UntouchedState(unsigned n) : bytes_((std::size_t{1} << n) * sizeof(C32)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // If the mapping fails, data_ stays null and mapped() reports false, which lets callers
        // skip.
        if (p != MAP_FAILED) data_ = static_cast<C32*>(p);
    }
    ~UntouchedState() {
        // Only a successful mapping is unmapped.
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    // Copying is disabled because two owners would unmap the same range twice.
    UntouchedState(const UntouchedState&) = delete;
    UntouchedState& operator=(const UntouchedState&) = delete;
    bool mapped() const { return data_ != nullptr; }
    std::span<C32> span() { return {data_, bytes_ / sizeof(C32)}; }

private:
    std::size_t bytes_;
    C32* data_ = nullptr;
};

// Declares the state in the caller's scope and skips the test when the address space cannot be
// reserved.
#define LUMO_UNTOUCHED_OR_SKIP(var, n)                                                    \
    UntouchedState var(n);                                                              \
    if (!var.mapped()) GTEST_SKIP() << "no address space for 2^" << (n) << " amplitudes";

// States the device cannot hold are refused before any allocation, naming
// the qubit count and the device's limit; the device limit is read, not assumed.
TEST(GpuStatevector, StatesBeyondTheDeviceAreRefused) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    const DeviceLimits& limits = backend->device_limits();
    // One part of a split state has to fit both the binding limit and the buffer limit, so the
    // smaller of the two decides.
    const std::uint64_t part = std::min(limits.max_storage_binding_bytes, limits.max_buffer_bytes);
    // The smallest n whose eighth no longer fits one part.
    const unsigned beyond = std::max(28u, static_cast<unsigned>(std::bit_width(part / sizeof(C32))) + 3);
    const std::vector<WgpuStatevectorOp> ops = {sv::Single{0, X}};
    for (unsigned n : {beyond, 32u}) {
        // Sizes above 32 are skipped, because they fall outside what these checks cover.
        if (n > 32) continue;
        LUMO_UNTOUCHED_OR_SKIP(state, n);
        try {
            // The call must throw before reading the span; touching the pages would make the
            // mapping cost real memory.
            backend->apply_circuit(state.span(), ops);
            FAIL() << n << " qubits were accepted";
        } catch (const GpuError& e) {
            EXPECT_EQ(e.kind(), GpuErrorKind::Unsupported);
            const std::string text = e.payload();
            EXPECT_NE(text.find("a state of " + std::to_string(n) + " qubits"), std::string::npos) << text;
            // Up to the backend's qubit maximum the refusal names the device's binding limit;
            // beyond it, the refusal names the 32-bit index range.
            if (n <= kMaxStatevectorQubits) {
                EXPECT_NE(text.find(std::to_string(limits.max_storage_binding_bytes)), std::string::npos) << text;
            } else {
                EXPECT_NE(text.find("32-bit"), std::string::npos) << text;
            }
        }
        // Anonymous pages read as zero, so a zero first amplitude shows that nothing was written
        // to it.
        EXPECT_EQ(state.span()[0], (C32{0, 0}));
    }
    // A forced split is checked against the fields, not the device.
    LUMO_UNTOUCHED_OR_SKIP(wide, 32);
    // Forcing 8 buffers at 32 qubits is refused on the 32-bit fields alone, whatever the device
    // limits are.
    EXPECT_THROW(backend->apply_circuit_with_split(wide.span(), ops, 8), GpuError);
}

// One buffer forced over the storage-binding limit: the platform's validation
// error surfaces as a PlatformError carrying its own text (with this device's
// limit in it), and the state stays as it was.
TEST(GpuStatevector, ForcedBindingOverTheLimitRaisesThePlatformText) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    const std::uint64_t binding = backend->device_limits().max_storage_binding_bytes;
    // bit_width puts 2^n amplitudes above the binding size; for a power-of-two limit the state is
    // exactly twice as large.
    const unsigned n = static_cast<unsigned>(std::bit_width(binding / sizeof(C32)));  // twice the limit
    // The cap keeps host memory for this vector bounded.
    if (n > 26) GTEST_SKIP() << "binding limit " << binding << ": the state over it is too large for a test";
    std::vector<C32> state(std::size_t{1} << n);
    state[0] = C32{1, 0};
    const std::vector<WgpuStatevectorOp> ops = {sv::Single{0, X}};
    std::string text;
    try {
        // A split of 1 forces a single buffer for the whole state, which goes past the backend's
        // own limit checks to the platform.
        backend->apply_circuit_with_split(state, ops, 1);
        FAIL() << "a binding of 2^" << n << " amplitudes was accepted";
    } catch (const PlatformError& e) {
        text = e.what();
    }
    // The platform's text must carry both numbers: the byte size of the whole state and the
    // device's limit.
    EXPECT_NE(text.find("Binding size (" + std::to_string(state.size() * sizeof(C32)) + ")"), std::string::npos)
        << text;
    EXPECT_NE(text.find("maximum storage buffer binding size (" + std::to_string(binding) + ")"), std::string::npos)
        << text;
    // X on qubit 0 would swap these two amplitudes, so unchanged values show that nothing was read
    // back.
    EXPECT_EQ(state[0], (C32{1, 0}));
    EXPECT_EQ(state[1], (C32{0, 0}));
    // The device is still usable afterwards.
    std::vector<C32> small = {C32{1, 0}, C32{0, 0}};
    // After the platform error, a small circuit must still run correctly on the same backend.
    backend->apply_circuit(small, ops);
    EXPECT_EQ(small[1], (C32{1, 0}));
}

TEST(GpuStatevector, CacheHandsOutOneBackend) {
    LUMO_GPU_BACKEND_OR_SKIP(a, cached_wgpu_statevector_backend());
    const auto b = cached_wgpu_statevector_backend();
    // Pointer identity: the cache returns the same backend object to every caller.
    EXPECT_EQ(a.get(), b.get());
    LUMO_GPU_BACKEND_OR_SKIP(d, cached_wgpu_density_backend());
    EXPECT_EQ(d.get(), cached_wgpu_density_backend().get());
    // Timings recorded at creation must be positive for both the bring-up and the pipeline builds.
    EXPECT_GT(a->creation_timings().bring_up_ms, 0.0);
    EXPECT_GT(a->creation_timings().pipelines_ms, 0.0);
}

TEST(GpuStatevector, EightThreadsShareTheCachedBackend) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    constexpr int kThreads = 8;
    constexpr int kCalls = 6;
    // Each thread writes only its own slots in failures and errors, so no lock is needed. Results
    // are checked after the join.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(100 + t);
            try {
                for (int c = 0; c < kCalls; ++c) {
                    // (t + c) % 5 spreads the sizes from 6 to 10 qubits, so threads run different
                    // sizes at the same time.
                    const unsigned n = 6 + static_cast<unsigned>((t + c) % 5);
                    const std::vector<C32> start = random_state(rng, n);
                    const auto ops = random_ops(rng, n, 20);
                    std::vector<C32> got = start;
                    // Each call fetches the backend from the cache again, so concurrent cache
                    // lookups are exercised too.
                    cached_wgpu_statevector_backend()->apply_circuit(got, ops);
                    if (max_abs_diff(got, cpu_reference(start, ops)) > 2e-5f) ++failures[t];
                    const ApplyTimings timings = last_apply_timings();
                    // The timings read right after a call must not be negative.
                    if (timings.read_back_ms < 0 || timings.dispatch_ms < 0) ++failures[t];
                }
            } catch (const std::exception& e) {
                // Exceptions are captured as text, because gtest assertions are checked on the
                // main thread after the join.
                errors[t] = e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_EQ(errors[t], "") << "thread " << t;
    }
}

// A shader the platform rejects reaches us as PlatformError with its text,
// thrown after the platform call returned.
TEST(GpuContext, ShaderFailureIsAPlatformError) {
    LUMO_GPU_BACKEND_OR_SKIP(ctx, bring_up_context("morva-sim test device"));
    const BindingKind bindings[] = {BindingKind::Storage, BindingKind::Uniform};
    // The label "broken" is expected to show up as "broken shader" in the thrown text.
    const std::string text = what_of([&] { build_pipeline(*ctx, "broken", "fn main( { this is not wgsl", bindings); });
    EXPECT_NE(text.find("broken shader"), std::string::npos) << text;
    // The context survives: a real kernel still builds.
    const KernelSource& single = statevector_kernels()[0];
    // A failed build must not disable the context; the first statevector kernel still builds.
    EXPECT_NO_THROW(build_pipeline(*ctx, single.label, single.wgsl, bindings));
}

// Dawn hands out its Null backend with status Success where Vulkan does not
// work; it computes nothing, so it must count as no adapter.
TEST(GpuContext, NullBackendCountsAsNoAdapter) {
    LUMO_GPU_BACKEND_OR_SKIP(real, bring_up_context("morva-sim test device"));
    try {
        // Requesting the Null backend explicitly must be refused as NoAdapter rather than handed
        // back as a working context.
        bring_up_context("morva-sim test device", WGPUBackendType_Null);
        FAIL() << "the Null backend was accepted";
    } catch (const GpuError& e) {
        EXPECT_EQ(e.kind(), GpuErrorKind::NoAdapter);
    }
}

// The three kernels the backend compiles but never dispatches, run by hand:
// norm and per-qubit reductions, and the collapse with renormalisation.
class GpuAuxKernels : public ::testing::Test {
protected:
    // Repeats LUMO_GPU_BACKEND_OR_SKIP, because a fixture member cannot be declared by the macro.
    // GTEST_SKIP in SetUp also skips the test body.
    void SetUp() override {
        try {
            ctx_ = bring_up_context("morva-sim test device");
        } catch (const GpuError& e) {
            if (e.kind() != GpuErrorKind::NoAdapter) throw;
            if (in_ci()) FAIL() << "CI is set but: " << e.what();
            GTEST_SKIP() << e.what();
        }
    }

    // Linear search by label; an unknown label throws logic_error, so a typo fails loudly.
    const KernelSource& kernel(std::string_view label) {
        for (const KernelSource& k : statevector_kernels())
            if (k.label == label) return k;
        throw std::logic_error("no kernel " + std::string(label));
    }

    // Runs one dispatch of the kernel over `state` (plus a partial-sum buffer
    // for the reductions) and reads both back.
    std::vector<float> run(std::string_view label, std::vector<C32>& state, const UniformBytes& block, Dispatch d) {
        // Every label except collapse_renormalize is treated as a reduction. Reductions bind the
        // state read-only, then a partial-sum buffer, then the uniforms; the collapse binds the
        // state read-write plus the uniforms.
        const bool reduction = label != "collapse_renormalize";
        const GpuContext& c = *ctx_;
        const std::size_t bytes = state.size() * sizeof(C32);
        // One float per workgroup across the whole x by y grid.
        const std::size_t partial_bytes = std::size_t{d.x} * d.y * sizeof(float);
        auto storage =
            create_buffer_init(c, "aux state", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, state.data(), bytes);
        auto partial =
            create_buffer(c, "aux partial", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, partial_bytes);
        auto uniform = create_buffer_init(c, "uniform", WGPUBufferUsage_Uniform, block.data(), block.size());
        // Storage buffers are not mappable, so the results are copied into MapRead staging buffers
        // after the dispatch.
        auto state_staging = create_buffer(c, "aux staging", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, bytes);
        auto partial_staging =
            create_buffer(c, "aux staging", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, partial_bytes);
        const BindingKind rw = BindingKind::Storage;
        const std::vector<BindingKind> kinds =
            reduction ? std::vector<BindingKind>{BindingKind::ReadOnlyStorage, rw, BindingKind::Uniform}
                      : std::vector<BindingKind>{rw, BindingKind::Uniform};
        // Pipelines are cached per label, so the layout is fixed by the binding kinds given on the
        // first build of each label.
        auto built = pipelines_.find(std::string(label));
        if (built == pipelines_.end()) {
            const KernelSource& k = kernel(label);
            built = pipelines_.emplace(std::string(label), build_pipeline(c, k.label, k.wgsl, kinds)).first;
        }
        const Pipeline& pipeline = built->second;
        const std::vector<WGPUBuffer> bound = reduction
                                                  ? std::vector<WGPUBuffer>{storage.get(), partial.get(), uniform.get()}
                                                  : std::vector<WGPUBuffer>{storage.get(), uniform.get()};
        auto group = create_bind_group(c, "aux bg", pipeline, bound);
        const DispatchRecord record[] = {{&pipeline, group.get(), d.x, d.y}};
        std::vector<BufferCopy> copies = {{storage.get(), state_staging.get(), bytes}};
        if (reduction) copies.push_back({partial.get(), partial_staging.get(), partial_bytes});
        auto commands = record_commands(c, "aux encoder", "aux pass", record, copies);
        // Waits for the submission, so the staging copies are complete before they are mapped.
        submit_and_wait(c, commands.get());
        std::vector<float> sums(partial_bytes / sizeof(float));
        // The state is always read back into the caller's vector, which lets a test confirm that a
        // read-only kernel left it unchanged.
        std::vector<ReadBackPart> parts = {{state_staging.get(), state.data(), bytes, ""}};
        if (reduction) parts.push_back({partial_staging.get(), sums.data(), partial_bytes, " partial"});
        read_back(c, parts);
        // For the collapse, no partial sums are read back, so the returned vector stays
        // zero-filled.
        return sums;
    }

    std::unique_ptr<GpuContext> ctx_;
    std::map<std::string, Pipeline> pipelines_;
};

TEST_F(GpuAuxKernels, ReductionsAndCollapse) {
    // 512 amplitudes in 8 workgroups is 64 amplitudes per workgroup.
    const unsigned n = 9;  // 512 amplitudes: 8 workgroups
    std::mt19937_64 rng(9);
    std::vector<C32> state = random_state(rng, n);
    const std::vector<C32> start = state;
    const Dispatch d = dispatch_for(1u << n);

    // The partial sums add up to the squared norm, which is 1 because random_state normalises its
    // output.
    const std::vector<float> norm = run("norm_reduction", state, uniforms::norm_reduction(n, d.dispatches_x), d);
    ASSERT_EQ(norm.size(), 8u);
    double total = 0;
    for (float v : norm) total += v;
    EXPECT_NEAR(total, 1.0, 1e-5);
    // Exact equality, because the state is bound read-only.
    EXPECT_EQ(state, start);  // read-only binding

    const unsigned q = 4;
    // The GPU's probability of qubit 4 being 0 is compared with a CPU sum over the indices whose
    // bit 4 is clear.
    const std::vector<float> p0 =
        run("qubit_prob_reduction", state, uniforms::qubit_prob_reduction(n, q, d.dispatches_x), d);
    double expected_p0 = 0, got_p0 = 0;
    for (std::size_t i = 0; i < start.size(); ++i)
        if ((i >> q & 1) == 0) expected_p0 += start[i].norm_sq();
    for (float v : p0) got_p0 += v;
    EXPECT_NEAR(got_p0, expected_p0, 1e-5);

    // In the basis state |0…0> every qubit is 0 with probability exactly 1.
    std::vector<C32> zero(std::size_t{1} << n);
    zero[0] = C32{1, 0};
    for (unsigned t = 0; t < n; ++t) {
        double p = 0;
        for (float v : run("qubit_prob_reduction", zero, uniforms::qubit_prob_reduction(n, t, d.dispatches_x), d))
            p += v;
        // Exact comparison, since the only nonzero term is 1.0 and the sum has no rounding.
        EXPECT_EQ(p, 1.0) << "qubit " << t;
    }

    // Outcome 1 on qubit q: amplitudes with the bit clear vanish, the others
    // are scaled to a unit norm.
    const float inv = static_cast<float>(1.0 / std::sqrt(1.0 - expected_p0));
    run("collapse_renormalize", state, uniforms::collapse_renormalize(n, q, true, inv, d.dispatches_x), d);
    double norm_after = 0;
    for (std::size_t i = 0; i < state.size(); ++i) {
        if ((i >> q & 1) == 0) {
            EXPECT_EQ(state[i], (C32{0, 0})) << i;
        } else {
            // Exact equality requires the kernel to form the same single float product inv *
            // start[i].
            EXPECT_EQ(state[i], inv * start[i]) << i;
        }
        norm_after += state[i].norm_sq();
    }
    EXPECT_NEAR(norm_after, 1.0, 1e-5);
}

TEST(GpuDensity, HadamardBitFlipAndDepolarizing) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_density_backend());
    // The row-major 2x2 |0><0|; H turns it into |+><+|, whose entries are all 1/2 and real.
    std::vector<C32> rho = {C32{1, 0}, {}, {}, {}};
    backend->apply_circuit(rho, 1, std::vector<WgpuDensityOp>{dm::Single{0, H}});
    for (const C32& e : rho) {
        EXPECT_NEAR(e.re, 0.5f, 1e-6f);
        EXPECT_EQ(e.im, 0.0f);
    }

    const Mat2<float> zero{};
    std::vector<C32> flipped = {C32{1, 0}, {}, {}, {}};
    // The zero Kraus operator contributes nothing, so the result is X ρ X = |1><1| and only entry
    // 3 is set.
    backend->apply_circuit(flipped, 1, std::vector<WgpuDensityOp>{dm::Kraus1q{0, {zero, X}}});
    EXPECT_EQ(flipped, (std::vector<C32>{{}, {}, {}, C32{1, 0}}));

    // Depolarizing p = 0.3 on |+><+| of qubit 1 of two qubits.
    const float p = 0.3f;
    // Depolarizing Kraus operators: √(1 − p) times the identity and √(p/3) times each Pauli.
    const float a = std::sqrt(1 - p), b = std::sqrt(p / 3);
    const Mat2<float> k0 = {C32{a, 0}, {}, {}, C32{a, 0}};
    const Mat2<float> k1 = {C32{}, C32{b, 0}, C32{b, 0}, C32{}};
    const Mat2<float> k2 = {C32{}, C32{0, -b}, C32{0, b}, C32{}};
    const Mat2<float> k3 = {C32{b, 0}, {}, {}, C32{-b, 0}};
    std::vector<C32> two(16);
    two[0] = C32{1, 0};
    // H on qubit 1 of two qubits puts the mass on rows and columns 0 and 2 of the 4x4 matrix.
    backend->apply_circuit(two, 2, std::vector<WgpuDensityOp>{dm::Single{1, H}, dm::Kraus1q{1, {k0, k1, k2, k3}}});
    // Off-diagonal coherence shrinks by 1 - 4p/3; the diagonal stays 1/2.
    EXPECT_NEAR(two[0].re, 0.5f, 1e-6f);
    EXPECT_NEAR(two[2 * 4 + 2].re, 0.5f, 1e-6f);
    // With p = 0.3 the factor is 1 − 0.4 = 0.6, so entry (0, 2) is expected to be 0.3.
    EXPECT_NEAR(two[0 * 4 + 2].re, 0.5f * (1 - 4 * p / 3), 1e-6f);
}

// Random unitaries and channels against the CPU density matrix; the trace stays 1.
TEST(GpuDensity, RandomOpsMatchCpuAndKeepTheTrace) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_density_backend());
    std::mt19937_64 rng(17);
    for (unsigned n : {1u, 2u, 3u, 5u}) {
        core::DensityMatrixF32 cpu(n);
        std::vector<WgpuDensityOp> ops;
        std::uniform_int_distribution<unsigned> q(0, n - 1);
        for (int i = 0; i < 30; ++i) {
            // One qubit allows only kinds 0 and 3, because the two-qubit and controlled ops need
            // two distinct qubits.
            const unsigned kind = n >= 2 ? static_cast<unsigned>(rng() % 4) : (rng() % 2 == 0 ? 0 : 3);
            const unsigned t = q(rng);
            unsigned u = q(rng);
            while (n >= 2 && u == t) u = q(rng);
            if (kind == 0) {
                ops.emplace_back(dm::Single{t, random_unitary2(rng)});
                // The CPU applies the matrix stored in the op, so both sides use identical floats.
                cpu.apply_unitary_1q(std::get<dm::Single>(ops.back()).matrix, t);
            } else if (kind == 1) {
                ops.emplace_back(dm::Two{t, u, random_unitary4(rng)});
                cpu.apply_unitary_2q(std::get<dm::Two>(ops.back()).matrix, t, u);
            } else if (kind == 2) {
                ops.emplace_back(dm::Controlled1q{t, u, random_unitary2(rng)});
                cpu.apply_controlled_1q(std::get<dm::Controlled1q>(ops.back()).matrix, t, u);
            } else {
                // Amplitude damping with a random gamma: trace preserving, not unital.
                const float g = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
                std::vector<Mat2<float>> kraus = {Mat2<float>{C32{1, 0}, C32{}, C32{}, C32{std::sqrt(1 - g), 0}},
                                                  Mat2<float>{C32{}, C32{std::sqrt(g), 0}, C32{}, C32{}}};
                // Applied on the CPU before the vector is moved into the op.
                cpu.apply_kraus_1q(kraus, t);
                ops.emplace_back(dm::Kraus1q{t, std::move(kraus)});
            }
        }
        // dim² = 2^(2n) entries, starting from |0><0|.
        std::vector<C32> rho(std::size_t{1} << (2 * n));
        rho[0] = C32{1, 0};
        backend->apply_circuit(rho, n, ops);
        EXPECT_LT(max_abs_diff(rho, cpu.entries()), 2e-5f) << "n=" << n;
        double trace = 0;
        // Diagonal entries lie at stride dim + 1, that is at i * dim + i.
        for (std::size_t i = 0; i < (std::size_t{1} << n); ++i) trace += rho[i * ((std::size_t{1} << n) + 1)].re;
        EXPECT_NEAR(trace, 1.0, 1e-5) << "n=" << n;
    }
}

TEST(GpuDensity, ErrorTexts) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_density_backend());
    const Mat2<float> k = I2;
    struct Case {
        WgpuDensityOp op;
        const char* text;
    };
    // These texts have no colon after the op name, unlike the statevector ones.
    const Case cases[] = {
        {dm::Single{2, H}, "Single target 2 >= n_qubits 2"},
        {dm::Two{1, 1, SWAP}, "Two q0=1 q1=1 잘못됨"},
        {dm::Two{0, 2, SWAP}, "Two q0=0 q1=2 잘못됨"},
        {dm::Controlled1q{0, 0, X}, "Controlled1q ctrl=0 tgt=0 잘못됨"},
        {dm::Controlled1q{3, 0, X}, "Controlled1q ctrl=3 tgt=0 잘못됨"},
        {dm::Kraus1q{2, {k}}, "Kraus1q target 2 >= n_qubits 2"},
        {dm::Kraus1q{0, {}}, "Kraus1q: ops 개수 0 (1..=4 만 지원)"},
        {dm::Kraus1q{0, {k, k, k, k, k}}, "Kraus1q: ops 개수 5 (1..=4 만 지원)"},
    };
    std::vector<C32> start(16);
    start[0] = C32{1, 0};
    for (const Case& c : cases) {
        std::vector<C32> rho = start;
        const std::vector<WgpuDensityOp> ops = {dm::Single{0, H}, c.op};
        // The valid H placed first must not have been applied when the second op is refused.
        EXPECT_EQ(what_of([&] { backend->apply_circuit(rho, 2, ops); }), std::string("지원되지 않음: ") + c.text);
        EXPECT_EQ(rho, start);
    }
    // Empty op list: unchanged; a wrong length is refused even then.
    std::vector<C32> rho = start;
    backend->apply_circuit(rho, 2, {});
    EXPECT_EQ(rho, start);
    // 16 qubits: the length is right, but dim * dim wraps the 32-bit fields.
    UntouchedState wide(32);
    if (wide.mapped()) {
        EXPECT_EQ(
            what_of([&] { backend->apply_circuit(wide.span(), 16, std::vector<WgpuDensityOp>{dm::Single{0, H}}); }),
            "지원되지 않음: a density matrix of 16 qubits is beyond the GPU kernels' 32-bit entry indices (at most 15 "
            "qubits)");
    }
    // 15 entries against the expected dim² of 16 are refused even with an empty op list.
    std::vector<C32> short_rho(15);
    EXPECT_EQ(what_of([&] { backend->apply_circuit(short_rho, 2, {}); }),
              "지원되지 않음: rho.len() = 15 가 dim²=16 와 다름");
    EXPECT_EQ(what_of([&] {
                  // rho holds 16 entries, but 3 qubits require 64.
                  backend->apply_circuit(rho, 3, std::vector<WgpuDensityOp>{dm::Single{0, H}});
              }),
              "지원되지 않음: rho.len() = 16 가 dim²=64 와 다름");
}

// Points MORVA_SIM_WEBGPU_LIB at a missing file (meson runs this in its own
// process): bring-up answers NoAdapter, for both kinds, again on retry.
TEST(GpuNoLibrary, MissingLibraryGivesNoAdapter) {
    const char* lib = std::getenv("MORVA_SIM_WEBGPU_LIB");
    // Skips unless the library variable names a path containing "does-not-exist".
    if (lib == nullptr || std::string(lib).find("does-not-exist") == std::string::npos) {
        GTEST_SKIP() << "run with MORVA_SIM_WEBGPU_LIB pointing at a missing file";
    }
    const std::string no_adapter = GpuError::no_adapter().what();
    // Two rounds confirm that a failed load keeps answering NoAdapter instead of changing state
    // between calls.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(what_of([] { cached_wgpu_statevector_backend(); }), no_adapter);
        EXPECT_EQ(what_of([] { cached_wgpu_density_backend(); }), no_adapter);
    }
    EXPECT_EQ(webgpu_api(), nullptr);
    // The loader keeps the failure text, and that text names the missing path.
    EXPECT_NE(webgpu_load_failure().find("does-not-exist"), std::string::npos) << webgpu_load_failure();
}

}  // namespace
}  // namespace lumo::gpu
