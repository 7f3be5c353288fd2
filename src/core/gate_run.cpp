/*
 * Applies lists of kernel ops to a state vector in cache-sized blocks. plan_run cuts a list into
 * Whole steps, run op by op on the full vector, and Blocked steps, each with a layout that brings
 * up to k high qubits into the block so that every op's target qubits lie below b.
 * compile_kernel_run checks every qubit, relabels each Blocked step's ops to block positions, cuts
 * them into stretches run per block or per sub-block, and builds block programs that put cheap
 * pair-step ops into grouped passes. run_compiled walks the steps in order; under a non-identity
 * layout each block's scattered runs are gathered into a per-thread buffer, processed and written
 * back.
 */
#include "core/gate_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "core/fault.hpp"
#include "core/pool.hpp"
#include "core/statevector_kernels.hpp"
#include "core/statevector_steps.hpp"

namespace lumo::core {
namespace {

using std::size_t;

std::uint64_t bit64(size_t q) { return std::uint64_t{1} << q; }

// True when every qubit is in range and the layout maps it below b, that is, inside a block.
bool fits(const std::vector<size_t>& qubits, size_t n, size_t b, size_t k, std::uint64_t layout) {
    for (const size_t q : qubits) {
        if (q >= n) return false;
        if (block_position(q, b, k, layout) >= b) return false;
    }
    return true;
}

template <class T>
KernelOp<T> relabelled(KernelOp<T> op, size_t b, size_t k, std::uint64_t layout) {
    for (auto& q : op.q) q = block_position(q, b, k, layout);
    return op;
}

// x's bits placed, from the lowest up, at the set bits of mask.
size_t deposit(size_t x, std::uint64_t mask) {
    // For x = 0b101 and mask = 0b11010: x's bit 0 goes to bit 1, bit 1 (zero) to bit 3, bit 2 to
    // bit 4, giving 0b10010. Bits of x past mask's count are dropped.
    size_t out = 0;
    for (; mask != 0 && x != 0; mask &= mask - 1, x >>= 1)
        if (x & 1) out |= static_cast<size_t>(mask & -mask);
    return out;
}

// A per-thread buffer kept across calls: a fresh allocation per task would
// cost page faults and a zero fill every time.
template <class T>
Complex<T>* scratch(size_t count) {
    struct Free {
        void operator()(Complex<T>* p) const { ::operator delete(p, std::align_val_t{64}); }
    };
    // Grows only; a smaller request reuses the larger buffer, whose old contents are left and
    // never zeroed.
    thread_local std::unique_ptr<Complex<T>, Free> buffer;
    thread_local size_t size = 0;
    if (size < count) {
        // Freed and size zeroed before allocating, so if the allocation throws the thread holds no
        // buffer and the next call tries again.
        buffer.reset();
        size = 0;
        buffer.reset(static_cast<Complex<T>*>(::operator new(count * sizeof(Complex<T>), std::align_val_t{64})));
        size = count;
    }
    return buffer.get();
}

}  // namespace

// Applies one op, its qubits already block positions, to the 2^b amplitudes at a. A qubit c at or
// above b can only be a control, whose value here is bit c - b of block: a clear one makes the op
// a no-op on this block, a set one is dropped and the shape lowered.
template <class T>
void apply_to_block(const KernelBodies<T>& k, Complex<T>* a, size_t b, size_t block, const KernelOp<T>& op,
                    const PreparedPair& step) {
    constexpr size_t far = kFarApartBytes;
    const size_t n = size_t{1} << b;
    const auto bit = [](size_t q) { return size_t{1} << q; };
    const auto single = [&](size_t t) { k.single_blocks(a, step, bit(t), 0, n / (2 * bit(t)), far); };
    const auto controlled = [&](size_t c, size_t t) {
        // When the lower of control and target is below kShortRunBits, the runs that qubit splits
        // the block into are short, so the controlled_blocks body takes the block with the control
        // as mask rather than pair groups.
        if (std::min(c, t) < kShortRunBits && n >= 8)
            return k.controlled_blocks(a, step, bit(t), 0, n / (2 * bit(t)), bit(c));
        const size_t pos[2] = {std::min(c, t), std::max(c, t)};
        // Both qubits fixed leave n / 4 groups; in each the 2x2 acts on offsets 2^c (control set,
        // target clear) and 2^c + 2^t (both set).
        k.pair_groups2(a, step, pos, bit(c), bit(c) + bit(t), 0, n / 4, far);
    };
    // False when a control above the block is cleared for this block.
    size_t low[2];
    size_t n_low = 0;
    const auto controls_hold = [&](std::initializer_list<size_t> controls) {
        for (const size_t c : controls) {
            // Controls inside the block go to low for the in-block kernels; n_low counts them over
            // this op's one call.
            if (c < b) low[n_low++] = c;
            else if (!((block >> (c - b)) & 1)) return false;
        }
        return true;
    };
    switch (op.shape) {
        case KernelShape::Single: return single(op.q[0]);
        case KernelShape::Controlled:
            if (!controls_hold({op.q[0]})) return;
            // A held high control leaves only the target: on this block the op is a plain
            // one-qubit gate.
            return n_low ? controlled(op.q[0], op.q[1]) : single(op.q[1]);
        case KernelShape::DoublyControlled: {
            if (!controls_hold({op.q[0], op.q[1]})) return;
            const size_t t = op.q[2];
            if (n_low == 0) return single(t);
            if (n_low == 1) return controlled(low[0], t);
            size_t pos[3] = {op.q[0], op.q[1], t};
            std::sort(pos, pos + 3);
            // pos is sorted, so pos[0] is the lowest of the three qubits; with both controls in
            // the block n / 8 groups remain, the pair at the both-controls offset and that plus
            // 2^t.
            if (pos[0] < kShortRunBits && n >= 8)
                return k.controlled_blocks(a, step, bit(t), 0, n / (2 * bit(t)), bit(op.q[0]) + bit(op.q[1]));
            return k.pair_groups3(a, step, pos, bit(op.q[0]) + bit(op.q[1]),
                                  bit(op.q[0]) + bit(op.q[1]) + bit(t), 0, n / 8, far);
        }
        case KernelShape::TwoQubit: {
            const size_t pos[2] = {std::min(op.q[0], op.q[1]), std::max(op.q[0], op.q[1])};
            return k.quad_groups(a, op.u, pos, bit(op.q[0]), bit(op.q[1]), 0, n / 4, far);
        }
        case KernelShape::ControlledSwap: {
            if (!controls_hold({op.q[0]})) return;
            const size_t x = op.q[1], y = op.q[2];
            // With the control set for this block, x and y swap plainly over n / 4 groups; with it
            // in the block, offsets 2^c + 2^x and 2^c + 2^y swap over n / 8 groups.
            if (n_low == 0) {
                const size_t pos[2] = {std::min(x, y), std::max(x, y)};
                return steps::swap_groups(a, pos, bit(x), bit(y), 0, n / 4, far);
            }
            size_t pos[3] = {op.q[0], x, y};
            std::sort(pos, pos + 3);
            return steps::swap_groups(a, pos, bit(op.q[0]) + bit(x), bit(op.q[0]) + bit(y), 0, n / 8, far);
        }
    }
}

namespace {

// Parses the leading digits of the file's first word, scaled by a K or M suffix: "32K" gives
// 32768, "48" gives 48. Anything after is ignored; an unreadable or empty file gives 0.
std::size_t read_size_file(const char* path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty()) return 0;
    size_t value = 0, i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + size_t(text[i] - '0');
    if (i < text.size() && (text[i] == 'K' || text[i] == 'k')) value <<= 10;
    else if (i < text.size() && (text[i] == 'M' || text[i] == 'm')) value <<= 20;
    return value;
}

// The data cache of one level (1 or 2) of CPU 0; 0 when the system does not tell.
size_t cache_bytes(int level, int name) {
    // sysconf first; when it gives nothing, the first of CPU 0's sysfs cache indexes 0 to 7 with
    // this level and a type other than Instruction supplies the size.
    const long s = sysconf(name);
    if (s > 0) return static_cast<size_t>(s);
    for (int i = 0; i < 8; ++i) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
        std::ifstream type(dir + "type");
        std::string t;
        type >> t;
        if (read_size_file((dir + "level").c_str()) == size_t(level) && t != "Instruction")
            return read_size_file((dir + "size").c_str());
    }
    return 0;
}

