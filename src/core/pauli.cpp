#include "core/pauli.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_map>

#include "core/fault.hpp"
#include "core/kernel_isa.hpp"
#include "core/memory_limit.hpp"
#include "core/pool.hpp"

namespace lumo::core {

namespace {

// Leaves per block: 2^8 keep a block's values in L1; groups of many strings
// take 2^10, so their pushes per leaf drop more than the extra level costs.
// The block size changes no bit: blocks are subtrees.
constexpr unsigned kBlockBits = 10;
constexpr unsigned kSmallBlockBits = 8;
constexpr std::size_t kManyMembers = 64;
constexpr unsigned kChunkBits = 15;  // leaves per pool item
constexpr std::size_t kMaxBlock = std::size_t{1} << kBlockBits;

bool odd(std::uint64_t v) { return (std::popcount(v) & 1) != 0; }

std::uint64_t low_mask(unsigned bits) { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1; }

std::uint64_t insert_zero(std::uint64_t t, unsigned h) { return ((t >> h) << (h + 1)) | (t & low_mask(h)); }

std::uint64_t remove_bit(std::uint64_t v, unsigned h) { return ((v >> (h + 1)) << h) | (v & low_mask(h)); }

unsigned top_bit(std::uint64_t x) { return 63U - static_cast<unsigned>(std::countl_zero(x)); }

unsigned log2_exact(std::uint64_t v) { return static_cast<unsigned>(std::countr_zero(v)); }

// Values pushed in leaf order combine as the balanced tree: a subtree is
// closed as soon as its right half is.
class TreeStack {
public:
    void push(double v) {
        unsigned l = 0;
        while ((count_ >> l) & 1U) v = level_[l++] + v;
        level_[l] = v;
        ++count_;
    }
    // Only after a power-of-two count of pushes.
    double total() const { return level_[log2_exact(count_)]; }

private:
    std::array<double, 65> level_{};
    std::uint64_t count_ = 0;
};

// Walsh-Hadamard levels first..last-1 in place, over count values `stride`
// apart: after levels 0..k-1, entry s holds the signed tree sum for low mask s
// (level l pairs the subtrees that differ in bit l).
void transform_levels(double* v, unsigned first, unsigned last, std::size_t stride, std::size_t count) {
    for (unsigned l = first; l < last; ++l) {
        const std::size_t h = std::size_t{1} << l;
        for (std::size_t i = 0; i < count; i += 2 * h) {
            for (std::size_t k = i; k < i + h; ++k) {
                const double a = v[k * stride], b = v[(k + h) * stride];
                v[k * stride] = a + b;
                v[(k + h) * stride] = a - b;
            }
        }
    }
}

// One group's terms as the tree sums see them. Inside a block, the tree's
// levels run as a pruned Walsh-Hadamard transform: a level whose bit no
// member's mask has only adds the two halves; a level on a mask bit keeps
// both the sum and the difference. A member's block sum then sits at the
// index its mask's low bits take among the kept bits.
struct SumPlan {
    unsigned block_bits = 0;
    std::vector<std::uint64_t> z;                  // over leaf bits, per member
    std::array<std::vector<std::size_t>, 2> part;  // members reading Re / Im of the leaves
    std::array<std::uint64_t, 2> kept{};           // low bits with both halves kept
    std::vector<std::size_t> slot;                 // per member: its index among the kept patterns
};

SumPlan plan_sums(const PauliGroup& group, std::span<const PauliMask> masks, bool state_vector, unsigned leaf_bits,
                  const PauliPaths& paths) {
    SumPlan p;
    p.block_bits = std::min(group.members.size() > kManyMembers ? kBlockBits : kSmallBlockBits, leaf_bits);
    const std::uint64_t low = low_mask(p.block_bits);
    const unsigned h = group.x ? top_bit(group.x) : 0;
    const std::size_t members = group.members.size();
    p.z.resize(members);
    p.slot.resize(members);
    for (std::size_t k = 0; k < members; ++k) {
        const PauliMask m = masks[group.members[k]];
        p.z[k] = state_vector && group.x ? remove_bit(m.z, h) : m.z;
        const int s = odd(m.x & m.z) ? 1 : 0;
        p.part[s].push_back(k);
        p.kept[s] |= p.z[k] & low;
    }
    if (paths.block_transform.value_or(false)) p.kept = {low, low};
    for (int s = 0; s < 2; ++s) {
        for (const std::size_t k : p.part[s]) {
            std::size_t idx = 0, out_bit = 0;
            for (unsigned l = 0; l < p.block_bits; ++l) {
                if (!((p.kept[s] >> l) & 1U)) continue;
                if ((p.z[k] >> l) & 1U) idx |= std::size_t{1} << out_bit;
                ++out_bit;
            }
            p.slot[k] = idx;
        }
    }
    return p;
}

// The hot loops are compiled for each vector instruction set (LUMO_ISA_CLONES).

// conj(v[i ^ xl]) * u[i] in 64 bits.
template <class T>
inline void pair_products_body(const Complex<T>* u, const Complex<T>* v, std::size_t xl, double* re, double* im,
                               std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ur = u[i].re, ui = u[i].im, vr = v[i ^ xl].re, vi = v[i ^ xl].im;
        re[i] = vr * ur + vi * ui;
        im[i] = vr * ui - vi * ur;
    }
}
LUMO_ISA_CLONES(void, pair_products, (const C64* u, const C64* v, std::size_t xl, double* re, double* im, std::size_t n),
                (u, v, xl, re, im, n), pair_products_body)
LUMO_ISA_CLONES(void, pair_products, (const C32* u, const C32* v, std::size_t xl, double* re, double* im, std::size_t n),
                (u, v, xl, re, im, n), pair_products_body)
// Only the real part (groups without strings that read the imaginary one).
template <class T>
inline void pair_real_body(const Complex<T>* u, const Complex<T>* v, std::size_t xl, double* re, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ur = u[i].re, ui = u[i].im, vr = v[i ^ xl].re, vi = v[i ^ xl].im;
        re[i] = vr * ur + vi * ui;
    }
}
LUMO_ISA_CLONES(void, pair_real, (const C64* u, const C64* v, std::size_t xl, double* re, std::size_t n),
                (u, v, xl, re, n), pair_real_body)
