// What the GPU library decides without a GPU: the uniform blocks byte for
// byte, the dispatch rule at its boundaries and the cache slot's states.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/backend_cache.hpp"
#include "gpu/device_limits.hpp"
#include "gpu/errors.hpp"
#include "gpu/platform_error.hpp"
#include "gpu/statevector.hpp"
#include "gpu/tile_plan.hpp"
#include "gpu/uniforms.hpp"

namespace lumo::gpu {
namespace {

using core::C32;
using Words = std::vector<std::uint32_t>;

// Compare floats by their exact bit pattern, so f(1) is the IEEE-754 word of 1.0f, not the integer
// 1, and a sign flip or swapped re/im shows as a different word.
std::uint32_t f(float x) { return std::bit_cast<std::uint32_t>(x); }

// 2x2 with entries (1,2) (3,4) (5,6) (7,8): any swap of entries or of re/im shows.
const core::Mat2<float> M2 = {C32{1, 2}, C32{3, 4}, C32{5, 6}, C32{7, 8}};
// Row-major encoding of M2: each entry becomes its real word and then its imaginary word, 8 words
// in all.
const Words M2w = {f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8)};
// Element-wise conjugate of M2 with no transpose; the density "col" encoders for one-qubit and
// controlled gates are expected to send this instead of M2w.
const Words M2conj = {f(1), f(-2), f(3), f(-4), f(5), f(-6), f(7), f(-8)};

// Entry (r, c) is (v, -v/4) with v = 4r + c + 1, so all 16 entries differ and re differs from im;
// for example, (1, 2) gives v = 7 and the entry (7, -1.75).
C32 m4_entry(unsigned r, unsigned c) {
    const float v = static_cast<float>(4 * r + c + 1);
    return {v, -v / 4};
}
// Stores entry (r, c) at index 4r + c, the same row-major order that m4_words emits, so M4w is
// exactly M4's encoding.
core::Mat4<float> make_m4() {
    core::Mat4<float> m{};
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c) m[4 * r + c] = m4_entry(r, c);
    return m;
}
const core::Mat4<float> M4 = make_m4();

// Row-major words of the 4x4 matrix whose (r, c) entry is entry(r, c).
Words m4_words(const std::function<C32(unsigned, unsigned)>& entry) {
    Words w;
    // Row outer and column inner, two words per entry, so the result is always 32 words (128
    // bytes).
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c) {
            const C32 e = entry(r, c);
            w.push_back(f(e.re));
            w.push_back(f(e.im));
        }
    return w;
}
const Words M4w = m4_words(m4_entry);
// Rows and columns 1 and 2 exchanged.
const Words M4swapped = m4_words([](unsigned r, unsigned c) {
    // Swaps indices 1 and 2 for both rows and columns. two_qubit_k2 called with its first qubit
    // above its second (3, 0) is expected to send this permuted matrix, while ascending (1, 2)
    // sends M4 unchanged.
    constexpr unsigned p[4] = {0, 2, 1, 3};
    return m4_entry(p[r], p[c]);
});
// U^dagger: (r, c) = conj(m[c][r]).
const Words M4dagger = m4_words([](unsigned r, unsigned c) { return m4_entry(c, r).conj(); });

// Joins the parts in the given order, so a header followed by a matrix reads like the uniform
// block it models.
Words cat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Serialises little-endian: byte k of word i is bits 8k to 8k+7, so the word 0x01020304 becomes
// the bytes 04 03 02 01.
UniformBytes bytes_of(const Words& w) {
    UniformBytes b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i)
        for (unsigned k = 0; k < 4; ++k) b[4 * i + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
    return b;
}

// The name is only used to label a failed comparison, since all cases share one loop.
struct UniformCase {
    const char* name;
    UniformBytes got;
    Words expected;
};

