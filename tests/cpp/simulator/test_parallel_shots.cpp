// The per-shot loop's fast paths against the plain loop (each shot from
// |0...0>, one after another): parallel shots entering the generator at
// their own word, and the deterministic prefix simulated once. Counts (also
// their iteration order), the final state's bytes and the generator position
// must be identical.

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/observable.hpp"
#include "core/rng.hpp"
#include "simulator/circuit.hpp"
#include "simulator/cpu_backends.hpp"
#include "simulator/engine.hpp"
#include "simulator/executor.hpp"
#include "simulator/execution.hpp"
#include "simulator/shot_plan.hpp"
#include "support/fault_text.hpp"
#include "support/random_gates.hpp"

namespace {

using namespace lumo::simulator;
using lumo::core::ChaCha12Rng;
using lumo::core::GateKind;
using lumo::core::make_gate;
using lumo::core::NoiseChannel;
using lumo::test::fault_text;
using lumo::test::kNoFault;

// Short aliases for the two representations; the same instruction list is usually checked on both,
// because reset and noise draw differently on each.
constexpr auto kSv = Representation::Statevector;
constexpr auto kDm = Representation::Density;
// The largest 64-bit count, used as a loop count so that adding the final sample's draw overflows
// the draw count itself.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Helpers that build a one-qubit gate, a two-qubit gate and a depolarizing step as instruction
// values, so the case tables stay on one line each.
ApplyGate g1(GateKind k, std::size_t q, double a = 0.0) { return ApplyGate{make_gate(k, a), {q}}; }
ApplyGate g2(GateKind k, std::size_t a, std::size_t b, double t = 0.0) { return ApplyGate{make_gate(k, t), {a, b}}; }
ApplyNoise noise(std::size_t q, double p = 0.2) { return ApplyNoise{NoiseChannel::depolarizing(p), q}; }

using Opt = std::optional<std::uint64_t>;

// Each case gives the expected draws per shot for the state vector and for the density matrix, and
// an empty optional where the count varies from shot to shot. The plan's generator words are then
// checked as twice the state-vector draws. For example, "for loop" runs Measure and noise three
// times, giving 6 draws, plus 1 for the final sample: 7 on the state vector. On the density matrix
// only the measures and the sample draw: 3 + 1 = 4.
TEST(ShotPlan, DrawsPerShotFollowTheInstructionTree) {
    struct Case {
        const char* what;
        InstructionList list;
        bool final_sample;
        Opt sv;
        Opt dm;
    };
    // An empty optional marks a draw count that cannot be fixed before the run.
    const Opt unknown;
    // With a default case, every register value runs a body of one instruction. That is one draw
    // on the state vector, but on the density matrix the Reset body draws nothing while Measure
    // draws once, so the count there is unknown.
    std::vector<SwitchCase> equal_cases;
    equal_cases.push_back({0, {Measure{0, 0}}});
    equal_cases.push_back({std::nullopt, {Reset{1}}});
    // Without a default, a value matching neither case runs nothing (0 draws) while a match draws
    // 1, so the count varies on both representations.
    std::vector<SwitchCase> no_default;
    no_default.push_back({0, {Measure{0, 0}}});
    no_default.push_back({1, {Measure{1, 0}}});
    std::vector<SwitchCase> gates_only;
    gates_only.push_back({3, {g1(GateKind::H, 0)}});
    // A default that is not the last case gives unknown on both representations, even though its
    // only sibling is empty.
    std::vector<SwitchCase> default_not_last;
    default_not_last.push_back({std::nullopt, {Measure{0, 0}}});
    default_not_last.push_back({2, {}});
    const Case cases[] = {
        {"gates only", {g1(GateKind::H, 0), g2(GateKind::CNOT, 0, 1)}, false, 0, 0},
        {"final sample", {g1(GateKind::H, 0), MeasureAll{}}, true, 1, 1},
        {"noise, measure, reset", {noise(0), Measure{0, 0}, noise(1), Reset{1}}, false, 4, 1},
        {"condition around a gate", {Measure{0, 0}, IfEq{{0}, 1, Instruction(g1(GateKind::X, 1))}}, false, 1, 1},
        {"condition around a measure", {IfEq{{0}, 1, Instruction(Measure{1, 1})}}, false, unknown, unknown},
        {"if/else drawing equally", {IfElse{{0}, 1, {Measure{0, 0}}, InstructionList{Reset{1}}}}, false, 1, unknown},
        {"if without else", {IfElse{{0}, 1, {noise(0)}, std::nullopt}}, false, unknown, 0},
        {"if with empty else", {IfElse{{0}, 1, {g1(GateKind::H, 0)}, InstructionList{}}}, false, 0, 0},
        {"while drawing", {WhileLoop{{0}, 0, {g1(GateKind::H, 0), Measure{0, 0}}, 5}}, false, unknown, unknown},
        {"while of gates", {WhileLoop{{0}, 0, {g1(GateKind::H, 0)}, 5}}, false, 0, 0},
        {"while never entered", {WhileLoop{{0}, 0, {Measure{0, 0}}, 0}}, false, 0, 0},
        {"for loop", {ForLoop{3, {Measure{0, 0}, noise(1)}}}, true, 7, 4},
        {"for loop zero times", {ForLoop{0, {Measure{0, 0}}}}, false, 0, 0},
        {"for loop overflowing", {ForLoop{std::size_t{1} << 63, {Measure{0, 0}, Measure{1, 1}}}}, false, unknown,
         unknown},
        {"nested", {ForLoop{2, {IfElse{{0}, 0, {Measure{0, 0}}, InstructionList{noise(0)}}}}}, false, 2, unknown},
        {"switch with default", {Switch{{0}, equal_cases}}, false, 1, unknown},
        {"switch without default", {Switch{{0}, no_default}}, false, unknown, unknown},
        {"switch of gates", {Switch{{0}, gates_only}}, false, 0, 0},
        {"switch default not last", {Switch{{0}, default_not_last}}, false, unknown, unknown},
        {"empty switch", {Switch{{0}, {}}}, false, 0, 0},
    };
    // The same list is asked for draws on both representations, then planned on the state vector
    // alone.
    for (const Case& c : cases) {
        EXPECT_EQ(draws_per_shot(c.list, kSv, c.final_sample), c.sv) << c.what;
        EXPECT_EQ(draws_per_shot(c.list, kDm, c.final_sample), c.dm) << c.what;
        const ShotPlan plan = plan_shots(c.list, kSv, c.final_sample);
        // A known draw count maps to two generator words per draw, for example "final sample" with
        // 1 draw giving 2 words; unknown draws give unknown words.
        EXPECT_EQ(plan.words, c.sv ? Opt(*c.sv * 2) : unknown) << c.what;
    }
    // A draw count whose word count overflows is unknown too.
    const InstructionList huge{ForLoop{std::size_t{1} << 63, {Measure{0, 0}}}};
    // 2^63 loop passes of one Measure give 2^63 draws, which still fits in 64 bits, but 2^64 words
    // does not, so only the plan is unknown.
    EXPECT_EQ(draws_per_shot(huge, kSv, false), Opt(std::uint64_t{1} << 63));
    EXPECT_EQ(plan_shots(huge, kSv, false).words, unknown);
    // kMax passes plus the final sample's one draw come to 2^64 draws, which no longer fit, so the
    // count is unknown.
    EXPECT_EQ(draws_per_shot({ForLoop{kMax, {Measure{0, 0}}}}, kSv, true), unknown);
}

// The prefix is the number of leading instructions that can be simulated once for all shots.
TEST(ShotPlan, PrefixStopsAtTheFirstRandomOrClassicalEvent) {
    const InstructionList list{g1(GateKind::H, 0), MeasureAll{}, g2(GateKind::CNOT, 0, 1), noise(1), Reset{0},
                               g1(GateKind::X, 0), Measure{0, 0}, g1(GateKind::H, 1)};
    // On the state vector, H, MeasureAll and CNOT are kept, and the noise step at index 3 ends the
    // prefix; MeasureAll does not end it.
    EXPECT_EQ(deterministic_prefix(list, kSv), 3u);
    // Noise and reset are exact maps on the density matrix.
    EXPECT_EQ(deterministic_prefix(list, kDm), 6u);
    // A conditional reads the classical register, so even one wrapping a plain gate ends the
    // prefix before it begins.
    EXPECT_EQ(deterministic_prefix({IfEq{{0}, 0, Instruction(g1(GateKind::X, 0))}}, kSv), 0u);
    // An empty list has a prefix of zero.
    EXPECT_EQ(deterministic_prefix(InstructionList{}, kSv), 0u);
}

// Slots that meet their shots out of order (a worker taking an earlier range
// after a later one): the merged counts iterate as one slot that counted
// every shot in order. Seen in a real run: a key's first shot in a slot came
// after a later shot with the same key.
TEST(ShotPlan, MergedCountsIterateAsTheSequentialRun) {
    using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
    // The map is copied as pairs in iteration order, so the comparison checks the order of the
    // keys as well as their counts.
    const auto iterated = [](const CountsMap& m) { return Pairs(m.begin(), m.end()); };
    // A fixed seed makes all 300 trials reproducible.
    std::mt19937_64 gen(3);
    for (int trial = 0; trial < 300; ++trial) {
        // Shot, slot and key counts each start at 1, so no trial is empty.
        const std::size_t shots = 1 + gen() % 40, n_slots = 1 + gen() % 4, n_keys = 1 + gen() % 12;
        std::vector<std::string> keys(shots);
        for (auto& k : keys) k = std::to_string(gen() % n_keys);
        SlotCounts sequential;
        // The reference adds every shot to a single slot in shot order.
        for (std::size_t shot = 0; shot < shots; ++shot) sequential.add(shot, keys[shot]);
        // Ranges of shots dealt to slots, each slot running its ranges in any order.
        std::vector<std::vector<std::size_t>> ranges;
        // Shots are cut into consecutive ranges of 1 to 5, with the last range clipped by min. For
        // example, 7 shots with lengths 5 and 5 give [0..4] and [5, 6].
        for (std::size_t at = 0; at < shots;) {
            const std::size_t len = 1 + gen() % 5;
            ranges.emplace_back();
            for (std::size_t s = at; s < std::min(shots, at + len); ++s) ranges.back().push_back(s);
            at += len;
        }
        // Shuffling makes slots meet later ranges before earlier ones.
        std::shuffle(ranges.begin(), ranges.end(), gen);
        std::vector<SlotCounts> slots(n_slots);
        for (const auto& r : ranges) {
            // Each range goes to a random slot, so some slots may get several ranges and others
            // none.
            SlotCounts& slot = slots[gen() % n_slots];
            for (const std::size_t shot : r) slot.add(shot, keys[shot]);
        }
        std::vector<SlotCounts*> all;
        for (auto& s : slots) all.push_back(&s);
        // ASSERT stops at the first trial that differs, and the message names that trial.
        ASSERT_EQ(iterated(merge_slot_counts(all)), iterated(sequential.counts)) << "trial " << trial;
    }
}

// Each case holds the threads, trajectories (shots), whether draws are fixed, state and table
// bytes, whether a prefix state is kept, the memory budget, and the slot count expected back. The
// cases show that a run needing one state more than its slots, plus one more with a prefix, plus a
// table per slot, goes parallel only within the budget; otherwise it drops to one slot.
TEST(ShotPlan, ParallelSlotsOnlyWhenEveryStateFits) {
    struct Case {
        std::size_t threads, trajectories;
        bool fixed;
        std::size_t state, table;
        bool prefix;
        std::size_t memory;
        std::size_t slots;
    };
    // Half the size_t range, so that doubling it or adding a second big term overflows.
    const std::size_t big = std::numeric_limits<std::size_t>::max() / 2;
    // In the fourth case, 3 shots cap the slots at 3: 4 states of 100 bytes and 3 empty tables
    // fill the 400 bytes exactly.
    const Case cases[] = {
        {4, 100, true, 100, 10, false, 1000, 4},    // 5 states + 4 tables = 540
        {4, 100, true, 100, 10, true, 640, 4},      // 6 states + 4 tables = 640
        {4, 100, true, 100, 10, true, 639, 1},      // one byte short
        {4, 3, true, 100, 0, false, 400, 3},        // no more slots than shots
        {4, 1, true, 100, 0, false, 1000, 1},       // one shot
        {1, 100, true, 100, 0, false, 1000, 1},     // one thread
        {4, 100, false, 100, 0, false, 1000, 1},    // draws not fixed
        {8, 100, true, big, 0, false, ~std::size_t{0}, 1},  // byte count overflows
        {3, 100, true, 8, big, false, ~std::size_t{0}, 1},
    };
    // The last two cases expect 1 slot even with an unlimited budget, because the byte total
    // overflows.
    for (const Case& c : cases) {
        EXPECT_EQ(parallel_shot_slots(c.threads, c.trajectories, c.fixed, c.state, c.table, c.prefix, c.memory),
                  c.slots)
            << c.threads << " threads, " << c.memory << " bytes";
    }
    // A prefix state fits when two states plus one table fit: 2 × 100 + 10 = 210, so 209 bytes is
    // one short.
    EXPECT_TRUE(prefix_state_fits(100, 10, 210));
    EXPECT_FALSE(prefix_state_fits(100, 10, 209));
    // big + 1 doubled wraps past the size_t range, which must count as not fitting rather than
    // wrapping to a small total.
    EXPECT_FALSE(prefix_state_fits(big + 1, 0, ~std::size_t{0}));
}

// Random circuits over every per-shot feature. `fixed` keeps every
// data-dependent part drawing equally, so the run can go parallel.
class Gen : public lumo::test::SplitMix64 {
public:
    using SplitMix64::SplitMix64;

