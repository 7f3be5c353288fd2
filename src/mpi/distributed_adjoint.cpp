/*
 * Kernels for a state vector split across ranks by its high qubits, with the low n_local bits held
 * in each process's slice. apply_pauli_sum writes a weighted Pauli sum of one state into another,
 * exchanging with partner ranks the pieces its X bits reach. adjoint_walk goes through the ops
 * from last to first, un-applying gates from psi and the lambdas and reading each derivative from
 * Walk as an overlap or as pair sums. Walk reduces per-chunk partials across ranks in chunk order;
 * when the target is a rank bit, it streams the upper halves of the pairs to the process holding
 * the lower halves.
 */
#include "mpi/distributed_adjoint.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "core/fault.hpp"
#include "core/pool.hpp"
#include "mpi/world.hpp"

namespace lumo::mpi {
namespace {

using std::size_t;

// Widens an amplitude to C64, so sums are kept in double even for float states.
template <class T>
core::C64 wide(core::Complex<T> a) {
    return {static_cast<double>(a.re), static_cast<double>(a.im)};
}

}  // namespace

template <class T>
void apply_pauli_sum(DistributedStateVector<T>& in, std::span<const core::PauliMask> masks,
                     std::span<const core::C64> weights, DistributedStateVector<T>& out) {
    // Aliasing is rejected because each output amplitude reads other input amplitudes, which an
    // in-place write could already have overwritten.
    if (masks.size() != weights.size() || in.n_qubits() != out.n_qubits() || &in == &out) {
        core::fault("mpi::apply_pauli_sum: mismatched arguments");
    }
    in.settle();
    out.settle();
    const size_t nl = in.n_local();
    const size_t slice = size_t{1} << nl;
    const std::uint64_t offset = in.offset();
    std::vector<core::C64> factors(masks.size());
    size_t remote = 0;
    for (size_t k = 0; k < masks.size(); ++k) {
        core::C64 f = weights[k];
        // Folds the i from each Y into the weight: each turn maps f to i·f, applied popcount mod 4
        // times. For example, x = z = 0b11 gives i^2, which negates the weight.
        for (int y = std::popcount(masks[k].x & masks[k].z) & 3; y > 0; --y) f = core::C64{-f.im, f.re};
        factors[k] = f;
        // Remote terms are counted one per term, so terms that share an exchange still each
        // reserve buffer space. With a budget of 2^20 amplitudes and 3 remote terms, the piece
        // below is bit_floor(349525) = 2^18.
        if ((masks[k].x >> nl) != 0) ++remote;
    }
    // Pieces small enough that one per remote term fits the buffer budget.
    const size_t piece = std::min(
        slice, std::bit_floor(std::max<size_t>(1, kAdjointBufferBytes / sizeof(core::Complex<T>) /
                                                      std::max<size_t>(1, remote))));
    const core::Complex<T>* src = in.slice().data();
    core::Complex<T>* dst = out.slice().data();
    std::vector<core::Complex<T>> buffer;
    std::vector<const core::Complex<T>*> from(masks.size());
    // Every rank walks the pieces in the same order, which lets each exchange below meet its
    // partner's matching one.
    for (size_t a = 0; a < slice; a += piece) {
        // The remote pieces this one reads, keyed (partner bits, piece offset):
        // the partner reads the same key from this process at the same step.
        std::map<std::pair<std::uint64_t, size_t>, size_t> keys;
        // Terms with the same partner and piece offset share one key, so a single exchange serves
        // them. Keys depend only on the masks, and std::map iterates them in sorted order, so both
        // ranks run their paired exchanges in step.
        for (size_t k = 0; k < masks.size(); ++k) {
            const std::uint64_t high = masks[k].x >> nl;
            if (high != 0) keys.emplace(std::make_pair(high, (masks[k].x & (slice - 1) & ~(piece - 1))), 0);
        }
        buffer.resize(keys.size() * piece);
        size_t slot = 0;
        for (auto& [key, at] : keys) {
            at = slot++;
            const int partner = in.rank() ^ static_cast<int>(key.first);
            // The exchange is given this rank's piece at a ^ offset, and the key's slot is filled
            // from the partner's piece at that same local position.
            exchange(partner, src + (a ^ key.second), buffer.data() + at * piece, piece * sizeof(core::Complex<T>));
        }
        // Because a is a multiple of piece and i < piece, (a + i) ^ x splits into the piece at a ^
        // (x's bits above piece) and the offset i ^ (x mod piece).
        for (size_t k = 0; k < masks.size(); ++k) {
            const std::uint64_t high = masks[k].x >> nl;
            const std::uint64_t low = masks[k].x & (slice - 1);
            // The source of amplitude a + i is from[k][i ^ (x mod piece)].
            from[k] = high == 0 ? src + (a ^ (low & ~(piece - 1)))
                                : buffer.data() + keys.at({high, low & ~(piece - 1)}) * piece;
        }
        // Chunks are kOverlapChunk amplitudes each. The extra chunk covers any remainder, and end
        // clamps it, leaving it empty when piece divides evenly.
        core::for_items(piece, piece / core::kOverlapChunk + 1, [&](size_t c0, size_t c1) {
            const size_t end = std::min(piece, c1 * core::kOverlapChunk);
            for (size_t i = c0 * core::kOverlapChunk; i < end; ++i) {
                const std::uint64_t global = offset + a + i;
                core::C64 acc{0.0, 0.0};
                for (size_t k = 0; k < masks.size(); ++k) {
                    // j is the input index that X^x sends to global. Z contributes (-1)^popcount(j
                    // & z), taken on the input index before the flip.
                    const std::uint64_t j = global ^ masks[k].x;
                    const core::C64 term = factors[k] * wide(from[k][i ^ (masks[k].x & (piece - 1))]);
                    acc = (std::popcount(j & masks[k].z) & 1) ? acc - term : acc + term;
                }
                // The result is narrowed back to T only after every term has been summed in
                // double.
                dst[a + i] = {static_cast<T>(acc.re), static_cast<T>(acc.im)};
            }
        });
    }
}

namespace {

template <class T>
class Walk {
public:
    Walk(DistributedStateVector<T>& psi, std::span<DistributedStateVector<T>* const> lambdas)
        : psi_(psi), lambdas_(lambdas) {}

