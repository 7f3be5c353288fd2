/*
 * Builds WGSL compute shader sources as strings. Each shader is concatenated from a shared
 * prelude, a uniform struct, storage bindings with load/store accessors, and a body. There are
 * three tables: state-vector kernels (one buffer or split over 2, 4 or 8, plus norm and
 * probability reductions and collapse), seven density kernels (row and column passes of 1q, 2q and
 * controlled gates, plus a Kraus channel), and tile kernels with the tile size baked in. The first
 * two tables are built once in function statics; tile kernels are rebuilt on each call. Every
 * kernel uses 64-wide workgroups, and all but the tile kernel derive their flat index through
 * linear_index.
 */
#include "gpu/kernels.hpp"

#include <string>

namespace lumo::gpu {

namespace {

// Shared by every kernel: the complex product and the linear invocation index
// (1D when dispatches_x = 0, otherwise rows of dispatches_x workgroups).
constexpr const char* kPrelude = R"(
fn cmul(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
    return vec2<f32>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

fn linear_index(gid: vec3<u32>) -> u32 {
    if (u.dispatches_x == 0u) {
        return gid.x;
    }
    return gid.x + gid.y * u.dispatches_x * 64u;
}
)";

// A 4x4 matrix packed as eight vec4 (entries 2k and 2k+1 in element k), the
// quadruple product and the zero-bit insertion of the pair kernels.
constexpr const char* kPairHelpers = R"(
fn mat4_entry(e: u32) -> vec2<f32> {
    let v = u.m[e / 2u];
    if ((e & 1u) == 0u) {
        return v.xy;
    }
    return v.zw;
}

fn apply4(v0: vec2<f32>, v1: vec2<f32>, v2: vec2<f32>, v3: vec2<f32>) -> array<vec2<f32>, 4> {
    var out: array<vec2<f32>, 4>;
    for (var r = 0u; r < 4u; r = r + 1u) {
        var acc = cmul(mat4_entry(r * 4u), v0);
        acc = acc + cmul(mat4_entry(r * 4u + 1u), v1);
        acc = acc + cmul(mat4_entry(r * 4u + 2u), v2);
        acc = acc + cmul(mat4_entry(r * 4u + 3u), v3);
        out[r] = acc;
    }
    return out;
}

fn group_base(k: u32) -> u32 {
    return ((k & u.mask_hi) << 2u) | ((k & u.mask_mid) << 1u) | (k & u.mask_lo);
}
)";

// The uniform blocks of the state-vector shapes, one per storage family:
// the layouts are fixed, the field names shared where the shapes read them.
constexpr const char* kSingleUniforms = R"(
struct Uniforms {
    qubit_stride: u32,
    n_amplitudes: u32,
    dispatches_x: u32,
    _pad1: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// Eight u32 fill 32 bytes, so m starts 16-byte aligned as an array of vec4 requires. The host must
// write the same offsets.
constexpr const char* kTwoUniforms = R"(
struct Uniforms {
    bit0: u32,
    bit1: u32,
    n_amplitudes: u32,
    mask_lo: u32,
    mask_mid: u32,
    mask_hi: u32,
    n_groups: u32,
    dispatches_x: u32,
    m: array<vec4<f32>, 8>,
}
)";

// Four u32 before m00 keep the vec2 fields 8-byte aligned at offset 16.
constexpr const char* kControlledUniforms = R"(
struct Uniforms {
    ctrl_bit: u32,
    tgt_stride: u32,
    n_amplitudes: u32,
    dispatches_x: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// The split-in-two variant: half_dim tells load_amp which half holds an index. The three pads put
// m00 at byte 32.
constexpr const char* kSingleUniformsK2 = R"(
struct Uniforms {
    qubit_stride: u32,
    n_amplitudes: u32,
    half_dim: u32,
    split_target: u32,
    dispatches_x: u32,
    _pad1: u32,
    _pad2: u32,
    _pad3: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// Ten scalars plus six pads make 64 bytes before m, so the matrix stays 16-byte aligned.
constexpr const char* kTwoUniformsK2 = R"(
struct Uniforms {
    bit0: u32,
    bit1: u32,
    n_amplitudes: u32,
    mask_lo: u32,
    mask_mid: u32,
    mask_hi: u32,
    n_groups: u32,
    half_dim: u32,
    split_q1: u32,
    dispatches_x: u32,
    _pad1: u32,
    _pad2: u32,
    _pad3: u32,
    _pad4: u32,
    _pad5: u32,
    _pad6: u32,
    m: array<vec4<f32>, 8>,
}
)";

// Eight u32, with one pad, place m00 at byte 32.
constexpr const char* kControlledUniformsK2 = R"(
struct Uniforms {
    ctrl_bit: u32,
    tgt_stride: u32,
    n_amplitudes: u32,
    half_dim: u32,
    split_ctrl: u32,
    split_tgt: u32,
    dispatches_x: u32,
    _pad0: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// Shared by the 4- and 8-buffer families: offset_bits and offset_mask split a global index into
// buffer and offset, as split_accessors reads them.
constexpr const char* kSingleUniformsKn = R"(
struct Uniforms {
    qubit_stride: u32,
    n_amplitudes: u32,
    offset_bits: u32,
    offset_mask: u32,
    dispatches_x: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// Ten scalars plus six pads put m at byte 64.
constexpr const char* kTwoUniformsKn = R"(
struct Uniforms {
    bit0: u32,
    bit1: u32,
    n_amplitudes: u32,
    mask_lo: u32,
    mask_mid: u32,
    mask_hi: u32,
    n_groups: u32,
    offset_bits: u32,
    offset_mask: u32,
    dispatches_x: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
    _pad3: u32,
    _pad4: u32,
    _pad5: u32,
    m: array<vec4<f32>, 8>,
}
)";

// Eight u32 including pads put m00 at byte 32.
constexpr const char* kControlledUniformsKn = R"(
struct Uniforms {
    ctrl_bit: u32,
    tgt_stride: u32,
    n_amplitudes: u32,
    offset_bits: u32,
    offset_mask: u32,
    dispatches_x: u32,
    _pad0: u32,
    _pad1: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// The three state-vector shapes, written once against load_amp / store_amp
// (global amplitude index) that each storage family supplies.
constexpr const char* kSingleQubitShape = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let p = linear_index(gid);
    if (p >= u.n_amplitudes / 2u) {
        return;
    }
    let s = u.qubit_stride;
    let i = (p / s) * 2u * s + (p % s);
    let j = i + s;
    let a = load_amp(i);
    let b = load_amp(j);
    store_amp(i, cmul(u.m00, a) + cmul(u.m01, b));
    store_amp(j, cmul(u.m10, a) + cmul(u.m11, b));
}
)";

// One invocation per group of four amplitudes, for n_groups groups. group_base inserts zero bits
// at both qubit positions. With qubits at positions 0 and 2 the masks are mask_lo=0, mask_mid=1
// and mask_hi=~1, so k = 1 gives base 2 and entries 2, 3, 6, 7, fed to apply4 as v0..v3 with bit0
// as the low index bit.
constexpr const char* kTwoQubitShape = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let k = linear_index(gid);
    if (k >= u.n_groups) {
        return;
    }
    let i0 = group_base(k);
    let i1 = i0 | u.bit0;
    let i2 = i0 | u.bit1;
    let i3 = i1 | u.bit1;
    let r = apply4(load_amp(i0), load_amp(i1), load_amp(i2), load_amp(i3));
    store_amp(i0, r[0]);
    store_amp(i1, r[1]);
    store_amp(i2, r[2]);
    store_amp(i3, r[3]);
}
)";