// Each encoder's output is checked against hand-built words. Across the cases, word 1 is 2^n
// truncated to 32 bits: n = 22 gives 1<<22, and n = 32 wraps to 0. The encoder accepts n = 32
// here; the backends refuse it.
TEST(GpuUniforms, EveryBlockByteForByte) {
    // The second Kraus operator uses signs and halves, so kraus1 catches a dropped conjugate or a
    // swapped re/im in the operator slots after the first.
    const std::vector<core::Mat2<float>> two_kraus = {M2, {C32{-1, 0}, C32{0, 0.5f}, C32{0, -0.5f}, C32{2, 0}}};
    const Words kraus1 = {f(-1), f(0), f(0), f(0.5f), f(0), f(-0.5f), f(2), f(0)};
    // density_kraus pads its operator slots to a fixed size: header 4 + 8 + 8 + these 16 zero
    // words = 36 words = 144 bytes, which leaves room for four operators.
    const Words zeros16(16, 0);
    // The complement of a two-bit mask. It appears in the headers of two-qubit blocks whose pair
    // mask is 3.
    const std::uint32_t not3 = ~3u;
    const UniformCase cases[] = {
        {"single_qubit", uniforms::single_qubit(3, 1, M2, 0), cat({{2, 8, 0, 0}, M2w})},
        {"single_qubit 2D", uniforms::single_qubit(22, 0, M2, 65535), cat({{1, 1u << 22, 65535, 0}, M2w})},
        {"single_qubit n=32 (encoder only: backends refuse it)", uniforms::single_qubit(32, 31, M2, 0), cat({{1u << 31, 0, 0, 0}, M2w})},
        {"two_qubit q0>q1", uniforms::two_qubit(5, 3, 1, M4, 0), cat({{8, 2, 32, 1, 2, not3, 8, 0}, M4w})},
        {"two_qubit 0,3", uniforms::two_qubit(4, 0, 3, M4, 7), cat({{1, 8, 16, 0, 3, not3, 4, 7}, M4w})},
        {"controlled_1q", uniforms::controlled_1q(4, 3, 0, M2, 0), cat({{8, 1, 16, 0}, M2w})},
        {"single_qubit_k2 top", uniforms::single_qubit_k2(4, 3, M2, 0), cat({{8, 16, 8, 1, 0, 0, 0, 0}, M2w})},
        {"single_qubit_k2 low", uniforms::single_qubit_k2(4, 1, M2, 9), cat({{2, 16, 8, 0, 9, 0, 0, 0}, M2w})},
        {"two_qubit_k2 descending", uniforms::two_qubit_k2(4, 3, 0, M4, 0),
         cat({{1, 8, 16, 0, 3, not3, 4, 8, 1, 0, 0, 0, 0, 0, 0, 0}, M4swapped})},
        {"two_qubit_k2 ascending", uniforms::two_qubit_k2(4, 1, 2, M4, 0),
         cat({{2, 4, 16, 1, 0, ~1u, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0}, M4w})},
        {"controlled_1q_k2 ctrl top", uniforms::controlled_1q_k2(4, 3, 0, M2, 0),
         cat({{8, 1, 16, 8, 1, 0, 0, 0}, M2w})},
        {"controlled_1q_k2 tgt top", uniforms::controlled_1q_k2(4, 0, 3, M2, 5), cat({{1, 8, 16, 8, 0, 1, 5, 0}, M2w})},
        {"single_qubit_k4", uniforms::single_qubit_kn(5, 4, 2, M2, 0), cat({{4, 32, 3, 7, 0, 0, 0, 0}, M2w})},
        {"single_qubit_k8", uniforms::single_qubit_kn(5, 8, 2, M2, 0), cat({{4, 32, 2, 3, 0, 0, 0, 0}, M2w})},
        {"two_qubit_k8", uniforms::two_qubit_kn(5, 8, 4, 0, M4, 0),
         cat({{16, 1, 32, 0, 7, ~7u, 8, 2, 3, 0, 0, 0, 0, 0, 0, 0}, M4w})},
        {"two_qubit_k4", uniforms::two_qubit_kn(5, 4, 1, 3, M4, 65535),
         cat({{2, 8, 32, 1, 2, not3, 8, 3, 7, 65535, 0, 0, 0, 0, 0, 0}, M4w})},
        {"controlled_1q_k4", uniforms::controlled_1q_kn(5, 4, 0, 4, M2, 0), cat({{1, 16, 32, 3, 7, 0, 0, 0}, M2w})},
        {"controlled_1q_k8", uniforms::controlled_1q_kn(6, 8, 5, 1, M2, 0), cat({{32, 2, 64, 3, 7, 0, 0, 0}, M2w})},
        {"norm_reduction", uniforms::norm_reduction(3, 0), {8, 0, 0, 0}},
        {"collapse_renormalize", uniforms::collapse_renormalize(3, 1, true, 0.5f, 0), {2, 1, 8, f(0.5f), 0, 0, 0, 0}},
        {"qubit_prob_reduction", uniforms::qubit_prob_reduction(3, 2, 65535), {8, 4, 65535, 0}},
        {"density_unitary_1q_row", uniforms::density_1q_row(2, 1, M2, 0), cat({{2, 4, 2, 0}, M2w})},
        {"density_unitary_1q_col", uniforms::density_1q_col(2, 1, M2, 0), cat({{2, 4, 2, 0}, M2conj})},
        {"density_unitary_2q_row", uniforms::density_2q_row(3, 0, 2, M4, 0), cat({{1, 4, 8, 0, 1, ~1u, 2, 0}, M4w})},
        {"density_unitary_2q_col", uniforms::density_2q_col(3, 0, 2, M4, 0),
         cat({{1, 4, 8, 0, 1, ~1u, 2, 0}, M4dagger})},
        {"density_controlled_1q_row", uniforms::density_controlled_row(3, 2, 0, M2, 0), cat({{4, 1, 8, 0}, M2w})},
        {"density_controlled_1q_col", uniforms::density_controlled_col(3, 2, 0, M2, 0), cat({{4, 1, 8, 0}, M2conj})},
        {"density_kraus_1q", uniforms::density_kraus(2, 0, two_kraus, 0), cat({{1, 4, 2, 0}, M2w, kraus1, zeros16})},
    };
    // Every case runs, even after an earlier one fails, and each failure names its case.
    for (const UniformCase& c : cases) {
        EXPECT_EQ(c.got, bytes_of(c.expected)) << c.name;
    }
}