size_t l1_cache_bytes() {
    static const size_t bytes = cache_bytes(1, _SC_LEVEL1_DCACHE_SIZE);
    return bytes;
}

size_t l2_cache_bytes() {
    static const size_t bytes = cache_bytes(2, _SC_LEVEL2_CACHE_SIZE);
    return bytes;
}

// The runs of a gathered block are far apart, each a fresh start for the
// hardware prefetcher; asking for the start of the run a few ahead keeps
// more of the memory busy (about a third less time per gathered pass at 24
// qubits). More than the start only stalls on full fill buffers.
constexpr size_t kGatherAhead = 2;
constexpr size_t kPrefetchBytes = 4096;

// Prefetches the start of a run of count amplitudes, at most kPrefetchBytes, one hint per 64-byte
// line, with the write hint when the run is about to be stored to.
template <class T>
void prefetch_run(const Complex<T>* p, size_t count, bool for_writing = false) {
    const char* c = reinterpret_cast<const char*>(p);
    const size_t bytes = std::min(count * sizeof(Complex<T>), kPrefetchBytes);
    if (for_writing)
        for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(c + at, 1);
    else
        for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(c + at);
}

// A blocked step compiled: `run` holds its ops relabelled to block positions.
template <class T>
void compile_blocked(typename CompiledRun<T>::Step& step, const KernelBodies<T>& bodies, size_t b, size_t s,
                     bool grouping) {
    // The run is cut into (end index, kind) stretches: SubBlocks when every op's block qubits lie
    // below s and s < b, Block otherwise. For b = 10, s = 6 and ops on qubits 2, 3, 8, 1 they are
    // (2, SubBlocks), (3, Block), (4, SubBlocks).
    const auto& run = step.run;
    auto& stretches = step.stretches;
    for (size_t i = 0; i < run.size(); ++i) {
        bool low = s < b;
        for (const size_t q : block_qubits(run[i].shape, run[i].q)) low = low && q < s;
        const BlockStretch kind = low ? BlockStretch::SubBlocks : BlockStretch::Block;
        if (!stretches.empty() && stretches.back().second == kind) stretches.back().first = i + 1;
        else stretches.emplace_back(i + 1, kind);
    }
    for (size_t i = 0; const auto& [end, kind] : stretches) {
        // A one-op SubBlocks stretch gets a program at level b, because run_blocked runs one-op
        // stretches whole; the two tests must stay the same.
        const bool sub_blocks = end - i > 1 && kind == BlockStretch::SubBlocks;
        step.programs.push_back(block_program(std::span(run).subspan(i, end - i), sub_blocks ? s : b,
                                              bodies.lane_bits, grouping));
        i = end;
    }
    // Each gate's pair step is built once for all blocks, sub-blocks and states.
    step.prepared.resize(run.size());
    // TwoQubit and ControlledSwap ops take no prepared pair; their entries stay default so
    // prepared still lines up with run by index.
    for (size_t j = 0; j < run.size(); ++j)
        if (run[j].shape != KernelShape::TwoQubit && run[j].shape != KernelShape::ControlledSwap)
            bodies.prepare_pair(step.prepared[j], run[j].m);
}