LUMO_ISA_CLONES(void, pair_real, (const C32* u, const C32* v, std::size_t xl, double* re, std::size_t n),
                (u, v, xl, re, n), pair_real_body)

template <class T>
inline void norms_body(const Complex<T>* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double re = a[i].re, im = a[i].im;
        out[i] = re * re + im * im;
    }
}
LUMO_ISA_CLONES(void, norms, (const C64* a, double* out, std::size_t n), (a, out, n), norms_body)
LUMO_ISA_CLONES(void, norms, (const C32* a, double* out, std::size_t n), (a, out, n), norms_body)

// One level over pairs of nodes `width` values wide; a fixed width lets the
// compiler put a node's values into one vector.
template <std::size_t W>
inline void level_fixed(const double* __restrict src, double* __restrict dst, std::size_t nodes, bool both) {
    if (both) {
        for (std::size_t m = 0; m < nodes; ++m) {
            const double* a = src + 2 * m * W;
            double* o = dst + 2 * m * W;
            for (std::size_t q = 0; q < W; ++q) {
                o[q] = a[q] + a[W + q];
                o[W + q] = a[q] - a[W + q];
            }
        }
    } else {
        for (std::size_t m = 0; m < nodes; ++m) {
            const double* a = src + 2 * m * W;
            double* o = dst + m * W;
            for (std::size_t q = 0; q < W; ++q) o[q] = a[q] + a[W + q];
        }
    }
}

