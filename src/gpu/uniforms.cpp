/*
 * Produces the byte image each compute kernel reads as its uniform block, plus the workgroup grid
 * for a one-dimensional launch. Each encoder starts a zeroed Block of the kernel's exact size,
 * chains u32, f32 and matrix writes at fixed offsets and moves the bytes out with take, so skipped
 * fields stay 0. pair_header supplies the shared two-qubit masks. The split-state encoders add
 * part sizes, top-qubit flags or offset bits derived from k, and the tile encoders restate qubits
 * as positions in a sorted tile list.
 */
#include "gpu/uniforms.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <cstring>

namespace lumo::gpu {

Dispatch dispatch_for(std::uint32_t count) {
    // Ceiling division by 64: count = 130 gives 2 full groups plus 1 for the remainder; count = 0
    // gives 0, raised to 1 below.
    const std::uint32_t groups = count / kWorkgroupSize + (count % kWorkgroupSize != 0 ? 1 : 0);
    if (groups <= kMaxWorkgroupsPerDimension) return {std::max<std::uint32_t>(groups, 1), 1, 0};
    // Past one row, x is pinned at 65535 and y rounds up: 70000 groups give y = 2, a grid of
    // 131070 workgroups.
    const std::uint32_t y = groups / kMaxWorkgroupsPerDimension + (groups % kMaxWorkgroupsPerDimension != 0 ? 1 : 0);
    return {kMaxWorkgroupsPerDimension, y, kMaxWorkgroupsPerDimension};
}

core::Mat4<float> swap_pair_order(const core::Mat4<float>& m) {
    // Orders the basis 0, 2, 1, 3 on both axes, exchanging |01> and |10>, so a matrix for the pair
    // (q0, q1) describes the same gate on (q1, q0).
    constexpr unsigned perm[4] = {0, 2, 1, 3};
    core::Mat4<float> out{};
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c) out[r * 4 + c] = m[perm[r] * 4 + perm[c]];
    return out;
}

core::Mat4<float> dagger(const core::Mat4<float>& m) {
    core::Mat4<float> out{};
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c) out[r * 4 + c] = m[c * 4 + r].conj();
    return out;
}

namespace {

// Little-endian image builder; every field lands at an explicit offset.
class Block {
public:
    explicit Block(std::size_t size) : bytes_(size, 0) {}
    Block& u32(std::size_t at, std::uint64_t v) {
        const auto w = static_cast<std::uint32_t>(v);  // modulo 2^32
        std::memcpy(bytes_.data() + at, &w, 4);
        return *this;
    }
    Block& f32(std::size_t at, float v) {
        std::memcpy(bytes_.data() + at, &v, 4);
        return *this;
    }
    Block& c32(std::size_t at, core::C32 v) { return f32(at, v.re).f32(at + 4, v.im); }
    template <std::size_t N>
    Block& matrix(std::size_t at, const std::array<core::C32, N>& m) {
        for (std::size_t i = 0; i < N; ++i) c32(at + 8 * i, m[i]);
        return *this;
    }
    UniformBytes take() { return std::move(bytes_); }

private:
    UniformBytes bytes_;
};

// The shift is undefined at 64 or more, so those k give 0. pow2(p) - 1 is the mask of the p bits
// below position p.
std::uint64_t pow2(unsigned k) { return k >= 64 ? 0 : std::uint64_t{1} << k; }

// The shared two-qubit header: bit0, bit1, n_amplitudes (or dim), mask_lo,
// mask_mid, mask_hi, n_groups at offsets 0 .. 24.
void pair_header(Block& b, unsigned n, unsigned q0, unsigned q1) {
    // Example q0 = 3, q1 = 1: lo = 1, hi = 3, mask_lo = 0b1, below_hi = 0b11, mask_mid = 0b10 and
    // mask_hi covers bits 2 and up. Together they cut an (n - 2)-bit group index where the pair's
    // bits go; bit0 and bit1 keep the caller's order.
    const unsigned lo = std::min(q0, q1);
    const unsigned hi = std::max(q0, q1);
    const std::uint64_t mask_lo = pow2(lo) - 1;
    const std::uint64_t below_hi = pow2(hi - 1) - 1;
    b.u32(0, pow2(q0))
        .u32(4, pow2(q1))
        .u32(8, pow2(n))
        .u32(12, mask_lo)
        .u32(16, below_hi ^ mask_lo)
        .u32(20, ~below_hi)
        .u32(24, pow2(n) / 4);
}

core::Mat2<float> conj_entries(const core::Mat2<float>& m) {
    return {m[0].conj(), m[1].conj(), m[2].conj(), m[3].conj()};
}

// Offset bits inside one of k equal parts: k = 4 gives n - 2, and any other k gives n - 3, as for
// 8 parts of 2^(n - 3).
unsigned offset_bits(unsigned n, unsigned k) { return k == 4 ? n - 2 : n - 3; }

}  // namespace