// Runs one Blocked step: for_items hands out ranges [b0, b1) of block numbers, and each block runs
// all the step's stretches in order before the next block starts.
template <class T>
void run_blocked(StateVector<T>& sv, const typename CompiledRun<T>::Step& step, const KernelBodies<T>& bodies,
                 size_t b, size_t s, size_t k) {
    const auto& run = step.run;
    const auto& stretches = step.stretches;
    const auto& programs = step.programs;
    const auto& prepared = step.prepared;
    const std::uint64_t layout = step.layout;
    Complex<T>* a = sv.data();
    // Outside the identity layout, block blk holds 2^k runs of 2^p amplitudes
    // (p = b - k): run u starts at u's bits placed on the layout's qubits and
    // blk's on the others. They are gathered into a buffer and written back
    // after the run.
    const size_t p = b - k, piece = size_t{1} << p;
    // Mask of the state's qubits; bit64(64) would shift by 64, which is undefined, hence the
    // all-ones case.
    const std::uint64_t all = sv.n_qubits() >= 64 ? ~std::uint64_t{0} : bit64(sv.n_qubits()) - 1;
    // The qubits at or above p that the layout leaves out; they carry the block number's bits. For
    // 8 qubits, b = 4, k = 2 and layout {3, 6}, others is {2, 4, 5, 7}.
    const std::uint64_t others = all & ~layout & ~(bit64(p) - 1);
    const bool gathering_block = layout != identity_layout(b, k);
    std::vector<size_t> run_offset(gathering_block ? size_t{1} << k : 0);
    for (size_t u = 0; u < run_offset.size(); ++u) run_offset[u] = deposit(u, layout);
    for_items(sv.size(), sv.size() >> b, [&](size_t b0, size_t b1) {
        // Fetched once per range, and only when gathering; in the identity layout each block is
        // used in place at a + (blk << b).
        Complex<T>* const whole_block = gathering_block ? scratch<T>(size_t{1} << b) : nullptr;
        for (size_t blk = b0; blk < b1; ++blk) {
            Complex<T>* block = a + (blk << b);
            // base places blk's bits on the non-layout qubits, so base | run_offset[u] is run u's
            // start in the full vector.
            const size_t base = gathering_block ? deposit(blk, others) : 0;
            if (gathering_block) {
                block = whole_block;
                for (size_t u = 0; u < run_offset.size(); ++u) {
                    if (u + kGatherAhead < run_offset.size())
                        prefetch_run(a + (base | run_offset[u + kGatherAhead]), piece);
                    std::copy_n(a + (base | run_offset[u]), piece, block + u * piece);
                }
            }
            size_t i = 0;
            for (size_t t = 0; t < stretches.size(); ++t) {
                const auto& [end, kind] = stretches[t];
                const auto ops = std::span(run).subspan(i, end - i);
                const auto steps = std::span<const PreparedPair>(prepared).subspan(i, end - i);
                if (end - i == 1 || kind == BlockStretch::Block) {
                    run_block_program(bodies, block, b, blk, ops, steps, programs[t]);
                } else {
                    // The sub-block number puts blk's bits above sub's: for b = 10, s = 6, blk =
                    // 3, sub = 5 it is 3 << 4 | 5 = 53, so controls at positions s and up read the
                    // right bits.
                    for (size_t sub = 0; sub < size_t{1} << (b - s); ++sub)
                        run_block_program(bodies, block + (sub << s), s, (blk << (b - s)) | sub, ops, steps,
                                          programs[t]);
                }
                i = end;
            }
            if (gathering_block)
                for (size_t u = 0; u < run_offset.size(); ++u) {
                    if (u + kGatherAhead < run_offset.size())
                        prefetch_run(a + (base | run_offset[u + kGatherAhead]), piece, true);
                    std::copy_n(block + u * piece, piece, a + (base | run_offset[u]));
                }
        }
    });
}

}  // namespace

