// Timing of the distributed state vector under mpirun (not Google Benchmark:
// every process must run the same steps in lockstep).
//
//   mpirun -n 4 bench_mpi QUBITS [LAYERS]
//
// Prints, from rank 0: the layered circuit (rx, rz on every qubit, then a CX
// chain; LAYERS layers, default 10) with its exchanges and the bytes each
// process sent, then the time per gate on a local qubit and per gate on a
// global qubit (each of those forces one exchange of half the slice).

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/statevector.hpp"
#include "mpi/distributed_statevector.hpp"
#include "mpi/world.hpp"

namespace {

using namespace lumo;
using Sv = mpi::DistributedStateVector<double>;

void gate(Sv& sv, core::GateKind kind, std::size_t q0, std::size_t q1 = 0, double theta = 0.0) {
    const std::size_t targets[2] = {q0, q1};
    sv.apply(core::kernel_op<double>(core::make_gate(kind, theta), targets));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of `steps` on every process, measured between barriers.
template <class Steps>
double timed(Steps steps) {
    MPI_Barrier(MPI_COMM_WORLD);
    const auto start = std::chrono::steady_clock::now();
    steps();
    MPI_Barrier(MPI_COMM_WORLD);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_mpi QUBITS [LAYERS]\n");
        return 2;
    }
    const std::size_t n = std::strtoul(argv[1], nullptr, 10);
    const std::size_t layers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10;
    const mpi::WorldInfo world = mpi::world();
    Sv sv(n);
    const std::size_t n_local = sv.n_local();

    // As the engine's static path runs it: all gates in one look-ahead window.
    std::vector<core::KernelOp<double>> calls;
    const auto call = [&](core::GateKind kind, std::size_t q0, std::size_t q1, double theta) {
        const std::size_t targets[2] = {q0, q1};
        calls.push_back(core::kernel_op<double>(core::make_gate(kind, theta), targets));
    };
    for (std::size_t l = 0; l < layers; ++l) {
        for (std::size_t q = 0; q < n; ++q) {
            call(core::GateKind::Rx, q, 0, 0.1 + 0.01 * double(q + l));
            call(core::GateKind::Rz, q, 0, 0.2 + 0.01 * double(q + l));
        }
        for (std::size_t q = 0; q + 1 < n; ++q) call(core::GateKind::CNOT, q, q + 1, 0.0);
    }
    const double layered = timed([&] {
        sv.apply_all(calls);
        sv.settle();
    });
    const std::uint64_t layered_exchanges = sv.exchanges(), layered_bytes = sv.bytes_sent();
    const std::size_t layered_gates = layers * (3 * n - 1);

    constexpr std::size_t kGates = 40;
    const double local = timed([&] {
        for (std::size_t g = 0; g < kGates; ++g) gate(sv, core::GateKind::Rx, g % n_local, 0, 0.3);
    });
    double global = 0.0;
    std::uint64_t global_bytes = 0;
    if (world.size > 1) {
        const std::uint64_t before = sv.bytes_sent();
        // The top qubit and the highest local one take turns on the highest
        // local position: every gate moves half the slice each way.
        global = timed([&] {
            for (std::size_t g = 0; g < kGates; ++g)
                gate(sv, core::GateKind::Rx, g % 2 ? n_local - 1 : n - 1, 0, 0.3);
            sv.settle();
        });
        global_bytes = (sv.bytes_sent() - before) / kGates;
    }
    if (world.rank == 0) {
        std::printf("qubits %zu processes %d slice %zu qubits (%.1f MiB)\n", n, world.size, n_local,
                    double(std::size_t{16} << n_local) / (1 << 20));
        std::printf("layered %zu layers: %zu gates %.3f s, %.2f ms/gate, %llu exchanges, %.1f MiB sent per process\n",
                    layers, layered_gates, layered, 1e3 * layered / double(layered_gates),
                    static_cast<unsigned long long>(layered_exchanges), double(layered_bytes) / (1 << 20));
        std::printf("local gate: %.2f ms\n", 1e3 * local / kGates);
        if (world.size > 1)
            std::printf("global gate: %.2f ms, %.1f MiB sent per process per gate\n", 1e3 * global / kGates,
                        double(global_bytes) / (1 << 20));
    }
    return 0;
}