// One invocation per amplitude, and only those with the control bit set and the target bit clear
// do work, so each pair i, i|tgt_stride is touched exactly once. For a control and a target, three
// quarters of the invocations return at once.
constexpr const char* kControlled1qShape = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear_index(gid);
    if (i >= u.n_amplitudes || (i & u.ctrl_bit) == 0u || (i & u.tgt_stride) != 0u) {
        return;
    }
    let j = i | u.tgt_stride;
    let a = load_amp(i);
    let b = load_amp(j);
    store_amp(i, cmul(u.m00, a) + cmul(u.m01, b));
    store_amp(j, cmul(u.m10, a) + cmul(u.m11, b));
}
)";

// Each workgroup sums |a|^2 over its 64 amplitudes. Out-of-range invocations contribute 0 but
// still reach every barrier. The tree halves the stride from 32 down to 1, then invocation 0
// writes one partial per workgroup, at the workgroup's row-major number across the dispatch grid.
constexpr const char* kNormReduction = R"(
struct Uniforms {
    n_amplitudes: u32,
    dispatches_x: u32,
    _pad0: u32,
    _pad1: u32,
}

@group(0) @binding(0) var<storage, read> state: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> partial: array<f32>;
@group(0) @binding(2) var<uniform> u: Uniforms;

var<workgroup> scratch: array<f32, 64>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) l: u32,
        @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
    let i = linear_index(gid);
    var v = 0.0;
    if (i < u.n_amplitudes) {
        let a = state[i];
        v = a.x * a.x + a.y * a.y;
    }
    scratch[l] = v;
    workgroupBarrier();
    for (var stride = 32u; stride > 0u; stride = stride / 2u) {
        if (l < stride) {
            scratch[l] = scratch[l] + scratch[l + stride];
        }
        workgroupBarrier();
    }
    if (l == 0u) {
        partial[wid.x + wid.y * groups.x] = scratch[0];
    }
}
)";