// The block's tree levels over v (2^bits leaves), moving between v and
// scratch (as large): returns where the kept patterns' sums ended, at
// [0, 2^popcount(kept)). Separate source and destination let the compiler
// vectorise the levels whose pairs are adjacent.
inline double* block_levels_body(double* __restrict v, double* __restrict scratch, unsigned bits, std::uint64_t kept) {
    double* src = v;
    double* dst = scratch;
    std::size_t nodes = std::size_t{1} << bits, width = 1;
    for (unsigned l = 0; l < bits; ++l) {
        nodes /= 2;
        const bool both = ((kept >> l) & 1U) != 0;
        if (width == 1) {
            if (both) {
                for (std::size_t m = 0; m < nodes; ++m) {
                    const double x = src[2 * m], y = src[2 * m + 1];
                    dst[2 * m] = x + y;
                    dst[2 * m + 1] = x - y;
                }
                width = 2;
            } else {
                for (std::size_t m = 0; m < nodes; ++m) dst[m] = src[2 * m] + src[2 * m + 1];
            }
        } else if (width <= 8) {
            if (width == 2) level_fixed<2>(src, dst, nodes, both);
            else if (width == 4) level_fixed<4>(src, dst, nodes, both);
            else level_fixed<8>(src, dst, nodes, both);
            if (both) width *= 2;
        } else if (both) {
            for (std::size_t m = 0; m < nodes; ++m) {
                const double* a = src + 2 * m * width;
                const double* b = a + width;
                double* o = dst + 2 * m * width;
                for (std::size_t q = 0; q < width; ++q) {
                    o[q] = a[q] + b[q];
                    o[width + q] = a[q] - b[q];
                }
            }
            width *= 2;
        } else {
            for (std::size_t m = 0; m < nodes; ++m) {
                const double* a = src + 2 * m * width;
                const double* b = a + width;
                double* o = dst + m * width;
                for (std::size_t q = 0; q < width; ++q) o[q] = a[q] + b[q];
            }
        }
        std::swap(src, dst);
    }
    return src;
}
LUMO_ISA_CLONES(double*, block_levels, (double* __restrict v, double* __restrict scratch, unsigned bits, std::uint64_t kept),
                (v, scratch, bits, kept), block_levels_body)

// Fill(t, n, re, im) writes the n leaves from t on.
template <class Fill>
void chunk_sums(const SumPlan& p, std::uint64_t t0, std::uint64_t count, const Fill& fill, double* out) {
    const unsigned b = p.block_bits;
    const std::size_t block = std::size_t{1} << b;
    std::vector<TreeStack> stacks(p.z.size());
    alignas(64) std::array<std::array<double, kMaxBlock>, 2> w;
    alignas(64) std::array<double, kMaxBlock> scratch;
    for (std::uint64_t t = t0; t < t0 + count; t += block) {
        fill(t, block, w[0].data(), w[1].data());
        for (int s = 0; s < 2; ++s) {
            if (p.part[s].empty()) continue;
            const double* sums = block_levels(w[s].data(), scratch.data(), b, p.kept[s]);
            for (const std::size_t k : p.part[s]) {
                const double sum = sums[p.slot[k]];
                stacks[k].push(odd(p.z[k] & t) ? -sum : sum);
            }
        }
    }
    for (std::size_t k = 0; k < stacks.size(); ++k) out[k] = stacks[k].total();
}

// Subtree sums over the leaves [t0, t0 + count), chunks on the pool.
template <class Fill>
std::vector<double> range_sums(const SumPlan& p, std::uint64_t t0, std::uint64_t count, std::size_t work,
                               const Fill& fill) {
    const std::size_t members = p.z.size();
    const unsigned c = std::min(kChunkBits, log2_exact(count));
    const std::size_t chunks = static_cast<std::size_t>(count >> c);
    std::vector<double> parts(chunks * members);
    for_items(work, chunks, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            chunk_sums(p, t0 + (std::uint64_t{i} << c), std::uint64_t{1} << c, fill, &parts[i * members]);
        }
    });
    std::vector<double> out(members);
    for (std::size_t k = 0; k < members; ++k) {
        TreeStack s;
        for (std::size_t i = 0; i < chunks; ++i) s.push(parts[i * members + k]);
        out[k] = s.total();
    }
    return out;
}

template <class T>
double norm_sq(const Complex<T>& a) {
    const double re = a.re, im = a.im;
    return re * re + im * im;
}