namespace {

// The qubits of a pair-step op (controls, then target); false for other shapes.
template <class T>
bool pair_op_qubits(const KernelOp<T>& op, size_t (&q)[3], size_t& count) {
    switch (op.shape) {
        case KernelShape::Single: count = 1; break;
        case KernelShape::Controlled: count = 2; break;
        case KernelShape::DoublyControlled: count = 3; break;
        default: return false;
    }
    for (size_t i = 0; i < count; ++i) q[i] = op.q[i];
    return true;
}

// The share of a (sub)block's amplitudes an op writes on its own pass: each
// control halves it (one above the level on average over the blocks), and a
// phase (diagonal, first entry one) writes only the upper members.
template <class T>
double written_share(const KernelOp<T>& op, size_t count) {
    const Mat2<T>& m = op.m;
    const auto zero = [](Complex<T> c) { return c.re == T(0) && c.im == T(0); };
    const bool phase = zero(m[1]) && zero(m[2]) && m[0].re == T(1) && m[0].im == T(0);
    // A controlled phase (count 2, diagonal, m[0] = 1) gives 0.5 * 2^-1 = 0.25; a Toffoli with X
    // gives 2^-2 = 0.25; an H gives 1.0.
    return std::ldexp(phase ? 0.5 : 1.0, -static_cast<int>(count - 1));
}

// A group pays when its ops would write at least this many blocks' worth
// of amplitudes on their own passes: the grouped pass reads and writes the
// whole block once. (Measured in alternating runs, with whole vectors for
// the two-qubit matrices inside a vector: 1.5 beat 2.5 by 4% on the layered
// circuit at 24 qubits, by 7% on the reset-heavy program and by 3% on the
// QFT, and tied on random circuits; 1.0 was no better than 1.5.)
constexpr double kGroupMinShare = 1.5;

}  // namespace

