#include "simulator/measurement.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <utility>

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

template <class T>
std::vector<double> build_cdf(const core::StateVector<T>& sv) {
    const auto& amps = sv.amplitudes();
    std::vector<double> cdf(amps.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < amps.size(); ++i) {
        acc += static_cast<double>(amps[i].re * amps[i].re + amps[i].im * amps[i].im);
        cdf[i] = acc;
    }
    // Rounding must never leave a draw past the end.
    if (!cdf.empty()) cdf.back() = 1.0;
    return cdf;
}

std::vector<double> build_cdf(std::span<const double> probabilities) {
    std::vector<double> cdf(probabilities.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const double p = probabilities[i];
        acc += p > 0.0 ? p : 0.0;
        cdf[i] = acc;
    }
    if (!cdf.empty()) cdf.back() = 1.0;
    return cdf;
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

// Draws `shots` outcomes and counts them under key(index). Draws are taken in
// chunks, sorted and matched against the cdf in one forward walk (galloping
// from the previous outcome): only counts come out, so the order of draws
// inside a chunk does not matter, and each draw still gets exactly the index
// outcome_index gives it. This keeps a large cdf's accesses sequential
// instead of one cache-missing search per shot.
template <class KeyFn>
CountsMap count_draws(std::span<const double> cdf, std::uint64_t shots, core::ChaCha12Rng& rng, KeyFn key) {
    CountsMap counts;
    if (shots == 0 || cdf.empty()) return counts;
    constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
    const std::size_t n = cdf.size();
    counts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({shots, n, kChunk})));
    std::vector<double> draws;
    for (std::uint64_t left = shots; left > 0;) {
        const auto m = static_cast<std::size_t>(std::min(left, kChunk));
        left -= m;
        draws.resize(m);
        for (auto& u : draws) u = rng.next_f64();
        std::sort(draws.begin(), draws.end());
        std::size_t pos = 0;  // every remaining draw has its outcome at or after pos
        for (std::size_t i = 0; i < m;) {
            const double u = draws[i];
            // Gallop to a bracket [lo, hi) holding the first entry > u.
            std::size_t lo = pos, step = 1, hi = pos;
            while (hi < n && cdf[hi] <= u) {
                lo = hi + 1;
                hi = pos + step;
                step *= 2;
            }
            if (hi > n) hi = n;
            std::size_t idx = static_cast<std::size_t>(std::upper_bound(cdf.begin() + lo, cdf.begin() + hi, u) -
                                                        cdf.begin());
            if (idx >= n) idx = n - 1;
            std::size_t j = i + 1;
            if (idx == n - 1) j = m;  // the capped last state takes every remaining draw
            else
                while (j < m && draws[j] < cdf[idx]) ++j;
            counts[key(idx)] += j - i;
            i = j;
            pos = idx;
        }
    }
    return counts;
}

}  // namespace

CountsMap sample_cdf(std::span<const double> cdf, std::size_t n_qubits, std::uint64_t shots,
                     core::ChaCha12Rng& rng) {
    return count_draws(cdf, shots, rng, [n_qubits](std::size_t x) { return qubit_key(x, n_qubits); });
}

CountsMap sample_cdf_with_cbit_map(std::span<const double> cdf, std::uint64_t shots,
                                   std::span<const CbitPair> cbit_map, std::size_t n_cbits,
                                   core::ChaCha12Rng& rng) {
    return count_draws(cdf, shots, rng,
                       [&](std::size_t x) { return cbit_key(x, cbit_map, n_cbits); });
}

template <class T>
CountsMap sample(const core::StateVector<T>& sv, std::uint64_t shots, core::ChaCha12Rng& rng) {
    if (shots == 0) return {};
    const auto cdf = build_cdf(sv);
    return sample_cdf(cdf, sv.n_qubits(), shots, rng);
}

template <class T>
CountsMap sample_with_cbit_map(const core::StateVector<T>& sv, std::uint64_t shots,
                               std::span<const CbitPair> cbit_map, std::size_t n_cbits, core::ChaCha12Rng& rng) {
    if (shots == 0) return {};
    const auto cdf = build_cdf(sv);
    return sample_cdf_with_cbit_map(cdf, shots, cbit_map, n_cbits, rng);
}

template <class T>
std::string sample_once(const core::StateVector<T>& sv, core::ChaCha12Rng& rng) {
    const auto cdf = build_cdf(sv);
    return qubit_key(outcome_index(cdf, rng.next_f64()), sv.n_qubits());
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
    template CountsMap sample<T>(const core::StateVector<T>&, std::uint64_t, core::ChaCha12Rng&);              \
    template CountsMap sample_with_cbit_map<T>(const core::StateVector<T>&, std::uint64_t,                     \
                                               std::span<const CbitPair>, std::size_t, core::ChaCha12Rng&);    \
    template std::string sample_once<T>(const core::StateVector<T>&, core::ChaCha12Rng&);                      \
    template std::uint8_t measure_qubit_inplace<T>(core::StateVector<T>&, std::size_t, core::ChaCha12Rng&);    \
    template void reset_qubit<T>(core::StateVector<T>&, std::size_t, core::ChaCha12Rng&);

LUMO_MEASUREMENT_INSTANTIATE(double)
LUMO_MEASUREMENT_INSTANTIATE(float)

}  // namespace lumo::simulator