// The probabilities' transform over all n bits: every diagonal string's
// leaf sum at once, blocked so each level runs in cache.
template <class T>
std::vector<double> transformed_probabilities(std::span<const Complex<T>> amps, std::size_t n) {
    constexpr unsigned kLowBits = 12;
    const unsigned low = std::min<unsigned>(kLowBits, static_cast<unsigned>(n));
    const std::size_t size = amps.size(), row = std::size_t{1} << low, rows = size >> low;
    std::vector<double> p(size);
    for_items(size, rows, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            double* v = &p[r * row];
            for (std::size_t i = 0; i < row; ++i) v[i] = norm_sq(amps[r * row + i]);
            transform_levels(v, 0, low, 1, row);
        }
    });
    if (rows == 1) return p;
    // The high levels on tiles of adjacent columns, copied out so the
    // strided rows stay in cache.
    constexpr std::size_t kTile = 8;
    const std::size_t tiles = row / std::min(kTile, row), width = row / tiles;
    for_items(size, tiles, [&](std::size_t c0, std::size_t c1) {
        std::vector<double> tile(rows * width);
        for (std::size_t c = c0; c < c1; ++c) {
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t i = 0; i < width; ++i) tile[r * width + i] = p[r * row + c * width + i];
            for (std::size_t i = 0; i < width; ++i)
                transform_levels(tile.data() + i, 0, static_cast<unsigned>(n) - low, width, rows);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t i = 0; i < width; ++i) p[r * row + c * width + i] = tile[r * width + i];
        }
    });
    return p;
}

// Whether the diagonal group is cheaper from the whole transform (n + a few
// operations per leaf, plus a vector of 2^n doubles) than by blocks (one
// operation per leaf and kept bit, plus a push per block and string).
bool full_transform_pays(std::size_t n, std::span<const PauliMask> masks, const PauliGroup& g) {
    std::uint64_t kept = 0;
    for (const std::size_t m : g.members) kept |= masks[m].z & (kMaxBlock - 1);
    const double per_leaf_blocks =
        std::popcount(kept) + 1.0 + 3.0 * static_cast<double>(g.members.size()) / kMaxBlock;
    return static_cast<double>(n) + 4.0 < per_leaf_blocks;
}

bool probability_vector_fits(std::size_t n) {
    const std::size_t bytes = (std::size_t{1} << n) * sizeof(double);
    return bytes <= usable_memory().bytes / 2;
}

}  // namespace

std::vector<PauliGroup> group_by_x(std::span<const PauliMask> masks) {
    std::vector<PauliGroup> groups;
    std::unordered_map<std::uint64_t, std::size_t> where;
    for (std::size_t i = 0; i < masks.size(); ++i) {
        const auto [it, fresh] = where.emplace(masks[i].x, groups.size());
        if (fresh) groups.push_back({masks[i].x, {}});
        groups[it->second].members.push_back(i);
    }
    return groups;
}

double tree_combine(std::span<const double> sums) {
    if (sums.empty() || !std::has_single_bit(sums.size())) core::fault("tree_combine: count is not a power of two");
    TreeStack s;
    for (const double v : sums) s.push(v);
    return s.total();
}

double pauli_value(PauliMask mask, double leaf_sum, bool state_vector) {
    const unsigned phase = static_cast<unsigned>(std::popcount(mask.x & mask.z)) & 3U;
    const double v = (phase == 0 || phase == 3) ? leaf_sum : -leaf_sum;
    return state_vector && mask.x ? 2.0 * v : v;
}

LeafRange slice_leaves(std::uint64_t x, std::uint64_t offset, std::size_t n_local) {
    const std::uint64_t size = std::uint64_t{1} << n_local;
    if (x == 0) return {offset, size};
    const unsigned h = top_bit(x);
    if (h < n_local) return {offset >> 1, size >> 1};
    if ((offset >> h) & 1U) return {0, 0};
    return {remove_bit(offset, h), size};
}