// Projects onto one outcome. Amplitudes whose target bit equals the outcome are scaled by
// inv_sqrt_prob, and all others become zero. With target_bit 4 and outcome 1, index 6 (110) is
// scaled and index 1 is zeroed.
constexpr const char* kCollapseRenormalize = R"(
struct Uniforms {
    target_bit: u32,
    outcome: u32,
    n_amplitudes: u32,
    inv_sqrt_prob: f32,
    dispatches_x: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
}

@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Uniforms;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear_index(gid);
    if (i >= u.n_amplitudes) {
        return;
    }
    if (((i & u.target_bit) != 0u) == (u.outcome != 0u)) {
        state[i] = state[i] * u.inv_sqrt_prob;
    } else {
        state[i] = vec2<f32>(0.0, 0.0);
    }
}
)";

// Same reduction as the norm, but it only counts amplitudes whose target bit is clear, so the
// partials sum to the probability of outcome 0.
constexpr const char* kQubitProbReduction = R"(
struct Uniforms {
    n_amplitudes: u32,
    target_bit: u32,
    dispatches_x: u32,
    _pad0: u32,
}

@group(0) @binding(0) var<storage, read> state: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> partial: array<f32>;
@group(0) @binding(2) var<uniform> u: Uniforms;

var<workgroup> scratch: array<f32, 64>;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) l: u32,
        @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
    let i = linear_index(gid);
    var v = 0.0;
    if (i < u.n_amplitudes && (i & u.target_bit) == 0u) {
        let a = state[i];
        v = a.x * a.x + a.y * a.y;
    }
    scratch[l] = v;
    workgroupBarrier();
    for (var stride = 32u; stride > 0u; stride = stride / 2u) {
        if (l < stride) {
            scratch[l] = scratch[l] + scratch[l + stride];
        }
        workgroupBarrier();
    }
    if (l == 0u) {
        partial[wid.x + wid.y * groups.x] = scratch[0];
    }
}
)";

// K state buffers state_b0 .. state_b{K-1} at bindings 0 .. K-1.
std::string split_storage(unsigned k) {
    // Emits storage bindings 0..k-1, named state_b0 onward, all read_write.
    std::string out;
    for (unsigned b = 0; b < k; ++b) {
        out += "@group(0) @binding(" + std::to_string(b) + ") var<storage, read_write> state_b" + std::to_string(b) +
               ": array<vec2<f32>>;\n";
    }
    return out;
}

// The global-index accessors over K buffers: buffer x >> offset_bits, offset
// x & offset_mask; buffer numbers beyond K read zero and drop writes.
std::string split_accessors(unsigned k) {
    // load_amp picks the buffer by the high bits and the offset by the mask. With offset_bits 3
    // and offset_mask 7, index 13 reads state_b1[5].
    std::string out = "\nfn load_amp(x: u32) -> vec2<f32> {\n    let o = x & u.offset_mask;\n    switch (x >> u.offset_bits) {\n";
    for (unsigned b = 0; b < k; ++b) {
        out += "        case " + std::to_string(b) + "u: { return state_b" + std::to_string(b) + "[o]; }\n";
    }
    // An index whose buffer number is k or more reads zero rather than going out of range.
    out += "        default: { return vec2<f32>(0.0, 0.0); }\n    }\n}\n";
    out +=
        "\nfn store_amp(x: u32, v: vec2<f32>) {\n    let o = x & u.offset_mask;\n    switch (x >> u.offset_bits) {\n";
    for (unsigned b = 0; b < k; ++b) {
        out += "        case " + std::to_string(b) + "u: { state_b" + std::to_string(b) + "[o] = v; }\n";
    }
    // Writes to buffer numbers of k or more fall into the empty default and are dropped.
    out += "        default: { }\n    }\n}\n";
    return out;
}

// The uniform always sits at the binding right after the storage buffers.
std::string uniform_binding(unsigned binding) {
    return "@group(0) @binding(" + std::to_string(binding) + ") var<uniform> u: Uniforms;\n";
}

// A single buffer, where a global index is used directly as the offset.
constexpr const char* kPlainStorage = R"(
@group(0) @binding(0) var<storage, read_write> state: array<vec2<f32>>;

fn load_amp(x: u32) -> vec2<f32> {
    return state[x];
}

fn store_amp(x: u32, v: vec2<f32>) {
    state[x] = v;
}
)";

// Two halves: the top qubit picks the buffer, the rest is the offset.
constexpr const char* kK2Storage = R"(
@group(0) @binding(0) var<storage, read_write> state_lo: array<vec2<f32>>;
@group(0) @binding(1) var<storage, read_write> state_hi: array<vec2<f32>>;

fn load_amp(x: u32) -> vec2<f32> {
    let o = x & (u.half_dim - 1u);
    if (x >= u.half_dim) {
        return state_hi[o];
    }
    return state_lo[o];
}