    double angle() { return SplitMix64::angle(3.0); }
    ApplyGate gate(std::size_t n) {
        auto [g, qs] = lumo::test::random_gate(*this, n, 3.0);
        return ApplyGate{g, std::move(qs)};
    }
    NoiseChannel channel() {
        // p takes one of the nine values 0, 1/8, ..., 1, so the channels include the probabilities
        // 0 and 1.
        const double p = static_cast<double>(below(9)) / 8.0;
        return lumo::test::random_channel(*this, p);
    }

    // A body drawing exactly `draws` times on the state vector.
    InstructionList body(std::size_t n, std::size_t n_cbits, std::size_t draws) {
        InstructionList out;
        for (std::size_t i = 0; i < draws; ++i) {
            if (below(2) == 0) out.emplace_back(gate(n));
            switch (below(3)) {
                case 0: out.emplace_back(Measure{below(n), below(n_cbits + 1)}); break;
                case 1: out.emplace_back(Reset{below(n)}); break;
                default: out.emplace_back(ApplyNoise{channel(), below(n)}); break;
            }
        }
        // A body with zero draws still gets a gate, so no body is empty.
        if (out.empty() || below(2) == 0) out.emplace_back(gate(n));
        return out;
    }

    // The circuit is built from 0 to 3 leading gates, 1 to 3 classical bits, ten random steps,
    // then an optional final measurement and global phase. When fixed is set, each branch
    // construct keeps its arms drawing the same number of times, so the plan stays known.
    Circuit circuit(std::size_t n, bool fixed) {
        Circuit c(n);
        // lead is drawn once, when the loop starts.
        for (std::size_t i = 0, lead = below(4); i < lead; ++i) {
            const ApplyGate g = gate(n);
            c.add_gate(g.gate, g.targets);
        }
        const std::size_t n_cbits = 1 + below(3);
        for (std::size_t i = 0; i < 10; ++i) {
            // k ranges from 0 to 10; the default branch (k = 10) adds a second chance of a plain
            // measure.
            const std::size_t k = below(11);
            const std::vector<std::size_t> bits{below(n_cbits), below(n_cbits + 1)};
            const std::uint64_t value = below(3);
            switch (k) {
                case 0: case 1: { const ApplyGate g = gate(n); c.add_gate(g.gate, g.targets); break; }
                case 2: c.add_noise(channel(), below(n)); break;
                case 3: c.measure(below(n), below(n_cbits)); break;
                case 4: c.reset(below(n)); break;
                case 5: {
                    const ApplyGate g = gate(n);
                    c.add_gate(g.gate, g.targets);
                    c.c_if_last(bits, value);
                    break;
                }
                case 6: {
                    const std::size_t d = below(3);
                    // When fixed, a nonzero then-branch always gets an else drawing the same d
                    // times. With d = 0 the else is either missing or also draws 0, so both arms
                    // draw equally either way.
                    c.add_if_else(bits, value, body(n, n_cbits, d),
                                  (fixed && d > 0) || below(2) ? std::optional(body(n, n_cbits, fixed ? d : below(3)))
                                                               : std::nullopt);
                    break;
                }
                // A for loop multiplies a fixed per-pass count, so it stays fixed whatever its
                // count and body.
                case 7: c.add_for_loop(below(4), body(n, n_cbits, below(3))); break;
                case 8: {
                    const std::size_t d = below(2);
                    std::vector<SwitchCase> cases;
                    cases.push_back({0, body(n, n_cbits, d)});
                    // Case 1 matches case 0's draws when fixed.
                    cases.push_back({1, body(n, n_cbits, fixed ? d : below(2))});
                    // When fixed, a default that draws d is required once d > 0, since an
                    // unmatched value would otherwise draw 0; with d = 0 a missing default changes
                    // nothing.
                    if (fixed ? d > 0 || below(2) : below(2)) cases.push_back({std::nullopt, body(n, n_cbits, d)});
                    c.add_switch(bits, std::move(cases));
                    break;
                }
                case 9: {
                    // Pure gates loop fixed; a measuring body only when not fixed.
                    InstructionList b{gate(n)};
                    if (!fixed) b.emplace_back(Measure{below(n), bits[0]});
                    // The loop's last argument ranges from 0 to 3, so some loops are never
                    // entered.
                    c.add_while_loop({bits[0]}, value, b, below(4));
                    break;
                }
                default: c.measure(below(n), below(n_cbits)); break;
            }
        }
        // The circuit ends with MeasureAll, a measure of each of the first min(n_cbits, n) qubits
        // into the bit of the same index, or nothing.
        switch (below(3)) {
            case 0: c.measure_all(); break;
            case 1: for (std::size_t q = 0; q < n_cbits && q < n; ++q) c.measure(q, q); break;
            default: break;
        }
        // Half the circuits get a global phase, so it is also carried through every path.
        if (below(2)) c.set_global_phase(angle());
        return c;
    }
};

using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

// What two runs must share: their counts, the raw bytes of the final state, and the generator's
// word position after the run.
struct Outcome {
    Pairs counts;  // in iteration order
    std::vector<unsigned char> state;
    std::uint64_t position;
};

template <class R>
Outcome outcome(const R& r, const ChaCha12Rng& rng) {
    Outcome o;
    o.counts.assign(r.counts.begin(), r.counts.end());
    const auto& buf = [&]() -> const auto& {
        if constexpr (requires { r.state.amplitudes(); }) return r.state.amplitudes();
        else return r.state.entries();
    }();
    o.state.resize(buf.size() * sizeof(buf[0]));
    std::memcpy(o.state.data(), buf.data(), o.state.size());
    // Checking the position shows that every path consumes exactly as many generator words as the
    // plain loop.
    o.position = rng.word_position();
    return o;
}

// Each run reseeds its own generator from seed, so every path starts from the same stream.
template <class T>
Outcome run_with(const Circuit& c, std::size_t shots, std::uint64_t seed, bool density, ShotOptions opt) {
    auto rng = ChaCha12Rng::seed_from_u64(seed);
    if (density) return outcome(run_shots_density<T>(c, shots, rng, opt), rng);
    return outcome(run_shots_statevector<T>(c, shots, rng, opt), rng);
}

// Every combination of the fast paths, in arenas of 1 to 4 threads (so shot
// counts are also not divisible by the thread count), against the plain loop.
template <class T>
void expect_all_paths_equal(const Circuit& c, std::size_t shots, std::uint64_t seed, bool density,
                            const std::string& ctx) {
    // Both the parallel shots and the prefix reuse are off: one shot after another from the start
    // of the list.
    const ShotOptions plain{false, false};
    // fault_text returns the thrown message, or kNoFault when nothing is thrown. The plain run is
    // repeated only when it does not throw.
    const std::string plain_fault =
        fault_text<std::exception>([&] { (void)run_with<T>(c, shots, seed, density, plain); });
    const Outcome want = plain_fault == kNoFault ? run_with<T>(c, shots, seed, density, plain) : Outcome{};
    // Let arenas of 3 and 4 get their threads even on a 2-core machine.
    const tbb::global_control oversubscribe(tbb::global_control::max_allowed_parallelism, 4);
    for (int threads : {1, 2, 3, 4}) {
        tbb::task_arena arena(threads);
        // The three combinations other than plain; each runs inside an arena of the given size.
        for (const ShotOptions opt : {ShotOptions{true, true}, ShotOptions{true, false}, ShotOptions{false, true}}) {
            arena.execute([&] {
                const std::string what = ctx + " threads=" + std::to_string(threads) + " parallel=" +
                                         std::to_string(opt.parallel) + " prefix=" + std::to_string(opt.reuse_prefix);
                // When the plain loop faults, each fast path must throw the same message instead
                // of producing an outcome.
                if (plain_fault != kNoFault) {
                    EXPECT_EQ(fault_text<std::exception>([&] { (void)run_with<T>(c, shots, seed, density, opt); }),
                              plain_fault)
                        << what;
                    return;
                }
                const Outcome got = run_with<T>(c, shots, seed, density, opt);
                EXPECT_EQ(got.counts, want.counts) << what;
                EXPECT_TRUE(got.state == want.state) << what;
                EXPECT_EQ(got.position, want.position) << what;
            });
        }
    }
}

// Three seeds in four ask for fixed draws, and seeds that are multiples of 4 may vary, so at least
// 36 of the 48 runs have a known plan. Shot counts cycle through the table, including 0, and each
// circuit runs at both precisions on both representations, with distinct seeds.
TEST(ParallelShots, RandomCircuitsMatchThePlainLoop) {
    std::size_t fixed_runs = 0;
    for (std::uint64_t seed = 1; seed <= 48; ++seed) {
        Gen gen(seed);
        const bool fixed = seed % 4 != 0;
        const std::size_t n = 1 + gen.below(4);
        const Circuit c = gen.circuit(n, fixed);
        const std::size_t shots_table[] = {0, 1, 2, 7, 37, 100};
        const std::size_t shots = shots_table[seed % 6];
        const std::string ctx = "seed " + std::to_string(seed) + " n=" + std::to_string(n) + " shots=" +
                                std::to_string(shots) + "\n" + instruction_list_text(c.instructions());
        // The final sample exists only when shots are taken and a MeasureAll appears at the top
        // level of the list.
        const bool final_sample = shots > 0 && std::any_of(c.instructions().begin(), c.instructions().end(),
                                                           [](const Instruction& i) { return i.is<MeasureAll>(); });
        if (plan_shots(c.instructions(), kSv, final_sample).words) ++fixed_runs;
        if (fixed) {
            // Every circuit built with fixed set must have a known word count; otherwise the
            // parallel path would not be exercised.
            ASSERT_TRUE(plan_shots(c.instructions(), kSv, final_sample).words) << ctx;
        }
        expect_all_paths_equal<double>(c, shots, 1000 + seed, false, "sv f64 " + ctx);
        expect_all_paths_equal<float>(c, shots, 2000 + seed, false, "sv f32 " + ctx);
        expect_all_paths_equal<double>(c, shots, 3000 + seed, true, "dm f64 " + ctx);
        expect_all_paths_equal<float>(c, shots, 4000 + seed, true, "dm f32 " + ctx);
    }
    EXPECT_GE(fixed_runs, 36u);
}

// States from 13 qubits up run their kernels on the pool inside each shot.
TEST(ParallelShots, ShotsWithParallelKernelsInside) {
    Circuit c(14);
    for (std::size_t q = 0; q < 14; ++q) c.h(q);
    // The measurement of qubit 13 into bit 0 decides which branch of the if/else each shot takes.
    c.cx(0, 13).add_noise(NoiseChannel::amplitude_damping(0.3), 13).measure(13, 0);
    c.add_if_else({0}, 1, {g1(GateKind::X, 12), Reset{3}}, InstructionList{noise(5), g2(GateKind::CZ, 1, 12)});
    c.add_noise(NoiseChannel::depolarizing(0.5), 2).rz(2, 0.25).measure_all();
    // The plan must be known so that the parallel path runs with the large state.
    ASSERT_TRUE(plan_shots(c.instructions(), kSv, true).words);
    expect_all_paths_equal<double>(c, 9, 5, false, "14 qubits f64");
    expect_all_paths_equal<float>(c, 10, 6, false, "14 qubits f32");
}

// A fault reached only in some shots is the one the plain loop meets first,
// although later shots may run before it.
TEST(ParallelShots, FirstFaultingShotDecides) {
    // Each shot's two measured bits choose a branch: the value 1 leads to the Measure of qubit 5,
    // and the value 2 to the Reset of qubit 6. Which fault a seed meets first depends on its
    // outcomes. The set must end up holding exactly these two messages, so each is the first fault
    // for some seed, and no seed gets through all 40 shots cleanly.
    std::set<std::string> faults;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        Circuit c(2);
        c.h(0).h(1).measure(0, 0).measure(1, 1);
        // Bodies are not checked when built; both branches draw once.
        c.add_if_else({0, 1}, 1, {Measure{5, 0}}, InstructionList{Reset{1}});
        c.add_if_else({0, 1}, 2, {Reset{6}}, InstructionList{Measure{0, 0}});
        c.measure_all();
        // Both if/else arms draw once, so the plan stays known and the parallel path is taken
        // before the fault.
        ASSERT_TRUE(plan_shots(c.instructions(), kSv, true).words);
        expect_all_paths_equal<double>(c, 40, seed, false, "seed " + std::to_string(seed));
        expect_all_paths_equal<float>(c, 40, seed, false, "seed " + std::to_string(seed));
        faults.insert(fault_text<std::exception>(
            [&] { (void)run_with<double>(c, 40, seed, false, ShotOptions{false, false}); }));
    }
    EXPECT_EQ(faults, (std::set<std::string>{"Measure: qubit 5 out of range (n_qubits=2)",
                                             "Reset: qubit 6 out of range (n_qubits=2)"}));
}

}  // namespace

