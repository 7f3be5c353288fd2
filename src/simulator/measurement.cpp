#include "simulator/measurement.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/memory_limit.hpp"

namespace lumo::simulator {

namespace {

// Bit q of x; positions past the index width read as 0 instead of shifting
// out of range.
inline bool bit_of(std::uint64_t x, std::size_t q) { return q < 64 && ((x >> q) & 1U) != 0; }

// The sums of a collapse of qubit q, in one read-only pass: P(q = 1) with each
// term formed in the state's precision, and for either outcome the squared
// norm of the surviving half with the components widened first, each summed
// in 64 bits in index order. The zeroed half would only add exact +0.0 terms,
// so a survivor sum equals the sum over the whole collapsed vector.
struct CollapseSums {
    double p1 = 0.0;
    double norm0 = 0.0;  // survivors of outcome 0
    double norm1 = 0.0;  // survivors of outcome 1
};

template <class T>
double widened_norm(const core::Complex<T>& a) {
    const double re = a.re, im = a.im;
    return re * re + im * im;
}

template <class T>
CollapseSums collapse_sums(const core::StateVector<T>& sv, std::size_t q) {
    CollapseSums s;
    const auto& amps = sv.amplitudes();
    if (q >= sv.n_qubits()) {  // no index has bit q set
        for (const auto& a : amps) s.norm0 += widened_norm(a);
        return s;
    }
    const std::size_t h = std::size_t{1} << q;
    for (std::size_t base = 0; base < amps.size(); base += 2 * h) {
        for (std::size_t i = base; i < base + h; ++i) s.norm0 += widened_norm(amps[i]);
        for (std::size_t i = base + h; i < base + 2 * h; ++i) {
            const auto& a = amps[i];
            s.p1 += static_cast<double>(a.re * a.re + a.im * a.im);
            s.norm1 += widened_norm(a);
        }
    }
    return s;
}

// Zeroes the half whose bit q differs from `one`, scales every amplitude by
// f when `scale` (zeroed ones too, as 0 * f), and with `move_down` moves the
// survivors of outcome 1 to bit q = 0 (a reset). Each amplitude is written
// once, so the pool may share the pass.
template <class T>
void collapse_write(core::StateVector<T>& sv, std::size_t q, bool one, bool scale, T f, bool move_down) {
    auto& amps = sv.amplitudes();
    auto scaled = [&](core::Complex<T> a) {
        if (scale) {
            a.re *= f;
            a.im *= f;
        }
        return a;
    };
    const core::Complex<T> zero = scaled(core::Complex<T>{});
    if (q >= sv.n_qubits()) {  // outcome 0 keeps everything
        for (auto& a : amps) a = scaled(a);
        return;
    }
    const std::size_t h = std::size_t{1} << q;
    auto pairs = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t lo = ((k >> q) << (q + 1)) | (k & (h - 1));
            core::Complex<T>& a0 = amps[lo];
            core::Complex<T>& a1 = amps[lo + h];
            if (!one) {
                a0 = scaled(a0);
                a1 = zero;
            } else if (move_down) {
                a0 = scaled(a1);
                a1 = zero;
            } else {
                a0 = zero;
                a1 = scaled(a1);
            }
        }
    };
    const std::size_t n_pairs = amps.size() / 2;
    if (amps.size() < core::kParallelThreshold) {
        pairs(0, n_pairs);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_pairs, 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) { pairs(r.begin(), r.end()); });
}

// Measurement of q with one draw: outcome 1 when u < P(q = 1); the other half
// is zeroed and the vector renormalised when its norm is positive.
template <class T>
std::uint8_t collapse(core::StateVector<T>& sv, std::size_t q, core::ChaCha12Rng& rng, bool move_down) {
    const CollapseSums sums = collapse_sums(sv, q);
    const double u = rng.next_f64();
    const bool one = u < sums.p1;
    const double s = one ? sums.norm1 : sums.norm0;
    const bool scale = s > 0.0;
    const T f = scale ? static_cast<T>(1.0 / std::sqrt(s)) : T{1};
    collapse_write(sv, q, one, scale, f, move_down);
    return one ? 1 : 0;
}

}  // namespace

