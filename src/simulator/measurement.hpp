#pragma once
// Turning states into classical outcomes: the cumulative distribution, shot
// sampling with its two key formats, and the one-qubit collapse and reset of
// a state vector. Every function draws from the run's generator in program
// order: one 64-bit draw per sampled shot, per measurement and per reset.
// Every sum is a sequential loop so its order (index order) is fixed; passes
// that only write may share the pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/rng.hpp"
#include "core/statevector.hpp"

namespace lumo::simulator {

using CountsMap = std::unordered_map<std::string, std::uint64_t>;
// (qubit, classical bit), one pair per terminal measurement in circuit order.
using CbitPair = std::pair<std::size_t, std::size_t>;

// cdf[i] = p_0 + ... + p_i summed in 64 bits in index order (for 32-bit
// states each p_i is formed in 32 bits), last entry set to exactly 1.0.
template <class T>
std::vector<double> build_cdf(const core::StateVector<T>& sv);

// The same over given probabilities (e.g. a density matrix's diagonal), each
// term clamped below at 0 (NaN counts as 0). An empty span gives an empty list.
std::vector<double> build_cdf(std::span<const double> probabilities);

// Number of cdf entries <= u (first entry strictly greater than u), capped at
// cdf.size() - 1. The cdf must not be empty.
std::size_t outcome_index(std::span<const double> cdf, double u);

// `index` in binary with exactly n_qubits digits, qubit 0 rightmost.
std::string qubit_key(std::uint64_t index, std::size_t n_qubits);

// Exactly n_cbits characters, classical bit 0 rightmost: bit q of `index` for
// each pair (q, c) in order with c < n_cbits (later pairs overwrite earlier
// ones, others are skipped); unmapped bits are 0.
std::string cbit_key(std::uint64_t index, std::span<const CbitPair> cbit_map, std::size_t n_cbits);

// Shot loops over a prepared cdf: the table-based sampler, also the reference
// the other methods are compared with. Shots 0 gives an empty map and draws
// nothing.
CountsMap sample_cdf(std::span<const double> cdf, std::size_t n_qubits, std::uint64_t shots,
                     core::ChaCha12Rng& rng);
CountsMap sample_cdf_with_cbit_map(std::span<const double> cdf, std::uint64_t shots,
                                   std::span<const CbitPair> cbit_map, std::size_t n_cbits,
                                   core::ChaCha12Rng& rng);

// Draws are taken, sorted and matched against the cumulative sums in batches
// of this many shots.
inline constexpr std::uint64_t kSampleBatch = std::uint64_t{1} << 20;

// Draws `shots` uniforms batch by batch; each batch is sorted and handed to
// `match` (only counts come out, so the order of draws inside a batch does not
// matter). Shots 0 draws nothing.
void for_sorted_draw_batches(std::uint64_t shots, core::ChaCha12Rng& rng,
                             const std::function<void(std::span<const double>)>& match);

// Where the streaming match of sorted draws stands: the running sum so far
// and the lowest draw without an outcome. A state held in pieces (a
// distributed slice) carries it from piece to piece in index order.
struct RunningMatch {
    double acc = 0.0;
    std::uint64_t next = 0;
};

// The streaming sampler over one piece of a state: `amps` are the entries of
// indices offset, offset + 1, ... of a state whose last index is `last` (that
// entry takes every draw still unplaced). emit(index, count) per outcome; the
// same outcomes as sampling the whole state at once.
template <class T>
void match_amplitudes(std::span<const core::Complex<T>> amps, std::uint64_t offset, std::uint64_t last,
                      std::span<const double> sorted, RunningMatch& at,
                      const std::function<void(std::uint64_t, std::uint64_t)>& emit);

// How the sorted draws of a batch meet the cumulative sums. Streaming forms
// the running sum on the fly (the same additions in the same order as the
// table), so it needs no memory beside the state but re-sums for every batch;
// a table holds one double per entry and is summed once. Both give every draw
// the same outcome.
enum class SamplingMethod { Streaming, Table };

// The table only where it is the faster choice (the shots take more than one
// batch) and it fits in physical memory beside the state of `state_bytes`.
SamplingMethod choose_sampling_method(std::size_t n_entries, std::size_t state_bytes, std::uint64_t shots);

// Bytes the sampler allocates beside the state: one batch of draws, and the
// table if `method` holds one. Saturates at SIZE_MAX.
std::size_t sampling_bytes(SamplingMethod method, std::size_t n_entries, std::uint64_t shots);

// A null method is chosen by choose_sampling_method; tests and benchmarks pin
// one to compare them.
template <class T>
CountsMap sample(const core::StateVector<T>& sv, std::uint64_t shots, core::ChaCha12Rng& rng,
                 std::optional<SamplingMethod> method = std::nullopt);

template <class T>
CountsMap sample_with_cbit_map(const core::StateVector<T>& sv, std::uint64_t shots,
                               std::span<const CbitPair> cbit_map, std::size_t n_cbits, core::ChaCha12Rng& rng,
                               std::optional<SamplingMethod> method = std::nullopt);

// The same over given probabilities (a density matrix's diagonal), each term
// clamped below at 0 as build_cdf does. An empty span gives an empty map and
// draws nothing.
CountsMap sample_probabilities(std::span<const double> probabilities, std::size_t n_qubits, std::uint64_t shots,
                               core::ChaCha12Rng& rng, std::optional<SamplingMethod> method = std::nullopt);
CountsMap sample_probabilities_with_cbit_map(std::span<const double> probabilities, std::uint64_t shots,
                                             std::span<const CbitPair> cbit_map, std::size_t n_cbits,
                                             core::ChaCha12Rng& rng,
                                             std::optional<SamplingMethod> method = std::nullopt);

// One draw; the running sum stops at the outcome, nothing is allocated.
template <class T>
std::uint64_t sample_once_index(const core::StateVector<T>& sv, core::ChaCha12Rng& rng);
// The same as an all-qubit key.
template <class T>
std::string sample_once(const core::StateVector<T>& sv, core::ChaCha12Rng& rng);

// Projective measurement of qubit q with collapse and renormalisation; returns
// 0 or 1. Outcome 1 exactly when the draw is below P(q = 1).
template <class T>
std::uint8_t measure_qubit_inplace(core::StateVector<T>& sv, std::size_t q, core::ChaCha12Rng& rng);

// Measures q (one draw, outcome discarded) and moves the survivor to q = 0.
template <class T>
void reset_qubit(core::StateVector<T>& sv, std::size_t q, core::ChaCha12Rng& rng);

}  // namespace lumo::simulator