// ---- a run split into shot ranges (what goes out to a cluster) ----

namespace {

// Copies the final state's raw bytes, choosing amplitudes() or entries() at compile time, as
// outcome does.
template <class V>
std::vector<unsigned char> state_bytes(const V& v) {
    const auto& buf = [&]() -> const auto& {
        if constexpr (requires { v.state.amplitudes(); }) return v.state.amplitudes();
        else return v.state.entries();
    }();
    std::vector<unsigned char> out(buf.size() * sizeof(buf[0]));
    std::memcpy(out.data(), buf.data(), out.size());
    return out;
}

// Counts, then the raw bytes of the state, the expectation values and their standard errors.
struct Whole {
    Pairs counts;
    std::vector<unsigned char> state, values, errors;
};

Whole whole_of(const SimulationResult& r) {
    // The visit covers whichever result type the variant holds.
    return std::visit(
        [](const auto& v) {
            Whole w{{v.counts.begin(), v.counts.end()}, state_bytes(v), {}, {}};
            const auto& e = v.expectations;
            w.values.resize(e.values.size() * sizeof(e.values[0]));
            // memcpy is skipped for empty vectors, because its pointers must be valid even for
            // zero bytes.
            if (!w.values.empty()) std::memcpy(w.values.data(), e.values.data(), w.values.size());
            w.errors.resize(e.standard_errors.size() * sizeof(double));
            if (!w.errors.empty()) std::memcpy(w.errors.data(), e.standard_errors.data(), w.errors.size());
            return w;
        },
        r);
}

}  // namespace

