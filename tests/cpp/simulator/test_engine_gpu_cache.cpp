// The process-wide backend slots as the engine sees them. Each test changes a
// real slot for the rest of its process, so meson runs every test of this
// binary in a process of its own (--gtest_filter).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "gpu/density.hpp"
#include "gpu/errors.hpp"
#include "gpu/platform_error.hpp"
#include "gpu/statevector.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine.hpp"

namespace {

using namespace lumo::simulator;
using lumo::gpu::GpuError;
using lumo::gpu::GpuErrorKind;
using lumo::gpu::PlatformError;
using lumo::gpu::WgpuDensityBackend;
using lumo::gpu::WgpuStatevectorBackend;

Circuit bell() {
    Circuit c(2);
    c.h(0).cx(0, 1).measure_all();
    return c;
}

SimulationResult run(Backend backend) {
    return ExecutionEngine({5, Precision::F32, backend}).run_checked(bell(), 100);
}

// Runs the engine and returns the GpuError it ends with (nullopt on success).
std::optional<GpuError> run_error(Backend backend) {
    try {
        run(backend);
        return std::nullopt;
    } catch (const GpuError& e) {
        return e;
    }
}

// A run that must succeed; skipped without an adapter outside CI.
void expect_runs(Backend backend) {
    const auto e = run_error(backend);
    if (e && e->kind() == GpuErrorKind::NoAdapter) {
        const char* ci = std::getenv("CI");
        if (ci && *ci) FAIL() << "CI needs a GPU adapter: " << e->what();
        GTEST_SKIP() << "no usable GPU adapter: " << e->what();
    }
    EXPECT_FALSE(e.has_value()) << e->what();
}

template <class B>
std::shared_ptr<const B> refused() {
    throw GpuError::device_creation("refused for the test");
}
template <class B>
std::shared_ptr<const B> broken() {
    throw PlatformError("pipeline compilation failed for the test");
}

// A construction that throws GpuError leaves the slot empty: the engine's next
// run brings the backend up for real.
TEST(StatevectorCache, RefusedConstructionIsRetried) {
    EXPECT_THROW(lumo::gpu::testing::cached_wgpu_statevector_backend_with(refused<WgpuStatevectorBackend>),
                 GpuError);
    expect_runs(Backend::WgpuStatevector);
}

TEST(DensityCache, RefusedConstructionIsRetried) {
    EXPECT_THROW(lumo::gpu::testing::cached_wgpu_density_backend_with(refused<WgpuDensityBackend>), GpuError);
    expect_runs(Backend::WgpuDensityMatrix);
}

// Any other failure breaks the slot for good: the construction that broke it
// sees its own failure, every later run the poisoned-lock error; the other
// kind's slot is not affected.
TEST(StatevectorCache, BrokenConstructionPoisonsTheSlot) {
    EXPECT_THROW(lumo::gpu::testing::cached_wgpu_statevector_backend_with(broken<WgpuStatevectorBackend>),
                 PlatformError);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto e = run_error(Backend::WgpuStatevector);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind(), GpuErrorKind::Other);
        EXPECT_TRUE(e->payload().starts_with("statevector backend mutex poisoned: ")) << e->payload();
        EXPECT_NE(e->payload().find("pipeline compilation failed for the test"), std::string::npos) << e->payload();
        EXPECT_TRUE(std::string(e->what()).starts_with("GPU error: statevector backend mutex poisoned: "));
    }
    expect_runs(Backend::WgpuDensityMatrix);
}

TEST(DensityCache, BrokenConstructionPoisonsTheSlot) {
    EXPECT_THROW(lumo::gpu::testing::cached_wgpu_density_backend_with(broken<WgpuDensityBackend>), PlatformError);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto e = run_error(Backend::WgpuDensityMatrix);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind(), GpuErrorKind::Other);
        EXPECT_TRUE(e->payload().starts_with("density backend mutex poisoned: ")) << e->payload();
        EXPECT_NE(e->payload().find("pipeline compilation failed for the test"), std::string::npos) << e->payload();
    }
    expect_runs(Backend::WgpuStatevector);
}

}  // namespace