fn store_amp(x: u32, v: vec2<f32>) {
    let o = x & (u.half_dim - 1u);
    if (x >= u.half_dim) {
        state_hi[o] = v;
    } else {
        state_lo[o] = v;
    }
}
)";

// The storage bindings, the uniform binding after them and the accessors of
// a family of K buffers.
std::string storage_of(unsigned k) {
    // Uniform binding numbers follow the storage count: binding 1 for one buffer, 2 for two, 4 for
    // four, 8 for eight.
    if (k == 1) return kPlainStorage + uniform_binding(1);
    // The two-buffer family uses its own accessors, which compare against half_dim. With half_dim
    // 8, index 13 reads state_hi[5].
    if (k == 2) return kK2Storage + uniform_binding(2);
    return split_storage(k) + uniform_binding(k) + split_accessors(k);
}

// The tile kernel: workgroup w loads the 2^tile_bits amplitudes of tile w
// into workgroup memory, applies gates [first_gate, first_gate + gate_count)
// there, and writes the tile back. Tile element e has the tile's qubit j in
// bit j; its global index puts bit j at the qubit's position. TILE_SIZE is
// the device's largest tile; tile_bits may be smaller.
constexpr const char* kTileGates = R"(
struct TileGate {
    kind: u32,
    bit0: u32,
    bit1: u32,
    mask_lo: u32,
    mask_mid: u32,
    mask_hi: u32,
    _pad0: u32,
    _pad1: u32,
    m: array<vec4<f32>, 8>,
}

struct Uniforms {
    tile_bits: u32,
    low_bits: u32,
    n_high: u32,
    first_gate: u32,
    gate_count: u32,
    n_tiles: u32,
    dispatches_x: u32,
    offset_bits: u32,
    offset_mask: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
    high: array<vec4<u32>, 4>,
    deposit_lo: array<vec4<u32>, 16>,
    deposit_hi: array<vec4<u32>, 16>,
}

var<workgroup> tile: array<vec2<f32>, TILE_SIZE>;

fn high_qubit(h: u32) -> u32 {
    return u.high[h / 4u][h % 4u];
}

// Tile w's element 0: w with zero bits inserted at every tile qubit.
fn tile_base(w: u32) -> u32 {
    var base = w << u.low_bits;
    for (var h = 0u; h < u.n_high; h = h + 1u) {
        let below = base & ((1u << high_qubit(h)) - 1u);
        base = ((base ^ below) << 1u) | below;
    }
    return base;
}

// The tile's bits above low_bits spread to their qubits through two tables of
// six bits each, so an element costs no loop over the tile's qubits.
fn global_index(base: u32, e: u32) -> u32 {
    let h = e >> u.low_bits;
    let a = h & 63u;
    let b = (h >> 6u) & 63u;
    return base | (e & ((1u << u.low_bits) - 1u)) | u.deposit_lo[a / 4u][a % 4u] | u.deposit_hi[b / 4u][b % 4u];
}

fn entry(g: TileGate, e: u32) -> vec2<f32> {
    let v = g.m[e / 2u];
    if ((e & 1u) == 0u) {
        return v.xy;
    }
    return v.zw;
}

fn pair_base(g: TileGate, k: u32) -> u32 {
    return ((k & g.mask_hi) << 2u) | ((k & g.mask_mid) << 1u) | (k & g.mask_lo);
}

fn apply_gate(g: TileGate, l: u32, size: u32) {
    let m00 = g.m[0].xy;
    let m01 = g.m[0].zw;
    let m10 = g.m[1].xy;
    let m11 = g.m[1].zw;
    if (g.kind == 0u) {
        for (var k = l; k < size / 2u; k = k + 64u) {
            let i = ((k & ~g.mask_lo) << 1u) | (k & g.mask_lo);
            let j = i | g.bit0;
            let a = tile[i];
            let b = tile[j];
            tile[i] = cmul(m00, a) + cmul(m01, b);
            tile[j] = cmul(m10, a) + cmul(m11, b);
        }
    } else if (g.kind == 1u) {
        for (var k = l; k < size / 4u; k = k + 64u) {
            let i0 = pair_base(g, k);
            let i1 = i0 | g.bit0;
            let i2 = i0 | g.bit1;
            let i3 = i1 | g.bit1;
            let v0 = tile[i0];
            let v1 = tile[i1];
            let v2 = tile[i2];
            let v3 = tile[i3];
            var out: array<vec2<f32>, 4>;
            for (var r = 0u; r < 4u; r = r + 1u) {
                var acc = cmul(entry(g, r * 4u), v0);
                acc = acc + cmul(entry(g, r * 4u + 1u), v1);
                acc = acc + cmul(entry(g, r * 4u + 2u), v2);
                acc = acc + cmul(entry(g, r * 4u + 3u), v3);
                out[r] = acc;
            }
            tile[i0] = out[0];
            tile[i1] = out[1];
            tile[i2] = out[2];
            tile[i3] = out[3];
        }
    } else {
        for (var k = l; k < size / 4u; k = k + 64u) {
            let i = pair_base(g, k) | g.bit0;
            let j = i | g.bit1;
            let a = tile[i];
            let b = tile[j];
            tile[i] = cmul(m00, a) + cmul(m01, b);
            tile[j] = cmul(m10, a) + cmul(m11, b);
        }
    }
}

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {
    // From the workgroup id, so that every branch below is uniform.
    let w = wid.x + wid.y * u.dispatches_x;
    if (w >= u.n_tiles) {
        return;
    }
    let size = 1u << u.tile_bits;
    let base = tile_base(w);
    for (var e = l; e < size; e = e + 64u) {
        tile[e] = load_amp(global_index(base, e));
    }
    workgroupBarrier();
    for (var g = 0u; g < u.gate_count; g = g + 1u) {
        apply_gate(gates[u.first_gate + g], l, size);
        workgroupBarrier();
    }
    for (var e = l; e < size; e = e + 64u) {
        store_amp(global_index(base, e), tile[e]);
    }
}
)";

