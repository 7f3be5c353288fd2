/*
 * Turns observables into flat Pauli masks with weights and per-observable term ranges, then folds
 * per-term Pauli values back into one complex value per observable through combine. Exact values
 * come from a state vector, a density matrix or, collectively over MPI ranks, a distributed state
 * vector whose per-rank partial sums are all-gathered and combined in rank order on every process.
 * ShotExpectations keeps a reference to a CompiledObservables, so that object must outlive it. It
 * also stores one row of values per shot and averages them in shot order, so the order in which
 * rows are written does not change the result.
 */
#include "simulator/expectation.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/memory_limit.hpp"
#include "core/text_forms.hpp"

#ifdef LUMO_WITH_MPI
#include "mpi/world.hpp"
#endif

namespace lumo::simulator {

namespace {

// Masks of a label written qubit 0 last.
core::PauliMask mask_of(const std::string& label) {
    core::PauliMask m;
    const std::size_t n = label.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Character i is qubit n-1-i. For "XZ", X sets bit 1 of x and Z sets bit 0 of z, and Y
        // sets both masks; any other character sets nothing.
        const std::uint64_t bit = std::uint64_t{1} << (n - 1 - i);
        const char c = label[i];
        if (c == 'X' || c == 'Y') m.x |= bit;
        if (c == 'Z' || c == 'Y') m.z |= bit;
    }
    return m;
}

}  // namespace

CompiledObservables::CompiledObservables(std::span<const core::Observable> observables, std::size_t n_qubits) {
    for (std::size_t o = 0; o < observables.size(); ++o) {
        const core::Observable& obs = observables[o];
        if (obs.num_qubits() > n_qubits) {
            // The first term that reaches beyond the circuit, else the first.
            const auto& terms = obs.terms();
            std::size_t bad = 0;
            for (std::size_t i = 0; i < terms.size(); ++i) {
                // The label's first num_qubits - n_qubits characters are checked. With 5 and 3, a
                // term fails if its first or second character is not 'I'. An all-'I' label gives
                // npos, which never passes the test.
                if (terms[i].label.find_first_not_of('I') < obs.num_qubits() - n_qubits) {
                    bad = i;
                    break;
                }
            }
            // An observable with no terms has no label to quote.
            const std::string term = terms.empty() ? std::string("(no terms)") : core::quote_str(terms[bad].label);
            throw core::UserError("observable " + std::to_string(o) + " term " + term + " acts on " +
                                  std::to_string(obs.num_qubits()) + " qubits, more than the circuit's " +
                                  std::to_string(n_qubits));
        }
        // Records where this observable's terms start in the flat masks_/weights_ and how many
        // there are, so combine can sum each observable over its own slice.
        ranges_.push_back({masks_.size(), obs.terms().size()});
        for (const core::PauliTerm& t : obs.terms()) {
            masks_.push_back(mask_of(t.label));
            weights_.push_back(t.coeff);
        }
        // Once any observable has a non-real weight, the whole set is treated as complex.
        complex_ = complex_ || !obs.is_real();
    }
}

std::uint64_t CompiledObservables::digest() const {
    // The words that define the request.
    core::Fnv1a h;
    // Only the counts are hashed, because each range's start follows from the counts before it.
    // Hashing the observable count and each count still separates two observables of one term each
    // from one observable of two terms.
    h.word(ranges_.size());
    for (const Range& r : ranges_) h.word(r.count);
    for (std::size_t i = 0; i < masks_.size(); ++i) {
        h.word(masks_[i].x).word(masks_[i].z).real(weights_[i].re).real(weights_[i].im);
    }
    return h.value();
}

ExpectationValues CompiledObservables::combine(std::span<const double> term_values) const {
    ExpectationValues out;
    out.is_complex = complex_;
    for (const Range& r : ranges_) {
        double re = 0.0, im = 0.0;
        // term_values must line up with masks(). Each term value is real, so the real and
        // imaginary weight parts accumulate separately.
        for (std::size_t i = r.first; i < r.first + r.count; ++i) {
            re += weights_[i].re * term_values[i];
            im += weights_[i].im * term_values[i];
        }
        out.values.push_back({re, im});
        // Exact values carry a standard error of 0.
        out.standard_errors.push_back(0.0);
    }
    return out;
}

template <class T>
ExpectationValues exact_expectations(const CompiledObservables& obs, const core::StateVector<T>& state) {
    // With no observables, the result has empty vectors and is_complex false, without touching the
    // state.
    if (obs.empty()) return {};
    return obs.combine(core::pauli_expectations(state, obs.masks()));
}

