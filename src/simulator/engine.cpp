#include "simulator/engine.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/gate_run.hpp"
#include "core/memory_limit.hpp"
#include "core/rng.hpp"
#include "gpu/errors.hpp"
#include "simulator/density_ops.hpp"
#include "simulator/engine_gpu.hpp"
#include "simulator/engine_mpi.hpp"
#include "simulator/executor.hpp"

namespace lumo::simulator {

namespace {

// Terminal measurements of a static circuit: sampled at the end, never
// collapsing the returned state.
struct Terminal {
    std::vector<CbitPair> cbit_map;
    bool measure_all = false;
};

[[noreturn]] void off_path(const Instruction& ins) {
    core::fault("static path: unexpected instruction " + instruction_text(ins));
}

// Checked before anything is allocated so an oversized register fails cleanly;
// 0 qubits is refused first with its own fault.
template <class T>
void check_fits(std::size_t n_qubits, bool density, std::size_t sampled_shots) {
    if (density) core::DensityMatrix<T>::check_creatable(n_qubits);
    else core::StateVector<T>::check_creatable(n_qubits);
    if (density || sampled_shots == 0) return;  // a diagonal is negligible next to 4^n entries
    // Whatever the sampler will allocate beside the state (a cumulative table
    // only where it chooses one); a state that fits only without it would be
    // killed mid-run.
    const std::size_t entries = std::size_t{1} << n_qubits;
    const std::size_t state_bytes = entries * sizeof(core::Complex<T>);
    const std::size_t extra_bytes =
        sampling_bytes(choose_sampling_method(entries, state_bytes, sampled_shots), entries, sampled_shots);
    const core::MemoryLimit limit = core::usable_memory();
    if (state_bytes + extra_bytes > limit.bytes || state_bytes + extra_bytes < state_bytes) {
        throw core::StateTooLargeError("state vector of " + std::to_string(n_qubits) + " qubits needs " +
                                           std::to_string(state_bytes) + " bytes and " +
                                           std::to_string(extra_bytes) + " more for sampling, more than " +
                                           limit.description,
                                       n_qubits);
    }
}

}  // namespace

// The classical register and every counts key hold one byte per classical bit;
// a count raised by an enormous cbit index must fail here, not be killed by
// the kernel while the register is zero-filled.
void check_register_fits(std::size_t n_qubits, std::size_t n_cbits) {
    const core::MemoryLimit limit = core::usable_memory();
    if (n_cbits > limit.bytes / 8) {
        throw core::StateTooLargeError("classical register of " + std::to_string(n_cbits) +
                                           " bits does not fit in " + limit.description,
                                       n_qubits);
    }
}

namespace {

// A meter when the settings carry a hook; total is the run's operation count.
std::optional<ProgressMeter> progress_meter(const ProgressHook& hook, std::uint64_t total) {
    if (!hook) return std::nullopt;
    return std::optional<ProgressMeter>(std::in_place, hook, total);
}

ProgressMeter* meter_of(std::optional<ProgressMeter>& meter) { return meter ? &*meter : nullptr; }

template <class T>
std::pair<CountsMap, core::StateVector<T>> static_statevector(const Circuit& circuit, std::size_t shots,
                                                             core::ChaCha12Rng& rng, ProgressMeter* progress) {
    core::StateVector<T> state(circuit.n_qubits());
    Terminal term;
    // Terminal measurements do not touch the state, so all gates form one
    // cache-blocked run.
    std::vector<core::GateOp> gates;
    for (const Instruction& ins : circuit.instructions()) {
        if (const auto* g = ins.get_if<ApplyGate>()) gates.push_back(core::gate_op(g->gate, g->targets));
        else if (const auto* m = ins.get_if<Measure>()) term.cbit_map.emplace_back(m->qubit, m->cbit);
        else if (ins.is<MeasureAll>()) term.measure_all = true;
        else off_path(ins);
    }
    if (!progress) {
        core::apply_gate_run(state, gates);
    } else {
        // Smaller runs so the meter moves; blocked runs give the same bits
        // however the gate list is cut.
        constexpr std::size_t kChunk = 4096;
        const std::span<const core::GateOp> all(gates);
        for (std::size_t i = 0; i < all.size(); i += kChunk) {
            const std::span<const core::GateOp> chunk = all.subspan(i, std::min(kChunk, all.size() - i));
            core::apply_gate_run(state, chunk);
            progress->add(chunk.size());
        }
        if (gates.size() < circuit.instructions().size()) progress->add(circuit.instructions().size() - gates.size());
    }
    apply_global_phase(state, circuit.global_phase());
    CountsMap counts;
    if (shots > 0) {
        if (term.measure_all) counts = sample(state, shots, rng);
        else if (!term.cbit_map.empty())
            counts = sample_with_cbit_map(state, shots, term.cbit_map, circuit.n_cbits(), rng);
    }
    return {std::move(counts), std::move(state)};
}

template <class T>
std::pair<CountsMap, core::DensityMatrix<T>> static_density(const Circuit& circuit, std::size_t shots,
                                                           core::ChaCha12Rng& rng, ProgressMeter* progress) {
    core::DensityMatrix<T> rho(circuit.n_qubits());
    Terminal term;
    // Consecutive gates run as one cache-blocked run (cut so that a meter
    // moves; blocked runs give the same bits however they are cut).
    constexpr std::size_t kChunk = 4096;
    std::vector<core::GateOp> gates;
    const auto flush = [&] {
        if (gates.empty()) return;
        apply_density_gates(rho, plan_density_gates<T>(gates, circuit.n_qubits()));
        if (progress) progress->add(gates.size());
        gates.clear();
    };
    for (const Instruction& ins : circuit.instructions()) {
        if (const auto* g = ins.get_if<ApplyGate>()) {
            gates.push_back(core::gate_op(g->gate, g->targets));
            if (gates.size() == kChunk && progress) flush();
            continue;
        }
        flush();
        if (const auto* a = ins.get_if<ApplyNoise>()) {
            const auto ops = a->channel.template kraus_operators<T>();
            rho.apply_kraus_1q(ops, a->target);
        } else if (const auto* m = ins.get_if<Measure>()) {
            term.cbit_map.emplace_back(m->qubit, m->cbit);
        } else if (ins.is<MeasureAll>()) {
            term.measure_all = true;
        } else {
            off_path(ins);
        }
        if (progress) progress->add();
    }
    flush();
    // No global phase: it cancels in rho.
    CountsMap counts;
    if (shots > 0) {
        if (term.measure_all) counts = sample_density(rho, shots, circuit.n_qubits(), rng);
        else if (!term.cbit_map.empty())
            counts = sample_density_with_cbit_map(rho, shots, term.cbit_map, circuit.n_cbits(), rng);
    }
    return {std::move(counts), std::move(rho)};
}

bool has_top_level_noise(const Circuit& circuit) {
    for (const Instruction& ins : circuit.instructions()) {
        if (ins.is<ApplyNoise>()) return true;
    }
    return false;
}

// Operations of a run: one per top-level instruction, per trajectory when shot by shot.
std::uint64_t operation_count(const Circuit& circuit, bool per_shot, std::size_t shots) {
    const std::uint64_t n = circuit.instructions().size();
    return per_shot ? n * std::max<std::uint64_t>(shots, 1) : n;
}

template <class T>
SimulationResult run_statevector(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                                 const ProgressHook& hook, const CompiledObservables& obs) {
    using Result = std::conditional_t<sizeof(T) == 8, StatevectorF64, StatevectorF32>;
    const bool per_shot = has_top_level_noise(circuit) || circuit.has_dynamic();
    bool measure_all = false, measure = false;
    for (const Instruction& ins : circuit.instructions()) {
        measure_all = measure_all || ins.is<MeasureAll>();
        measure = measure || ins.is<Measure>();
    }
    // Only the static path samples many shots at once; a shot's own sample
    // allocates nothing.
    const bool sampled = !per_shot && (measure_all || measure);
    check_fits<T>(circuit.n_qubits(), false, sampled ? shots : 0);
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    auto meter = progress_meter(hook, operation_count(circuit, per_shot, shots));
    if (per_shot) {
        ShotExpectations values(obs, shots);
        auto r = run_shots_statevector<T>(circuit, shots, rng, {}, meter_of(meter), obs.empty() ? nullptr : &values);
        return Result{std::move(r.counts), std::move(r.state), {}, values.mean()};
    }
    auto [counts, state] = static_statevector<T>(circuit, shots, rng, meter_of(meter));
    ExpectationValues values = exact_expectations(obs, state);
    return Result{std::move(counts), std::move(state), {}, std::move(values)};
}

template <class T>
SimulationResult run_density(const Circuit& circuit, std::size_t shots, core::ChaCha12Rng& rng,
                             const ProgressHook& hook, const CompiledObservables& obs) {
    using Result = std::conditional_t<sizeof(T) == 8, DensityF64, DensityF32>;
    check_fits<T>(circuit.n_qubits(), true, 0);
    check_register_fits(circuit.n_qubits(), circuit.n_cbits());
    const bool per_shot = circuit.has_dynamic();
    auto meter = progress_meter(hook, operation_count(circuit, per_shot, shots));
    if (per_shot) {
        ShotExpectations values(obs, shots);
        auto r = run_shots_density<T>(circuit, shots, rng, {}, meter_of(meter), obs.empty() ? nullptr : &values);
        return Result{std::move(r.counts), std::move(r.state), values.mean()};
    }
    auto [counts, rho] = static_density<T>(circuit, shots, rng, meter_of(meter));
    ExpectationValues values = exact_expectations(obs, rho);
    return Result{std::move(counts), std::move(rho), std::move(values)};
}

template <class Path>
auto guarded_gpu(const char* context, Path&& path) {
    try {
        return path();
    } catch (const gpu::GpuError&) {
        throw;
    } catch (const core::StateTooLargeError&) {
        throw;  // reported as the dedicated out-of-memory error on every path
    } catch (const std::exception& e) {
        throw panic_to_gpu_error(context, std::string(e.what()));
    } catch (...) {
        throw panic_to_gpu_error(context, std::nullopt);
    }
}

}  // namespace

std::string cuda_unsupported_text() {
    return "cuda statevector: morva-sim 이 'gpu-cuda' feature 없이 빌드됨. NVIDIA + cuQuantum 환경에서 "
           "`meson setup build -Dgpu-cuda=enabled` 또는 "
           "`pip install --no-build-isolation -Csetup-args=-Dgpu-cuda=enabled .` 로 다시 빌드 필요";
}

const CountsMap& result_counts(const SimulationResult& result) {
    return std::visit([](const auto& r) -> const CountsMap& { return r.counts; }, result);
}

std::string_view result_backend_label(const SimulationResult& result) {
    return (std::holds_alternative<StatevectorF32>(result) || std::holds_alternative<StatevectorF64>(result))
               ? "statevector"
               : "density_matrix";
}

std::string_view result_precision_label(const SimulationResult& result) {
    return (std::holds_alternative<StatevectorF64>(result) || std::holds_alternative<DensityF64>(result)) ? "f64"
                                                                                                          : "f32";
}

std::size_t result_n_qubits(const SimulationResult& result) {
    return std::visit(
        [](const auto& r) {
            if constexpr (requires { r.slice; }) {
                if (r.slice) return r.slice->n_qubits;  // a distributed run's slice has fewer
            }
            return r.state.n_qubits();
        },
        result);
}

SimulationResult ExecutionEngine::run_checked(const Circuit& circuit, std::size_t shots) const {
    const CompiledObservables obs(settings_.observables, circuit.n_qubits());
    switch (settings_.backend) {
        case Backend::WgpuStatevector:
            return guarded_gpu("wgpu statevector",
                               [&] { return run_wgpu_statevector(settings_.seed, circuit, shots, obs); });
        case Backend::WgpuDensityMatrix:
            return guarded_gpu("wgpu density", [&] { return run_wgpu_density(settings_.seed, circuit, shots, obs); });
        case Backend::CudaStatevector:
            throw gpu::GpuError::unsupported(cuda_unsupported_text());
        case Backend::MpiStatevector:
            return run_mpi_statevector(settings_.seed, settings_.precision, circuit, shots, obs);
        case Backend::CpuStatevector:
        case Backend::CpuDensityMatrix:
            break;
    }
    return run(circuit, shots);
}

SimulationResult ExecutionEngine::run(const Circuit& circuit, std::size_t shots) const {
    core::ChaCha12Rng rng = settings_.seed ? core::ChaCha12Rng::seed_from_u64(*settings_.seed)
                                           : core::ChaCha12Rng::from_entropy();
    const CompiledObservables obs(settings_.observables, circuit.n_qubits());
    const bool f64 = settings_.precision == Precision::F64;
    switch (settings_.backend) {
        case Backend::CpuStatevector:
            return f64 ? run_statevector<double>(circuit, shots, rng, progress_, obs)
                       : run_statevector<float>(circuit, shots, rng, progress_, obs);
        case Backend::CpuDensityMatrix:
            return f64 ? run_density<double>(circuit, shots, rng, progress_, obs)
                       : run_density<float>(circuit, shots, rng, progress_, obs);
        default:
            core::fault("ExecutionEngine::run: not a CPU backend");
    }
}

}  // namespace lumo::simulator