// Random ranges (one shot up to all of them, parallel shots inside each)
// merge into the whole run: counts in their order, state and expectation bits.
TEST(ShotRanges, SplitRunsMergeIntoTheWholeRunBitForBit) {
    // split counts the runs that were actually cut into ranges; at least 48 of the 96 combinations
    // must split.
    std::size_t split = 0;
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        Gen gen(seed);
        const std::size_t n = 1 + gen.below(4);
        const Circuit c = gen.circuit(n, true);
        const std::size_t shots = 2 + gen.below(60);
        for (const Backend backend : {Backend::CpuStatevector, Backend::CpuDensityMatrix}) {
            for (const Precision precision : {Precision::F64, Precision::F32}) {
                EngineSettings settings{seed, precision, backend};
                // One observable of two terms, so expectation values and standard errors are
                // merged as well.
                settings.observables.push_back(lumo::core::Observable::from_list({{"Z", {1.0, 0.0}}, {"X", {0.0, 0.5}}}));
                const ExecutionEngine engine(settings);
                const std::string ctx = "seed " + std::to_string(seed) + " shots " + std::to_string(shots) + " " +
                                        std::to_string(static_cast<int>(backend)) + "\n" +
                                        instruction_list_text(c.instructions());
                // Refused runs are skipped, and only runs that split count toward the minimum.
                if (engine.shot_split_refusal(c, shots)) continue;  // simulated once on the density matrix
                ++split;
                std::vector<ShotRangeResult> parts;
                // Ranges are consecutive, each taking 1 to shots shots clipped to what is left.
                // For example, with 10 shots a draw of 3 gives 4 shots and the next range starts
                // at 4.
                for (std::size_t first = 0; first < shots;) {
                    const std::size_t count = std::min(shots - first, 1 + gen.below(shots));
                    parts.push_back(engine.run_shot_range(c, shots, first, count));
                    first += count;
                }
                // Merging the ranges must reproduce a single whole run bit for bit.
                const Whole got = whole_of(engine.merge_shot_ranges(c, shots, std::move(parts)));
                const Whole want = whole_of(engine.run(c, shots));
                EXPECT_EQ(got.counts, want.counts) << ctx;
                EXPECT_TRUE(got.state == want.state) << ctx;
                EXPECT_TRUE(got.values == want.values && got.errors == want.errors) << ctx;
            }
        }
    }
    EXPECT_GE(split, 48u);
}