template <class T>
std::vector<double> slice_group_sums(std::span<const Complex<T>> slice, std::uint64_t offset,
                                     const Complex<T>* partner, const PauliGroup& group,
                                     std::span<const PauliMask> masks, const PauliPaths& paths) {
    const std::size_t n_local = log2_exact(slice.size());
    const LeafRange leaves = slice_leaves(group.x, offset, n_local);
    if (leaves.count == 0) core::fault("slice_group_sums: the slice owns no leaves of this group");
    const SumPlan plan = plan_sums(group, masks, true, log2_exact(leaves.count), paths);
    const Complex<T>* a = slice.data();
    if (group.x == 0) {
        return range_sums(plan, leaves.first, leaves.count, slice.size(),
                          [&](std::uint64_t t, std::size_t n, double* re, double*) {
                              norms(a + (t - offset), re, n);
                          });
    }
    const unsigned h = top_bit(group.x);
    const std::uint64_t x = group.x, x_local = group.x & low_mask(static_cast<unsigned>(n_local));
    const Complex<T>* other = h < n_local ? a : partner;
    const bool real_only = plan.part[1].empty();
    if (!other) core::fault("slice_group_sums: partner slice missing");
    return range_sums(plan, leaves.first, leaves.count, slice.size(),
                      [&](std::uint64_t t, std::size_t n, double* re, double* im) {
                          const std::uint64_t xx = h < n_local ? x : x_local;
                          if (h >= log2_exact(n)) {
                              // The block's amplitudes and their partners are two runs.
                              const std::uint64_t j0 = insert_zero(t, h) - offset, xl = xx & (n - 1);
                              const Complex<T>* v = other + (j0 ^ (xx & ~std::uint64_t{n - 1}));
                              if (real_only) pair_real(a + j0, v, xl, re, n);
                              else pair_products(a + j0, v, xl, re, im, n);
                              return;
                          }
                          for (std::size_t i = 0; i < n; ++i) {
                              const std::uint64_t j = insert_zero(t + i, h) - offset;
                              const Complex<T> u = a[j], v = other[h < n_local ? j ^ x : j ^ x_local];
                              // conj(v) * u
                              const double ur = u.re, ui = u.im, vr = v.re, vi = v.im;
                              re[i] = vr * ur + vi * ui;
                              im[i] = vr * ui - vi * ur;
                          }
                      });
}

template <class T>
std::vector<double> pauli_expectations(const StateVector<T>& state, std::span<const PauliMask> masks,
                                       const PauliPaths& paths) {
    std::vector<double> out(masks.size());
    const std::span<const Complex<T>> amps(state.amplitudes());
    const std::size_t n = state.n_qubits();
    for (const PauliGroup& g : group_by_x(masks)) {
        std::vector<double> sums;
        const bool full = g.x == 0 && paths.full_transform.value_or(full_transform_pays(n, masks, g) &&
                                                                     probability_vector_fits(n));
        if (full) {
            const std::vector<double> p = transformed_probabilities(amps, n);
            for (const std::size_t m : g.members) sums.push_back(p[masks[m].z]);
        } else {
            sums = slice_group_sums<T>(amps, 0, nullptr, g, masks, paths);
        }
        for (std::size_t k = 0; k < g.members.size(); ++k) {
            const std::size_t m = g.members[k];
            out[m] = pauli_value(masks[m], sums[k], true);
        }
    }
    return out;
}

template <class T>
std::vector<double> pauli_expectations(const DensityMatrix<T>& rho, std::span<const PauliMask> masks,
                                       const PauliPaths& paths) {
    std::vector<double> out(masks.size());
    const std::size_t n = rho.n_qubits(), dim = rho.dim();
    const Complex<T>* e = rho.data();
    for (const PauliGroup& g : group_by_x(masks)) {
        const SumPlan plan = plan_sums(g, masks, false, static_cast<unsigned>(n), paths);
        const std::uint64_t x = g.x;
        const std::vector<double> sums =
            range_sums(plan, 0, dim, dim, [&](std::uint64_t t, std::size_t len, double* re, double* im) {
                for (std::size_t i = 0; i < len; ++i) {
                    const Complex<T> r = e[(t + i) * dim + ((t + i) ^ x)];  // rho(j, j ^ x)
                    re[i] = r.re;
                    im[i] = r.im;
                }
            });
        for (std::size_t k = 0; k < g.members.size(); ++k) {
            const std::size_t m = g.members[k];
            out[m] = pauli_value(masks[m], sums[k], false);
        }
    }
    return out;
}

#define LUMO_INSTANTIATE(T)                                                                                       \
    template std::vector<double> pauli_expectations<T>(const StateVector<T>&, std::span<const PauliMask>,         \
                                                       const PauliPaths&);                                        \
    template std::vector<double> pauli_expectations<T>(const DensityMatrix<T>&, std::span<const PauliMask>,       \
                                                       const PauliPaths&);                                        \
    template std::vector<double> slice_group_sums<T>(std::span<const Complex<T>>, std::uint64_t, const Complex<T>*, \
                                                     const PauliGroup&, std::span<const PauliMask>, const PauliPaths&);
LUMO_INSTANTIATE(float)
LUMO_INSTANTIATE(double)
#undef LUMO_INSTANTIATE

}  // namespace lumo::core
