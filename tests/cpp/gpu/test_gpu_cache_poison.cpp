// The real process-wide slots: retry after a GpuError, permanent poisoning
// after any other failure, and the two slots independent of each other.
// Poisoning cannot be undone, so meson runs each test in a process of its own.

#include <gtest/gtest.h>

#include <string>

#include "gpu_test_support.hpp"

namespace lumo::gpu {
namespace {

using namespace test_support;

template <class Backend>
std::shared_ptr<const Backend> throws_no_adapter() {
    throw GpuError::no_adapter();
}
template <class Backend>
std::shared_ptr<const Backend> throws_platform_error() {
    throw PlatformError("Error while parsing WGSL: :1:1 error: unexpected token");
}

void expect_poisoned(const std::function<void()>& call, const std::string& kind) {
    try {
        call();
        ADD_FAILURE() << "a poisoned slot handed out a backend";
    } catch (const GpuError& e) {
        EXPECT_EQ(e.kind(), GpuErrorKind::Other);
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("GPU error: " + kind + " backend mutex poisoned: ", 0), 0u) << text;
        EXPECT_NE(text.find("unexpected token"), std::string::npos) << text;
    }
}

TEST(GpuCachePoison, StatevectorRetriesThenDensityPoisoned) {
    EXPECT_THROW(testing::cached_wgpu_statevector_backend_with(throws_no_adapter<WgpuStatevectorBackend>), GpuError);
    EXPECT_THROW(testing::cached_wgpu_density_backend_with(throws_platform_error<WgpuDensityBackend>), PlatformError);
    for (int i = 0; i < 2; ++i) expect_poisoned([] { cached_wgpu_density_backend(); }, "density");
    // The failed state-vector attempt left its slot empty: a real one is built now.
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    std::vector<C32> state = {C32{1, 0}, C32{0, 0}};
    const Mat2<float> x = {C32{0, 0}, C32{1, 0}, C32{1, 0}, C32{0, 0}};
    backend->apply_circuit(state, std::vector<WgpuStatevectorOp>{sv::Single{0, x}});
    EXPECT_EQ(state[1], (C32{1, 0}));
    expect_poisoned([] { cached_wgpu_density_backend(); }, "density");
}

TEST(GpuCachePoison, StatevectorPoisonedDensityUnaffected) {
    EXPECT_THROW(testing::cached_wgpu_statevector_backend_with(throws_platform_error<WgpuStatevectorBackend>),
                 PlatformError);
    for (int i = 0; i < 2; ++i) expect_poisoned([] { cached_wgpu_statevector_backend(); }, "statevector");
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_density_backend());
    std::vector<C32> rho = {C32{1, 0}, C32{}, C32{}, C32{}};
    EXPECT_NO_THROW(backend->apply_circuit(rho, 1, {}));
    expect_poisoned([] { cached_wgpu_statevector_backend(); }, "statevector");
}

}  // namespace
}  // namespace lumo::gpu