// The sizes are a 16- or 32-byte header plus 32 bytes per 2x2 matrix or 128 bytes per 4x4 matrix:
// for example, 48 = 16 + 32, 160 = 32 + 128 and 192 = 64 + 128.
TEST(GpuUniforms, BlockSizesFollowTheKernelTable) {
    const core::Mat2<float> m{};
    const core::Mat4<float> m4{};
    EXPECT_EQ(uniforms::single_qubit(4, 0, m, 0).size(), 48u);
    EXPECT_EQ(uniforms::two_qubit(4, 0, 1, m4, 0).size(), 160u);
    EXPECT_EQ(uniforms::controlled_1q(4, 0, 1, m, 0).size(), 48u);
    EXPECT_EQ(uniforms::single_qubit_k2(4, 0, m, 0).size(), 64u);
    EXPECT_EQ(uniforms::two_qubit_k2(4, 0, 1, m4, 0).size(), 192u);
    EXPECT_EQ(uniforms::controlled_1q_k2(4, 0, 1, m, 0).size(), 64u);
    EXPECT_EQ(uniforms::single_qubit_kn(4, 8, 0, m, 0).size(), 64u);
    EXPECT_EQ(uniforms::two_qubit_kn(4, 4, 0, 1, m4, 0).size(), 192u);
    EXPECT_EQ(uniforms::controlled_1q_kn(4, 4, 0, 1, m, 0).size(), 64u);
    EXPECT_EQ(uniforms::norm_reduction(4, 0).size(), 16u);
    EXPECT_EQ(uniforms::collapse_renormalize(4, 0, false, 1, 0).size(), 32u);
    EXPECT_EQ(uniforms::qubit_prob_reduction(4, 0, 0).size(), 16u);
    EXPECT_EQ(uniforms::density_2q_col(4, 0, 1, m4, 0).size(), 160u);
    EXPECT_EQ(uniforms::density_controlled_col(4, 0, 1, m, 0).size(), 48u);
    // Five operators never reach the encoder, but it must still stay in its 144 bytes.
    const std::vector<core::Mat2<float>> five(5, M2);
    // 144 = 16 header bytes + four 32-byte operator slots, so a fifth operator must not grow the
    // block.
    EXPECT_EQ(uniforms::density_kraus(4, 0, five, 0).size(), 144u);
}