template <class T>
ExpectationValues exact_expectations(const CompiledObservables& obs, const core::DensityMatrix<T>& rho) {
    if (obs.empty()) return {};
    return obs.combine(core::pauli_expectations(rho, obs.masks()));
}

namespace {

// Every shot's values are kept until the end; checked before they are taken.
std::size_t shot_value_count(std::size_t trajectories, std::size_t observables) {
    if (observables == 0) return 0;
    const core::MemoryLimit limit = core::usable_memory();
    // Dividing the byte limit, rather than multiplying trajectories by observables, keeps the
    // check itself from overflowing. Any count that passes has a product that fits within the
    // limit.
    const std::size_t most = limit.bytes / sizeof(core::C64) / observables;
    if (trajectories > most) {
        throw core::StateTooLargeError("expectation values of " + std::to_string(trajectories) + " shots for " +
                                           std::to_string(observables) + " observables need more than " +
                                           limit.description,
                                       0);
    }
    return trajectories * observables;
}

}  // namespace

#ifdef LUMO_WITH_MPI

ShotExpectations collective_shot_expectations(const CompiledObservables& obs, std::size_t shots) {
    // Each process tests its own memory limit. Zero shots counts as one, matching the
    // ShotExpectations constructor.
    mpi::refuse_together<core::StateTooLargeError, core::UserError>(
        [&] { (void)shot_value_count(std::max<std::size_t>(shots, 1), obs.count()); },
        "mpi_statevector: another process cannot keep the expectation values of every shot");
    return ShotExpectations(obs, shots);
}

template <class T>
ExpectationValues exact_expectations(const CompiledObservables& obs, const mpi::DistributedStateVector<T>& sv) {
    if (obs.empty()) return {};
    const auto masks = obs.masks();
    const std::span<const core::Complex<T>> slice(sv.slice().amplitudes());
    const std::size_t n_local = sv.n_local();
    const std::uint64_t offset = sv.offset();
    // Terms sharing an x mask pair the same amplitudes, so each group needs at most one exchange.
    const auto groups = core::group_by_x(masks);
    // This rank's subtree sum of every term (0 where it owns no leaves).
    std::vector<double> mine(masks.size(), 0.0);
    for (const core::PauliGroup& g : groups) {
        // Bits of x at or above n_local flip the rank index. With n_local 10 and x =
        // 0b10000000001, the partner is rank ^ 1.
        const bool remote = g.x != 0 && (g.x >> n_local) != 0;
        std::vector<double> sums;
        if (!remote) {
            sums = core::slice_group_sums<T>(slice, offset, nullptr, g, masks);
        } else {
            // The partner slice arrives in pieces; each piece's leaves form a
            // subtree of the slice's, combined in order.
            const int partner = sv.rank() ^ static_cast<int>(g.x >> n_local);
            const bool owner = core::slice_leaves(g.x, offset, n_local).count != 0;
            // The piece size is the chunk size in amplitudes, rounded down to a power of two and
            // capped at the slice size, so pieces tile the slice exactly.
            const std::size_t piece =
                std::min(slice.size(), std::bit_floor(mpi::kExchangeChunkBytes / sizeof(core::Complex<T>)));
            // These are the bits of x below n_local that pick a different piece. XORing them with
            // a piece's start gives the partner's matching piece; lower bits stay inside a piece.
            const std::uint64_t x_high_local = g.x & ((std::uint64_t{1} << n_local) - 1) & ~std::uint64_t{piece - 1};
            std::vector<core::Complex<T>> buffer(piece);
            std::vector<std::vector<double>> parts;
            // Both partners step through a in the same order, so each send meets the matching
            // receive.
            for (std::size_t a = 0; a < slice.size(); a += piece) {
                const std::size_t from = a ^ x_high_local;
                if (owner) {
                    mpi::receive(partner, buffer.data(), piece * sizeof(core::Complex<T>));
                    parts.push_back(core::slice_group_sums<T>(slice.subspan(a, piece), offset + a, buffer.data(), g,
                                                              masks));
                } else {
                    mpi::send(partner, slice.data() + from, piece * sizeof(core::Complex<T>));
                }
            }
            if (owner) {
                for (std::size_t k = 0; k < g.members.size(); ++k) {
                    std::vector<double> column;
                    for (const auto& p : parts) column.push_back(p[k]);
                    // Each member's per-piece sums are tree-combined in piece order.
                    sums.push_back(core::tree_combine(column));
                }
            }
        }
        // A remote group on a non-owning rank yields no sums, leaving its entries at 0.
        for (std::size_t k = 0; k < sums.size(); ++k) mine[g.members[k]] = sums[k];
    }
    std::vector<std::uint64_t> bits(mine.size());
    // The doubles travel as raw 64-bit words, so the gather moves their exact bits.
    std::memcpy(bits.data(), mine.data(), bits.size() * sizeof(double));
    const std::vector<std::uint64_t> all = mpi::all_gather(bits);
    const std::size_t ranks = static_cast<std::size_t>(sv.size());
    std::vector<double> values(masks.size());
    for (const core::PauliGroup& g : groups) {
        // The ranks owning leaves, in leaf order (ascending rank).
        std::vector<std::size_t> owners;
        // Every process derives each rank's ownership from that rank's offset, r << n_local. The
        // ascending rank order makes the combination order, and so the bits, identical everywhere.
        for (std::size_t r = 0; r < ranks; ++r) {
            if (core::slice_leaves(g.x, static_cast<std::uint64_t>(r) << n_local, n_local).count != 0)
                owners.push_back(r);
        }
        for (const std::size_t m : g.members) {
            std::vector<double> column(owners.size());
            for (std::size_t i = 0; i < owners.size(); ++i) {
                std::memcpy(&column[i], &all[owners[i] * masks.size() + m], sizeof(double));
            }
            values[m] = core::pauli_value(masks[m], core::tree_combine(column), true);
        }
    }
    return obs.combine(values);
}

