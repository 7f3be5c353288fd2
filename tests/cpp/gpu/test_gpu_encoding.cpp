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
#include "gpu/platform_error.hpp"
#include "gpu/statevector.hpp"
#include "gpu/uniforms.hpp"

namespace lumo::gpu {
namespace {

using core::C32;
using Words = std::vector<std::uint32_t>;

std::uint32_t f(float x) { return std::bit_cast<std::uint32_t>(x); }

// 2x2 with entries (1,2) (3,4) (5,6) (7,8): any swap of entries or of re/im shows.
const core::Mat2<float> M2 = {C32{1, 2}, C32{3, 4}, C32{5, 6}, C32{7, 8}};
const Words M2w = {f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8)};
const Words M2conj = {f(1), f(-2), f(3), f(-4), f(5), f(-6), f(7), f(-8)};

C32 m4_entry(unsigned r, unsigned c) {
    const float v = static_cast<float>(4 * r + c + 1);
    return {v, -v / 4};
}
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
    constexpr unsigned p[4] = {0, 2, 1, 3};
    return m4_entry(p[r], p[c]);
});
// U^dagger: (r, c) = conj(m[c][r]).
const Words M4dagger = m4_words([](unsigned r, unsigned c) { return m4_entry(c, r).conj(); });

Words cat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

UniformBytes bytes_of(const Words& w) {
    UniformBytes b(w.size() * 4);
    for (std::size_t i = 0; i < w.size(); ++i)
        for (unsigned k = 0; k < 4; ++k) b[4 * i + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
    return b;
}

struct UniformCase {
    const char* name;
    UniformBytes got;
    Words expected;
};

TEST(GpuUniforms, EveryBlockByteForByte) {
    const std::vector<core::Mat2<float>> two_kraus = {M2, {C32{-1, 0}, C32{0, 0.5f}, C32{0, -0.5f}, C32{2, 0}}};
    const Words kraus1 = {f(-1), f(0), f(0), f(0.5f), f(0), f(-0.5f), f(2), f(0)};
    const Words zeros16(16, 0);
    const std::uint32_t not3 = ~3u;
    const UniformCase cases[] = {
        {"single_qubit", uniforms::single_qubit(3, 1, M2, 0), cat({{2, 8, 0, 0}, M2w})},
        {"single_qubit 2D", uniforms::single_qubit(22, 0, M2, 65535), cat({{1, 1u << 22, 65535, 0}, M2w})},
        {"single_qubit n=32 wraps", uniforms::single_qubit(32, 31, M2, 0), cat({{1u << 31, 0, 0, 0}, M2w})},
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
    for (const UniformCase& c : cases) {
        EXPECT_EQ(c.got, bytes_of(c.expected)) << c.name;
    }
}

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
    EXPECT_EQ(uniforms::density_kraus(4, 0, five, 0).size(), 144u);
}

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

struct FakeBackend {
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
        EXPECT_EQ(calls, 1);
    }
}

TEST(GpuBackendCache, ConcurrentFirstCallsConstructOnce) {
    BackendCache<FakeBackend> cache("statevector");
    std::atomic<int> calls{0};
    auto make = [&]() -> std::shared_ptr<const FakeBackend> {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return std::make_shared<const FakeBackend>(FakeBackend{7});
    };
    std::vector<const FakeBackend*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] { seen[t] = cache.get(make).get(); });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 1);
    for (const FakeBackend* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace lumo::gpu
