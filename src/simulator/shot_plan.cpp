/*
 * Reads a per-shot run's plan from the instruction tree alone: how many leading instructions need
 * no draws, the fixed generator draws per shot when outcomes cannot change that number, and how
 * many shot slots fit in memory. Draw counting recurses between list_draws and instruction_draws,
 * while add, times and same turn overflow or outcome-dependent counts into nullopt, which then
 * spreads upward. SlotCounts::add records the (shot, key) pairs at which a key may first occur,
 * and merge_slot_counts and ordered_slot_counts sort those pairs to rebuild the sequential run's
 * key order.
 */
#include "simulator/shot_plan.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "simulator/circuit.hpp"

namespace lumo::simulator {

namespace {

using Draws = std::optional<std::uint64_t>;

Draws add(Draws a, Draws b) {
    // Checking b against max minus a avoids wrapping: a = max, b = 1 gives nullopt, not 0.
    if (!a || !b || *b > std::numeric_limits<std::uint64_t>::max() - *a) return std::nullopt;
    return *a + *b;
}

Draws times(Draws a, std::uint64_t n) {
    if (!a) return std::nullopt;
    // Zero is handled first so that max / n never divides by zero; for example a = 3, n = 4 gives
    // 12.
    if (*a == 0 || n == 0) return 0;
    if (*a > std::numeric_limits<std::uint64_t>::max() / n) return std::nullopt;
    return *a * n;
}

// Every candidate must be known and equal.
Draws same(Draws a, Draws b) {
    // same(2, 0) is nullopt, so a body that draws under a condition makes the whole count unknown,
    // while same(0, 0) stays 0.
    if (!a || !b || *a != *b) return std::nullopt;
    return a;
}

// Declared ahead because list and instruction counting recurse into each other.
Draws list_draws(std::span<const Instruction> list, Representation rep);

Draws instruction_draws(const Instruction& ins, Representation rep) {
    // On the density matrix, noise and reset are exact maps and draw nothing; on the state vector
    // each takes draws per trajectory.
    const bool sv = rep == Representation::Statevector;
    return std::visit(
        Overloaded{
            [](const ApplyGate&) -> Draws { return 0; },
            [](const MeasureAll&) -> Draws { return 0; },  // sampled once at the end of the shot
            [&](const ApplyNoise& n) -> Draws { return sv ? n.channel.trajectory_draws() : 0; },
            [](const Measure&) -> Draws { return 1; },
            [&](const Reset&) -> Draws { return sv ? 1 : 0; },
            // A condition may or may not run its body.
            [&](const IfEq& c) -> Draws { return same(instruction_draws(*c.body, rep), 0); },
            [&](const IfElse& c) -> Draws {
                return same(list_draws(c.then_body, rep), c.else_body ? list_draws(*c.else_body, rep) : 0);
            },
            // The pass count follows the register unless nothing in it draws
            // (then nothing can change the register either).
            [&](const WhileLoop& w) -> Draws {
                // A loop capped at zero passes never runs its body, so the body's count does not
                // matter.
                if (w.max_iters == 0) return 0;
                return same(list_draws(w.body, rep), 0);
            },
            [&](const ForLoop& f) -> Draws { return times(list_draws(f.body, rep), f.iterations); },
            [&](const Switch& s) -> Draws {
                // Without a default case no body may run at all.
                bool has_default = false;
                Draws d;
                bool first = true;
                for (const SwitchCase& c : s.cases) {
                    has_default = has_default || !c.value;
                    const Draws body = list_draws(c.body, rep);
                    // The first case seeds d and each later case must match it: cases drawing 1
                    // and 1 give 1, and cases drawing 1 and 2 give nullopt.
                    d = first ? body : same(d, body);
                    first = false;
                }
                // A switch with no cases runs nothing.
                if (first) return 0;
                return has_default ? d : same(d, 0);
            },
        },
        ins.node);
}

Draws list_draws(std::span<const Instruction> list, Representation rep) {
    // Starting at 0 makes an empty list draw nothing; the loop stops at the first unknown.
    Draws total = 0;
    for (const Instruction& ins : list) {
        total = add(total, instruction_draws(ins, rep));
        if (!total) return std::nullopt;
    }
    return total;
}

bool deterministic(const Instruction& ins, Representation rep) {
    if (ins.is<ApplyGate>() || ins.is<MeasureAll>()) return true;
    // Measure and the control-flow kinds fall through to false, since they draw or read the
    // register.
    return rep == Representation::Density && (ins.is<ApplyNoise>() || ins.is<Reset>());
}

// total += count * each, refused on overflow reported as "does not fit".
bool fits_bytes(std::size_t count, std::size_t each, std::size_t& total) {
    // With each = 0 the division is skipped and the product is 0, so total is unchanged.
    if (each != 0 && count > std::numeric_limits<std::size_t>::max() / each) return false;
    if (count * each > std::numeric_limits<std::size_t>::max() - total) return false;
    total += count * each;
    return true;
}

}  // namespace

std::size_t deterministic_prefix(std::span<const Instruction> top, Representation rep) {
    std::size_t n = 0;
    while (n < top.size() && deterministic(top[n], rep)) ++n;
    return n;
}

std::optional<std::uint64_t> draws_per_shot(std::span<const Instruction> top, Representation rep, bool final_sample) {
    // The final all-qubit sample adds one draw, which can itself overflow to nullopt.
    return add(list_draws(top, rep), final_sample ? 1 : 0);
}

namespace {

bool measures(const Instruction& ins, std::size_t n_cbits);

bool any_measures(std::span<const Instruction> list, std::size_t n_cbits) {
    return std::any_of(list.begin(), list.end(), [&](const Instruction& ins) { return measures(ins, n_cbits); });
}

// A Measure into the register here or in any body below.
bool measures(const Instruction& ins, std::size_t n_cbits) {
    // Only a Measure whose cbit is below n_cbits counts; every other leaf kind gives false.
    return std::visit(Overloaded{
                          [&](const Measure& m) { return m.cbit < n_cbits; },
                          [&](const IfEq& c) { return measures(*c.body, n_cbits); },
                          [&](const IfElse& c) {
                              return any_measures(c.then_body, n_cbits) ||
                                     (c.else_body && any_measures(*c.else_body, n_cbits));
                          },
                          [&](const WhileLoop& w) { return any_measures(w.body, n_cbits); },
                          [&](const ForLoop& f) { return any_measures(f.body, n_cbits); },
                          [&](const Switch& s) {
                              return std::any_of(s.cases.begin(), s.cases.end(),
                                                 [&](const SwitchCase& c) { return any_measures(c.body, n_cbits); });
                          },
                          [](const auto&) { return false; },
                      },
                      ins.node);
}

}  // namespace

bool runs_per_shot(std::span<const Instruction> top, std::size_t n_cbits, Representation rep) {
    if (Circuit::is_dynamic(top)) return true;
    // Noise here is the top-level flag from outcome_flags; noise nested in a body is not seen by
    // it.
    return rep == Representation::Statevector && outcome_flags(top, n_cbits).noise;
}

OutcomeFlags outcome_flags(std::span<const Instruction> top, std::size_t n_cbits) {
    OutcomeFlags f;
    for (const Instruction& ins : top) {
        f.measure_all = f.measure_all || ins.is<MeasureAll>();
        f.measure = f.measure || measures(ins, n_cbits);
        f.noise = f.noise || ins.is<ApplyNoise>();
    }
    return f;
}

ShotPlan plan_shots(std::span<const Instruction> top, Representation rep, bool final_sample) {
    ShotPlan plan;
    plan.prefix = deterministic_prefix(top, rep);
    // Doubling turns draws into 32-bit words; an unknown draw count leaves words nullopt.
    plan.words = times(draws_per_shot(top, rep, final_sample), 2);  // a draw is one next_u64
    return plan;
}

std::size_t parallel_shot_slots(std::size_t threads, std::size_t trajectories, bool fixed_words,
                                std::size_t state_bytes, std::size_t table_bytes, bool prefix_state,
                                std::size_t memory_bytes) {
    const std::size_t slots = threads < trajectories ? threads : trajectories;
    // Without a fixed word count, shots cannot start at known generator offsets, so they run one
    // after another.
    if (!fixed_words || slots < 2) return 1;
    // Each slot holds a state and its sampling table; the last shot's state is
    // kept aside while the others go on.
    std::size_t total = 0;
    // For example, 4 slots with a prefix state count 6 states plus 4 tables; overflow falls back
    // to 1 slot.
    if (!fits_bytes(slots + 1 + (prefix_state ? 1 : 0), state_bytes, total)) return 1;
    if (!fits_bytes(slots, table_bytes, total)) return 1;
    return total <= memory_bytes ? slots : 1;
}

bool prefix_state_fits(std::size_t state_bytes, std::size_t table_bytes, std::size_t memory_bytes) {
    std::size_t total = 0;
    // Two states are the single shot state and the prefix state, beside one table.
    return fits_bytes(2, state_bytes, total) && fits_bytes(1, table_bytes, total) && total <= memory_bytes;
}

void SlotCounts::add(std::size_t shot, std::string key) {
    // in_order is read before next_shot advances: shot 2 arriving after shot 5 is out of order.
    const bool in_order = shot >= next_shot;
    next_shot = std::max(next_shot, shot + 1);
    auto [it, inserted] = counts.try_emplace(std::move(key), 0);
    ++it->second;
    // For example, key "01" counted at shot 5 and then at shot 2 records both (5, "01") and (2,
    // "01"); the merge's sort then places "01" at shot 2.
    if (inserted || !in_order) first_seen.emplace_back(shot, it->first);
}

CountsMap merge_slot_counts(std::span<SlotCounts* const> slots) {
    std::vector<std::pair<std::size_t, std::string>> order;
    for (const SlotCounts* s : slots) order.insert(order.end(), s->first_seen.begin(), s->first_seen.end());
    // Pairs sort by shot and then by key, so keys first met at the same shot come in key order.
    std::sort(order.begin(), order.end());
    CountsMap counts;
    // try_emplace leaves a key already inserted in place, so only its lowest shot sets its
    // position.
    for (auto& [shot, key] : order) counts.try_emplace(std::move(key), 0);
    for (const SlotCounts* s : slots)
        for (const auto& [key, n] : s->counts) counts[key] += n;
    return counts;
}

std::vector<std::pair<std::string, std::uint64_t>> ordered_slot_counts(std::span<SlotCounts* const> slots) {
    const CountsMap merged = merge_slot_counts(slots);
    std::vector<std::pair<std::size_t, std::string>> order;
    for (const SlotCounts* s : slots) order.insert(order.end(), s->first_seen.begin(), s->first_seen.end());
    std::sort(order.begin(), order.end());
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(merged.size());
    // The views point into merged's keys, which outlive the loop; each key is emitted once, at its
    // lowest shot.
    std::unordered_set<std::string_view> placed;
    for (const auto& [shot, key] : order) {
        const auto it = merged.find(key);
        if (placed.insert(it->first).second) out.emplace_back(it->first, it->second);
    }
    return out;
}

CountsMap counts_in_order(std::span<const std::pair<std::string, std::uint64_t>> ordered) {
    CountsMap counts;
    // A key listed twice is summed into its first position.
    for (const auto& [key, n] : ordered) counts.try_emplace(key, 0).first->second += n;
    return counts;
}

}  // namespace lumo::simulator