namespace uniforms {

UniformBytes single_qubit(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dx) {
    return Block(48).u32(0, pow2(target)).u32(4, pow2(n)).u32(8, dx).matrix(16, m).take();
}

UniformBytes two_qubit(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m, std::uint32_t dx) {
    Block b(160);
    pair_header(b, n, q0, q1);
    return b.u32(28, dx).matrix(32, m).take();
}

UniformBytes controlled_1q(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m, std::uint32_t dx) {
    return Block(48).u32(0, pow2(ctrl)).u32(4, pow2(tgt)).u32(8, pow2(n)).u32(12, dx).matrix(16, m).take();
}

UniformBytes single_qubit_k2(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dx) {
    // Offset 8 holds 2^(n - 1), the size of each of the two parts, and offset 12 flags a target on
    // qubit n - 1, the index bit that separates the halves.
    return Block(64)
        .u32(0, pow2(target))
        .u32(4, pow2(n))
        .u32(8, pow2(n - 1))
        .u32(12, target == n - 1 ? 1 : 0)
        .u32(16, dx)
        .matrix(32, m)
        .take();
}

UniformBytes two_qubit_k2(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m, std::uint32_t dx) {
    // q0 = 5, q1 = 2 gives a = 2, b = 5 and m with rows and columns 1 and 2 exchanged. After
    // sorting, only b can be qubit n - 1, so one flag at 32 suffices.
    const bool swap = q0 > q1;
    const unsigned a = swap ? q1 : q0;
    const unsigned b = swap ? q0 : q1;
    Block blk(192);
    pair_header(blk, n, a, b);
    return blk.u32(28, pow2(n - 1))
        .u32(32, b == n - 1 ? 1 : 0)
        .u32(36, dx)
        .matrix(64, swap ? swap_pair_order(m) : m)
        .take();
}

UniformBytes controlled_1q_k2(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m, std::uint32_t dx) {
    // Control and target each get their own flag, since either may be qubit n - 1.
    return Block(64)
        .u32(0, pow2(ctrl))
        .u32(4, pow2(tgt))
        .u32(8, pow2(n))
        .u32(12, pow2(n - 1))
        .u32(16, ctrl == n - 1 ? 1 : 0)
        .u32(20, tgt == n - 1 ? 1 : 0)
        .u32(24, dx)
        .matrix(32, m)
        .take();
}

UniformBytes single_qubit_kn(unsigned n, unsigned k, unsigned target, const core::Mat2<float>& m, std::uint32_t dx) {
    const unsigned bits = offset_bits(n, k);
    return Block(64)
        .u32(0, pow2(target))
        .u32(4, pow2(n))
        .u32(8, bits)
        .u32(12, pow2(bits) - 1)
        .u32(16, dx)
        .matrix(32, m)
        .take();
}

UniformBytes two_qubit_kn(unsigned n, unsigned k, unsigned q0, unsigned q1, const core::Mat4<float>& m,
                          std::uint32_t dx) {
    const unsigned bits = offset_bits(n, k);
    Block b(192);
    pair_header(b, n, q0, q1);
    return b.u32(28, bits).u32(32, pow2(bits) - 1).u32(36, dx).matrix(64, m).take();
}

UniformBytes controlled_1q_kn(unsigned n, unsigned k, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                              std::uint32_t dx) {
    const unsigned bits = offset_bits(n, k);
    return Block(64)
        .u32(0, pow2(ctrl))
        .u32(4, pow2(tgt))
        .u32(8, pow2(n))
        .u32(12, bits)
        .u32(16, pow2(bits) - 1)
        .u32(20, dx)
        .matrix(32, m)
        .take();
}

UniformBytes norm_reduction(unsigned n, std::uint32_t dx) { return Block(16).u32(0, pow2(n)).u32(4, dx).take(); }

UniformBytes collapse_renormalize(unsigned n, unsigned target, bool outcome, float inv_sqrt_prob, std::uint32_t dx) {
    return Block(32)
        .u32(0, pow2(target))
        .u32(4, outcome ? 1 : 0)
        .u32(8, pow2(n))
        .f32(12, inv_sqrt_prob)
        .u32(16, dx)
        .take();
}

UniformBytes qubit_prob_reduction(unsigned n, unsigned target, std::uint32_t dx) {
    return Block(16).u32(0, pow2(n)).u32(4, pow2(target)).u32(8, dx).take();
}

UniformBytes density_1q_row(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dx) {
    return Block(48).u32(0, pow2(target)).u32(4, pow2(n)).u32(8, n).u32(12, dx).matrix(16, m).take();
}

UniformBytes density_1q_col(unsigned n, unsigned target, const core::Mat2<float>& m, std::uint32_t dx) {
    return density_1q_row(n, target, conj_entries(m), dx);
}

UniformBytes density_2q_row(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m, std::uint32_t dx) {
    Block b(160);
    pair_header(b, n, q0, q1);
    return b.u32(28, dx).matrix(32, m).take();
}

UniformBytes density_2q_col(unsigned n, unsigned q0, unsigned q1, const core::Mat4<float>& m, std::uint32_t dx) {
    return density_2q_row(n, q0, q1, dagger(m), dx);
}

UniformBytes density_controlled_row(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                                    std::uint32_t dx) {
    return Block(48).u32(0, pow2(ctrl)).u32(4, pow2(tgt)).u32(8, pow2(n)).u32(12, dx).matrix(16, m).take();
}

UniformBytes density_controlled_col(unsigned n, unsigned ctrl, unsigned tgt, const core::Mat2<float>& m,
                                    std::uint32_t dx) {
    return density_controlled_row(n, ctrl, tgt, conj_entries(m), dx);
}

UniformBytes density_kraus(unsigned n, unsigned target, std::span<const core::Mat2<float>> ops, std::uint32_t dx) {
    Block b(144);
    // The count field holds ops.size(), but only the first kMaxKrausOps matrices are copied, 32
    // bytes each from offset 16, so four end at byte 144.
    b.u32(0, pow2(target)).u32(4, pow2(n)).u32(8, ops.size()).u32(12, dx);
    for (std::size_t s = 0; s < ops.size() && s < kMaxKrausOps; ++s) b.matrix(16 + 32 * s, ops[s]);
    return b.take();
}

namespace {
std::uint32_t tile_position(std::span<const unsigned> tile_qubits, unsigned q) {
    // A qubit's index in the ascending tile list is its bit position inside the tile; a qubit not
    // in the list throws logic_error.
    const auto at = std::find(tile_qubits.begin(), tile_qubits.end(), q);
    if (at == tile_qubits.end()) throw std::logic_error("tile_gate: qubit outside its tile");
    return static_cast<std::uint32_t>(at - tile_qubits.begin());
}
}  // namespace

UniformBytes tile_gate(const WgpuStatevectorOp& op, std::span<const unsigned> tile_qubits) {
    Block b(kTileGateBytes);
    // Header of a pair inside the tile; its n and n_groups slots are rewritten.
    const auto pair = [&](std::uint32_t kind, unsigned first, unsigned second) {
        // pair_header with n = 0 fills the masks at 12, 16 and 20; offset 0 then takes the kind, 4
        // and 8 the in-tile bits, and 24 is cleared. Tile {0, 2, 5, 7} with an op on 5 and 2 gives
        // p0 = 2, p1 = 1, bit0 = 4, bit1 = 2.
        const unsigned p0 = tile_position(tile_qubits, first);
        const unsigned p1 = tile_position(tile_qubits, second);
        pair_header(b, 0, p0, p1);
        b.u32(0, kind).u32(4, pow2(p0)).u32(8, pow2(p1)).u32(24, 0);
    };
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, sv::Single>) {
                const unsigned p = tile_position(tile_qubits, o.target);
                // bit0 = 2^p and mask_lo = 2^p - 1 for the bits below the target; the other mask
                // slots stay 0.
                b.u32(0, 0).u32(4, pow2(p)).u32(12, pow2(p) - 1).matrix(32, o.matrix);
            } else if constexpr (std::is_same_v<T, sv::Two>) {
                pair(1, o.q0, o.q1);
                b.matrix(32, o.matrix);
            } else {
                pair(2, o.ctrl, o.tgt);
                b.matrix(32, o.matrix);
            }
        },
        op);
    return b.take();
}