    // 2 Re <lambda_r| D |psi> for the op's qubits, the same bits as the whole state's.
    double overlap(const core::AdjointDerivative& derivative, size_t target, std::optional<size_t> control,
                   size_t r) {
        const size_t n = psi_.n_qubits();
        const std::vector<double> partial =
            chunk_partials(target, control, r, 1, [&](const Pieces& x, core::OverlapChunks chunks, double* out) {
                core::derivative_overlap_chunks(x.l_lo, x.l_hi, x.p_lo, x.p_hi, x.base, derivative.matrix, n, target,
                                                control, chunks, out);
            });
        // The chunks in order, carried from rank to rank as one process adds them.
        const double total = ordered_sum([&](double acc) {
            for (const double v : partial) acc += v;
            return acc;
        });
        return 2.0 * total;
    }

    // The pair sums of the op's qubits, the same bits as the whole state's.
    std::array<double, core::kPairSums> pair_sums(size_t target, std::optional<size_t> control, size_t r,
                                                  bool skew) {
        const size_t n = psi_.n_qubits();
        const std::vector<double> partial = chunk_partials(
            target, control, r, core::kPairSums, [&](const Pieces& x, core::OverlapChunks chunks, double* out) {
                core::pair_sums_chunks(x.l_lo, x.l_hi, x.p_lo, x.p_hi, x.base, n, target, control, chunks, out, skew);
            });
        std::array<double, core::kPairSums> total{};
        // Each chunk adds its kPairSums values element by element into the carried array, in chunk
        // order across ranks.
        ordered_scan(total.data(), sizeof total, [&](void* carry) {
            auto* acc = static_cast<double*>(carry);
            for (size_t c = 0; c < partial.size(); c += core::kPairSums)
                for (size_t k = 0; k < core::kPairSums; ++k) acc[k] += partial[c + k];
        });
        return total;
    }

private:
    // Holds lambda and psi at the pairs' target-0 and target-1 amplitudes, with base the global
    // index where the range starts.
    struct Pieces {
        const core::Complex<T>*l_lo, *l_hi, *p_lo, *p_hi;
        std::uint64_t base;
    };