// Workgroups hold 64 items and at most 65535 fit in one row. The third field is 0 while one row
// suffices and 65535 once rows are used. For 0xFFFFFFFF items, 67108864 workgroups need 1025 rows,
// because 65535 * 1024 is 1024 short.
TEST(GpuDispatch, RuleAtItsBoundaries) {
    struct Case {
        std::uint32_t count;
        Dispatch expected;
    };
    const Case cases[] = {
        {0, {1, 1, 0}},
        {1, {1, 1, 0}},
        {64, {1, 1, 0}},
        {65, {2, 1, 0}},
        {1u << 21, {32768, 1, 0}},             // single-qubit kernel at 22 qubits
        {65535u * 64, {65535, 1, 0}},          // the last one-dimensional count
        {65535u * 64 + 1, {65535, 2, 65535}},  // one more workgroup: two rows
        {1u << 22, {65535, 2, 65535}},         // controlled kernel at 22 qubits
        {65535u * 64 * 2, {65535, 2, 65535}},
        {65535u * 64 * 2 + 1, {65535, 3, 65535}},
        {0xFFFFFFFFu, {65535, 1025, 65535}},  // ceil computed without overflow
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dispatch_for(c.count), c.expected) << c.count;
    }
}

// Without device limits, K is 1 up to 27 qubits and then doubles every two qubits: 28 gives 2, 30
// gives 4 and 32 gives 8. It stays 8 beyond that (40 still gives 8).
TEST(GpuDispatch, SplitFollowsTheQubitCount) {
    EXPECT_EQ(statevector_split_for(1), 1u);
    EXPECT_EQ(statevector_split_for(27), 1u);
    EXPECT_EQ(statevector_split_for(28), 2u);
    EXPECT_EQ(statevector_split_for(29), 2u);
    EXPECT_EQ(statevector_split_for(30), 4u);
    EXPECT_EQ(statevector_split_for(31), 4u);
    EXPECT_EQ(statevector_split_for(32), 8u);
    EXPECT_EQ(statevector_split_for(40), 8u);
}

// Returns the payload only for an Unsupported GpuError. A different kind, or no throw at all,
// yields a distinct string, so a failed EXPECT_EQ shows what actually happened.
std::string unsupported_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const GpuError& e) {
        if (e.kind() == GpuErrorKind::Unsupported) return e.payload();
        return "wrong kind: " + std::string(e.what());
    }
    return "(nothing thrown)";
}

// The device's limits choose K: the smallest whose parts fit, never below
// the qubit-count rule; past 8 parts or 31 qubits the state is refused.
TEST(GpuDispatch, SplitFollowsTheDeviceLimits) {
    const std::uint64_t mib = 1 << 20;
    // Fields in order: storage binding limit, buffer limit, then workgroup storage bytes (the same
    // field that tile_bits_for reads). The last field is not used by these rows.
    const DeviceLimits lavapipe{128 * mib, 4294967295u, 32768, 10};
    const DeviceLimits big{std::uint64_t{1} << 32, std::uint64_t{1} << 33, 32768, 10};
    const DeviceLimits small_buffer{std::uint64_t{1} << 32, 64 * mib, 16384, 8};
    const struct {
        const DeviceLimits* limits;
        unsigned n;
        unsigned k;
    } rows[] = {
        {&lavapipe, 1, 1},     {&lavapipe, 24, 1},     {&lavapipe, 25, 2}, {&lavapipe, 26, 4},
        {&lavapipe, 27, 8},    {&big, 27, 1},          {&big, 28, 2},      {&big, 31, 4},
        {&small_buffer, 23, 1}, {&small_buffer, 24, 2}, {&small_buffer, 26, 8},
    };
    // A state is 8 * 2^n bytes. With the 128 MiB binding limit, 24 qubits is exactly 128 MiB (K =
    // 1) and 27 qubits is 1 GiB (K = 8). With the 64 MiB buffer limit, 26 qubits (512 MiB) also
    // needs 8. On big, the qubit rule alone raises K.
    for (const auto& r : rows) EXPECT_EQ(statevector_split_for(r.n, *r.limits), r.k) << "n=" << r.n;

    // 28 qubits is 2^31 bytes, which would need 16 parts of 128 MiB, more than the 8 allowed.
    EXPECT_EQ(unsupported_text([&] { statevector_split_for(28, lavapipe); }),
              "a state of 28 qubits (2147483648 bytes) needs more than 8 storage buffers on this device (storage "
              "binding limit 134217728 bytes, buffer limit 4294967295 bytes)");
    // Here it is the 64 MiB buffer limit, not the binding limit, that pushes 1 GiB past 8 parts.
    EXPECT_EQ(unsupported_text([&] { statevector_split_for(27, small_buffer); }),
              "a state of 27 qubits (1073741824 bytes) needs more than 8 storage buffers on this device (storage "
              "binding limit 4294967296 bytes, buffer limit 67108864 bytes)");
    // From 32 qubits the 32-bit fields would wrap, whatever the device holds.
    const DeviceLimits huge{~std::uint64_t{0}, ~std::uint64_t{0}, 32768, 10};
    for (unsigned n : {32u, 40u}) {
        EXPECT_EQ(unsupported_text([&] { statevector_split_for(n, huge); }),
                  "a state of " + std::to_string(n) +
                      " qubits is beyond the GPU kernels' 32-bit amplitude indices (at most 31 qubits)");
    }
    // With unlimited memory, 31 qubits is accepted and K comes from the qubit rule alone.
    EXPECT_EQ(statevector_split_for(31, huge), 4u);
}