// Any family other than TiledPlain, TiledK2 or TiledK4 gives eight buffers.
std::string tile_kernel(KernelFamily family, unsigned tile_bits) {
    const unsigned k = family == KernelFamily::TiledPlain ? 1u
                       : family == KernelFamily::TiledK2  ? 2u
                       : family == KernelFamily::TiledK4  ? 4u
                                                          : 8u;
    // TILE_SIZE sizes the workgroup array, so it is fixed per compiled kernel. tile_bits 11 gives
    // 2048 entries of 8 bytes, 16384 bytes of workgroup memory.
    std::string out = std::string(kPrelude) + "const TILE_SIZE: u32 = " + std::to_string(1u << tile_bits) + "u;\n";
    if (k == 1) {
        out += kPlainStorage;
    } else {
        out += split_storage(k) + split_accessors(k);
    }
    // The gate list follows the state buffers, and the uniform comes last. With four buffers,
    // state uses bindings 0..3, gates 4 and uniform 5.
    out += "@group(0) @binding(" + std::to_string(k) + ") var<storage, read> gates: array<TileGate>;\n";
    out += uniform_binding(k + 1);
    // kTileGates loops over u.n_high high qubits inserting zero bits, which is correct only when
    // the high qubit positions are listed in ascending order. global_index spreads up to 12 tile
    // bits above low_bits through two 64-entry tables of six bits each. In apply_gate, kind 0 is a
    // one-qubit gate, kind 1 a 4x4 gate, and any other kind a controlled gate with bit0 as control
    // and bit1 as target. A barrier follows each gate because the next gate reads entries written
    // by other invocations.
    return out + kTileGates;
}

// The prelude references u, which is declared later in the string; WGSL resolves module-scope
// names regardless of order.
std::string with_prelude(const char* body) { return std::string(kPrelude) + body; }
std::string with_pairs(const char* body) { return std::string(kPrelude) + kPairHelpers + body; }

// A state-vector shape over the storage of K buffers.
std::string shape(const char* uniforms, unsigned k, const char* body) {
    return with_prelude(uniforms) + storage_of(k) + body;
}
// Adds the mat4 packing, apply4 and group_base needed by the two-qubit bodies.
std::string pair_shape(const char* uniforms, unsigned k, const char* body) {
    return with_pairs(uniforms) + storage_of(k) + body;
}

// The uniform blocks of the density passes.
constexpr const char* kDensity1qRowUniforms = R"(
struct Uniforms {
    qubit_stride: u32,
    dim: u32,
    n_qubits: u32,
    dispatches_x: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// Same layout as the row block, but the column pass reads the n coefficients, which act from the
// right.
constexpr const char* kDensity1qColUniforms = R"(
struct Uniforms {
    qubit_stride: u32,
    dim: u32,
    n_qubits: u32,
    dispatches_x: u32,
    n00: vec2<f32>,
    n01: vec2<f32>,
    n10: vec2<f32>,
    n11: vec2<f32>,
}
)";

// Four u32 before the matrix put m00 at byte 16.
constexpr const char* kDensityControlledRowUniforms = R"(
struct Uniforms {
    ctrl_bit: u32,
    tgt_stride: u32,
    dim: u32,
    dispatches_x: u32,
    m00: vec2<f32>,
    m01: vec2<f32>,
    m10: vec2<f32>,
    m11: vec2<f32>,
}
)";

// Column-side counterpart of the controlled block, read through n00..n11.
constexpr const char* kDensityControlledColUniforms = R"(
struct Uniforms {
    ctrl_bit: u32,
    tgt_stride: u32,
    dim: u32,
    dispatches_x: u32,
    n00: vec2<f32>,
    n01: vec2<f32>,
    n10: vec2<f32>,
    n11: vec2<f32>,
}
)";