    // This process's chunks of the site's pairs in order, `width` partials
    // each, by `sums` (pieces, chunks, out).
    template <class Sums>
    std::vector<double> chunk_partials(size_t target, std::optional<size_t> control, size_t r, size_t width,
                                       const Sums& sums) {
        const size_t n = psi_.n_qubits(), nl = psi_.n_local();
        const size_t slice = size_t{1} << nl;
        const std::uint64_t offset = psi_.offset();
        const core::Complex<T>* l = lambdas_[r]->slice().data();
        const core::Complex<T>* p = psi_.slice().data();
        std::vector<double> partial;
        const auto run = [&](const core::Complex<T>* l_lo, const core::Complex<T>* l_hi, const core::Complex<T>* p_lo,
                             const core::Complex<T>* p_hi, std::uint64_t base, size_t bits) {
            // Each range appends width partials per chunk after those of earlier ranges, so ranges
            // stay in call order.
            const core::OverlapChunks chunks = core::overlap_chunks_in(n, target, control, base, bits);
            const size_t at = partial.size();
            partial.resize(at + width * (chunks.last - chunks.first));
            // The chunks of a range are independent: spread over the pool.
            const Pieces x{l_lo, l_hi, p_lo, p_hi, base};
            core::for_items(size_t{1} << bits, chunks.last - chunks.first, [&](size_t c0, size_t c1) {
                sums(x, core::OverlapChunks{chunks.first + c0, chunks.first + c1}, partial.data() + at + width * c0);
            });
        };
        // A local target keeps both halves of each pair in this slice, tbit apart.
        if (target < nl) {
            const std::uint64_t tbit = std::uint64_t{1} << target;
            run(l, l + tbit, p, p + tbit, offset, nl);
        } else {
            // The upper halves live on the partner: the process holding the
            // lower halves receives them piece by piece.
            const int partner = psi_.rank() ^ (1 << (target - nl));
            // lower means this rank holds the target-0 halves of the pairs.
            const bool lower = ((offset >> target) & 1) == 0;
            // If the control is a rank bit that is 0 here, the partner, which differs only in the
            // target bit, has no active pairs either, so both skip the transfer together.
            const bool pairs = !control || *control < nl || ((offset >> *control) & 1) != 0;
            if (pairs) {
                // Two pieces must fit the budget: the partner's lambda piece and its psi piece.
                const size_t piece =
                    std::min(slice, std::bit_floor(kAdjointBufferBytes / 2 / sizeof(core::Complex<T>)));
                buffer_.resize(2 * piece);
                for (size_t a = 0; a < slice; a += piece) {
                    const size_t bytes = piece * sizeof(core::Complex<T>);
                    if (lower) {
                        // Receives lambda's piece and then psi's, the same order in which the
                        // upper rank sends them.
                        receive(partner, buffer_.data(), bytes);
                        receive(partner, buffer_.data() + piece, bytes);
                        run(l + a, buffer_.data(), p + a, buffer_.data() + piece, offset + a, std::countr_zero(piece));
                    } else {
                        send(partner, l + a, bytes);
                        send(partner, p + a, bytes);
                    }
                }
            }
        }
        return partial;
    }