TEST(GpuTiles, TileBitsFollowTheWorkgroupStorage) {
    // The result is the largest t with 8 * 2^t ≤ bytes, capped at 12, and 0 when t would be below
    // 2: 32 bytes gives 2, but 31 bytes (room for t = 1) gives 0.
    const auto bits = [](std::uint32_t bytes) { return tile_bits_for(DeviceLimits{0, 0, bytes, 8}); };
    EXPECT_EQ(bits(16384), 11u);
    EXPECT_EQ(bits(32768), 12u);
    EXPECT_EQ(bits(1 << 20), 12u);  // capped
    EXPECT_EQ(bits(32767), 11u);
    EXPECT_EQ(bits(32), 2u);
    EXPECT_EQ(bits(31), 0u);  // not even a two-qubit tile
    EXPECT_EQ(bits(0), 0u);
}

// Consecutive ops join a run while the run touches at most t qubits; a run of
// one op keeps its own kernel; the tile is the run's qubits plus the lowest others.
TEST(GpuTiles, PlannerGroupsConsecutiveOpsOnly) {
    const core::Mat4<float> m4{};
    const std::vector<WgpuStatevectorOp> ops = {
        sv::Single{9, M2},         sv::Controlled1q{9, 7, M2},  // {7, 9}
        sv::Two{7, 8, m4},                                      // {7, 8, 9}
        sv::Single{2, M2},                                      // would be 4 qubits: new run {2}
        sv::Single{2, M2},         sv::Two{2, 0, m4},           // {0, 2}
        sv::Controlled1q{5, 6, M2},                             // 4 qubits: new run
        sv::Single{1, M2},                                      // {1, 5, 6}
    };
    const std::vector<PlanStep> expected = {
        {0, 3, true, {7, 8, 9}},
        {3, 3, true, {0, 1, 2}},
        {6, 2, true, {1, 5, 6}},
    };
    // With t = 3, ops 0-2 cover {7, 8, 9}, and adding op 3 would make 4 qubits, so a run starts
    // there. Ops 3-5 cover {0, 2}, padded with the lowest free qubit 1. Op 6 would make {0, 2, 5,
    // 6}, so it starts {5, 6}, and op 7 adds 1.
    EXPECT_EQ(plan_tiles(ops, 10, 3), expected);
    // The tile qubits are filled up from the lowest ones.
    const std::vector<PlanStep> filled = {{0, 6, true, {0, 2, 7, 8, 9}}, {6, 2, true, {0, 1, 2, 5, 6}}};
    // With t = 5, ops 0-5 cover {0, 2, 7, 8, 9}; op 6 would bring 7 qubits. The last run {1, 5, 6}
    // is padded with 0 and 2.
    EXPECT_EQ(plan_tiles(ops, 10, 5), filled);
    // A lone op between two full runs keeps its own kernel; so does every op
    // without tiles, or with tiles too small for a pair.
    const std::vector<WgpuStatevectorOp> lone = {sv::Two{0, 1, m4}, sv::Two{2, 3, m4}, sv::Single{0, M2}};
    // Op 1 would bring the first run to 4 qubits, so op 0 runs alone and untiled. Ops 1-2 cover
    // {0, 2, 3}.
    const std::vector<PlanStep> lone_plan = {{0, 1, false, {}}, {1, 2, true, {0, 2, 3}}};
    EXPECT_EQ(plan_tiles(lone, 4, 3), lone_plan);
    // With t below 2, even a run of one op is untiled, so each op becomes its own step.
    for (unsigned t : {0u, 1u}) {
        const std::vector<PlanStep> none = {{0, 1, false, {}}, {1, 1, false, {}}, {2, 1, false, {}}};
        EXPECT_EQ(plan_tiles(lone, 4, t), none) << t;
    }
    // t is capped by n: a two-qubit state is one tile.
    const std::vector<WgpuStatevectorOp> small = {sv::Single{1, M2}, sv::Two{1, 0, m4}};
    // n = 2 caps t = 12 down to 2, so both ops share the tile {0, 1}.
    EXPECT_EQ(plan_tiles(small, 2, 12), (std::vector<PlanStep>{{0, 2, true, {0, 1}}}));
    EXPECT_TRUE(plan_tiles({}, 5, 12).empty());
}