// Cuts ops into units for one level: single ops run through apply_to_block, or groups of pair-step
// ops run as one grouped pass. A group is kept only with at least two ops and a share of at least
// kGroupMinShare: three H ops (3.0) group, two controlled phases (0.5) do not.
template <class T>
BlockProgram block_program(std::span<const KernelOp<T>> ops, size_t level, size_t lane_bits, bool grouping) {
    BlockProgram program;
    auto& units = program.units;
    // The open group: its qubits below the level, and the share its ops
    // would write on their own passes.
    bool open = false;
    std::uint64_t qubits = 0;
    double share = 0;
    // Ends the open group: one too small or too cheap keeps n_pos 0 and runs op by op; otherwise
    // its positions and members are filled in.
    const auto close = [&] {
        open = false;
        BlockProgram::Unit& u = units.back();
        if (u.last - u.first < 2 || share < kGroupMinShare) return;
        for (std::uint64_t m = qubits; m != 0; m &= m - 1) u.pos[u.n_pos++] = static_cast<size_t>(std::countr_zero(m));
        // A qubit's index is its rank among the group's qubits, which pos holds ascending: with
        // qubits {3, 5, 9}, index(5) is 1 and index(9) is 2.
        const auto index = [&](size_t q) { return static_cast<std::uint8_t>(std::popcount(qubits & (bit64(q) - 1))); };
        for (size_t i = u.first; i < u.last; ++i) {
            size_t q[3], count = 0;
            pair_op_qubits(ops[i], q, count);
            // In group {3, 5, 9}, control 3 and target 9 give target 2 and controls 0b1; a control
            // at level + 2 sets bit 2 of high instead.
            BlockProgram::Member m{i, index(q[count - 1]), 0, 0};
            for (size_t c = 0; c + 1 < count; ++c) {
                if (q[c] >= level) m.high |= size_t{1} << (q[c] - level);
                else m.controls |= static_cast<std::uint8_t>(1u << index(q[c]));
            }
            u.members.push_back(m);
        }
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        size_t q[3], count = 0;
        std::uint64_t need = 0;
        bool groupable = grouping && pair_op_qubits(ops[i], q, count);
        // Groupable only as a pair-step op with no qubit below lane_bits and its target below the
        // level; controls at or above the level are allowed and go to high.
        for (size_t c = 0; groupable && c < count; ++c) {
            const bool target = c + 1 == count;
            if (q[c] < lane_bits || (target && q[c] >= level)) groupable = false;
            else if (q[c] < level) need |= bit64(q[c]);
        }
        const double written = groupable ? written_share(ops[i], count) : 0.0;
        // Joins the open group while the qubits' union stays within kMaxGroupQubits and the unit
        // holds fewer than kMaxOps ops; any other op closes it and starts its own unit.
        if (groupable && open && std::popcount(qubits | need) <= static_cast<int>(kMaxGroupQubits) &&
            units.back().last - units.back().first < BlockProgram::kMaxOps) {
            qubits |= need;
            share += written;
            units.back().last = i + 1;
            continue;
        }
        if (open) close();
        units.push_back({i, i + 1, 0, {}, {}});
        open = groupable;
        qubits = need;
        share = written;
    }
    if (open) close();
    return program;
}

// Runs a block program on the 2^level amplitudes at a; number gives the values of controls at or
// above level.
template <class T>
void run_block_program(const KernelBodies<T>& bodies, Complex<T>* a, size_t level, size_t number,
                       std::span<const KernelOp<T>> ops, std::span<const PreparedPair> prepared,
                       const BlockProgram& program) {
    for (const BlockProgram::Unit& u : program.units) {
        if (u.n_pos == 0) {
            for (size_t j = u.first; j < u.last; ++j) apply_to_block(bodies, a, level, number, ops[j], prepared[j]);
            continue;
        }
        GroupedOp grouped[BlockProgram::kMaxOps];
        size_t n_ops = 0;
        for (const BlockProgram::Member& m : u.members)
            if ((number & m.high) == m.high) grouped[n_ops++] = {&prepared[m.op], m.target, m.controls};
        // The grouped pass covers 2^level >> n_pos groups, one per setting of the bits outside
        // pos.
        if (n_ops > 0) bodies.grouped(a, u.pos, u.n_pos, grouped, n_ops, 0, (size_t{1} << level) >> u.n_pos);
    }
}

GateOp gate_op(const Gate& gate, std::span<const size_t> targets) {
    // Targets past the gate's arity are ignored, as by apply_gate_typed.
    GateOp op{gate, {}, std::min<size_t>(targets.size(), 3)};
    std::copy_n(targets.begin(), op.n_targets, op.targets.begin());
    return op;
}

// The layout of qubits b - k to b - 1 themselves: for b = 10, k = 4 it is bits 6 to 9 (0x3C0);
// every qubit keeps its position, so blocks are contiguous.
std::uint64_t identity_layout(size_t b, size_t k) { return (bit64(k) - 1) << (b - k); }

// Qubits below p stay; a layout qubit goes to p plus its rank among the layout's qubits at or
// above p, any other to b plus its rank among the rest. For b = 4, k = 2, layout {3, 6}: 6 goes to
// 3, 2 to 4, 4 to 5.
size_t block_position(size_t q, size_t b, size_t k, std::uint64_t layout) {
    const size_t p = b - k;
    if (q < p) return q;
    const std::uint64_t below = (bit64(q) - 1) & ~(bit64(p) - 1);
    if ((layout >> q) & 1) return p + static_cast<size_t>(std::popcount(layout & below));
    return b + static_cast<size_t>(std::popcount(~layout & below));
}

