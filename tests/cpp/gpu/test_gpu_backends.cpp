// The GPU backends on the real platform, against the CPU kernels.

#include <gtest/gtest.h>

#include "gpu_test_support.hpp"

namespace lumo::gpu {
namespace {

using namespace test_support;

TEST(GpuStatevector, RandomOpsMatchCpuForEverySplit) {
    LUMO_GPU_BACKEND_OR_SKIP(backend, cached_wgpu_statevector_backend());
    std::mt19937_64 rng(11);
    for (unsigned n : {1u, 2u, 3u, 5u, 8u}) {
        const std::vector<C32> start = random_state(rng, n);
        const std::vector<WgpuStatevectorOp> ops = random_ops(rng, n, 40);
        const std::vector<C32> expected = cpu_reference(start, ops);
        for (unsigned k : {1u, 2u, 4u, 8u}) {
            if ((std::size_t{1} << n) < 2 * k) continue;
            std::vector<C32> got = start;
            backend->apply_circuit_with_split(got, ops, k);
            EXPECT_LT(max_abs_diff(got, expected), 2e-5f) << "n=" << n << " k=" << k;
        }
    }
}

}  // namespace
}  // namespace lumo::gpu
