// The density matrix applies G rho G^dagger in one pass over 2x2 (4x4)
// blocks; its definition is two sweeps: G on the row groups of every column,
// then G^dagger on the column groups of every row. Both must give the same
// bits, zeros and their signs included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/gates.hpp"

using namespace lumo::core;

namespace {

template <class T>
class DensitySweeps : public ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(DensitySweeps, Precisions);

template <class T>
Complex<T> random_entry(std::mt19937_64& gen) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    const auto part = [&] {
        const auto r = gen() % 6;
        return r == 0 ? T(0) : r == 1 ? -T(0) : static_cast<T>(d(gen));
    };
    return {part(), part()};
}

bool bit(std::size_t i, std::size_t q) { return (i >> q) & 1; }

// The plain two sweeps over a row-major dim x dim matrix. `groups` lists each
// coupled index group (local order); `left` replaces a group by G times it.
template <class T>
struct TwoSweeps {
    std::vector<Complex<T>> d;
    std::size_t dim;

    template <class Left, class Right>
    void conjugate(const std::vector<std::vector<std::size_t>>& groups, Left left, Right right) {
        for (std::size_t c = 0; c < dim; ++c)
            for (const auto& g : groups) {
                std::vector<Complex<T>> x;
                for (auto i : g) x.push_back(d[i * dim + c]);
                const auto y = left(x);
                for (std::size_t a = 0; a < g.size(); ++a) d[g[a] * dim + c] = y[a];
            }
        for (std::size_t r = 0; r < dim; ++r)
            for (const auto& g : groups) {
                std::vector<Complex<T>> x;
                for (auto j : g) x.push_back(d[r * dim + j]);
                const auto y = right(x);
                for (std::size_t a = 0; a < g.size(); ++a) d[r * dim + g[a]] = y[a];
            }
    }
};

// new x_a = sum_b G_ab x_b, and new x_a = sum_b x_b conj(G_ab), summed in b order.
template <class T, std::size_t K>
auto times(const std::array<Complex<T>, K * K>& g) {
    return [g](const std::vector<Complex<T>>& x) {
        std::vector<Complex<T>> y(K);
        for (std::size_t a = 0; a < K; ++a) {
            Complex<T> acc = g[a * K] * x[0];
            for (std::size_t b = 1; b < K; ++b) acc = acc + g[a * K + b] * x[b];
            y[a] = acc;
        }
        return y;
    };
}
template <class T, std::size_t K>
auto times_dagger(const std::array<Complex<T>, K * K>& g) {
    return [g](const std::vector<Complex<T>>& x) {
        std::vector<Complex<T>> y(K);
        for (std::size_t a = 0; a < K; ++a) {
            Complex<T> acc = x[0] * g[a * K].conj();
            for (std::size_t b = 1; b < K; ++b) acc = acc + x[b] * g[a * K + b].conj();
            y[a] = acc;
        }
        return y;
    };
}
template <class T>
auto exchange() {
    return [](const std::vector<Complex<T>>& x) { return std::vector<Complex<T>>{x[1], x[0]}; };
}

// Pairs (j, j + 2^t) with the given bits of j set and bit t clear, in index order.
std::vector<std::vector<std::size_t>> pairs(std::size_t dim, std::size_t t, std::vector<std::size_t> controls) {
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t j = 0; j < dim; ++j) {
        bool on = !bit(j, t);
        for (auto c : controls) on = on && bit(j, c);
        if (on) out.push_back({j, j + (std::size_t{1} << t)});
    }
    return out;
}

template <class T>
void expect_same_bits(const DensityMatrix<T>& got, const std::vector<Complex<T>>& want, const std::string& what) {
    ASSERT_EQ(got.entries().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::memcmp(&got.entries()[i], &want[i], sizeof want[i]) != 0) {
            FAIL() << what << ": entry " << i << " is (" << got.entries()[i].re << ", " << got.entries()[i].im
                   << "), want (" << want[i].re << ", " << want[i].im << ")";
        }
    }
}

}  // namespace

TYPED_TEST(DensitySweeps, OnePassEqualsTwoSweepsBitForBit) {
    using T = TypeParam;
    std::mt19937_64 gen(31);
    for (std::size_t n = 1; n <= 4; ++n) {
        const std::size_t dim = std::size_t{1} << n;
        for (int round = 0; round < 40; ++round) {
            // Entries are random, with zeros of both signs, and not Hermitian:
            // every entry's path through both sweeps is compared.
            std::vector<Complex<T>> entries(dim * dim);
            for (auto& e : entries) e = random_entry<T>(gen);
            auto rho = DensityMatrix<T>::from_entries(n, entries);
            TwoSweeps<T> ref{entries, dim};
            std::vector<std::size_t> qs(n);
            for (std::size_t q = 0; q < n; ++q) qs[q] = q;
            std::shuffle(qs.begin(), qs.end(), gen);
            Mat2<T> m;
            for (auto& e : m) e = random_entry<T>(gen);
            const auto kind = round % 5;
            std::string what = "n=" + std::to_string(n) + " op " + std::to_string(kind);
            if (kind == 0) {
                rho.apply_unitary_1q(m, qs[0]);
                ref.conjugate(pairs(dim, qs[0], {}), times<T, 2>(m), times_dagger<T, 2>(m));
            } else if (kind == 1 && n >= 2) {
                rho.apply_controlled_1q(m, qs[0], qs[1]);
                ref.conjugate(pairs(dim, qs[1], {qs[0]}), times<T, 2>(m), times_dagger<T, 2>(m));
            } else if (kind == 2 && n >= 3) {
                rho.apply_doubly_controlled_1q(m, qs[0], qs[1], qs[2]);
                ref.conjugate(pairs(dim, qs[2], {qs[0], qs[1]}), times<T, 2>(m), times_dagger<T, 2>(m));
            } else if (kind == 3 && n >= 2) {
                Mat4<T> u;
                for (auto& e : u) e = random_entry<T>(gen);
                rho.apply_unitary_2q(u, qs[0], qs[1]);
                std::vector<std::vector<std::size_t>> quads;
                const std::size_t b0 = std::size_t{1} << qs[0], b1 = std::size_t{1} << qs[1];
                for (std::size_t g = 0; g < dim; ++g)
                    if (!bit(g, qs[0]) && !bit(g, qs[1])) quads.push_back({g, g + b0, g + b1, g + b0 + b1});
                ref.conjugate(quads, times<T, 4>(u), times_dagger<T, 4>(u));
            } else if (kind == 4 && n >= 3) {
                rho.apply_controlled_swap(qs[0], qs[1], qs[2]);
                std::vector<std::vector<std::size_t>> swaps;
                for (std::size_t j = 0; j < dim; ++j)
                    if (bit(j, qs[0]) && !bit(j, qs[1]) && bit(j, qs[2]))
                        swaps.push_back({j, j - (std::size_t{1} << qs[2]) + (std::size_t{1} << qs[1])});
                ref.conjugate(swaps, exchange<T>(), exchange<T>());
            } else {
                continue;
            }
            expect_same_bits(rho, ref.d, what);
        }
    }
}