    DistributedStateVector<T>& psi_;
    std::span<DistributedStateVector<T>* const> lambdas_;
    std::vector<core::Complex<T>> buffer_;
};

}  // namespace

template <class T>
std::vector<double> adjoint_walk(DistributedStateVector<T>& psi, std::span<DistributedStateVector<T>* const> lambdas,
                                 std::span<const core::AdjointOp<T>> ops) {
    if (psi.n_local() < kAdjointMinLocalQubits) core::fault("mpi::adjoint_walk: slice too small");
    for (const DistributedStateVector<T>* lambda : lambdas) {
        if (lambda->n_qubits() != psi.n_qubits() || lambda == &psi) core::fault("mpi::adjoint_walk: mismatched states");
    }
    // stop is the earliest op with derivatives. Ops before it are never un-applied, and if no op
    // has derivatives the result is empty.
    size_t stop = ops.size();
    for (size_t i = ops.size(); i-- > 0;)
        if (!ops[i].derivatives.empty()) stop = i;
    std::vector<double> out;
    if (stop == ops.size()) return out;
    psi.settle();
    for (DistributedStateVector<T>* lambda : lambdas) lambda->settle();
    Walk<T> walk(psi, lambdas);
    std::vector<core::KernelOp<T>> run;
    // Walks backwards from the last op down to stop, so psi and each lambda are un-applied one
    // gate at a time.
    for (size_t i = ops.size(); i-- > stop;) {
        const core::AdjointOp<T>& op = ops[i];
        if (op.derivatives.empty()) {
            if (op.identity) core::fault("mpi::adjoint_walk: a point without derivatives");
            // Gates without angles: un-applied together, the layout looking ahead.
            size_t j = i;
            while (j > stop && ops[j - 1].derivatives.empty() && ops[j - 1].lambdas_only == op.lambdas_only) --j;
            // The run spans ops[j..i] with equal lambdas_only and never goes below stop. Inverses
            // are pushed from i down to j, the reverse of the order the gates were applied.
            run.clear();
            for (size_t k = i + 1; k-- > j;) run.push_back(ops[k].inverse);
            // For lambdas_only ops, psi is reset instead of having the run un-applied.
            if (op.lambdas_only) {
                psi.reset();
            } else {
                psi.apply_all(run);
                psi.settle();
            }
            for (DistributedStateVector<T>* lambda : lambdas) {
                lambda->apply_all(run);
                lambda->settle();
            }
            // The loop's i-- then moves on to j - 1.
            i = j;
            continue;
        }
        const bool controlled = op.inverse.shape == core::KernelShape::Controlled;
        if (!controlled && op.inverse.shape != core::KernelShape::Single) {
            core::fault("mpi::adjoint_walk: derivative of a wider gate");
        }
        // A controlled gate keeps its control in q[0] and its target in q[1].
        const size_t target = controlled ? op.inverse.q[1] : op.inverse.q[0];
        const std::optional<size_t> control = controlled ? std::optional<size_t>(op.inverse.q[0]) : std::nullopt;
        const size_t first = out.size();
        // Results are laid out by op, then derivative, then lambda. With 3 lambdas, derivative 1
        // for lambda 2 lands at first + 1*3 + 2 = first + 5. Later ops' blocks come first because
        // the walk runs backwards.
        out.resize(first + op.derivatives.size() * lambdas.size());
        // A point leaves psi and the lambdas unchanged, so the continue skips un-applying.
        if (op.identity) {
            // A point: its pair sums, then every derivative from them.
            const bool skew = core::pair_sums_skew(op.derivatives);
            for (size_t r = 0; r < lambdas.size(); ++r) {
                double sums[core::kPairSums];
                const std::array<double, core::kPairSums> s = walk.pair_sums(target, control, r, skew);
                std::copy(s.begin(), s.end(), sums);
                for (size_t k = 0; k < op.derivatives.size(); ++k)
                    out[first + k * lambdas.size() + r] = core::pair_sums_value(op.derivatives[k].matrix, sums);
            }
            continue;
        }
        // Derivatives marked after_gate are read while psi still includes the gate; psi is then
        // un-applied once and the remaining derivatives are read.
        for (const bool after : {true, false}) {
            if (!after) {
                psi.apply(op.inverse);
                psi.settle();
            }
            for (size_t k = 0; k < op.derivatives.size(); ++k) {
                if (op.derivatives[k].after_gate != after) continue;
                for (size_t r = 0; r < lambdas.size(); ++r)
                    out[first + k * lambdas.size() + r] = walk.overlap(op.derivatives[k], target, control, r);
            }
        }
        // No derivative lies before stop, so the lambdas need no further un-applying.
        if (i == stop) break;
        for (DistributedStateVector<T>* lambda : lambdas) {
            lambda->apply(op.inverse);
            lambda->settle();
        }
    }
    return out;
}

template void apply_pauli_sum(DistributedStateVector<double>&, std::span<const core::PauliMask>,
                              std::span<const core::C64>, DistributedStateVector<double>&);
template void apply_pauli_sum(DistributedStateVector<float>&, std::span<const core::PauliMask>,
                              std::span<const core::C64>, DistributedStateVector<float>&);
template std::vector<double> adjoint_walk(DistributedStateVector<double>&,
                                          std::span<DistributedStateVector<double>* const>,
                                          std::span<const core::AdjointOp<double>>);
template std::vector<double> adjoint_walk(DistributedStateVector<float>&,
                                          std::span<DistributedStateVector<float>* const>,
                                          std::span<const core::AdjointOp<float>>);

}  // namespace lumo::mpi
