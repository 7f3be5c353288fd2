/*
 * Runs a circuit on the selected backend and precision and turns the outcome into a
 * SimulationResult. run_checked routes the GPU, CUDA and MPI backends itself and passes the CPU
 * ones to run. run seeds a generator and picks run_statevector or run_density, which check memory
 * and register size, build a backend and hand it to run_circuit. A per-shot program goes along
 * only when the circuit needs one. A per-shot CPU run can also be cut into shot ranges:
 * shot_split_refusal decides whether that is allowed, run_shot_range runs one slice from the same
 * seed, and merge_shot_ranges stitches the slices back into one result.
 */
#include "simulator/engine.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/memory_limit.hpp"
#include "core/rng.hpp"
#include "gpu/errors.hpp"
#include "simulator/cpu_backends.hpp"
#include "simulator/engine_gpu.hpp"
#include "simulator/engine_mpi.hpp"
#include "simulator/execution.hpp"

namespace lumo::simulator {

namespace {

// Checked before anything is allocated so an oversized register fails cleanly;
// 0 qubits is refused first with its own fault.
template <class T>
void check_fits(std::size_t n_qubits, bool density, std::size_t sampled_shots) {
    // check_creatable runs first, so a qubit count it refuses never reaches the shift below.
    if (density) core::DensityMatrix<T>::check_creatable(n_qubits);
    else core::StateVector<T>::check_creatable(n_qubits);
    if (density || sampled_shots == 0) return;  // a diagonal is negligible next to 4^n entries
    // Whatever the sampler will allocate beside the state (a cumulative table
    // only where it chooses one); a state that fits only without it would be
    // killed mid-run.
    const std::size_t entries = std::size_t{1} << n_qubits;
    // Example: 20 qubits in float is 1,048,576 entries of 8 bytes, 8,388,608 bytes before the
    // sampler's share is added.
    const std::size_t state_bytes = entries * sizeof(core::Complex<T>);
    const std::size_t extra_bytes =
        sampling_bytes(choose_sampling_method(entries, state_bytes, sampled_shots), entries, sampled_shots);
    const core::MemoryLimit limit = core::usable_memory();
    // The second test catches the sum wrapping past the size_t range, which would otherwise look
    // small enough to pass.
    if (state_bytes + extra_bytes > limit.bytes || state_bytes + extra_bytes < state_bytes) {
        throw core::StateTooLargeError("state vector of " + std::to_string(n_qubits) + " qubits needs " +
                                           std::to_string(state_bytes) + " bytes and " +
                                           std::to_string(extra_bytes) + " more for sampling, more than " +
                                           limit.description,
                                       n_qubits);
    }
}

}  // namespace

namespace {

bool runs_per_shot(const Circuit& circuit, Representation rep) {
    return simulator::runs_per_shot(circuit.instructions(), circuit.n_cbits(), rep);
}

template <class T>
SimulationResult run_statevector(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                 const ProgressHook& hook, const CompiledObservables& obs, bool fuse) {
    // A circuit run shot by shot uses its per-shot program; otherwise it is simulated once and any
    // terminal measurement is sampled from the final state.
    const bool per_shot = runs_per_shot(circuit, Representation::Statevector);
    const Terminal term = terminal_of(circuit);
    // Only the static path samples many shots at once; a shot's own sample
    // allocates nothing.
    const bool sampled = !per_shot && term.any();
    // Sampler memory is counted only when the static path will sample; otherwise the check covers
    // the state alone.
    check_fits<T>(circuit.n_qubits(), false, sampled ? shots : 0);
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    const CpuStatevectorBackend<T> backend(circuit.n_qubits(), circuit.n_cbits(), circuit.global_phase(), fuse);
    const ShotProgram program = flagged_program(circuit);
    // A null program pointer selects the static path; the program is built either way but used
    // only per shot.
    auto r = run_circuit(backend, circuit, shots, rng, per_shot ? &program : nullptr, hook, {}, obs);
    // The fuse flag is stored in the result, where merge_shot_ranges later compares it with the
    // settings.
    return StatevectorResult<T>{std::move(r.counts), std::move(r.state), {}, std::move(r.expectations), fuse};
}

template <class T>
SimulationResult run_density(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                             const ProgressHook& hook, const CompiledObservables& obs) {
    // No sampled shots are passed, since check_fits ignores sampling for a density matrix anyway.
    check_fits<T>(circuit.n_qubits(), true, 0);
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    const CpuDensityBackend<T> backend(circuit.n_qubits(), circuit.n_cbits());
    const ShotProgram program = flagged_program(circuit);
    auto r = run_circuit(backend, circuit, shots, rng, runs_per_shot(circuit, Representation::Density) ? &program : nullptr,
                         hook, {}, obs);
    return DensityResult<T>{std::move(r.counts), std::move(r.state), std::move(r.expectations)};
}

// Shots [first, first + count) of a per-shot run; the part that ends the run
// keeps its state.
template <StateBackend B, class Wrap>
ShotRangeResult run_range(const B& backend, const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                          const CompiledObservables& obs, std::size_t first, std::size_t count, Wrap wrap) {
    // One row of observable values per shot of this range; run_shots gets no table at all when
    // there are no observables.
    ShotExpectations values(obs, count);
    auto r = run_shots(backend, flagged_program(circuit), shots, rng, {}, nullptr, obs.empty() ? nullptr : &values,
                       ShotRange{first, count});
    ShotRangeResult out{first, count, std::move(r.ordered_counts), {}, std::nullopt};
    out.shot_values.assign(values.values().begin(), values.values().end());
    // Only the range whose end reaches the run's last shot keeps the final state: with shots 10,
    // first 6 and count 4 end at 10 and keep it, first 2 and count 4 do not. The max makes a
    // zero-shot run end at shot 1.
    if (first + count == std::max<std::size_t>(shots, 1)) out.last = wrap(std::move(r.state));
    return out;
}

template <class T>
ShotRangeResult statevector_range(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                  const CompiledObservables& obs, std::size_t first, std::size_t count, bool fuse) {
    // A per-shot range samples nothing in bulk, so only the state itself is checked.
    check_fits<T>(circuit.n_qubits(), false, 0);
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    const CpuStatevectorBackend<T> backend(circuit.n_qubits(), circuit.n_cbits(), circuit.global_phase(), fuse);
    // The lambda captures fuse so the final state's result carries the same fused flag a whole run
    // would.
    return run_range(backend, circuit, shots, rng, obs, first, count, [fuse](core::StateVector<T> state) {
        return SimulationResult{StatevectorResult<T>{{}, std::move(state), {}, {}, fuse}};
    });
}

template <class T>
ShotRangeResult density_range(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                              const CompiledObservables& obs, std::size_t first, std::size_t count) {
    check_fits<T>(circuit.n_qubits(), true, 0);
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    const CpuDensityBackend<T> backend(circuit.n_qubits(), circuit.n_cbits());
    return run_range(backend, circuit, shots, rng, obs, first, count, [](core::DensityMatrix<T> state) {
        return SimulationResult{DensityResult<T>{{}, std::move(state), {}}};
    });
}

template <class Path>
auto guarded_gpu(const char* context, Path&& path) {
    // Only GpuError, ProgressCancelled and StateTooLargeError leave unchanged; ProgressCancelled
    // must stay itself so cancellable can unwrap it. Any other std::exception becomes a GpuError
    // built from its message, and anything else becomes one with no message.
    try {
        return path();
    } catch (const gpu::GpuError&) {
        throw;
    } catch (const ProgressCancelled&) {
        throw;  // the caller stopped the run; not a GPU failure
    } catch (const core::StateTooLargeError&) {
        throw;  // reported as the dedicated out-of-memory error on every path
    } catch (const std::exception& e) {
        throw panic_to_gpu_error(context, std::string(e.what()));
    } catch (...) {
        throw panic_to_gpu_error(context, std::nullopt);
    }
}

// A hook's exception leaves the run as itself.
template <class Path>
SimulationResult cancellable(Path&& path) {
    // ProgressCancelled only carries the hook's exception; its cause is what escapes, while every
    // other exception passes through untouched.
    try {
        return path();
    } catch (const ProgressCancelled& c) {
        std::rethrow_exception(c.cause);
    }
}

}  // namespace

bool fusion_applies(const EngineSettings& settings, std::size_t n_qubits) {
    if (settings.backend != Backend::CpuStatevector && settings.backend != Backend::MpiStatevector) return false;
    // Example: Auto with 13 qubits runs unfused and with 14 fused; On fuses at any size, Off never
    // does.
    return settings.fusion == Fusion::On || (settings.fusion == Fusion::Auto && n_qubits >= kFusionAutoQubits);
}

std::string cuda_unsupported_text() {
    return "cuda statevector: morva-sim 이 'gpu-cuda' feature 없이 빌드됨. NVIDIA + cuQuantum 환경에서 "
           "`meson setup build -Dgpu-cuda=enabled` 또는 "
           "`pip install --no-build-isolation -Csetup-args=-Dgpu-cuda=enabled .` 로 다시 빌드 필요";
}

SimulationResult ExecutionEngine::run_checked(const Circuit& circuit, std::size_t shots) const {
    // A symbolic angle has no value to simulate with.
    circuit.require_bound("run");
    return cancellable([&]() -> SimulationResult {
        // The observables compiled here serve the GPU and MPI paths; the CPU cases go on to run(),
        // which compiles them again beside its own generator.
        const CompiledObservables obs(settings_.observables, circuit.n_qubits());
        switch (settings_.backend) {
            case Backend::WgpuStatevector:
                return guarded_gpu("wgpu statevector", [&] {
                    return run_wgpu_statevector(settings_.seed, circuit, shots, progress_, {}, obs);
                });
            case Backend::WgpuDensityMatrix:
                return guarded_gpu("wgpu density",
                                   [&] { return run_wgpu_density(settings_.seed, circuit, shots, progress_, {}, obs); });
            case Backend::CudaStatevector:
                // This case always throws and never reaches run().
                throw gpu::GpuError::unsupported(cuda_unsupported_text());
            case Backend::MpiStatevector:
                return run_mpi_statevector(settings_.seed, settings_.precision, circuit, shots, {}, obs,
                                           fusion_applies(settings_, circuit.n_qubits()));
            case Backend::CpuStatevector:
            case Backend::CpuDensityMatrix:
                break;
        }
        return run(circuit, shots);
    });
}

SimulationResult ExecutionEngine::run(const Circuit& circuit, std::size_t shots) const {
    circuit.require_bound("run");
    return cancellable([&]() -> SimulationResult {
        // The generator is made once here and shared by whichever CPU path runs below.
        core::ChaCha12Rng rng = make_generator(settings_.seed);
        const CompiledObservables obs(settings_.observables, circuit.n_qubits());
        const bool f64 = settings_.precision == Precision::F64;
        switch (settings_.backend) {
            case Backend::CpuStatevector:
            {
                const bool fuse = fusion_applies(settings_, circuit.n_qubits());
                return f64 ? run_statevector<double>(circuit, shots, rng, progress_, obs, fuse)
                           : run_statevector<float>(circuit, shots, rng, progress_, obs, fuse);
            }
            case Backend::CpuDensityMatrix:
                return f64 ? run_density<double>(circuit, shots, rng, progress_, obs)
                           : run_density<float>(circuit, shots, rng, progress_, obs);
            default:
                // Reached for every non-CPU backend; run_checked is the entry that handles those.
                core::fault("ExecutionEngine::run: not a CPU backend");
        }
    });
}

std::optional<std::string> ExecutionEngine::shot_split_refusal(const Circuit& circuit, std::size_t shots) const {
    circuit.require_bound("run");
    // The checks run in this order and the first failing one names the refusal. A seed is needed
    // because each part rebuilds the generator from it and must see the same stream.
    if (!settings_.seed) return "a run without a seed draws its own entropy";
    Representation rep = Representation::Statevector;
    switch (settings_.backend) {
        case Backend::CpuStatevector: break;
        case Backend::CpuDensityMatrix: rep = Representation::Density; break;
        default: return "only the CPU backends split a run's shots";
    }
    // Checked before the circuit is inspected, so zero or one shot is refused even for a circuit
    // that runs per shot.
    if (shots < 2) return "fewer than two shots";
    if (!runs_per_shot(circuit, rep)) {
        return "the circuit is simulated once and its shots are sampled from the final state";
    }
    // Each shot must read a fixed number of generator words so a part can start at its first shot
    // without replaying earlier ones.
    if (!fixed_shot_words(flagged_program(circuit), rep, shots)) {
        return "the random draws of a shot depend on its outcomes";
    }
    return std::nullopt;
}

ShotRangeResult ExecutionEngine::run_shot_range(const Circuit& circuit, std::size_t shots, std::size_t first,
                                                std::size_t count) const {
    if (const auto refusal = shot_split_refusal(circuit, shots)) {
        throw core::UserError("run_shot_range: this run cannot be split (" + *refusal + ")");
    }
    // Testing count > shots - first avoids computing first + count, which could wrap, and first >=
    // shots is tested before it so the subtraction cannot underflow. Example: shots 10, first 8
    // and count 3 are refused, since 3 > 2.
    if (count == 0 || first >= shots || count > shots - first) {
        throw core::UserError("run_shot_range: shots " + std::to_string(first) + " + " + std::to_string(count) +
                              " lie outside a run of " + std::to_string(shots));
    }
    // Every part builds the generator from the same seed; the range passed on decides which shots
    // run.
    core::ChaCha12Rng rng = make_generator(settings_.seed);
    const CompiledObservables obs(settings_.observables, circuit.n_qubits());
    const bool f64 = settings_.precision == Precision::F64;
    if (settings_.backend == Backend::CpuDensityMatrix) {
        return f64 ? density_range<double>(circuit, shots, rng, obs, first, count)
                   : density_range<float>(circuit, shots, rng, obs, first, count);
    }
    const bool fuse = fusion_applies(settings_, circuit.n_qubits());
    return f64 ? statevector_range<double>(circuit, shots, rng, obs, first, count, fuse)
               : statevector_range<float>(circuit, shots, rng, obs, first, count, fuse);
}

SimulationResult ExecutionEngine::merge_shot_ranges(const Circuit& circuit, std::size_t shots,
                                                    std::vector<ShotRangeResult> parts) const {
    const CompiledObservables obs(settings_.observables, circuit.n_qubits());
    ShotExpectations values(obs, shots);
    std::vector<std::pair<std::string, std::uint64_t>> ordered;
    std::optional<SimulationResult> last;
    std::size_t next = 0;
    for (ShotRangeResult& part : parts) {
        // Parts must start at shot 0 and follow one another with no gap or overlap. Since next
        // never exceeds shots, shots - next cannot underflow. Example: with shots 10, parts
        // (0,4),(4,6) pass, while (0,4),(5,5) fails at the second.
        if (part.first != next || part.count == 0 || part.count > shots - next) {
            throw core::UserError("merge_shot_ranges: a part starting at shot " + std::to_string(part.first) +
                                  " does not follow shot " + std::to_string(next));
        }
        // Each part holds count rows of obs.count() values; a different size means it was run with
        // other observables.
        if (part.shot_values.size() != part.count * obs.count()) {
            throw core::UserError("merge_shot_ranges: the part at shot " + std::to_string(part.first) +
                                  " holds values for other observables");
        }
        values.load_rows(part.first, part.shot_values);
        ordered.insert(ordered.end(), std::make_move_iterator(part.counts.begin()),
                       std::make_move_iterator(part.counts.end()));
        next += part.count;
        // The final state is taken from the part that reaches the last shot; if that part's last
        // is empty, the check below refuses.
        if (next == shots) last = std::move(part.last);
    }
    if (next != shots || !last) {
        throw core::UserError("merge_shot_ranges: the parts end at shot " + std::to_string(next) + " of " +
                              std::to_string(shots) + " or lack the final state");
    }
    const bool density = settings_.backend == Backend::CpuDensityMatrix;
    // The final state must match this engine's backend, precision, qubit count and fused flag; a
    // density run is never fused.
    if (result_backend_label(*last) != (density ? "density_matrix" : "statevector") ||
        result_precision_label(*last) != (settings_.precision == Precision::F64 ? "f64" : "f32") ||
        result_n_qubits(*last) != circuit.n_qubits() ||
        result_fused(*last) != (!density && fusion_applies(settings_, circuit.n_qubits()))) {
        throw core::UserError("merge_shot_ranges: the final state is not this run's");
    }
    // The counts gathered from all parts in part order, and the mean of every shot's values,
    // replace those in the final part's result.
    std::visit(
        [&](auto& r) {
            r.counts = counts_in_order(ordered);
            r.expectations = values.mean();
        },
        *last);
    return std::move(*last);
}

}  // namespace lumo::simulator