TEST(GpuTiles, GateRecordsAndRunBlocksByteForByte) {
    // A gate's qubits are encoded as their positions in this sorted tile list, so a qubit outside
    // the list cannot be encoded.
    const std::vector<unsigned> tile = {0, 1, 4, 6};  // positions: q0 -> 0, q1 -> 1, q4 -> 2, q6 -> 3
    const Words zeros24(24, 0);
    // Single on q4: position 2.
    EXPECT_EQ(uniforms::tile_gate(sv::Single{4, M2}, tile), bytes_of(cat({{0, 4, 0, 3, 0, 0, 0, 0}, M2w, zeros24})));
    // Two on (q6, q1): positions (3, 1); masks of the pair {1, 3}.
    EXPECT_EQ(uniforms::tile_gate(sv::Two{6, 1, M4}, tile), bytes_of(cat({{1, 8, 2, 1, 2, ~3u, 0, 0}, M4w})));
    // Controlled: bit0 the control (q0 -> 1), bit1 the target (q4 -> 4).
    EXPECT_EQ(uniforms::tile_gate(sv::Controlled1q{0, 4, M2}, tile),
              bytes_of(cat({{2, 1, 4, 0, 1, ~1u, 0, 0}, M2w, zeros24})));
    // Qubit 5 has no position in the tile, so encoding must throw rather than pick a wrong bit.
    EXPECT_THROW(uniforms::tile_gate(sv::Single{5, M2}, tile), std::logic_error);

    // tile_bits 4, low_bits 2, n_high 2, first 7, count 3, n_tiles 2^(10-4),
    // dx, offset bits/mask for K = 4, then the high qubits 4 and 6; the
    // deposit tables send bit 0 of the high part to qubit 4, bit 1 to qubit 6.
    Words run = {4, 2, 2, 7, 3, 64, 0, 8, 255, 0, 0, 0, 4, 6};
    // The header occupies 28 words. Two 64-word deposit tables follow, giving 156 words in all.
    // With n = 10 and K = 4, each part holds 256 amplitudes, hence offset bits 8 and mask 255.
    run.resize(28, 0);
    // Entry v sets bit 4 for v's bit 0 and bit 6 for v's bit 1. The higher bits of v have no high
    // qubit here and add nothing.
    for (unsigned v = 0; v < 64; ++v) run.push_back((v & 1 ? 16u : 0u) | (v & 2 ? 64u : 0u));
    // The second table stays zero because only two high qubits exist.
    run.resize(156, 0);
    EXPECT_EQ(uniforms::tile_run(10, 4, tile, 7, 3, 0), bytes_of(run));
    // Twelve high qubits fill both tables.
    const std::vector<unsigned> high = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23};
    const UniformBytes wide = uniforms::tile_run(24, 1, high, 0, 2, 0);
    // Reassembles the little-endian word starting at byte offset at.
    const auto word = [&](std::size_t at) {
        std::uint32_t w = 0;
        for (unsigned i = 0; i < 4; ++i) w |= std::uint32_t{wide[at + i]} << (8 * i);
        return w;
    };
    EXPECT_EQ(word(4), 0u);    // low_bits: qubit 0 is not in the tile
    EXPECT_EQ(word(8), 12u);   // n_high
    // Byte 112 is word 28, where the first table starts. Its entry 63 deposits six bits onto the
    // first six high qubits 1 through 23 in steps of 2, ending at 11.
    EXPECT_EQ(word(112 + 4 * 63), 2u | 8u | 32u | 128u | 512u | 2048u);
    // Byte 368 is word 92, where the second table starts. Its entries place the 7th to 12th high
    // qubits, so entry 1 maps to qubit 13.
    EXPECT_EQ(word(368 + 4 * 1), 1u << 13);
    EXPECT_EQ(word(368 + 4 * 63), (1u << 13) | (1u << 15) | (1u << 17) | (1u << 19) | (1u << 21) | (1u << 23));
    const std::vector<unsigned> low = {0, 1, 2};
    // For n = 31 and K = 1: tile bits 3, low bits 3, no high qubits, count 5, 2^28 tiles, and one
    // part of 2^31 amplitudes, giving offset bits 31 and mask 0x7FFFFFFF.
    Words plain = {3, 3, 0, 0, 5, 1u << 28, 65535, 31, 0x7FFFFFFFu};
    plain.resize(156, 0);
    EXPECT_EQ(uniforms::tile_run(31, 1, low, 0, 5, 65535), bytes_of(plain));
}

