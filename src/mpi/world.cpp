#include "mpi/world.hpp"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumo::mpi {

namespace {

std::mutex g_init_lock;
bool g_initialised = false;
std::atomic<bool> g_broken{false};
std::string g_broken_reason;
WorldInfo g_info;

constexpr int kTag = 7100;
// MPI counts are int: large transfers go in pieces of 1 GiB.
constexpr std::size_t kMaxMessage = std::size_t{1} << 30;

void check(int rc, const char* what) {
    if (rc == MPI_SUCCESS) return;
    char text[MPI_MAX_ERROR_STRING];
    int len = 0;
    MPI_Error_string(rc, text, &len);
    const std::string message = std::string("mpi_statevector: ") + what + " 실패: " + std::string(text, len);
    mark_broken(message);
    throw MpiError(message);
}

void finalise_at_exit() {
    int finalised = 0;
    MPI_Finalized(&finalised);
    if (finalised) return;
    if (g_broken) {
        // Peers may be blocked waiting for this process: end the whole job
        // rather than wait for them in MPI_Finalize.
        std::fprintf(stderr, "%s\n", g_broken_reason.c_str());
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Finalize();
}

}  // namespace

bool launched_by_mpi_launcher() {
    // Open MPI, then the PMI/PMIx variables that other launchers (MPICH's
    // hydra, Slurm's srun) set.
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"}) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

WorldInfo world() {
    std::lock_guard guard(g_init_lock);
    if (g_broken) throw MpiError(g_broken_reason + " (이후의 분산 실행은 거부됩니다)");
    if (g_initialised) return g_info;
    int already = 0;
    MPI_Initialized(&already);
    if (!already) {
        int provided = 0;
        if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS) {
            throw MpiError("mpi_statevector: MPI_Init_thread 실패");
        }
        std::atexit(finalise_at_exit);
        if (provided < MPI_THREAD_SERIALIZED) {
            // Runs may start on any Python thread (one at a time).
            mark_broken("mpi_statevector: MPI 라이브러리가 MPI_THREAD_SERIALIZED 를 지원하지 않습니다");
            throw MpiError(g_broken_reason);
        }
    }
    // Failures come back as codes and become MpiError, so a dead peer ends
    // with a message instead of an abort without one.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_rank(MPI_COMM_WORLD, &g_info.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &g_info.size);
    g_initialised = true;
    return g_info;
}

std::mutex& world_lock() {
    static std::mutex lock;
    return lock;
}

void mark_broken(const std::string& reason) {
    if (!g_broken.exchange(true)) g_broken_reason = reason;
}

double ordered_sum(const std::function<double(double)>& local_part) {
    double acc = 0.0;
    ordered_scan(&acc, sizeof acc, [&](void* carry) {
        auto* value = static_cast<double*>(carry);
        *value = local_part(*value);
    });
    return acc;
}

void ordered_scan(void* carry, std::size_t bytes, const std::function<void(void*)>& local_part) {
    const int rank = g_info.rank, size = g_info.size;
    const int n = static_cast<int>(bytes);
    if (rank > 0) check(MPI_Recv(carry, n, MPI_BYTE, rank - 1, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE), "MPI_Recv");
    local_part(carry);
    if (rank + 1 < size) check(MPI_Send(carry, n, MPI_BYTE, rank + 1, kTag, MPI_COMM_WORLD), "MPI_Send");
    check(MPI_Bcast(carry, n, MPI_BYTE, size - 1, MPI_COMM_WORLD), "MPI_Bcast");
}

std::vector<std::uint64_t> all_gather(std::span<const std::uint64_t> mine) {
    const int size = g_info.size;
    std::vector<int> lengths(size), displs(size);
    const int own = static_cast<int>(mine.size());
    check(MPI_Allgather(&own, 1, MPI_INT, lengths.data(), 1, MPI_INT, MPI_COMM_WORLD), "MPI_Allgather");
    std::size_t total = 0;
    for (int r = 0; r < size; ++r) {
        displs[r] = static_cast<int>(total);
        total += static_cast<std::size_t>(lengths[r]);
    }
    std::vector<std::uint64_t> all(total);
    check(MPI_Allgatherv(mine.data(), own, MPI_UINT64_T, all.data(), lengths.data(), displs.data(), MPI_UINT64_T,
                         MPI_COMM_WORLD),
          "MPI_Allgatherv");
    return all;
}

bool all_true(bool flag) {
    int mine = flag ? 1 : 0, all = 0;
    check(MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD), "MPI_Allreduce");
    return all != 0;
}

void broadcast(void* data, std::size_t bytes) {
    check(MPI_Bcast(data, static_cast<int>(bytes), MPI_BYTE, 0, MPI_COMM_WORLD), "MPI_Bcast");
}

void exchange(int partner, const void* send, void* recv, std::size_t bytes) {
    const auto* s = static_cast<const char*>(send);
    auto* r = static_cast<char*>(recv);
    for (std::size_t done = 0; done < bytes;) {
        const int n = static_cast<int>(std::min(kMaxMessage, bytes - done));
        check(MPI_Sendrecv(s + done, n, MPI_BYTE, partner, kTag, r + done, n, MPI_BYTE, partner, kTag,
                           MPI_COMM_WORLD, MPI_STATUS_IGNORE),
              "MPI_Sendrecv");
        done += static_cast<std::size_t>(n);
    }
}

void receive(int peer, void* data, std::size_t bytes) {
    auto* d = static_cast<char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        const int n = static_cast<int>(std::min(kMaxMessage, bytes - done));
        check(MPI_Recv(d + done, n, MPI_BYTE, peer, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE), "MPI_Recv");
        done += static_cast<std::size_t>(n);
    }
}

void send(int peer, const void* data, std::size_t bytes) {
    const auto* d = static_cast<const char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        const int n = static_cast<int>(std::min(kMaxMessage, bytes - done));
        check(MPI_Send(d + done, n, MPI_BYTE, peer, kTag, MPI_COMM_WORLD), "MPI_Send");
        done += static_cast<std::size_t>(n);
    }
}

void all_gather_bytes(const void* mine, std::size_t bytes_per_rank, void* all) {
    // In pieces so every count fits an int.
    const int size = g_info.size;
    auto* out = static_cast<char*>(all);
    const auto* in = static_cast<const char*>(mine);
    std::vector<char> piece;
    for (std::size_t done = 0; done < bytes_per_rank;) {
        const std::size_t n = std::min((std::size_t{1} << 26) / static_cast<std::size_t>(size), bytes_per_rank - done);
        piece.resize(n * static_cast<std::size_t>(size));
        check(MPI_Allgather(in + done, static_cast<int>(n), MPI_BYTE, piece.data(), static_cast<int>(n), MPI_BYTE,
                            MPI_COMM_WORLD),
              "MPI_Allgather");
        for (int r = 0; r < size; ++r)
            std::copy_n(piece.data() + static_cast<std::size_t>(r) * n, n,
                        out + static_cast<std::size_t>(r) * bytes_per_rank + done);
        done += n;
    }
}

}  // namespace lumo::mpi