namespace {

// p_i of a state vector: formed in the state's precision, then widened for the
// 64-bit running sum.
template <class T>
struct AmplitudeTerms {
    const core::Complex<T>* amps;
    double operator()(std::size_t i) const {
        return static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
    }
};

// Given probabilities, clamped below at 0 (NaN too).
struct ClampedTerms {
    const double* p;
    double operator()(std::size_t i) const { return p[i] > 0.0 ? p[i] : 0.0; }
};

template <class Term>
std::vector<double> cdf_of(std::size_t n, Term term) {
    std::vector<double> cdf(n);
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        acc += term(i);
        cdf[i] = acc;
    }
    // Rounding must never leave a draw past the end.
    if (!cdf.empty()) cdf.back() = 1.0;
    return cdf;
}

}  // namespace

template <class T>
std::vector<double> build_cdf(const core::StateVector<T>& sv) {
    return cdf_of(sv.amplitudes().size(), AmplitudeTerms<T>{sv.amplitudes().data()});
}

std::vector<double> build_cdf(std::span<const double> probabilities) {
    return cdf_of(probabilities.size(), ClampedTerms{probabilities.data()});
}

std::size_t outcome_index(std::span<const double> cdf, double u) {
    // Count the entries <= u: a boundary draw selects the next state, and
    // states of probability 0 are never selected.
    std::size_t lo = 0, hi = cdf.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (cdf[mid] <= u) lo = mid + 1;
        else hi = mid;
    }
    return lo < cdf.size() ? lo : cdf.size() - 1;
}

std::string qubit_key(std::uint64_t index, std::size_t n_qubits) {
    std::string key(n_qubits, '0');
    for (std::size_t q = 0; q < n_qubits; ++q)
        if (bit_of(index, q)) key[n_qubits - 1 - q] = '1';
    return key;
}

std::string cbit_key(std::uint64_t index, std::span<const CbitPair> cbit_map, std::size_t n_cbits) {
    std::string key(n_cbits, '0');
    for (const auto& [q, c] : cbit_map)
        if (c < n_cbits) key[n_cbits - 1 - c] = bit_of(index, q) ? '1' : '0';
    return key;
}

namespace {

// Draws `shots` outcomes batch by batch and counts them under key(index). Each
// batch is drawn, sorted and handed to match(sorted, emit), which calls
// emit(index, count) per outcome: only counts come out, so the order of draws
// inside a batch does not matter. Matching sorted draws walks the cumulative
// sums forward once instead of one cache-missing search per shot.
template <class Match, class KeyFn>
CountsMap count_batches(std::size_t n, std::uint64_t shots, core::ChaCha12Rng& rng, Match match, KeyFn key) {
    CountsMap counts;
    if (shots == 0 || n == 0) return counts;
    counts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({shots, n, kSampleBatch})));
    const auto emit = [&](std::size_t idx, std::size_t count) { counts[key(idx)] += count; };
    for_sorted_draw_batches(shots, rng, [&](std::span<const double> sorted) { match(sorted, emit); });
    return counts;
}

// Every draw u lands on the first index whose cumulative entry is not <= u,
// capped at the last index. The entries up to n - 2 rise and, once NaN, stay
// NaN, so "not <= u" holds on a suffix and every search below agrees with
// outcome_index.