UniformBytes tile_run(unsigned n, unsigned k, std::span<const unsigned> tile_qubits, std::uint32_t first_gate,
                      std::uint32_t gate_count, std::uint32_t dx) {
    const auto t = static_cast<unsigned>(tile_qubits.size());
    // Counts the leading tile qubits equal to their position: tile {0, 1, 2, 5, 9} gives low = 3
    // and n_high = 2.
    unsigned low = 0;
    while (low < t && tile_qubits[low] == low) ++low;
    // k = 1 gives n offset bits, and k = 8 gives n - 3.
    const unsigned bits = n - static_cast<unsigned>(std::countr_zero(k));
    Block b(624);
    b.u32(0, t).u32(4, low).u32(8, t - low).u32(12, first_gate).u32(16, gate_count).u32(20, pow2(n - t));
    b.u32(24, dx).u32(28, bits).u32(32, pow2(bits) - 1);
    for (unsigned h = low; h < t && h - low < 16; ++h) b.u32(48 + 4 * (h - low), tile_qubits[h]);
    // deposit_lo[v] / deposit_hi[v]: bits of v placed at the high tile qubits
    // low .. low+5 and low+6 .. low+11.
    for (unsigned half = 0; half < 2; ++half) {
        // With tile {0, 1, 2, 5, 9} and low = 3, v = 3 sets positions 3 and 4, giving 2^5 | 2^9 =
        // 544. Positions at or past t add nothing, so here the second table is all zero.
        for (unsigned v = 0; v < 64; ++v) {
            std::uint64_t spread = 0;
            for (unsigned bit = 0; bit < 6; ++bit) {
                const unsigned h = low + 6 * half + bit;
                if ((v >> bit & 1) != 0 && h < t) spread |= pow2(tile_qubits[h]);
            }
            b.u32(112 + 256 * half + 4 * v, spread);
        }
    }
    return b.take();
}

}  // namespace uniforms

}  // namespace lumo::gpu