void check_same_observables(const CompiledObservables& obs) {
    // This digest is compared with the root's.
    const std::uint64_t mine[] = {obs.digest()};
    if (!mpi::same_as_root(mine)) {
        throw core::UserError(
            "mpi_statevector: the processes were given different observables; every process must pass the same "
            "observables to run(...)");
    }
}

template ExpectationValues exact_expectations<float>(const CompiledObservables&,
                                                     const mpi::DistributedStateVector<float>&);
template ExpectationValues exact_expectations<double>(const CompiledObservables&,
                                                      const mpi::DistributedStateVector<double>&);

#endif

// Zero shots is stored as one trajectory.
ShotExpectations::ShotExpectations(const CompiledObservables& obs, std::size_t shots)
    : obs_(obs),
      trajectories_(std::max<std::size_t>(shots, 1)),
      values_(shot_value_count(trajectories_, obs.count())) {}

void ShotExpectations::record_values(std::size_t shot, const ExpectationValues& values) {
    // There is no bounds check here. values.values must hold count() entries, and distinct shots
    // write disjoint rows, which is what lets threads record concurrently.
    const auto row = static_cast<std::ptrdiff_t>(shot * obs_.count());
    std::copy(values.values.begin(), values.values.end(), values_.begin() + row);
}

void ShotExpectations::load_rows(std::size_t first_shot, std::span<const core::C64> rows) {
    const std::size_t at = first_shot * obs_.count();
    // at is checked first, so size - at cannot wrap.
    if (at > values_.size() || rows.size() > values_.size() - at) core::fault("ShotExpectations: rows outside the run");
    std::copy(rows.begin(), rows.end(), values_.begin() + static_cast<std::ptrdiff_t>(at));
}

ExpectationValues ShotExpectations::mean() const {
    ExpectationValues out;
    if (obs_.empty()) return out;
    const std::size_t k = obs_.count();
    const double n = static_cast<double>(trajectories_);
    out.is_complex = obs_.is_complex();
    for (std::size_t o = 0; o < k; ++o) {
        double re = 0.0, im = 0.0;
        for (std::size_t s = 0; s < trajectories_; ++s) {
            re += values_[s * k + o].re;
            im += values_[s * k + o].im;
        }
        const core::C64 m{re / n, im / n};
        double sq = 0.0;
        // This sums the squared magnitudes of each shot's deviation from the mean.
        for (std::size_t s = 0; s < trajectories_; ++s) sq += (values_[s * k + o] - m).norm_sq();
        out.values.push_back(m);
        // The standard error is sqrt(sq / (n(n-1))). For real values 1 and 3, the mean is 2, sq is
        // 2 and the error is sqrt(2/2) = 1.
        out.standard_errors.push_back(trajectories_ > 1 ? std::sqrt(sq / (n * (n - 1.0)))
                                                         : std::numeric_limits<double>::quiet_NaN());
    }
    return out;
}

// These instantiate the state-vector and density-matrix overloads for float and double.
#define LUMO_INSTANTIATE(T)                                                                                \
    template ExpectationValues exact_expectations<T>(const CompiledObservables&, const core::StateVector<T>&); \
    template ExpectationValues exact_expectations<T>(const CompiledObservables&, const core::DensityMatrix<T>&);
LUMO_INSTANTIATE(float)
LUMO_INSTANTIATE(double)
#undef LUMO_INSTANTIATE

}  // namespace lumo::simulator