// A gate with too few targets yields no qubits, so it fits any layout in the planner.
std::vector<size_t> block_qubits(const GateOp& op) {
    if (op.n_targets < op.gate.n_qubits()) return {};
    // The gate's kernel shape, from the one gate-to-kernel table.
    const KernelOp<double> k = kernel_op<double>(op.gate, std::span<const size_t>(op.targets.data(), op.n_targets));
    return block_qubits(k.shape, k.q);
}

// Only what a kernel must reach inside a block: targets and swapped qubits. Controls are left out,
// as apply_to_block reads a control above the block from the block number.
std::vector<size_t> block_qubits(KernelShape shape, const std::array<size_t, 3>& q) {
    switch (shape) {
        case KernelShape::Single: return {q[0]};
        case KernelShape::Controlled: return {q[1]};
        case KernelShape::DoublyControlled: return {q[2]};
        case KernelShape::TwoQubit: return {q[0], q[1]};
        case KernelShape::ControlledSwap: return {q[1], q[2]};
    }
    return {};
}

size_t kernel_arity(KernelShape shape) {
    switch (shape) {
        case KernelShape::Single: return 1;
        case KernelShape::Controlled:
        case KernelShape::TwoQubit: return 2;
        case KernelShape::DoublyControlled:
        case KernelShape::ControlledSwap: return 3;
    }
    return 0;
}

namespace {

// The planner over each op's block qubits (the qubits that must lie below b).
GateRunPlan plan_run(size_t n, const std::vector<std::vector<size_t>>& qubits, size_t b, size_t sub_block_bits) {
    // Cuts the op list into steps in order. A Blocked step keeps one layout until the first op it
    // cannot hold; ops needing more than k qubits at or above p, or out of range, go to Whole
    // steps, consecutive ones merged.
    GateRunPlan plan;
    plan.n_qubits = n;
    plan.block_bits = b;
    const size_t count = qubits.size();
    if (count == 0) return plan;
    if (b == 0 || n <= b) {
        plan.steps.push_back({PlanStep::Kind::Whole, 0, count, 0});
        return plan;
    }
    // n = 30, b = 20 gives k = 10, p = 10; n = 24, b = 20 gives k = 4, p = 16.
    const size_t k = std::min(n - b, b), p = b - k;
    plan.swap_bits = k;
    plan.sub_block_bits = std::min(sub_block_bits, b);
    // The qubits of gate i that a layout must hold: its block qubits at or
    // above p (those below p are in every layout).
    const auto needs = [&](size_t i) {
        std::uint64_t m = 0;
        for (const size_t q : qubits[i])
            if (q >= p && q < n) m |= bit64(q);
        return m;
    };
    const auto too_many = [&](std::uint64_t m) { return static_cast<size_t>(std::popcount(m)) > k; };
    // The first gate from i on that a layout does not hold.
    const auto reach = [&](size_t i, std::uint64_t layout) {
        while (i < count && fits(qubits[i], n, b, k, layout)) ++i;
        return i;
    };
    const auto in_range = [&](size_t i) {
        for (const size_t q : qubits[i])
            if (q >= n) return false;
        return true;
    };
    const std::uint64_t identity = identity_layout(b, k);
    std::uint64_t layout = identity;
    for (size_t i = 0; i < count;) {
        if (!fits(qubits[i], n, b, k, layout)) {
            if (too_many(needs(i)) || !in_range(i)) {
                // No layout holds it (or it is out of range, which the run reports).
                if (!plan.steps.empty() && plan.steps.back().kind == PlanStep::Kind::Whole) ++plan.steps.back().last;
                else plan.steps.push_back({PlanStep::Kind::Whole, i, i + 1, 0});
                ++i;
                continue;
            }
            // The qubits in the order the coming gates first need them, as
            // many as a layout holds: the longest run that starts here.
            std::uint64_t chosen = 0;
            // Needs of ops i, i+1, ... are added while their union holds at most k qubits, so
            // chosen holds op i's needs and as many following ops as fit.
            for (size_t j = i; j < count; ++j) {
                const std::uint64_t m = needs(j);
                if (too_many(chosen | m)) break;
                chosen |= m;
            }
            // Filled up from the identity, which a run that reaches as far
            // is taken instead of: its blocks are used in place.
            for (size_t q = p; q < n && static_cast<size_t>(std::popcount(chosen)) < k; ++q)
                if ((identity >> q) & 1) chosen |= bit64(q);
            // Free slots take the lowest qubits from p up; since n - p >= k, chosen ends with
            // exactly k qubits.
            for (size_t q = p; q < n && static_cast<size_t>(std::popcount(chosen)) < k; ++q) chosen |= bit64(q);
            // Op i fits chosen, so reach(i, chosen) > i and the step taken covers at least op i;
            // the loop always advances.
            layout = reach(i, identity) >= reach(i, chosen) ? identity : chosen;
        }
        const size_t end = reach(i, layout);
        plan.steps.push_back({PlanStep::Kind::Blocked, i, end, layout});
        i = end;
    }
    return plan;
}

}  // namespace