struct FakeBackend {
    // Records which make() call built the backend, so the test can tell a rebuilt object from a
    // cached one.
    int id;
};

TEST(GpuBackendCache, GpuErrorLeavesTheSlotEmptyAndTheNextCallRetries) {
    BackendCache<FakeBackend> cache("statevector");
    int calls = 0;
    auto make = [&]() -> std::shared_ptr<const FakeBackend> {
        ++calls;
        if (calls == 1) throw GpuError::no_adapter();
        return std::make_shared<const FakeBackend>(FakeBackend{calls});
    };
    // The no_adapter failure leaves the slot empty. The next get calls make again (call 2), and
    // the third get reuses that object, so calls stays 2.
    EXPECT_THROW(cache.get(make), GpuError);
    const auto first = cache.get(make);
    const auto again = cache.get(make);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(first->id, 2);
}

TEST(GpuBackendCache, OtherFailurePoisonsTheSlotForGood) {
    for (const char* kind : {"statevector", "density"}) {
        BackendCache<FakeBackend> cache(kind);
        int calls = 0;
        auto make = [&]() -> std::shared_ptr<const FakeBackend> {
            ++calls;
            throw PlatformError("Error while parsing WGSL: bad token");
        };
        // The call that broke the slot sees the original failure.
        EXPECT_THROW(cache.get(make), PlatformError);
        for (int i = 0; i < 2; ++i) {
            try {
                cache.get(make);
                FAIL() << "poisoned slot handed out a backend";
            } catch (const GpuError& e) {
                EXPECT_EQ(e.kind(), GpuErrorKind::Other);
                const std::string prefix = std::string("GPU error: ") + kind + " backend mutex poisoned: ";
                EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find("bad token"), std::string::npos) << e.what();
            }
        }
        // After poisoning, make is never called again.
        EXPECT_EQ(calls, 1);
    }
}

TEST(GpuBackendCache, ConcurrentFirstCallsConstructOnce) {
    BackendCache<FakeBackend> cache("statevector");
    std::atomic<int> calls{0};
    auto make = [&]() -> std::shared_ptr<const FakeBackend> {
        ++calls;
        // The sleep keeps the first construction in progress while the other seven threads reach
        // get. One call and one shared pointer show that they waited instead of building their
        // own.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return std::make_shared<const FakeBackend>(FakeBackend{7});
    };
    std::vector<const FakeBackend*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // Each thread writes only its own element, and all threads are joined before seen is read.
        threads.emplace_back([&, t] { seen[t] = cache.get(make).get(); });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 1);
    for (const FakeBackend* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace lumo::gpu