TEST(ShotRanges, RunsThatCannotSplitSayWhyAndBadPartsAreRefused) {
    Circuit noisy(2);
    noisy.h(0).add_noise(NoiseChannel::depolarizing(0.1), 0).measure_all();
    Circuit fixed_static(2);
    fixed_static.h(0).measure_all();
    Circuit outcome_draws(2);  // a measuring loop: its passes, and so its draws, follow the outcomes
    outcome_draws.h(0).measure(0, 0);
    outcome_draws.add_while_loop({0}, 1, {g1(GateKind::H, 0), Measure{0, 0}}, 3);
    // A refusal is std::nullopt when the run can be split; otherwise it is the reason as text.
    const auto refusal = [](const Circuit& c, std::size_t shots, std::optional<std::uint64_t> seed,
                            Backend backend = Backend::CpuStatevector) {
        return ExecutionEngine(EngineSettings{seed, Precision::F64, backend}).shot_split_refusal(c, shots);
    };
    // A seeded, noisy statevector run of 100 shots on the CPU is the one case that splits.
    EXPECT_EQ(refusal(noisy, 100, 1), std::nullopt);
    EXPECT_EQ(refusal(noisy, 100, std::nullopt), "a run without a seed draws its own entropy");
    EXPECT_EQ(refusal(noisy, 1, 1), "fewer than two shots");
    EXPECT_EQ(refusal(noisy, 100, 1, Backend::WgpuStatevector), "only the CPU backends split a run's shots");
    EXPECT_EQ(refusal(noisy, 100, 1, Backend::CpuDensityMatrix),
              "the circuit is simulated once and its shots are sampled from the final state");
    EXPECT_EQ(refusal(fixed_static, 100, 1), "the circuit is simulated once and its shots are sampled from the final state");
    EXPECT_EQ(refusal(outcome_draws, 100, 1), "the random draws of a shot depend on its outcomes");

    const ExecutionEngine engine(EngineSettings{7, Precision::F64, Backend::CpuStatevector});
    // A circuit that would be refused cannot run a range either.
    EXPECT_THROW((void)engine.run_shot_range(fixed_static, 100, 0, 10), lumo::core::UserError);
    // The range from 95 for 10 shots ends past shot 100.
    EXPECT_THROW((void)engine.run_shot_range(noisy, 100, 95, 10), lumo::core::UserError);
    // A range of zero shots is rejected.
    EXPECT_THROW((void)engine.run_shot_range(noisy, 100, 0, 0), lumo::core::UserError);
    const auto parts = [&](std::vector<std::pair<std::size_t, std::size_t>> ranges) {
        std::vector<ShotRangeResult> out;
        for (auto [first, count] : ranges) out.push_back(engine.run_shot_range(noisy, 100, first, count));
        return out;
    };
    // Ranges that cover only shots 0 to 49 of 100.
    EXPECT_THROW((void)engine.merge_shot_ranges(noisy, 100, parts({{0, 50}})), lumo::core::UserError);  // short
    // Ranges given out of order.
    EXPECT_THROW((void)engine.merge_shot_ranges(noisy, 100, parts({{50, 50}, {0, 50}})), lumo::core::UserError);
    // Overlapping ranges: shots 50 to 59 appear twice.
    EXPECT_THROW((void)engine.merge_shot_ranges(noisy, 100, parts({{0, 60}, {50, 50}})), lumo::core::UserError);
    const ExecutionEngine f32(EngineSettings{7, Precision::F32, Backend::CpuStatevector});
    auto other = parts({{0, 50}});
    other.push_back(f32.run_shot_range(noisy, 100, 50, 50));
    // Parts run at another precision cannot be merged with F64 parts.
    EXPECT_THROW((void)engine.merge_shot_ranges(noisy, 100, std::move(other)), lumo::core::UserError);
}


