#pragma once
// The MPI world of this process: launch detection, lazy initialisation and
// the few collective steps the distributed state vector is built from. This
// layer knows no circuits; the engine converts instructions to its operations.
//
// Every function below except launched_by_mpi_launcher is collective: all
// processes of the world call it in the same order.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo::mpi {

// A failed MPI call. The world cannot be trusted afterwards: later
// distributed runs are refused and the process aborts the job at exit
// instead of waiting in MPI_Finalize for peers that may be gone.
class MpiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when an MPI launcher (mpirun / mpiexec) started this process, read from
// the launcher's environment only: nothing is initialised here.
bool launched_by_mpi_launcher();

struct WorldInfo {
    int rank = 0;
    int size = 1;
};

// Initialises MPI on first use (MPI_Init_thread, serialised calls from any
// thread) and registers MPI_Finalize at process exit. Throws MpiError when
// initialisation fails or the world is broken.
WorldInfo world();

// Distributed runs and the steps of one run hold this lock: MPI calls of two
// runs on different threads must never interleave.
std::mutex& world_lock();

// Counts one collective section (a run, a gather) on this process; every
// process counts the same sections. A process that exits tells the others its
// count, so one left waiting in a later section ends with MpiError.
void begin_section();

// Marks the world as broken (an exception left a run in the middle of its
// collective steps, so peers may wait for messages that never come).
void mark_broken(const std::string& reason);

// The running sum carried from rank to rank: rank r waits for the value of
// rank r - 1 (0.0 on rank 0), passes it through `local_part`, which continues
// the sum over its own amplitudes in index order, and hands the result on.
// Every rank receives the last rank's total.
double ordered_sum(const std::function<double(double)>& local_part);

// The same with an arbitrary trivially copyable carry of `bytes` bytes;
// `carry` holds the start value on entry and the last rank's value on return.
void ordered_scan(void* carry, std::size_t bytes, const std::function<void(void*)>& local_part);

// Every rank's values, concatenated in rank order, on every rank.
std::vector<std::uint64_t> all_gather(std::span<const std::uint64_t> mine);

// True on every rank when `flag` is true on every rank.
bool all_true(bool flag);

// Rank 0's bytes on every rank.
void broadcast(void* data, std::size_t bytes);

// True on every rank when every rank's words equal rank 0's: the check that
// processes were given the same request before they wait for each other.
bool same_as_root(std::span<const std::uint64_t> mine);

// Runs `check` (a memory check) on every rank and refuses on all of them
// when it refuses on one: that rank rethrows its own error, the others throw
// core::UserError(elsewhere). Errors of any other type propagate at once,
// for they are the same on every rank.
template <class Refusal, class Error, class Check>
void refuse_together(Check&& check, const std::string& elsewhere) {
    std::exception_ptr refusal;
    try {
        check();
    } catch (const Refusal&) {
        refusal = std::current_exception();
    }
    if (!all_true(!refusal)) {
        if (refusal) std::rethrow_exception(refusal);
        throw Error(elsewhere);
    }
}

// Exchanges `bytes` bytes with `partner`: sends from `send`, receives into
// `recv` (distinct buffers).
void exchange(int partner, const void* send, void* recv, std::size_t bytes);

// Receives / sends `bytes` bytes from / to `peer` (point to point, blocking).
void receive(int peer, void* data, std::size_t bytes);
void send(int peer, const void* data, std::size_t bytes);

// The amplitudes of every rank, concatenated in rank order, on every rank.
void all_gather_bytes(const void* mine, std::size_t bytes_per_rank, void* all);

}  // namespace lumo::mpi
