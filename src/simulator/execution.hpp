#pragma once
// The one static path and the one per-shot loop, written once over a
// StateBackend (state_backend.hpp). Everything a run needs beside the state
// operations lives here: the terminal scan, the deterministic prefix, shots
// on the pool at their generator offsets, the progress meter (whose hook may
// throw to cancel), and the memory checks for the extra states.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/memory_limit.hpp"
#include "simulator/progress.hpp"
#include "simulator/shot_plan.hpp"
#include "simulator/state_backend.hpp"

namespace lumo::simulator {

template <class State>
struct RunOutcome {
    CountsMap counts;
    State state;
    ExpectationValues expectations{};
    // A part of a run (ShotRange): its counts in the order the whole run first
    // meets their keys, to be merged with the other parts'.
    std::vector<std::pair<std::string, std::uint64_t>> ordered_counts{};
};

// Shots [first, first + count) of a per-shot run, run exactly as the whole
// run runs them: each starts at its generator offset, so the program must
// draw a fixed number of words per shot. The state is the range's last shot's.
struct ShotRange {
    std::size_t first = 0;
    std::size_t count = 0;
};

// Circuits simulated once: stretches run as they come, other instructions
// (deterministic ones: noise on a density matrix) go to dispatch, terminal
// measurements are noted and sampled from the final state.
template <StateBackend B>
RunOutcome<typename B::State> run_static(const B& backend, const Circuit& circuit, std::size_t shots,
                                         core::ChaCha12Rng& rng, ProgressMeter* progress) {
    typename B::State state = backend.new_state();
    Terminal term;
    ClassicalRegister unused_reg;
    const std::span<const Instruction> top(circuit.instructions());
    const std::size_t longest = backend.static_stretch(progress != nullptr);
    for (std::size_t i = 0; i < top.size();) {
        std::size_t j = i;
        while (j < top.size() && j - i < longest && backend.joins_stretch(top[j])) ++j;
        if (j > i) {
            backend.apply(state, backend.prepare(top.subspan(i, j - i)));
        } else {
            if (!term.note(top[i])) {
                // Only exact maps may run here: noise on a density matrix.
                if (B::kRep != Representation::Density || !top[i].is<ApplyNoise>())
                    core::fault("static path: unexpected instruction " + instruction_text(top[i]));
                backend.dispatch(top[i], state, unused_reg, rng);
            }
            j = i + 1;
        }
        if (progress) progress->add(j - i);
        i = j;
    }
    backend.finish(state);
    CountsMap counts;
    if (shots > 0 && term.any()) counts = backend.sample_terminal(state, shots, term, rng);
    return {std::move(counts), std::move(state)};
}

// The lowest shot that faulted: a sequential run would have stopped there.
class FirstFault {
public:
    bool before(std::size_t shot) const { return shot > lowest_.load(std::memory_order_relaxed); }
    void record(std::size_t shot, std::exception_ptr e) {
        const std::lock_guard lock(mutex_);
        if (shot < lowest_.load(std::memory_order_relaxed)) {
            lowest_.store(shot, std::memory_order_relaxed);
            error_ = std::move(e);
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<std::size_t> lowest_{std::numeric_limits<std::size_t>::max()};
    std::mutex mutex_;
    std::exception_ptr error_;
};

// Whether each shot of `program` ends with one all-qubit sampling draw.
inline bool ends_in_sample(const ShotProgram& program, std::size_t shots) {
    return shots > 0 && (program.outcome == ShotOutcome::SampleAll || program.outcome == ShotOutcome::SampleMap);
}

// The generator words every shot of `program` draws, when that number is fixed.
inline std::optional<std::uint64_t> fixed_shot_words(const ShotProgram& program, Representation rep,
                                                     std::size_t shots) {
    return plan_shots(program.body, rep, ends_in_sample(program, shots)).words;
}

// The per-shot loop: every shot starts from |0...0> (or from the state after
// the deterministic prefix) and a zero register, runs the program's body once
// and records the program's outcome. Shots whose word count is fixed may run
// on the pool when the backend allows it, shot k reading the generator from
// word start + k * words; counts, their order and the final state are those
// of the sequential loop.
template <StateBackend B>
class ShotLoop {
public:
    using State = typename B::State;

    // `expectations`, when given, receives every shot's exact values (a
    // range's shots at their index in the range).
    ShotLoop(const B& backend, ShotProgram program, std::size_t shots, ShotOptions options, ProgressMeter* progress,
             ShotExpectations* expectations = nullptr, std::optional<ShotRange> range = std::nullopt)
        : backend_(backend), program_(std::move(program)), shots_(shots), progress_(progress),
          expectations_(expectations) {
        end_ = trajectories();
        if (range) {
            if (range->count == 0 || range->first > end_ || range->count > end_ - range->first)
                core::fault("ShotLoop: shot range outside the run");
            first_ = range->first;
            end_ = range->first + range->count;
            keep_order_ = true;
        }
        const std::size_t memory = core::usable_memory().bytes;
        const bool final_sample = ends_in_sample(program_, shots);
        const std::size_t table = final_sample ? backend_.table_bytes() : 0;
        const ShotPlan plan = plan_shots(program_.body, B::kRep, final_sample);
        // A single trajectory gains nothing from a copy of its own prefix.
        std::size_t prefix = options.reuse_prefix && trajectories() > 1 ? plan.prefix : 0;
        if (!backend_.agree(prefix > 0 && prefix_state_fits(backend_.state_bytes(), table, memory))) prefix = 0;
        if (prefix > 0) {
            prefix_state_.emplace(backend_.new_state());
            ClassicalRegister unused_reg;
            core::ChaCha12Rng unused_rng = core::ChaCha12Rng::seed_from_u64(0);
            for (const Step& step : split_steps(program_.body.first(prefix)))
                run_step(step, *prefix_state_, unused_reg, unused_rng);
            if (unused_rng.word_position() != 0) core::fault("per-shot prefix: a deterministic instruction drew");
        }
        prefix_length_ = prefix;
        steps_ = split_steps(program_.body.subspan(prefix));
        words_ = plan.words.value_or(0);
        fixed_words_ = plan.words.has_value();
        if (range && !plan.words && first_ > 0) core::fault("ShotLoop: a shot range needs a fixed draw count per shot");
        if (options.parallel && backend_.parallel_shots()) {
            const auto threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
            slots_ = parallel_shot_slots(threads, end_ - first_, plan.words.has_value(), backend_.state_bytes(),
                                         table, prefix > 0, memory);
        }
    }

    // `rng` stands where shot 0 starts.
    RunOutcome<State> run(core::ChaCha12Rng& rng) {
        // Every shot's first word must be addressable.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - rng.word_position();
        const bool addressable = words_ == 0 || end_ <= room / words_;
        if (first_ > 0) {
            if (!addressable) throw core::UserError("shot range: the shots' generator words run past 2^64");
            rng.seek_word(rng.word_position() + first_ * words_);
        }
        return slots_ > 1 && addressable ? run_parallel(rng) : run_sequential(rng);
    }

private:
    // One shot's working set. The state is created on first use and reused
    // by later shots of the same slot.
    struct Slot {
        std::optional<State> state;
        ClassicalRegister reg;
        SlotCounts counts;
    };

    // A stretch of instructions the backend takes at once, or one other instruction.
    struct Step {
        std::span<const Instruction> instructions;
        std::optional<typename B::Stretch> stretch;
    };

    std::vector<Step> split_steps(std::span<const Instruction> list) const {
        std::vector<Step> steps;
        for (std::size_t i = 0; i < list.size();) {
            std::size_t j = i;
            while (j < list.size() && backend_.joins_stretch(list[j])) ++j;
            if (j > i) {
                steps.push_back({list.subspan(i, j - i), backend_.prepare(list.subspan(i, j - i))});
            } else {
                steps.push_back({list.subspan(i, 1), std::nullopt});
                j = i + 1;
            }
            i = j;
        }
        return steps;
    }

    void run_step(const Step& step, State& state, ClassicalRegister& reg, core::ChaCha12Rng& rng) const {
        if (step.stretch) backend_.apply(state, *step.stretch);
        else backend_.dispatch(step.instructions.front(), state, reg, rng);
    }

    std::size_t trajectories() const { return std::max<std::size_t>(shots_, 1); }

    // The one place a shot runs. Shots entering the generator at k * words
    // (parallel shots, shot ranges) rely on the plan's count: a shot that
    // drew another number would shift every later shot unnoticed.
    void run_shot(Slot& slot, core::ChaCha12Rng& rng, std::size_t shot) const {
        const std::uint64_t start = rng.word_position();
        run_shot_body(slot, rng, shot);
        if (fixed_words_ && rng.word_position() - start != words_) {
            core::fault("per-shot run: shot " + std::to_string(shot) + " drew " +
                        std::to_string(rng.word_position() - start) + " generator words, its plan says " +
                        std::to_string(words_));
        }
    }

    // From the shot's start state to its counted outcome.
    void run_shot_body(Slot& slot, core::ChaCha12Rng& rng, std::size_t shot) const {
        start_state(slot);
        std::fill(slot.reg.begin(), slot.reg.end(), 0);
        State& state = *slot.state;
        // The shared prefix counts as run by every shot.
        if (progress_ && prefix_length_ > 0) progress_->add(prefix_length_);
        for (const Step& step : steps_) {
            run_step(step, state, slot.reg, rng);
            if (progress_) progress_->add(step.instructions.size());
        }
        backend_.finish(state);
        if (expectations_) expectations_->record(shot - first_, state);
        if (shots_ == 0) return;
        std::string key;
        switch (program_.outcome) {
            case ShotOutcome::None: return;
            case ShotOutcome::SampleAll: key = qubit_key(backend_.sample_index(state, rng), backend_.n_qubits()); break;
            case ShotOutcome::Register: key = register_key(slot.reg); break;
            case ShotOutcome::SampleMap:
                key = cbit_key(backend_.sample_index(state, rng), program_.terminal.cbit_map, backend_.n_cbits());
                break;
        }
        slot.counts.add(shot, std::move(key));
    }

    void start_state(Slot& slot) const {
        if (!slot.state) slot.state.emplace(prefix_state_ ? *prefix_state_ : backend_.new_state());
        else if (prefix_state_) backend_.assign(*slot.state, *prefix_state_);
        else backend_.restart(*slot.state);
    }

    Slot new_slot() const { return Slot{std::nullopt, ClassicalRegister(backend_.n_cbits(), 0), {}}; }

    RunOutcome<State> finish_counts(std::vector<SlotCounts*> slots, State state) const {
        RunOutcome<State> out{{}, std::move(state)};
        if (keep_order_) out.ordered_counts = ordered_slot_counts(slots);
        else out.counts = merge_slot_counts(slots);
        return out;
    }

    RunOutcome<State> run_sequential(core::ChaCha12Rng& rng) const {
        Slot slot = new_slot();
        for (std::size_t shot = first_; shot < end_; ++shot) run_shot(slot, rng, shot);
        if (!keep_order_) return {std::move(slot.counts.counts), std::move(*slot.state)};
        return finish_counts({&slot.counts}, std::move(*slot.state));
    }

    RunOutcome<State> run_parallel(core::ChaCha12Rng& rng) const {
        struct Worker {
            Slot slot;
            core::ChaCha12Rng rng;
        };
        const std::uint64_t start = rng.word_position() - first_ * words_;  // where shot 0 starts
        const std::size_t last = end_ - 1;
        tbb::enumerable_thread_specific<Worker> workers([&] { return Worker{new_slot(), rng}; });
        std::optional<State> last_state;
        FirstFault fault;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(first_, end_), [&](const auto& range) {
            // A thread waiting inside this shot's parallel kernels must not
            // start another shot on the same slot.
            tbb::this_task_arena::isolate([&] {
                Worker& w = workers.local();
                for (std::size_t shot = range.begin(); shot != range.end(); ++shot) {
                    if (fault.before(shot)) return;
                    w.rng.seek_word(start + shot * words_);
                    try {
                        run_shot(w.slot, w.rng, shot);
                    } catch (...) {
                        fault.record(shot, std::current_exception());
                        return;
                    }
                    if (shot == last) {
                        last_state.emplace(std::move(*w.slot.state));
                        w.slot.state.reset();
                    }
                }
            });
        });
        fault.rethrow();
        rng.seek_word(start + end_ * words_);
        std::vector<SlotCounts*> slots;
        for (auto& w : workers) slots.push_back(&w.slot.counts);
        return finish_counts(std::move(slots), std::move(*last_state));
    }

    const B& backend_;
    ShotProgram program_;
    std::size_t shots_;
    ProgressMeter* progress_;  // may be called from pool threads
    ShotExpectations* expectations_;  // records distinct shots from any thread
    std::vector<Step> steps_;  // what follows the prefix
    std::optional<State> prefix_state_;
    std::size_t prefix_length_ = 0;
    std::uint64_t words_ = 0;
    bool fixed_words_ = false;  // every shot draws exactly words_
    std::size_t slots_ = 1;
    std::size_t first_ = 0, end_ = 0;  // the shots this loop runs
    bool keep_order_ = false;
};

// The terminal measurements of a circuit simulated once.
inline Terminal terminal_of(const Circuit& circuit) {
    Terminal term;
    for (const Instruction& ins : circuit.instructions()) term.note(ins);
    return term;
}

template <StateBackend B>
RunOutcome<typename B::State> run_shots(const B& backend, ShotProgram program, std::size_t shots,
                                        core::ChaCha12Rng& rng, ShotOptions options, ProgressMeter* progress,
                                        ShotExpectations* expectations = nullptr,
                                        std::optional<ShotRange> range = std::nullopt) {
    return ShotLoop<B>(backend, std::move(program), shots, options, progress, expectations, range).run(rng);
}

// A circuit on a backend: shot by shot with a program, else (null) simulated
// once. The hook, when set, hears of every top-level instruction of every shot.
// Expectation values of `obs`: exact on the final state, or the mean over
// the shots of each shot's exact values.
template <StateBackend B>
RunOutcome<typename B::State> run_circuit(const B& backend, const Circuit& circuit, std::size_t shots,
                                          core::ChaCha12Rng& rng, const ShotProgram* per_shot,
                                          const ProgressHook& hook, ShotOptions options = {},
                                          const CompiledObservables& obs = {}) {
    const std::uint64_t total = per_shot ? std::uint64_t{per_shot->body.size()} * std::max<std::size_t>(shots, 1)
                                         : std::uint64_t{circuit.instructions().size()};
    std::optional<ProgressMeter> meter;
    if (hook) meter.emplace(hook, total);
    ProgressMeter* progress = meter ? &*meter : nullptr;
    if (per_shot) {
        // A distributed backend makes the per-shot store collectively.
        ShotExpectations values = [&] {
            if constexpr (requires { backend.shot_expectations(obs, shots); }) return backend.shot_expectations(obs, shots);
            else return ShotExpectations(obs, shots);
        }();
        auto r = run_shots(backend, *per_shot, shots, rng, options, progress, obs.empty() ? nullptr : &values);
        r.expectations = values.mean();
        return r;
    }
    auto r = run_static(backend, circuit, shots, rng, progress);
    r.expectations = exact_expectations(obs, r.state);
    return r;
}

}  // namespace lumo::simulator