// n_groups bounds the quad dispatch at n_groups*dim. In density.cpp that geometry covers dim/4*dim
// invocations.
constexpr const char* kDensity2qUniforms = R"(
struct Uniforms {
    bit0: u32,
    bit1: u32,
    dim: u32,
    mask_lo: u32,
    mask_mid: u32,
    mask_hi: u32,
    n_groups: u32,
    dispatches_x: u32,
    m: array<vec4<f32>, 8>,
}
)";

// The density shapes, written once: each invocation applies a 2x2 (or 4x4)
// step to entries along one line of rho, a column in the row passes and a row
// in the column passes. The side supplies where the entries are (entry_at),
// how the invocation index splits into vector index and line, and the
// product (U from the left on the row side, the conjugate from the right on
// the column side).
constexpr const char* kDensityPairShape = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear_index(gid);
    if (g >= (u.dim / 2u) * u.dim) {
        return;
    }
    let pl = pair_and_line(g);
    let s = u.qubit_stride;
    let x0 = (pl.x / s) * 2u * s + (pl.x % s);
    let ia = entry_at(pl.y, x0);
    let ib = entry_at(pl.y, x0 + s);
    let a = rho[ia];
    let b = rho[ib];
    rho[ia] = first(a, b);
    rho[ib] = second(a, b);
}
)";

// One invocation per entry (dim*dim). The line and index come from index_and_line, and only
// indices with the control bit set and the target bit clear proceed. Their partner is index |
// tgt_stride on the same line.
constexpr const char* kDensityControlledShape = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear_index(gid);
    if (g >= u.dim * u.dim) {
        return;
    }
    let xl = index_and_line(g);
    if ((xl.x & u.ctrl_bit) == 0u || (xl.x & u.tgt_stride) != 0u) {
        return;
    }
    let ia = entry_at(xl.y, xl.x);
    let ib = entry_at(xl.y, xl.x | u.tgt_stride);
    let a = rho[ia];
    let b = rho[ib];
    rho[ia] = first(a, b);
    rho[ib] = second(a, b);
}
)";

// group_and_line splits g into a group of four indices and a line. group_base places the group's
// zero bits, and quad mixes the four entries on that line.
constexpr const char* kDensityQuadShape = R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear_index(gid);
    if (g >= u.n_groups * u.dim) {
        return;
    }
    let kl = group_and_line(g);
    let base = group_base(kl.x);
    let i0 = entry_at(kl.y, base);
    let i1 = entry_at(kl.y, base | u.bit0);
    let i2 = entry_at(kl.y, base | u.bit1);
    let i3 = entry_at(kl.y, base | u.bit0 | u.bit1);
    let r = quad(rho[i0], rho[i1], rho[i2], rho[i3]);
    rho[i0] = r[0];
    rho[i1] = r[1];
    rho[i2] = r[2];
    rho[i3] = r[3];
}
)";

// The pieces a density shape takes from its side. The shapes call entry_at(line, index); the row
// side reads that as (column, row) and the column side as (row, column), so one body serves both
// directions.
struct DensitySide {
    const char* entry_at;
    const char* pair_and_line;   // (row or column pair, line)
    const char* index_and_line;  // (row or column, line)
    const char* group_and_line;  // (row or column group, line)
    const char* pair_product;
    const char* quad_product;
};

// Row side: the line is a column, and g / dim picks the row pair. Neighbouring invocations step
// across columns, so they touch neighbouring entries. With dim 4 and stride 1, g = 5 gives pair 1
// and column 1, touching entries 9 and 13.
constexpr DensitySide kRowSide = {
    R"(
fn entry_at(column: u32, row: u32) -> u32 {
    return row * u.dim + column;
}
)",
    R"(
fn pair_and_line(g: u32) -> vec2<u32> {
    return vec2<u32>(g / u.dim, g % u.dim);
}
)",
    R"(
fn index_and_line(g: u32) -> vec2<u32> {
    return vec2<u32>(g / u.dim, g % u.dim);
}
)",
    R"(
fn group_and_line(g: u32) -> vec2<u32> {
    return vec2<u32>(g / u.dim, g % u.dim);
}
)",
    R"(
fn first(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
    return cmul(u.m00, a) + cmul(u.m01, b);
}

fn second(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
    return cmul(u.m10, a) + cmul(u.m11, b);
}
)",
    R"(
fn quad(v0: vec2<f32>, v1: vec2<f32>, v2: vec2<f32>, v3: vec2<f32>) -> array<vec2<f32>, 4> {
    return apply4(v0, v1, v2, v3);
}
)",
};

// m holds U^dagger on this side: entry c of the result is sum_r e_r * udag[r][c].
constexpr DensitySide kColumnSide = {
    R"(
fn entry_at(row: u32, column: u32) -> u32 {
    return row * u.dim + column;
}
)",
    R"(