GateRunPlan plan_gate_run(size_t n, std::span<const GateOp> gates, size_t b, size_t sub_block_bits) {
    std::vector<std::vector<size_t>> qubits;
    qubits.reserve(gates.size());
    for (const GateOp& g : gates) qubits.push_back(block_qubits(g));
    return plan_run(n, qubits, b, sub_block_bits);
}

template <class T>
GateRunPlan plan_kernel_run(size_t n, std::span<const KernelOp<T>> ops, size_t b, size_t sub_block_bits) {
    std::vector<std::vector<size_t>> qubits;
    qubits.reserve(ops.size());
    for (const KernelOp<T>& op : ops) qubits.push_back(block_qubits(op.shape, op.q));
    return plan_run(n, qubits, b, sub_block_bits);
}

// 2/3 of L1 or 1/2 of L2 (any other level counts as 2), 32 KiB or 1 MiB when unknown, clamped to 4
// KiB to 16 MiB, then the largest b whose 2^b amplitudes fit: 512 KiB of 16-byte amplitudes gives
// b = 15.
size_t cache_block_bits(size_t amplitude_bytes, int level) {
    size_t bytes = level == 1 ? l1_cache_bytes() * 2 / 3 : l2_cache_bytes() / 2;
    if (bytes == 0) bytes = level == 1 ? size_t{1} << 15 : size_t{1} << 20;
    bytes = std::clamp(bytes, size_t{1} << 12, size_t{1} << 24);
    size_t b = 0;
    while ((size_t{2} << b) * amplitude_bytes <= bytes) ++b;
    return b;
}

// The plan must come from this same op list, since its step indices address ops.
template <class T>
CompiledRun<T> compile_kernel_run(std::span<const KernelOp<T>> ops, const GateRunPlan& plan) {
    const size_t n = plan.n_qubits;
    // Everything is checked before any state is touched.
    for (const KernelOp<T>& op : ops) {
        const size_t arity = kernel_arity(op.shape);
        for (size_t i = 0; i < arity; ++i) {
            if (op.q[i] >= n) {
                fault("apply_gate_run: qubit " + std::to_string(op.q[i]) + " out of range (n_qubits=" +
                      std::to_string(n) + ")");
            }
            for (size_t j = 0; j < i; ++j)
                if (op.q[j] == op.q[i]) fault("apply_gate_run: qubit " + std::to_string(op.q[i]) + " repeated");
        }
    }
    CompiledRun<T> out;
    out.n_qubits = n;
    out.block_bits = plan.block_bits;
    out.swap_bits = plan.swap_bits;
    out.sub_block_bits = std::min(plan.block_bits, plan.sub_block_bits);
    out.bodies = &kernel_bodies<T>();
    out.steps.reserve(plan.steps.size());
    for (const PlanStep& ps : plan.steps) {
        typename CompiledRun<T>::Step step;
        step.kind = ps.kind;
        step.layout = ps.layout;
        if (ps.kind == PlanStep::Kind::Whole) {
            // Whole steps keep ops in qubit numbering; Blocked ones are relabelled to block
            // positions under the step's layout, then compiled.
            step.run.assign(ops.begin() + static_cast<std::ptrdiff_t>(ps.first),
                            ops.begin() + static_cast<std::ptrdiff_t>(ps.last));
        } else {
            for (size_t i = ps.first; i < ps.last; ++i)
                step.run.push_back(relabelled(ops[i], out.block_bits, out.swap_bits, ps.layout));
            compile_blocked(step, *out.bodies, out.block_bits, out.sub_block_bits, plan.grouped);
        }
        out.steps.push_back(std::move(step));
    }
    return out;
}

