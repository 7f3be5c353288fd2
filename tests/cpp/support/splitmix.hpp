#pragma once
// splitmix64 for tests that draw circuits or data: exact integer arithmetic
// and exact integer-to-angle conversions, so a seed draws the same values on
// every machine, compiler and standard library. It is also a uniform random
// bit generator, for std::shuffle and the std distributions.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace lumo::test {

class SplitMix64 {
public:
    using result_type = std::uint64_t;

    explicit SplitMix64(std::uint64_t seed) : s_(seed) {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() { return next(); }

    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

    // In [-half, half): 53 random bits, scaled exactly.
    double angle(double half = std::numbers::pi) {
        return static_cast<double>(next() >> 11) * 0x1.0p-53 * (2 * half) - half;
    }

    // k distinct values below n, in the order drawn.
    std::vector<std::size_t> distinct(std::size_t k, std::size_t n) {
        std::vector<std::size_t> out;
        while (out.size() < k) {
            const std::size_t q = below(n);
            if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
        }
        return out;
    }

private:
    std::uint64_t s_;
};

// The golden pins' angles were drawn with this literal span.
static_assert(2 * std::numbers::pi == 6.283185307179586);

}  // namespace lumo::test