fn pair_and_line(g: u32) -> vec2<u32> {
    let half = u.dim / 2u;
    return vec2<u32>(g % half, g / half);
}
)",
    R"(
fn index_and_line(g: u32) -> vec2<u32> {
    return vec2<u32>(g % u.dim, g / u.dim);
}
)",
    R"(
fn group_and_line(g: u32) -> vec2<u32> {
    return vec2<u32>(g % u.n_groups, g / u.n_groups);
}
)",
    R"(
fn first(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
    return cmul(a, u.n00) + cmul(b, u.n01);
}

fn second(a: vec2<f32>, b: vec2<f32>) -> vec2<f32> {
    return cmul(a, u.n10) + cmul(b, u.n11);
}
)",
    R"(
fn quad(e0: vec2<f32>, e1: vec2<f32>, e2: vec2<f32>, e3: vec2<f32>) -> array<vec2<f32>, 4> {
    var out: array<vec2<f32>, 4>;
    for (var c = 0u; c < 4u; c = c + 1u) {
        var acc = cmul(e0, mat4_entry(c));
        acc = acc + cmul(e1, mat4_entry(4u + c));
        acc = acc + cmul(e2, mat4_entry(8u + c));
        acc = acc + cmul(e3, mat4_entry(12u + c));
        out[c] = acc;
    }
    return out;
}
)",
};

// Each density kernel binds the whole matrix at 0 and its uniform at 1, matching kBindings in
// density.cpp.
constexpr const char* kRhoBindings = R"(
@group(0) @binding(0) var<storage, read_write> rho: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Uniforms;
)";

// Order matters: the prelude and uniforms come first, then the bindings and side functions the
// shape body calls.
std::string density_pair(const char* uniforms, const DensitySide& side) {
    return std::string(kPrelude) + uniforms + kRhoBindings + side.entry_at + side.pair_and_line + side.pair_product +
           kDensityPairShape;
}
// Uses the same pair_product as the pair kernel, but indexes through index_and_line.
std::string density_controlled(const char* uniforms, const DensitySide& side) {
    return std::string(kPrelude) + uniforms + kRhoBindings + side.entry_at + side.index_and_line +
           side.pair_product + kDensityControlledShape;
}
// Includes kPairHelpers, because both sides' quad and group_base read the packed 4x4 matrix.
std::string density_quad(const DensitySide& side) {
    return std::string(kPrelude) + kPairHelpers + kDensity2qUniforms + kRhoBindings + side.entry_at +
           side.group_and_line + side.quad_product + kDensityQuadShape;
}

// One invocation per 2x2 block, (dim/2)^2 of them. Zero bits are inserted at the qubit position in
// both the row and column halves. With dim 4, stride 2 and g = 3, rows 1 and 3 meet columns 1 and
// 3, giving entries 5, 7, 13 and 15. Blocks are disjoint, so writing back in place does not race.
// Each operator occupies two vec4, top row then bottom row.
constexpr const char* kDensityKraus = R"(
struct Uniforms {
    qubit_stride: u32,
    dim: u32,
    n_kraus: u32,
    dispatches_x: u32,
    kraus: array<vec4<f32>, 8>,
}

@group(0) @binding(0) var<storage, read_write> rho: array<vec2<f32>>;
@group(0) @binding(1) var<uniform> u: Uniforms;

fn conj(a: vec2<f32>) -> vec2<f32> {
    return vec2<f32>(a.x, -a.y);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let g = linear_index(gid);
    let half = u.dim / 2u;
    if (g >= half * half) {
        return;
    }
    let rb = g / half;
    let cb = g % half;
    let s = u.qubit_stride;
    let r0 = (rb / s) * 2u * s + (rb % s);
    let r1 = r0 + s;
    let c0 = (cb / s) * 2u * s + (cb % s);
    let c1 = c0 + s;
    let b00 = rho[r0 * u.dim + c0];
    let b01 = rho[r0 * u.dim + c1];
    let b10 = rho[r1 * u.dim + c0];
    let b11 = rho[r1 * u.dim + c1];
    var a00 = vec2<f32>(0.0, 0.0);
    var a01 = vec2<f32>(0.0, 0.0);
    var a10 = vec2<f32>(0.0, 0.0);
    var a11 = vec2<f32>(0.0, 0.0);
    for (var k = 0u; k < u.n_kraus; k = k + 1u) {
        let top = u.kraus[2u * k];
        let bottom = u.kraus[2u * k + 1u];
        let k00 = top.xy;
        let k01 = top.zw;
        let k10 = bottom.xy;
        let k11 = bottom.zw;
        // K B, then (K B) K^dagger.
        let p00 = cmul(k00, b00) + cmul(k01, b10);
        let p01 = cmul(k00, b01) + cmul(k01, b11);
        let p10 = cmul(k10, b00) + cmul(k11, b10);
        let p11 = cmul(k10, b01) + cmul(k11, b11);
        a00 = a00 + cmul(p00, conj(k00)) + cmul(p01, conj(k01));
        a01 = a01 + cmul(p00, conj(k10)) + cmul(p01, conj(k11));
        a10 = a10 + cmul(p10, conj(k00)) + cmul(p11, conj(k01));
        a11 = a11 + cmul(p10, conj(k10)) + cmul(p11, conj(k11));
    }
    rho[r0 * u.dim + c0] = a00;
    rho[r0 * u.dim + c1] = a01;
    rho[r1 * u.dim + c0] = a10;
    rho[r1 * u.dim + c1] = a11;
}
)";

}  // namespace