// ---- a shot that draws another number of words than its plan says ----

namespace {

// The CPU state vector whose noise steps draw one word more than the channel
// (and so the plan) says: the disagreement a future channel with another
// draw count would bring.
class OverdrawingBackend : public CpuStatevectorBackend<double> {
public:
    using CpuStatevectorBackend<double>::CpuStatevectorBackend;
    // Runs the normal step, then takes one more 32-bit value after each noise step, so each noise
    // costs one generator word more than planned.
    void dispatch(const Instruction& ins, State& s, ClassicalRegister& reg, ChaCha12Rng& rng) const {
        CpuStatevectorBackend<double>::dispatch(ins, s, reg, rng);
        if (ins.is<ApplyNoise>()) (void)rng.next_u32();
    }
};

}  // namespace

TEST(ShotPlan, AShotThatDrawsOtherThanItsPlanIsAFault) {
    Circuit c(2);
    c.h(0).add_noise(NoiseChannel::depolarizing(0.3), 0).cx(0, 1).measure_all();
    // 4 words: the noise and the final sample draw once each, at two words per draw.
    ASSERT_EQ(plan_shots(c.instructions(), kSv, true).words, 4U);
    const OverdrawingBackend backend(2, c.n_cbits(), 0.0);
    const CpuStatevectorBackend<double> honest(2, c.n_cbits(), 0.0);
    struct Case {
        ShotOptions options;
        std::optional<ShotRange> range;
        const char* message;
    };
    // The fault names the first faulting shot: shot 0 in a full run, and the range's first shot
    // (7) when the run starts at shot 7.
    const Case cases[] = {
        {ShotOptions{false, false}, std::nullopt, "per-shot run: shot 0 drew 5 generator words, its plan says 4"},
        {ShotOptions{true, true}, std::nullopt, "per-shot run: shot 0 drew 5 generator words, its plan says 4"},
        {ShotOptions{true, false}, ShotRange{7, 20}, "per-shot run: shot 7 drew 5 generator words, its plan says 4"},
    };
    for (const Case& k : cases) {
        // Each case reseeds, and the honest backend gets its own equal generator.
        auto rng = ChaCha12Rng::seed_from_u64(3);
        const auto run_on = [&](const auto& b, ChaCha12Rng& r) {
            return fault_text([&] { (void)run_shots(b, flagged_program(c), 64, r, k.options, nullptr, nullptr, k.range); });
        };
        EXPECT_EQ(run_on(backend, rng), k.message);
        auto fine = ChaCha12Rng::seed_from_u64(3);
        // The same run on the unmodified backend with the same seed raises no fault, so the fault
        // comes from the extra word alone.
        EXPECT_EQ(run_on(honest, fine), kNoFault);
    }
}
