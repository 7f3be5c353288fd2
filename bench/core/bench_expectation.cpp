// Expectation values on a 24-qubit f64 state against the time of one
// probabilities pass (the loop SimulationResult.probabilities() runs), and
// the peak memory of the diagonal paths.
//
//   bench_expectation [n_qubits]            times, in units of one probabilities pass
//   bench_expectation n --memory blocks|full   peak RSS of one path (run by the above)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <time.h>

#include "core/pauli.hpp"
#include "core/statevector.hpp"

using namespace lumo::core;

namespace {

StateVector<double> random_state(std::size_t n) {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> g;
    std::vector<C64> a(std::size_t{1} << n);
    for (auto& v : a) v = {g(rng), g(rng)};
    double norm = 0;
    for (const auto& v : a) norm += v.norm_sq();
    for (auto& v : a) v = (1 / std::sqrt(norm)) * v;
    return StateVector<double>::from_amplitudes(n, std::move(a));
}

// Process CPU time: on a shared machine, wall time mostly measures the
// neighbours; with one thread in the pool, CPU time is this work's own.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

template <class F>
double best_seconds(int reps, const F& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const double t0 = cpu_now();
        f();
        best = std::min(best, cpu_now() - t0);
    }
    return best;
}

// 100 random 4-local strings over 10 distinct X/Y masks.
std::vector<PauliMask> four_local(std::size_t n, std::mt19937_64& rng) {
    std::vector<std::vector<std::size_t>> supports;
    std::vector<std::uint64_t> xs;
    for (int m = 0; m < 10; ++m) {
        std::vector<std::size_t> q(n);
        for (std::size_t i = 0; i < n; ++i) q[i] = i;
        std::shuffle(q.begin(), q.end(), rng);
        q.resize(4);
        std::uint64_t x = 0;
        for (std::size_t k = 0; k < 4; ++k)
            if (k < 2 || (rng() & 1)) x |= std::uint64_t{1} << q[k];  // X or Y on at least two qubits
        supports.push_back(q);
        xs.push_back(x);
    }
    std::vector<PauliMask> masks;
    for (int t = 0; t < 100; ++t) {
        const std::size_t m = static_cast<std::size_t>(t % 10);
        PauliMask p{xs[m], 0};
        for (const std::size_t q : supports[m]) {
            const std::uint64_t bit = std::uint64_t{1} << q;
            // On an X/Y qubit: X or Y; elsewhere Z (the support stays 4 qubits).
            if ((xs[m] & bit) ? (rng() & 1) : true) p.z |= bit;
        }
        masks.push_back(p);
    }
    return masks;
}

std::vector<PauliMask> ising(std::size_t n) {
    std::vector<PauliMask> masks;
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b) masks.push_back({0, (std::uint64_t{1} << a) | (std::uint64_t{1} << b)});
    for (std::size_t a = 0; a < n; ++a) masks.push_back({0, std::uint64_t{1} << a});
    return masks;
}

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 24;
    if (argc > 3 && std::string(argv[2]) == "--memory") {
        const bool full = std::string(argv[3]) == "full";
        const auto sv = random_state(n);
        const long before = peak_kib();
        const auto v = pauli_expectations(sv, ising(n), {std::nullopt, full});
        std::printf("%s: peak %ld KiB (state %zu KiB; %ld KiB above the state's peak) value[0]=%.3g\n",
                    full ? "full transform" : "blocks", peak_kib(), (sv.size() * sizeof(C64)) >> 10,
                    peak_kib() - before, v[0]);
        return 0;
    }
    const auto sv = random_state(n);
    std::mt19937_64 rng(7);
    const auto local = four_local(n, rng);
    const auto zz = ising(n);
    std::optional<tbb::global_control> one_thread(std::in_place, tbb::global_control::max_allowed_parallelism, 1);
    // The pass probabilities() makes, into a vector already in memory (a new
    // one would add page faults and make the unit longer).
    std::vector<double> probs(sv.size());
    const auto probabilities_pass = [&] {
        const auto& a = sv.amplitudes();
        for (std::size_t i = 0; i < a.size(); ++i) probs[i] = a[i].re * a[i].re + a[i].im * a[i].im;
        return probs[probs.size() / 2];
    };
    // The machine is shared: the unit is timed right beside each case, best of several.
    double unit = 1e300;
    const auto report = [&](const char* what, const std::vector<PauliMask>& masks, PauliPaths paths) {
        double t = 1e300;
        for (int r = 0; r < 5; ++r) {
            unit = std::min(unit, best_seconds(1, [&] { (void)probabilities_pass(); }));
            t = std::min(t, best_seconds(1, [&] { (void)pauli_expectations(sv, masks, paths); }));
        }
        std::printf("  %-58s %8.1f ms  %6.2f units\n", what, t * 1e3, t / unit);
    };
    std::printf("%zu qubits f64, one thread, CPU time\n", n);
    report("100 4-local strings, 10 X/Y masks (chosen paths)", local, {});
    report("100 4-local strings, every low bit kept in a block", local, {true, false});
    report("276 ZZ + 24 Z (chosen paths)", zz, {});
    report("276 ZZ + 24 Z, whole-state transform", zz, {std::nullopt, true});
    std::printf("  unit = one probabilities pass = %.1f ms\n", unit * 1e3);
    // probabilities() itself writes into a fresh vector: its page faults make a longer unit.
    const double fresh = best_seconds(3, [&] {
        std::vector<double> p(sv.size());
        const auto& a = sv.amplitudes();
        for (std::size_t i = 0; i < a.size(); ++i) p[i] = a[i].re * a[i].re + a[i].im * a[i].im;
        return p[p.size() / 2];
    });
    std::printf("  (the same pass into a fresh vector, as probabilities() does: %.1f ms)\n", fresh * 1e3);
    // One pass per string: each string alone.
    probs = {};
    {
        // Wall time on the whole pool, for reference (the machine may be shared).
        one_thread.reset();
        for (const auto& [what, masks] : {std::pair{"100 4-local strings", &local}, std::pair{"276 ZZ + 24 Z", &zz}}) {
            double best = 1e300;
            for (int r = 0; r < 3; ++r) {
                const auto t0 = std::chrono::steady_clock::now();
                (void)pauli_expectations(sv, *masks);
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
            std::printf("  %-58s %8.1f ms wall, whole pool\n", what, best * 1e3);
        }
    }
    one_thread.emplace(tbb::global_control::max_allowed_parallelism, 1);
    const double per_string = best_seconds(1, [&] {
        for (const PauliMask& m : local) (void)pauli_expectations(sv, std::span<const PauliMask>(&m, 1));
    });
    std::printf("  %-58s %8.1f ms  %6.2f units\n", "100 4-local strings, one call per string", per_string * 1e3,
                per_string / unit);
    return 0;
}