// Built once on first call. Callers identify kernels by position in this table, so the order is
// fixed.
const std::array<KernelSource, kStatevectorKernelCount>& statevector_kernels() {
    static const std::array<KernelSource, kStatevectorKernelCount> kernels = {{
        {"single_qubit", KernelFamily::Plain, shape(kSingleUniforms, 1, kSingleQubitShape)},
        {"two_qubit", KernelFamily::Plain, pair_shape(kTwoUniforms, 1, kTwoQubitShape)},
        {"controlled_1q", KernelFamily::Plain, shape(kControlledUniforms, 1, kControlled1qShape)},
        {"single_qubit_k2", KernelFamily::SplitK2, shape(kSingleUniformsK2, 2, kSingleQubitShape)},
        {"two_qubit_k2", KernelFamily::SplitK2, pair_shape(kTwoUniformsK2, 2, kTwoQubitShape)},
        {"controlled_1q_k2", KernelFamily::SplitK2, shape(kControlledUniformsK2, 2, kControlled1qShape)},
        {"single_qubit_k4", KernelFamily::SplitK4, shape(kSingleUniformsKn, 4, kSingleQubitShape)},
        {"two_qubit_k4", KernelFamily::SplitK4, pair_shape(kTwoUniformsKn, 4, kTwoQubitShape)},
        {"controlled_1q_k4", KernelFamily::SplitK4, shape(kControlledUniformsKn, 4, kControlled1qShape)},
        {"single_qubit_k8", KernelFamily::SplitK8, shape(kSingleUniformsKn, 8, kSingleQubitShape)},
        {"two_qubit_k8", KernelFamily::SplitK8, pair_shape(kTwoUniformsKn, 8, kTwoQubitShape)},
        {"controlled_1q_k8", KernelFamily::SplitK8, shape(kControlledUniformsKn, 8, kControlled1qShape)},
        {"norm_reduction", KernelFamily::NormReduction, with_prelude(kNormReduction)},
        {"collapse_renormalize", KernelFamily::Plain, with_prelude(kCollapseRenormalize)},
        {"qubit_prob_reduction", KernelFamily::NormReduction, with_prelude(kQubitProbReduction)},
    }};
    return kernels;
}

// The order must match DensityKernel in density.cpp, because the backend indexes its pipelines
// with those enum values.
const std::array<KernelSource, kDensityKernelCount>& density_kernels() {
    static const std::array<KernelSource, kDensityKernelCount> kernels = {{
        {"density_unitary_1q_row", KernelFamily::Plain, density_pair(kDensity1qRowUniforms, kRowSide)},
        {"density_unitary_1q_col", KernelFamily::Plain, density_pair(kDensity1qColUniforms, kColumnSide)},
        {"density_unitary_2q_row", KernelFamily::Plain, density_quad(kRowSide)},
        {"density_unitary_2q_col", KernelFamily::Plain, density_quad(kColumnSide)},
        {"density_controlled_1q_row", KernelFamily::Plain, density_controlled(kDensityControlledRowUniforms, kRowSide)},
        {"density_controlled_1q_col", KernelFamily::Plain, density_controlled(kDensityControlledColUniforms, kColumnSide)},
        {"density_kraus_1q", KernelFamily::Plain, with_prelude(kDensityKraus)},
    }};
    return kernels;
}

// Rebuilt on every call and returned by value, because TILE_SIZE depends on tile_bits.
std::array<KernelSource, kTileKernelCount> tile_kernels(unsigned tile_bits) {
    return {{
        {"tile_gates", KernelFamily::TiledPlain, tile_kernel(KernelFamily::TiledPlain, tile_bits)},
        {"tile_gates_k2", KernelFamily::TiledK2, tile_kernel(KernelFamily::TiledK2, tile_bits)},
        {"tile_gates_k4", KernelFamily::TiledK4, tile_kernel(KernelFamily::TiledK4, tile_bits)},
        {"tile_gates_k8", KernelFamily::TiledK8, tile_kernel(KernelFamily::TiledK8, tile_bits)},
    }};
}

}  // namespace lumo::gpu