// Table: gallop from the previous outcome to a bracket, then bisect it.
template <class Emit>
void match_table(std::span<const double> cdf, std::span<const double> sorted, Emit emit) {
    const std::size_t n = cdf.size(), m = sorted.size();
    const auto above = [](double c, double u) { return !(c <= u); };
    std::size_t pos = 0;  // every remaining draw has its outcome at or after pos
    for (std::size_t i = 0; i < m;) {
        const double u = sorted[i];
        std::size_t lo = pos, step = 1, hi = pos;
        while (hi < n && !above(cdf[hi], u)) {
            lo = hi + 1;
            hi = pos + step;
            step *= 2;
        }
        if (hi > n) hi = n;
        std::size_t idx = static_cast<std::size_t>(
            std::partition_point(cdf.begin() + lo, cdf.begin() + hi, [u, &above](double c) { return !above(c, u); }) -
            cdf.begin());
        if (idx >= n) idx = n - 1;
        std::size_t j = i + 1;
        if (idx == n - 1) j = m;  // the capped last state takes every remaining draw
        else
            while (j < m && above(cdf[idx], sorted[j])) ++j;
        emit(idx, j - i);
        i = j;
        pos = idx;
    }
}

// Streaming: the running sum of term(0), term(1), ... is formed on the fly
// with exactly build_cdf's additions and compared with the sorted draws as it
// goes. The table's last entry (1.0) is never needed: the search is capped
// there. One sequential sum, so the bits cannot depend on a thread count.
// Adds term(k), term(k + 1), ... to `acc` until the sum is not <= u (the
// index reached is returned) or k reaches `last` (returned, that term not
// added). Kept out of line: inlined next to emit's calls, the sum would be
// spilled to memory on every addition.
template <class Term>
[[gnu::noinline]] std::size_t sum_until_above(Term term, std::size_t k, std::size_t last, double& acc, double u) {
    double a = acc;
    // Four additions per comparison: the sums never fall (every term is +0 or
    // more, and a NaN stays NaN), so a fourth sum <= u vouches for the three
    // before it. A group that passes u is redone one term at a time from its
    // start, with the same additions.
    constexpr std::size_t kGroup = 4;
    while (last - k >= kGroup) {
        double b = a;
        for (std::size_t g = 0; g < kGroup; ++g) b += term(k + g);
        if (!(b <= u)) break;
        a = b;
        k += kGroup;
    }
    while (k < last && (a += term(k)) <= u) ++k;
    acc = a;
    return k;
}

// The terms are entries offset, offset + 1, ... of a distribution whose last
// entry has the index `last`; `at` says where the sum and the draws stand
// when this piece begins and where they stand after it.
template <class Term, class Emit>
void match_running_sum_from(std::size_t count, Term term, std::uint64_t offset, std::uint64_t last,
                            std::span<const double> sorted, RunningMatch& at, Emit emit) {
    const std::size_t m = sorted.size();
    // The last entry's position here, or the end of the piece when it lies beyond.
    const std::size_t stop = last >= offset && last - offset < count ? static_cast<std::size_t>(last - offset) : count;
    std::size_t i = 0;  // next term to add
    std::size_t j = static_cast<std::size_t>(at.next);  // lowest unplaced draw
    double acc = at.acc;
    while (j < m) {
        const std::size_t k = sum_until_above(term, i, stop, acc, sorted[j]);
        if (k == stop) break;
        // Unplaced draws are all >= every earlier sum; those below this one land on k.
        std::size_t e = j + 1;
        while (e < m && !(acc <= sorted[e])) ++e;
        emit(offset + k, e - j);
        i = k + 1;
        j = e;
    }
    if (j < m && stop < count) {  // the capped last entry takes every draw left
        emit(last, m - j);
        j = m;
    }
    at.acc = acc;
    at.next = j;
}

template <class Term, class Emit>
void match_running_sum(std::size_t n, Term term, std::span<const double> sorted, Emit emit) {
    RunningMatch at;
    match_running_sum_from(n, term, 0, n - 1, sorted, at, emit);
}

