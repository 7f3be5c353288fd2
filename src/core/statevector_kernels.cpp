/*
 * Builds the gate-kernel tables for three instruction sets and chooses among them at run time. The
 * shared step code exists once in steps:: and is compiled twice more, from the same .inc, under
 * AVX2 and AVX-512 target attributes. LUMO_BODIES wraps each copy in flattened functions of fixed
 * vector width and collects them in one KernelBodies table per precision. The best set this CPU
 * supports is found once and becomes the initial set in use, which use_kernel_isa can replace.
 * kernel_bodies<T>() reads that choice on each call, so the state-vector kernels pick up a change
 * at their next gate.
 */
#include "core/statevector_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <type_traits>
#include <string>

#include <immintrin.h>

#include "core/fault.hpp"
#include "core/statevector_steps.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

// Defined for the two inclusions below and undefined after them.
#define LUMO_INLINE [[gnu::always_inline]] inline

// The steps once more per wide set, compiled for it so that they can use its
// compare instructions (the portable ones are steps:: from the header).
namespace lumo::core::avx2_steps {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
// The push and pop around the inclusion give only the included functions the AVX2 target, so the
// rest of the file keeps the baseline instruction set; LUMO_STEPS_ISA is set for this inclusion
// only.
#define LUMO_STEPS_ISA 256
#include "core/statevector_steps.inc"
#undef LUMO_STEPS_ISA
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace lumo::core::avx2_steps

namespace lumo::core::avx512_steps {
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq")
#endif
// The same inclusion under AVX-512 F and DQ, in its own namespace so its names do not clash with
// the other two copies.
#define LUMO_STEPS_ISA 512
#include "core/statevector_steps.inc"
#undef LUMO_STEPS_ISA
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
}  // namespace lumo::core::avx512_steps

#undef LUMO_INLINE

namespace lumo::core {
namespace {

using std::size_t;

// One set of wrappers per instruction set: the generic steps are inlined
// (flatten) and compiled for that set. No set enables FMA, and the build's
// -ffp-contract=off holds inside them too, so the arithmetic is the portable one.
#define LUMO_BODIES(NS, STEPS, ATTR, W)                                                                       \
    namespace NS {                                                                                             \
    template <class T>                                                                                         \
    using Step = STEPS::PairStep<T, W>;                                                                        \
    template <class T>                                                                                         \
    const Step<T>& step_of(const PreparedPair& p) {                                                            \
        return *std::launder(reinterpret_cast<const Step<T>*>(p.bytes));                                       \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void prepare_pair(PreparedPair& p, const Mat2<T>& m) {                                                \
        static_assert(sizeof(Step<T>) <= sizeof p.bytes && alignof(Step<T>) <= alignof(PreparedPair));         \
        static_assert(std::is_trivially_destructible_v<Step<T>>);                                              \
        new (p.bytes) Step<T>(m);                                                                              \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void single_blocks(Complex<T>* a, const PreparedPair& p, size_t half, size_t b0, size_t b1,          \
                            size_t far) {                                                                      \
        STEPS::single_blocks<T, W>(a, step_of<T>(p), half, b0, b1, far);                                       \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void controlled_blocks(Complex<T>* a, const PreparedPair& p, size_t half, size_t b0, size_t b1,      \
                                size_t controls) {                                                             \
        STEPS::controlled_blocks<T, W>(a, step_of<T>(p), half, b0, b1, controls);                              \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void single_halves(Complex<T>* a, const PreparedPair& p, size_t half, size_t k0, size_t k1,          \
                            size_t far) {                                                                      \
        STEPS::single_halves<T, W>(a, step_of<T>(p), half, k0, k1, far);                                       \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void pair_groups2(Complex<T>* a, const PreparedPair& p, const size_t (&pos)[2], size_t lo, size_t hi, \
                           size_t k0, size_t k1, size_t far) {                                                 \
        STEPS::pair_groups<T, W, 2>(a, step_of<T>(p), pos, lo, hi, k0, k1, far);                               \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void pair_groups3(Complex<T>* a, const PreparedPair& p, const size_t (&pos)[3], size_t lo, size_t hi, \
                           size_t k0, size_t k1, size_t far) {                                                 \
        STEPS::pair_groups<T, W, 3>(a, step_of<T>(p), pos, lo, hi, k0, k1, far);                               \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void quad_groups(Complex<T>* a, const Mat4<T>& u, const size_t (&pos)[2], size_t b0, size_t b1,       \
                          size_t k0, size_t k1, size_t far) {                                                  \
        STEPS::quad_groups<T, W>(a, u, pos, b0, b1, k0, k1, far);                                              \
    }                                                                                                          \
    template <class T>                                                                                         \
    ATTR void grouped(Complex<T>* a, const size_t* pos, size_t n_pos, const GroupedOp* ops, size_t n_ops,       \
                      size_t k0, size_t k1) {                                                                  \
        /* Longer lists in turns: each op still meets every amplitude in order. */                          \
        for (size_t o = 0; o < n_ops; o += STEPS::kMaxGroupOps) {                                              \
            const size_t count = std::min(n_ops - o, STEPS::kMaxGroupOps);                                     \
            if (n_pos == 1) STEPS::grouped<T, W, 1>(a, {pos[0]}, ops + o, count, k0, k1);                      \
            else if (n_pos == 2) STEPS::grouped<T, W, 2>(a, {pos[0], pos[1]}, ops + o, count, k0, k1);         \
            else STEPS::grouped<T, W, 3>(a, {pos[0], pos[1], pos[2]}, ops + o, count, k0, k1);                 \
        }                                                                                                      \
    }                                                                                                          \
    template <class T>                                                                                         \
    const KernelBodies<T> bodies{prepare_pair<T>, single_blocks<T>, controlled_blocks<T>, single_halves<T>,   \
                                 pair_groups2<T>, pair_groups3<T>,  quad_groups<T>,       grouped<T>,         \
                                 std::bit_width(W / sizeof(Complex<T>)) - 1};                                  \
    }

// The arguments are the namespace, the step namespace, the function attributes and the vector
// width W in bytes. prepare_pair placement-constructs the width-specific PairStep in the opaque
// PreparedPair bytes. Its static_asserts ensure size and alignment fit and that no destructor is
// owed, and step_of reads the step back through std::launder. grouped runs op lists longer than
// kMaxGroupOps in consecutive chunks and treats any n_pos other than 1 or 2 as 3. The last field
// is log2 of amplitudes per vector: W = 64 with 16-byte complex values gives 4, and bit_width(4) -
// 1 = 2.
LUMO_BODIES(portable, steps, __attribute__((flatten)), 16)
LUMO_BODIES(avx2, avx2_steps, __attribute__((target("avx2"), flatten)), 32)
LUMO_BODIES(avx512, avx512_steps, __attribute__((target("avx512f,avx512dq"), flatten)), 64)

#undef LUMO_BODIES

bool cpu_has(KernelIsa isa) {
    // Called first so that __builtin_cpu_supports has its CPU data even when reached before main
    // has started.
    __builtin_cpu_init();
    switch (isa) {
        case KernelIsa::Portable: return true;
        case KernelIsa::Avx2: return __builtin_cpu_supports("avx2");
        // DQ for the 8-lane mask tests of the double kernels (every AVX-512
        // server CPU has it).
        case KernelIsa::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }
    // Reached only for a value outside the enum.
    return false;
}

// A function-local static, initialized once and thread-safely on first use, starting from the best
// set. Relaxed loads and stores are used because the value only selects a table of constant
// functions and publishes no other data.
std::atomic<KernelIsa>& isa_in_use() {
    static std::atomic<KernelIsa> isa{best_kernel_isa()};
    return isa;
}

}  // namespace

// Detected once and cached, preferring AVX-512 over AVX2 and AVX2 over portable.
KernelIsa best_kernel_isa() {
    static const KernelIsa best = cpu_has(KernelIsa::Avx512) ? KernelIsa::Avx512
                                  : cpu_has(KernelIsa::Avx2) ? KernelIsa::Avx2
                                                             : KernelIsa::Portable;
    return best;
}

KernelIsa kernel_isa() { return isa_in_use().load(std::memory_order_relaxed); }

// An unsupported set faults before the store, leaving the set in use unchanged. A supported set
// applies to kernels started afterwards, while a kernel already running keeps the table it fetched
// at its start.
void use_kernel_isa(KernelIsa isa) {
    if (!cpu_has(isa)) fault("use_kernel_isa: this CPU lacks " + std::string(kernel_isa_name(isa)));
    isa_in_use().store(isa, std::memory_order_relaxed);
}

std::string_view kernel_isa_name(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Portable: return "portable";
        case KernelIsa::Avx2: return "avx2";
        case KernelIsa::Avx512: return "avx512";
    }
    // Returned for a value outside the enum.
    return "?";
}

// Portable and any other value fall to the portable table. No CPU check is made here;
// use_kernel_isa is where support is checked.
template <class T>
const KernelBodies<T>& kernel_bodies(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Avx512: return avx512::bodies<T>;
        case KernelIsa::Avx2: return avx2::bodies<T>;
        default: return portable::bodies<T>;
    }
}

// A PreparedPair filled by one table's prepare_pair holds that table's PairStep<T, W> type, so it
// must be passed to the same table's functions, as each kernel does by fetching the table once.
template <class T>
const KernelBodies<T>& kernel_bodies() {
    return kernel_bodies<T>(kernel_isa());
}

// Explicit instantiations for the two precisions the state vector uses.
template const KernelBodies<double>& kernel_bodies<double>(KernelIsa);
template const KernelBodies<float>& kernel_bodies<float>(KernelIsa);
template const KernelBodies<double>& kernel_bodies<double>();
template const KernelBodies<float>& kernel_bodies<float>();

}  // namespace lumo::core
