/*
 * Implements the distributed state vector. Each process holds one contiguous slice and two
 * exchange buffers, and keeps position_ and occupant_ as inverse maps between logical qubits and
 * bit positions. Each gate call goes through local_form, which does one of three things: rewrites
 * it onto local positions, drops or skips a control on a global position by this rank's bit, or
 * reports NotLocal. apply and apply_all answer NotLocal with make_local, which evicts a local
 * occupant through swap_positions. swap_positions either permutes inside the slice, trades half a
 * slice with one partner, or trades the whole slice, and then updates both maps identically on
 * every process.
 */
#include "mpi/distributed_statevector.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/fusion.hpp"
#include "core/gate_run.hpp"
#include "core/memory_limit.hpp"
#include "mpi/world.hpp"

namespace lumo::mpi {

namespace {

using std::size_t;

// Writes 2^n in decimal while it fits a 64-bit shift, and as a power from 64 qubits up: 70 gives
// "2^70".
std::string amplitude_count_text(size_t n_qubits) {
    return n_qubits < 64 ? std::to_string(std::uint64_t{1} << n_qubits) : "2^" + std::to_string(n_qubits);
}

}  // namespace

template <class T>
void DistributedStateVector<T>::check_creatable(size_t n_qubits, int world_size) {
    if (n_qubits == 0) core::fault("qubit 수는 1 이상이어야 합니다");
    const auto p = static_cast<unsigned>(world_size);
    // p & (p - 1) clears the lowest set bit, so it is zero only for a power of two; world_size < 1
    // also catches zero, which would pass that test.
    if (world_size < 1 || (p & (p - 1)) != 0) {
        throw core::UserError("mpi_statevector: 프로세스 수 " + std::to_string(world_size) +
                              " 는 2의 거듭제곱 (1, 2, 4, 8, ...) 이어야 합니다");
    }
    // k is the number of global qubits, log2 of the process count: 8 processes give k = 3.
    size_t k = 0;
    while ((size_t{1} << k) < p) ++k;
    // Each slice needs at least 2 local qubits; with 8 processes a 4-qubit state is refused, while
    // 5 qubits leave 2 local ones.
    if (n_qubits < k + 2) {
        throw core::UserError("mpi_statevector: " + std::to_string(n_qubits) + " 큐비트 상태 (" +
                              amplitude_count_text(n_qubits) + " 진폭) 를 " + std::to_string(world_size) +
                              " 프로세스로 나눌 수 없습니다: 프로세스마다 4 진폭 (2 큐비트) 이상이 필요하므로 "
                              "프로세스는 최대 " +
                              (n_qubits >= 2 ? amplitude_count_text(n_qubits - 2) : std::string("0")) +
                              " 개입니다");
    }
    // Only this process's slice has to fit here.
    core::ensure_state_fits("state vector slice", n_qubits, n_qubits - k, sizeof(core::Complex<T>));
}

// The comma expression runs check_creatable before local_ is built, so a refused shape allocates
// nothing; the slice gets n minus log2(size) qubits, since size_ is initialised before local_.
template <class T>
DistributedStateVector<T>::DistributedStateVector(size_t n_qubits)
    : n_qubits_(n_qubits),
      n_local_(0),
      rank_(world().rank),
      size_(world().size),
      local_((check_creatable(n_qubits, size_), n_qubits - static_cast<size_t>(std::countr_zero(
                                                                 static_cast<unsigned>(size_))))) {
    n_local_ = local_.n_qubits();
    // Ranks other than 0 zero their first amplitude, so the only nonzero amplitude is global index
    // 0, held by rank 0.
    if (rank_ != 0) local_.amplitudes()[0] = core::Complex<T>{};
    position_.resize(n_qubits);
    occupant_.resize(n_qubits);
    for (size_t q = 0; q < n_qubits; ++q) position_[q] = occupant_[q] = q;
    // Exchange buffers hold 8 MiB of amplitudes, or the whole slice when it is smaller; for a
    // 16-byte amplitude that is 2^19 amplitudes. The chunked loops below step through the slice by
    // this count.
    const size_t chunk = std::min(kExchangeChunkBytes / sizeof(core::Complex<T>), local_.size());
    send_.resize(chunk);
    recv_.resize(chunk);
}

template <class T>
void DistributedStateVector<T>::reset() {
    // Reset needs no data movement even after a permuted layout: with a single nonzero amplitude
    // at index 0 the layout maps can simply return to the identity.
    auto& a = local_.amplitudes();
    std::fill(a.begin(), a.end(), core::Complex<T>{});
    if (rank_ == 0) a[0] = core::Complex<T>{T(1), T(0)};
    for (size_t q = 0; q < n_qubits_; ++q) position_[q] = occupant_[q] = q;
}

template <class T>
void DistributedStateVector<T>::assign(const DistributedStateVector& other) {
    // The maps are copied with the amplitudes because those amplitudes mean something only under
    // other's permutation.
    if (other.n_qubits_ != n_qubits_) core::fault("DistributedStateVector::assign: qubit counts differ");
    std::copy(other.local_.amplitudes().begin(), other.local_.amplitudes().end(), local_.amplitudes().begin());
    position_ = other.position_;
    occupant_ = other.occupant_;
}

template <class T>
void DistributedStateVector<T>::check_qubits(const char* kernel, std::initializer_list<size_t> qubits) const {
    // A quadratic repeat check over at most three qubits; every process runs it on the same call,
    // so a fault is raised everywhere alike.
    for (auto it = qubits.begin(); it != qubits.end(); ++it) {
        if (*it >= n_qubits_) {
            core::fault(std::string(kernel) + ": qubit " + std::to_string(*it) + " out of range (n_qubits=" +
                        std::to_string(n_qubits_) + ")");
        }
        for (auto jt = qubits.begin(); jt != it; ++jt) {
            if (*jt == *it) core::fault(std::string(kernel) + ": qubit " + std::to_string(*it) + " repeated");
        }
    }
}

// Qubits a kernel call must find on local positions; controls may be global.
template <class T>
std::span<const size_t> local_targets(const core::KernelOp<T>& call) {
    const auto& q = call.q;
    // q lists controls before targets: Controlled has its control at q[0] and target at q[1];
    // ControlledSwap has its control at q[0] and the swapped pair at q[1] and q[2].
    switch (call.shape) {
        case core::KernelShape::Single: return {q.data(), 1};
        case core::KernelShape::Controlled: return {q.data() + 1, 1};
        case core::KernelShape::DoublyControlled: return {q.data() + 2, 1};
        case core::KernelShape::TwoQubit: return {q.data(), 2};
        case core::KernelShape::ControlledSwap: return {q.data() + 1, 2};
    }
    return {};
}

template <class T>
void DistributedStateVector<T>::make_local(size_t q, std::span<const size_t> keep) {
    // A qubit already on a local position stays where it is.
    if (!is_global(position_[q])) return;
    // Ties go to the highest free local position: its two halves are
    // contiguous runs, sent straight from the slice.
    size_t victim = n_local_, victim_next = 0;
    // Scans local positions from the top down, skipping occupants in keep, and evicts the one
    // whose next target use lies furthest ahead. Strict > keeps the highest position on ties, and
    // SIZE_MAX (never used again) ends the scan since nothing beats it. Outside apply_all every
    // candidate gets SIZE_MAX, so the highest non-kept position is taken.
    for (size_t p = n_local_; p-- > 0;) {
        if (std::find(keep.begin(), keep.end(), occupant_[p]) != keep.end()) continue;
        const size_t next = next_target_use_ ? next_target_use_(occupant_[p]) : SIZE_MAX;
        if (victim == n_local_ || next > victim_next) victim = p, victim_next = next;
        if (next == SIZE_MAX) break;
    }
    if (victim == n_local_) core::fault("DistributedStateVector: no free local position");  // n_local >= 2
    // The evicted qubit takes q's former global position.
    swap_positions(position_[q], victim);
}

template <class T>
void DistributedStateVector<T>::apply_all(std::span<const core::KernelOp<T>> calls) {
    // uses[q] lists, in increasing order, the calls that need q local; out-of-range qubits are
    // left out here and faulted on later by local_form.
    std::vector<std::vector<size_t>> uses(n_qubits_);
    for (size_t i = 0; i < calls.size(); ++i)
        for (const size_t q : local_targets(calls[i]))
            if (q < n_qubits_) uses[q].push_back(i);
    std::vector<size_t> cursor(n_qubits_, 0);
    size_t current = 0;
    // Each query skips uses at or before the current call. Because current only grows, cursor only
    // moves forward, so the lookahead costs linear time overall. The lambda captures locals by
    // reference, which is why it is cleared on both the normal and the exception exit.
    next_target_use_ = [&](size_t q) {
        while (cursor[q] < uses[q].size() && uses[q][cursor[q]] <= current) ++cursor[q];
        return cursor[q] < uses[q].size() ? uses[q][cursor[q]] : SIZE_MAX;
    };
    // Calls whose targets are local wait in `run` and go through the slice
    // as one cache-blocked run (the bits of one call after another); a call
    // that must exchange first ends the run.
    std::vector<core::KernelOp<T>> run;
    const auto flush = [&] {
        if (run.empty()) return;
        const std::span<const core::KernelOp<T>> ops(run);
        const size_t b = core::cache_block_bits(sizeof(core::Complex<T>), 2);
        const size_t sub = core::cache_block_bits(sizeof(core::Complex<T>), 1);
        core::run_kernel_plan(local_, ops, core::plan_fused_run<T>(n_local_, ops, b, sub));
        run.clear();
    };
    try {
        for (; current < calls.size(); ++current) {
            core::KernelOp<T> op;
            // Processes skip different calls by their rank bits, but NotLocal depends only on the
            // layout, which all processes share, so they all exchange at the same calls.
            switch (local_form(calls[current], op)) {
                case LocalForm::Added: run.push_back(op); break;
                case LocalForm::Skipped: break;
                case LocalForm::NotLocal:
                    // The pending run must finish first: the exchange moves amplitudes whose
                    // positions the run's ops were written against.
                    flush();
                    apply(calls[current]);
                    break;
            }
        }
        flush();
    } catch (...) {
        next_target_use_ = nullptr;
        throw;
    }
    next_target_use_ = nullptr;
}

template <class T>
typename DistributedStateVector<T>::LocalForm DistributedStateVector<T>::local_form(
    const core::KernelOp<T>& call, core::KernelOp<T>& op) const {
    const auto& q = call.q;
    const auto local = [&](size_t logical) { return !is_global(position_[logical]); };
    // Everything but shape and q carries over from the call; those two are rewritten to bit
    // positions below.
    op = call;
    switch (call.shape) {
        case core::KernelShape::Single:
            check_qubits("apply_single_qubit_gate", {q[0]});
            if (!local(q[0])) return LocalForm::NotLocal;
            op.q = {position_[q[0]], 0, 0};
            break;
        case core::KernelShape::Controlled: {
            check_qubits("apply_controlled_gate", {q[0], q[1]});
            if (!local(q[1])) return LocalForm::NotLocal;
            const size_t c = position_[q[0]], t = position_[q[1]];
            // A control on a global position holds for the whole slice or not at all.
            if (!is_global(c)) {
                op.q = {c, t, 0};
            } else if (rank_bit(c)) {
                op.shape = core::KernelShape::Single;
                op.q = {t, 0, 0};
            } else {
                return LocalForm::Skipped;
            }
            break;
        }
        case core::KernelShape::DoublyControlled: {
            check_qubits("apply_doubly_controlled_gate", {q[0], q[1], q[2]});
            if (!local(q[2])) return LocalForm::NotLocal;
            size_t controls[2];
            size_t n_controls = 0;
            // Any clear global control skips the call on this rank; each set one drops out,
            // lowering the shape by one control.
            for (size_t k = 0; k < 2; ++k) {
                const size_t c = position_[q[k]];
                if (!is_global(c)) controls[n_controls++] = c;
                else if (!rank_bit(c)) return LocalForm::Skipped;
            }
            const size_t t = position_[q[2]];
            if (n_controls == 2) {
                op.q = {controls[0], controls[1], t};
            } else if (n_controls == 1) {
                op.shape = core::KernelShape::Controlled;
                op.q = {controls[0], t, 0};
            } else {
                op.shape = core::KernelShape::Single;
                op.q = {t, 0, 0};
            }
            break;
        }
        case core::KernelShape::TwoQubit:
            check_qubits("apply_two_qubit_gate", {q[0], q[1]});
            if (!local(q[0]) || !local(q[1])) return LocalForm::NotLocal;
            op.q = {position_[q[0]], position_[q[1]], 0};
            break;
        case core::KernelShape::ControlledSwap:
            check_qubits("apply_controlled_swap", {q[0], q[1], q[2]});
            // A global control relabels positions instead: that goes through apply.
            if (!local(q[0]) || !local(q[1]) || !local(q[2])) return LocalForm::NotLocal;
            op.q = {position_[q[0]], position_[q[1]], position_[q[2]]};
            break;
    }
    return LocalForm::Added;
}

template <class T>
void DistributedStateVector<T>::apply(const core::KernelOp<T>& call) {
    core::KernelOp<T> op;
    LocalForm form = local_form(call, op);
    if (form == LocalForm::NotLocal) {
        // Bring the targets to local positions, then it is a call on local ones.
        const std::span<const size_t> targets = local_targets(call);
        // Both targets are passed as keep, so bringing the second one local cannot evict the
        // first.
        for (const size_t q : targets) make_local(q, targets);
        const auto& q = call.q;
        // make_local moves only the two swapped qubits, never the control, so without this branch
        // local_form would report NotLocal again.
        if (call.shape == core::KernelShape::ControlledSwap && is_global(position_[q[0]])) {
            // A set control on a global position exchanges two positions' labels, no arithmetic.
            if (rank_bit(position_[q[0]])) swap_local_positions(position_[q[1]], position_[q[2]]);
            return;
        }
        form = local_form(call, op);
    }
    // A Skipped form applies nothing, but this rank still ran the checks and any exchange, keeping
    // all processes in step.
    if (form == LocalForm::Added) core::apply_kernel_op(local_, op);
}

template <class T>
void DistributedStateVector<T>::swap_positions(size_t p, size_t r) {
    if (p == r) return;
    // With p < r, the local position of a mixed pair is always p, which leaves three cases by how
    // many of the two are global.
    if (p > r) std::swap(p, r);
    if (!is_global(r)) {
        swap_local_positions(p, r);
    } else if (!is_global(p)) {
        swap_with_partner(r, p);
    } else if (rank_bit(p) != rank_bit(r)) {
        // Both positions are global and their bits differ here, so the whole slice trades with the
        // rank that has both bits flipped. For the first two global bits, ranks 1 and 2 trade
        // slices, while ranks 0 and 3, whose bits agree, only relabel.
        swap_whole_slice(rank_ ^ (1 << (p - n_local_)) ^ (1 << (r - n_local_)));
    }
    // Every process updates the maps identically, keeping position_ and occupant_ inverse to each
    // other.
    std::swap(occupant_[p], occupant_[r]);
    position_[occupant_[p]] = p;
    position_[occupant_[r]] = r;
}

template <class T>
void DistributedStateVector<T>::swap_local_positions(size_t p, size_t r) {
    if (p > r) std::swap(p, r);
    // Every index with bit r set and bit p clear trades with its image.
    const size_t pb = size_t{1} << p, rb = size_t{1} << r;
    core::Complex<T>* a = local_.data();
    const size_t n = local_.size();
    // In each block with bit r set, an index with bit p clear moves to the index with r cleared
    // and p set: with p = 0 and r = 1, a[2] trades with a[1].
    for (size_t hi = rb; hi < n; hi += 2 * rb)
        for (size_t i = hi; i < hi + rb; ++i)
            if ((i & pb) == 0) std::swap(a[i], a[i - rb + pb]);
}

template <class T>
void DistributedStateVector<T>::swap_with_partner(size_t global_position, size_t local_position) {
    // Amplitudes whose local bit differs from this process's global bit move
    // to the partner, which sends back its own in the same order.
    const int partner = rank_ ^ (1 << (global_position - n_local_));
    const size_t h = size_t{1} << local_position;
    // This process keeps the amplitudes whose local bit equals its global bit. With that bit set
    // it sends the runs whose local bit is clear, which start at 0; otherwise it sends those
    // starting at h. The partner sends its opposite runs into the same offsets.
    const size_t first = rank_bit(global_position) ? 0 : h;
    core::Complex<T>* a = local_.data();
    const size_t n = local_.size(), chunk = send_.size(), bytes = sizeof(core::Complex<T>);
    ++exchanges_;
    // One exchange and half the slice are counted, however many chunk messages carry it.
    bytes_sent_ += n / 2 * bytes;
    // Runs of at least a chunk are sent straight from the slice; the reply lands in recv_ and is
    // copied back afterwards, so data still being sent is never overwritten.
    if (h >= chunk) {
        for (size_t run = first; run < n; run += 2 * h)
            for (size_t off = 0; off < h; off += chunk) {
                exchange(partner, a + run + off, recv_.data(), chunk * bytes);
                std::memcpy(static_cast<void*>(a + run + off), recv_.data(), chunk * bytes);
            }
        return;
    }
    // Short runs are packed into whole chunks (chunk is a multiple of h).
    size_t filled = 0, run_begin = first;
    for (size_t run = first; run < n; run += 2 * h) {
        std::memcpy(static_cast<void*>(send_.data() + filled), a + run, h * bytes);
        filled += h;
        if (filled == chunk || run + 2 * h >= n) {
            exchange(partner, send_.data(), recv_.data(), filled * bytes);
            for (size_t k = 0, at = run_begin; k < filled; k += h, at += 2 * h)
                std::memcpy(static_cast<void*>(a + at), recv_.data() + k, h * bytes);
            filled = 0;
            run_begin = run + 2 * h;
        }
    }
}

template <class T>
void DistributedStateVector<T>::swap_whole_slice(int partner) {
    core::Complex<T>* a = local_.data();
    const size_t n = local_.size(), chunk = recv_.size(), bytes = sizeof(core::Complex<T>);
    ++exchanges_;
    bytes_sent_ += n * bytes;
    // Both partners walk their slices at the same offsets, so chunk k of one lands at chunk k of
    // the other.
    for (size_t off = 0; off < n; off += chunk) {
        exchange(partner, a + off, recv_.data(), chunk * bytes);
        std::memcpy(static_cast<void*>(a + off), recv_.data(), chunk * bytes);
    }
}

template <class T>
void DistributedStateVector<T>::settle() {
    // The global positions are fixed first, each pulling in its own qubit. Every qubit still out
    // of place is then local, so the second pass permutes only within the slice and sends nothing.
    for (size_t g = n_local_; g < n_qubits_; ++g)
        if (occupant_[g] != g) swap_positions(g, position_[g]);
    for (size_t p = 0; p < n_local_; ++p)
        while (occupant_[p] != p) swap_positions(p, occupant_[p]);
}

template <class T>
void DistributedStateVector<T>::flip(size_t q) {
    // On a global position each amplitude's partner sits at the same offset on the rank with that
    // bit flipped, so the slices trade whole. q serves directly as a position, which is why the
    // identity layout is required.
    if (is_global(q)) {
        swap_whole_slice(rank_ ^ (1 << (q - n_local_)));
        return;
    }
    const size_t h = size_t{1} << q;
    core::Complex<T>* a = local_.data();
    for (size_t base = 0; base < local_.size(); base += 2 * h)
        for (size_t i = base; i < base + h; ++i) std::swap(a[i], a[i + h]);
}

template <class T>
double DistributedStateVector<T>::ordered_pair_sum(size_t q, const PairTerm& term) const {
    const core::Complex<T>* a = local_.data();
    const size_t n = local_.size();
    if (!is_global(q)) {
        const size_t h = size_t{1} << q;
        // Local q: the pairs lie in blocks of h lower and h upper amplitudes, visited by
        // increasing base so the chained sum follows global index order.
        return ordered_sum([&](double acc) {
            for (size_t base = 0; base < n; base += 2 * h) acc = term(acc, a + base, a + base + h, h);
            return acc;
        });
    }
    // Pairs span two processes: the upper one lends its slice chunk by chunk
    // to the lower one, which sums when its turn in the rank order comes.
    const int partner = rank_ ^ (1 << (q - n_local_));
    const size_t chunk = recv_.size(), bytes = sizeof(core::Complex<T>);
    // The rank with the bit set holds only upper halves; it lends them and passes the carry on
    // unchanged.
    if (rank_bit(q)) {
        for (size_t off = 0; off < n; off += chunk) send(partner, a + off, chunk * bytes);
        return ordered_sum([](double acc) { return acc; });
    }
    auto& buffer = recv_;
    return ordered_sum([&](double acc) {
        // Pair i and i + 2^q differ only in the global bit, so chunk off of the partner's slice
        // pairs with chunk off of this one.
        for (size_t off = 0; off < n; off += chunk) {
            receive(partner, buffer.data(), chunk * bytes);
            acc = term(acc, a + off, buffer.data(), chunk);
        }
        return acc;
    });
}

// Explicit instantiations for both precisions, since the members are defined only in this file.
template class DistributedStateVector<double>;
template class DistributedStateVector<float>;

}  // namespace lumo::mpi