template <class Term, class KeyFn>
CountsMap sample_terms(std::size_t n, std::size_t state_bytes, Term term, std::uint64_t shots,
                       core::ChaCha12Rng& rng, std::optional<SamplingMethod> method, KeyFn key) {
    if (shots == 0 || n == 0) return {};
    if (method.value_or(choose_sampling_method(n, state_bytes, shots)) == SamplingMethod::Table) {
        const auto cdf = cdf_of(n, term);
        return count_batches(n, shots, rng, [&](auto sorted, auto emit) { match_table(cdf, sorted, emit); }, key);
    }
    return count_batches(n, shots, rng, [&](auto sorted, auto emit) { match_running_sum(n, term, sorted, emit); },
                         key);
}

auto all_qubit_keys(std::size_t n_qubits) {
    return [n_qubits](std::size_t x) { return qubit_key(x, n_qubits); };
}

auto cbit_keys(std::span<const CbitPair> cbit_map, std::size_t n_cbits) {
    return [cbit_map, n_cbits](std::size_t x) { return cbit_key(x, cbit_map, n_cbits); };
}

}  // namespace

void for_sorted_draw_batches(std::uint64_t shots, core::ChaCha12Rng& rng,
                             const std::function<void(std::span<const double>)>& match) {
    std::vector<double> draws;
    for (std::uint64_t left = shots; left > 0;) {
        const auto m = static_cast<std::size_t>(std::min(left, kSampleBatch));
        left -= m;
        draws.resize(m);
        for (auto& u : draws) u = rng.next_f64();
        std::sort(draws.begin(), draws.end());
        match(std::span<const double>(draws));
    }
}

template <class T>
void match_amplitudes(std::span<const core::Complex<T>> amps, std::uint64_t offset, std::uint64_t last,
                      std::span<const double> sorted, RunningMatch& at,
                      const std::function<void(std::uint64_t, std::uint64_t)>& emit) {
    match_running_sum_from(amps.size(), AmplitudeTerms<T>{amps.data()}, offset, last, sorted, at, emit);
}

SamplingMethod choose_sampling_method(std::size_t n_entries, std::size_t state_bytes, std::uint64_t shots) {
    // One batch walks the sums once either way, and streaming skips the
    // table's stores and its allocation.
    if (shots <= kSampleBatch) return SamplingMethod::Streaming;
    const std::size_t table = sampling_bytes(SamplingMethod::Table, n_entries, shots);
    const std::size_t have = core::usable_memory().bytes;
    return table <= have && state_bytes <= have - table ? SamplingMethod::Table : SamplingMethod::Streaming;
}

std::size_t sampling_bytes(SamplingMethod method, std::size_t n_entries, std::uint64_t shots) {
    const std::size_t draws = static_cast<std::size_t>(std::min(shots, kSampleBatch)) * sizeof(double);
    if (method == SamplingMethod::Streaming) return draws;
    if (n_entries > (SIZE_MAX - draws) / sizeof(double)) return SIZE_MAX;
    return draws + n_entries * sizeof(double);
}

CountsMap sample_cdf(std::span<const double> cdf, std::size_t n_qubits, std::uint64_t shots,
                     core::ChaCha12Rng& rng) {
    return count_batches(cdf.size(), shots, rng, [&](auto sorted, auto emit) { match_table(cdf, sorted, emit); },
                         all_qubit_keys(n_qubits));
}

CountsMap sample_cdf_with_cbit_map(std::span<const double> cdf, std::uint64_t shots,
                                   std::span<const CbitPair> cbit_map, std::size_t n_cbits,
                                   core::ChaCha12Rng& rng) {
    return count_batches(cdf.size(), shots, rng, [&](auto sorted, auto emit) { match_table(cdf, sorted, emit); },
                         cbit_keys(cbit_map, n_cbits));
}

template <class T>
CountsMap sample(const core::StateVector<T>& sv, std::uint64_t shots, core::ChaCha12Rng& rng,
                 std::optional<SamplingMethod> method) {
    const auto& amps = sv.amplitudes();
    return sample_terms(amps.size(), amps.size() * sizeof(amps[0]), AmplitudeTerms<T>{amps.data()}, shots, rng,
                        method, all_qubit_keys(sv.n_qubits()));
}