template <class T>
void run_compiled(StateVector<T>& sv, const CompiledRun<T>& run) {
    if (run.n_qubits != sv.n_qubits()) fault("run_gate_plan: plan for " + std::to_string(run.n_qubits) + " qubits");
    for (const auto& step : run.steps) {
        switch (step.kind) {
            case PlanStep::Kind::Whole:
                for (const KernelOp<T>& op : step.run) apply_kernel_op(sv, op);
                break;
            case PlanStep::Kind::Blocked:
                run_blocked(sv, step, *run.bodies, run.block_bits, run.sub_block_bits, run.swap_bits);
                break;
        }
    }
}

template <class T>
void run_kernel_plan(StateVector<T>& sv, std::span<const KernelOp<T>> ops, const GateRunPlan& plan) {
    if (plan.n_qubits != sv.n_qubits()) fault("run_gate_plan: plan for " + std::to_string(plan.n_qubits) + " qubits");
    run_compiled(sv, compile_kernel_run(ops, plan));
}

template <class T>
std::vector<KernelOp<T>> kernel_ops(std::span<const GateOp> gates) {
    std::vector<KernelOp<T>> ops;
    ops.reserve(gates.size());
    for (const GateOp& g : gates)
        ops.push_back(kernel_op<T>(g.gate, std::span<const size_t>(g.targets.data(), g.n_targets)));
    return ops;
}

template <class T>
void run_gate_plan(StateVector<T>& sv, std::span<const GateOp> gates, const GateRunPlan& plan) {
    const std::vector<KernelOp<T>> ops = kernel_ops<T>(gates);
    run_kernel_plan(sv, std::span<const KernelOp<T>>(ops), plan);
}

// Sub-blocks are sized for L1 and blocks for L2 unless block_bits is nonzero; planning, lowering
// and running happen in this one call.
template <class T>
void apply_gate_run(StateVector<T>& sv, std::span<const GateOp> gates, size_t block_bits) {
    const size_t sub_bits = cache_block_bits(sizeof(Complex<T>), 1);
    if (block_bits == 0) block_bits = cache_block_bits(sizeof(Complex<T>), 2);
    run_gate_plan(sv, gates, plan_gate_run(sv.n_qubits(), gates, block_bits, sub_bits));
}

template CompiledRun<double> compile_kernel_run<double>(std::span<const KernelOp<double>>, const GateRunPlan&);
template CompiledRun<float> compile_kernel_run<float>(std::span<const KernelOp<float>>, const GateRunPlan&);
template void run_compiled<double>(StateVector<double>&, const CompiledRun<double>&);
template void run_compiled<float>(StateVector<float>&, const CompiledRun<float>&);
template GateRunPlan plan_kernel_run<double>(size_t, std::span<const KernelOp<double>>, size_t, size_t);
template GateRunPlan plan_kernel_run<float>(size_t, std::span<const KernelOp<float>>, size_t, size_t);
template void run_kernel_plan<double>(StateVector<double>&, std::span<const KernelOp<double>>, const GateRunPlan&);
template void run_kernel_plan<float>(StateVector<float>&, std::span<const KernelOp<float>>, const GateRunPlan&);
template std::vector<KernelOp<double>> kernel_ops<double>(std::span<const GateOp>);
template std::vector<KernelOp<float>> kernel_ops<float>(std::span<const GateOp>);
template void run_gate_plan<double>(StateVector<double>&, std::span<const GateOp>, const GateRunPlan&);
template void run_gate_plan<float>(StateVector<float>&, std::span<const GateOp>, const GateRunPlan&);
template void apply_gate_run<double>(StateVector<double>&, std::span<const GateOp>, size_t);
template void apply_gate_run<float>(StateVector<float>&, std::span<const GateOp>, size_t);
template BlockProgram block_program<double>(std::span<const KernelOp<double>>, size_t, size_t, bool);
template BlockProgram block_program<float>(std::span<const KernelOp<float>>, size_t, size_t, bool);
template void run_block_program<double>(const KernelBodies<double>&, Complex<double>*, size_t, size_t,
                                        std::span<const KernelOp<double>>, std::span<const PreparedPair>,
                                        const BlockProgram&);
template void run_block_program<float>(const KernelBodies<float>&, Complex<float>*, size_t, size_t,
                                       std::span<const KernelOp<float>>, std::span<const PreparedPair>,
                                       const BlockProgram&);
template void apply_to_block<double>(const KernelBodies<double>&, Complex<double>*, size_t, size_t,
                                     const KernelOp<double>&, const PreparedPair&);
template void apply_to_block<float>(const KernelBodies<float>&, Complex<float>*, size_t, size_t,
                                    const KernelOp<float>&, const PreparedPair&);

}  // namespace lumo::core
