/*
 * Wraps MPI_COMM_WORLD for the distributed state vector. It provides lazy initialisation at
 * MPI_THREAD_SERIALIZED, point-to-point transfers cut into pieces of at most 1 GiB, collectives,
 * and a rank-to-rank ordered scan. Every wait polls nonblocking requests and probes for leave
 * messages, so a peer that exited before the current section becomes an MpiError rather than a
 * hang. Failures come back as codes; check turns them into MpiError and latches a broken flag.
 * After that, world() refuses, and exit aborts the job instead of finalising.
 */
#include "mpi/world.hpp"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace lumo::mpi {

namespace {

std::mutex g_init_lock;
bool g_initialised = false;
// Atomic because mark_broken and the exit handler may run on different threads; only the first
// caller to set it writes g_broken_reason.
std::atomic<bool> g_broken{false};
std::string g_broken_reason;
WorldInfo g_info;

constexpr int kTag = 7100;
// A process leaving (at exit) tells the others how many collective sections
// it took part in; one waiting in a later section would wait forever.
constexpr int kLeaveTag = 7101;
// Counts the collective sections this process has entered; begin_section increments it, and it is
// compared against a leaver's count.
std::uint64_t g_sections = 0;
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

void watch_for_leavers() {
    int arrived = 0;
    MPI_Status status;
    check(MPI_Iprobe(MPI_ANY_SOURCE, kLeaveTag, MPI_COMM_WORLD, &arrived, &status), "MPI_Iprobe");
    if (!arrived) return;
    std::uint64_t their_sections = 0;
    check(MPI_Recv(&their_sections, 1, MPI_UINT64_T, status.MPI_SOURCE, kLeaveTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
          "MPI_Recv");
    // A leaver that entered as many sections as this process saw this one through. For example, a
    // leaver at 3 while this process is in section 4 will never arrive.
    if (their_sections >= g_sections) return;  // it saw this section through
    const std::string message = "mpi_statevector: 프로세스 " + std::to_string(status.MPI_SOURCE) +
                                " 가 이 분산 호출에 참여하지 않고 종료했습니다 (모든 프로세스가 같은 순서로 같은 "
                                "호출을 해야 합니다)";
    mark_broken(message);
    throw MpiError(message);
}

// Completes the requests; meanwhile notices that a peer has left.
void wait(MPI_Request* requests, int count, const char* what) {
    // Polls instead of blocking in MPI_Waitall, so leave messages are noticed while a transfer is
    // pending.
    for (;;) {
        int done = 0;
        check(MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE), what);
        if (done) return;
        watch_for_leavers();
        std::this_thread::yield();  // processes may outnumber cores
    }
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
    // Tells each peer how many sections this process entered; freeing the requests unwaited means
    // a peer that never probes cannot hold up exit.
    for (int peer = 0; peer < g_info.size; ++peer) {
        if (peer == g_info.rank) continue;
        MPI_Request request;
        if (MPI_Isend(&g_sections, 1, MPI_UINT64_T, peer, kLeaveTag, MPI_COMM_WORLD, &request) == MPI_SUCCESS)
            MPI_Request_free(&request);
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
    // Later calls return the cached rank and size, but only while the world is not broken.
    if (g_initialised) return g_info;
    int already = 0;
    MPI_Initialized(&already);
    // When MPI was initialised elsewhere, neither the exit handler nor the thread-level check is
    // set up here.
    if (!already) {
        int provided = 0;
        if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS) {
            throw MpiError("mpi_statevector: MPI_Init_thread 실패");
        }
        // Registered before the thread-level check, so MPI is still finalised, or aborted as
        // broken, when that check fails.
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

void begin_section() { ++g_sections; }

void mark_broken(const std::string& reason) {
    // exchange makes the first reason stick; later reasons are dropped.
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

// Ranks take turns: rank r waits for r - 1's carry, applies its part, and passes the carry on. The
// last rank then broadcasts the final carry, so every rank returns the same bytes. The chain
// serialises the ranks.
void ordered_scan(void* carry, std::size_t bytes, const std::function<void(void*)>& local_part) {
    const int rank = g_info.rank, size = g_info.size;
    if (rank > 0) receive(rank - 1, carry, bytes);
    local_part(carry);
    if (rank + 1 < size) send(rank + 1, carry, bytes);
    MPI_Request request;
    check(MPI_Ibcast(carry, static_cast<int>(bytes), MPI_BYTE, size - 1, MPI_COMM_WORLD, &request), "MPI_Ibcast");
    wait(&request, 1, "MPI_Ibcast");
}

// Two rounds are needed: first every rank's length, whose prefix sums give the displacements
// (lengths 2, 0, 3 give 0, 2, 2), then the variable-length gather in rank order.
std::vector<std::uint64_t> all_gather(std::span<const std::uint64_t> mine) {
    const int size = g_info.size;
    std::vector<int> lengths(size), displs(size);
    const int own = static_cast<int>(mine.size());
    MPI_Request request;
    check(MPI_Iallgather(&own, 1, MPI_INT, lengths.data(), 1, MPI_INT, MPI_COMM_WORLD, &request), "MPI_Iallgather");
    wait(&request, 1, "MPI_Iallgather");
    std::size_t total = 0;
    for (int r = 0; r < size; ++r) {
        displs[r] = static_cast<int>(total);
        total += static_cast<std::size_t>(lengths[r]);
    }
    std::vector<std::uint64_t> all(total);
    check(MPI_Iallgatherv(mine.data(), own, MPI_UINT64_T, all.data(), lengths.data(), displs.data(), MPI_UINT64_T,
                          MPI_COMM_WORLD, &request),
          "MPI_Iallgatherv");
    wait(&request, 1, "MPI_Iallgatherv");
    return all;
}

bool all_true(bool flag) {
    // MPI_MIN over 0 and 1 acts as a logical and: one false rank makes every rank see false.
    int mine = flag ? 1 : 0, all = 0;
    MPI_Request request;
    check(MPI_Iallreduce(&mine, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD, &request), "MPI_Iallreduce");
    wait(&request, 1, "MPI_Iallreduce");
    return all != 0;
}

bool same_as_root(std::span<const std::uint64_t> mine) {
    // root starts as this rank's copy and is overwritten with rank 0's values; every rank must
    // pass the same length, because the broadcast uses this rank's byte count.
    std::vector<std::uint64_t> root(mine.begin(), mine.end());
    broadcast(root.data(), root.size() * sizeof(std::uint64_t));
    return all_true(std::equal(mine.begin(), mine.end(), root.begin()));
}

void broadcast(void* data, std::size_t bytes) {
    MPI_Request request;
    check(MPI_Ibcast(data, static_cast<int>(bytes), MPI_BYTE, 0, MPI_COMM_WORLD, &request), "MPI_Ibcast");
    wait(&request, 1, "MPI_Ibcast");
}

void exchange(int partner, const void* send, void* recv, std::size_t bytes) {
    const auto* s = static_cast<const char*>(send);
    auto* r = static_cast<char*>(recv);
    for (std::size_t done = 0; done < bytes;) {
        const int n = static_cast<int>(std::min(kMaxMessage, bytes - done));
        MPI_Request requests[2];
        // The receive is posted before the send, so two partners exchanging at once each find a
        // matching receive; both sides pass the same byte count so the pieces line up.
        check(MPI_Irecv(r + done, n, MPI_BYTE, partner, kTag, MPI_COMM_WORLD, &requests[0]), "MPI_Irecv");
        check(MPI_Isend(s + done, n, MPI_BYTE, partner, kTag, MPI_COMM_WORLD, &requests[1]), "MPI_Isend");
        wait(requests, 2, "MPI_Sendrecv");
        done += static_cast<std::size_t>(n);
    }
}

void receive(int peer, void* data, std::size_t bytes) {
    auto* d = static_cast<char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        // Same 1 GiB pieces as send, matched piece for piece with the peer's send.
        const int n = static_cast<int>(std::min(kMaxMessage, bytes - done));
        MPI_Request request;
        check(MPI_Irecv(d + done, n, MPI_BYTE, peer, kTag, MPI_COMM_WORLD, &request), "MPI_Irecv");
        wait(&request, 1, "MPI_Recv");
        done += static_cast<std::size_t>(n);
    }
}

void send(int peer, const void* data, std::size_t bytes) {
    const auto* d = static_cast<const char*>(data);
    for (std::size_t done = 0; done < bytes;) {
        const int n = static_cast<int>(std::min(kMaxMessage, bytes - done));
        MPI_Request request;
        check(MPI_Isend(d + done, n, MPI_BYTE, peer, kTag, MPI_COMM_WORLD, &request), "MPI_Isend");
        wait(&request, 1, "MPI_Send");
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
        // Each round gathers n bytes from every rank into n times size bytes, about 64 MiB in all:
        // with 4 ranks that is 16 MiB per rank per round.
        const std::size_t n = std::min((std::size_t{1} << 26) / static_cast<std::size_t>(size), bytes_per_rank - done);
        piece.resize(n * static_cast<std::size_t>(size));
        MPI_Request request;
        check(MPI_Iallgather(in + done, static_cast<int>(n), MPI_BYTE, piece.data(), static_cast<int>(n), MPI_BYTE,
                             MPI_COMM_WORLD, &request),
              "MPI_Iallgather");
        wait(&request, 1, "MPI_Iallgather");
        // Rank r's piece lands at r times bytes_per_rank plus done, so each rank's whole block
        // ends up contiguous, in rank order.
        for (int r = 0; r < size; ++r)
            std::copy_n(piece.data() + static_cast<std::size_t>(r) * n, n,
                        out + static_cast<std::size_t>(r) * bytes_per_rank + done);
        done += n;
    }
}

}  // namespace lumo::mpi