template <class T>
CountsMap sample_with_cbit_map(const core::StateVector<T>& sv, std::uint64_t shots,
                               std::span<const CbitPair> cbit_map, std::size_t n_cbits, core::ChaCha12Rng& rng,
                               std::optional<SamplingMethod> method) {
    const auto& amps = sv.amplitudes();
    return sample_terms(amps.size(), amps.size() * sizeof(amps[0]), AmplitudeTerms<T>{amps.data()}, shots, rng,
                        method, cbit_keys(cbit_map, n_cbits));
}

CountsMap sample_probabilities(std::span<const double> probabilities, std::size_t n_qubits, std::uint64_t shots,
                               core::ChaCha12Rng& rng, std::optional<SamplingMethod> method) {
    return sample_terms(probabilities.size(), probabilities.size_bytes(), ClampedTerms{probabilities.data()}, shots,
                        rng, method, all_qubit_keys(n_qubits));
}

CountsMap sample_probabilities_with_cbit_map(std::span<const double> probabilities, std::uint64_t shots,
                                             std::span<const CbitPair> cbit_map, std::size_t n_cbits,
                                             core::ChaCha12Rng& rng, std::optional<SamplingMethod> method) {
    return sample_terms(probabilities.size(), probabilities.size_bytes(), ClampedTerms{probabilities.data()}, shots,
                        rng, method, cbit_keys(cbit_map, n_cbits));
}

template <class T>
std::uint64_t sample_once_index(const core::StateVector<T>& sv, core::ChaCha12Rng& rng) {
    const auto& amps = sv.amplitudes();
    const double u = rng.next_f64();
    std::size_t x = 0;
    match_running_sum(amps.size(), AmplitudeTerms<T>{amps.data()}, std::span<const double>(&u, 1),
                      [&x](std::size_t idx, std::size_t) { x = idx; });
    return x;
}

template <class T>
std::string sample_once(const core::StateVector<T>& sv, core::ChaCha12Rng& rng) {
    return qubit_key(sample_once_index(sv, rng), sv.n_qubits());
}

template <class T>
std::uint8_t measure_qubit_inplace(core::StateVector<T>& sv, std::size_t q, core::ChaCha12Rng& rng) {
    return collapse(sv, q, rng, false);
}

template <class T>
void reset_qubit(core::StateVector<T>& sv, std::size_t q, core::ChaCha12Rng& rng) {
    collapse(sv, q, rng, true);
}

#define LUMO_MEASUREMENT_INSTANTIATE(T)                                                                        \
    template std::vector<double> build_cdf<T>(const core::StateVector<T>&);                                    \
    template CountsMap sample<T>(const core::StateVector<T>&, std::uint64_t, core::ChaCha12Rng&,               \
                                 std::optional<SamplingMethod>);                                               \
    template CountsMap sample_with_cbit_map<T>(const core::StateVector<T>&, std::uint64_t,                     \
                                               std::span<const CbitPair>, std::size_t, core::ChaCha12Rng&,     \
                                               std::optional<SamplingMethod>);                                 \
    template void match_amplitudes<T>(std::span<const core::Complex<T>>, std::uint64_t, std::uint64_t,             \
                                      std::span<const double>, RunningMatch&,                                    \
                                      const std::function<void(std::uint64_t, std::uint64_t)>&);                \
    template std::uint64_t sample_once_index<T>(const core::StateVector<T>&, core::ChaCha12Rng&);              \
    template std::string sample_once<T>(const core::StateVector<T>&, core::ChaCha12Rng&);                      \
    template std::uint8_t measure_qubit_inplace<T>(core::StateVector<T>&, std::size_t, core::ChaCha12Rng&);    \
    template void reset_qubit<T>(core::StateVector<T>&, std::size_t, core::ChaCha12Rng&);

LUMO_MEASUREMENT_INSTANTIATE(double)
LUMO_MEASUREMENT_INSTANTIATE(float)

}  // namespace lumo::simulator
