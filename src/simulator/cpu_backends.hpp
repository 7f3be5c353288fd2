#pragma once
// The CPU's two representations as state backends (state_backend.hpp): the
// state vector, whose stretches of gates run cache-blocked from a plan made
// once, and the density matrix, read as a state of 2n qubits for its gates.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/density.hpp"
#include "core/fusion.hpp"
#include "core/gate_run.hpp"
#include "core/statevector.hpp"
#include "simulator/density_ops.hpp"
#include "simulator/executor.hpp"
#include "simulator/state_backend.hpp"

namespace lumo::simulator {

// The gates of a stretch of top-level ApplyGate instructions.
std::vector<core::GateOp> gate_ops(std::span<const Instruction> gates);

// Stretches handed over at once by the static path when a meter must move;
// blocked runs give the same bits however the gate list is cut.
inline constexpr std::size_t kMeteredStretch = 4096;

template <class T>
class CpuStatevectorBackend {
public:
    using State = core::StateVector<T>;
    static constexpr Representation kRep = Representation::Statevector;

    // A stretch compiled once per run (kernel ops, blocked programs, pair
    // steps): fused, the gates joined by the fusion planner; else the gates
    // one by one. Shots only run it.
    struct Stretch {
        core::CompiledRun<T> run;
    };

    // fuse: join the gates of each stretch (fusion.hpp) before the blocked run.
    CpuStatevectorBackend(std::size_t n_qubits, std::size_t n_cbits, double global_phase, bool fuse = false)
        : n_(n_qubits), n_cbits_(n_cbits), phase_(global_phase), fuse_(fuse) {}

    bool fuses() const { return fuse_; }

    bool parallel_shots() const { return true; }
    bool agree(bool x) const { return x; }
    std::size_t n_qubits() const { return n_; }
    std::size_t n_cbits() const { return n_cbits_; }
    std::size_t state_bytes() const { return (std::size_t{1} << n_) * sizeof(core::Complex<T>); }
    // sample_once sums on the fly; the parallel loop budgets a table per slot all the same.
    std::size_t table_bytes() const { return (std::size_t{1} << n_) * sizeof(double); }
    std::size_t static_stretch(bool metered) const {
        // A metered cut falls on a fusion window's edge (core::kFusionWindow):
        // fused runs keep their bits with or without a meter.
        static_assert(kMeteredStretch % core::kFusionWindow == 0);
        return metered ? kMeteredStretch : std::numeric_limits<std::size_t>::max();
    }

    State new_state() const { return State(n_); }
    void restart(State& s) const {
        auto& a = s.amplitudes();
        std::fill(a.begin(), a.end(), core::Complex<T>{});
        a[0].re = 1;
    }
    void assign(State& s, const State& from) const {
        std::copy(from.amplitudes().begin(), from.amplitudes().end(), s.amplitudes().begin());
    }

    bool joins_stretch(const Instruction& ins) const { return ins.is<ApplyGate>(); }
    Stretch prepare(std::span<const Instruction> gates) const {
        const std::vector<core::GateOp> ops = gate_ops(gates);
        const std::size_t b = core::cache_block_bits(sizeof(core::Complex<T>), 2);
        const std::size_t sub = core::cache_block_bits(sizeof(core::Complex<T>), 1);
        if (fuse_) {
            const std::vector<core::KernelOp<T>> fused = core::fused_kernel_ops<T>(ops, core::plan_fusion(ops));
            const std::span<const core::KernelOp<T>> steps(fused);
            return {core::compile_kernel_run(steps, core::plan_fused_run(n_, steps, b, sub))};
        }
        const std::vector<core::KernelOp<T>> lowered = core::kernel_ops<T>(ops);
        return {core::compile_kernel_run(std::span<const core::KernelOp<T>>(lowered), core::plan_gate_run(n_, ops, b, sub))};
    }
    void apply(State& s, const Stretch& st) const { core::run_compiled(s, st.run); }
    void dispatch(const Instruction& ins, State& s, ClassicalRegister& reg, core::ChaCha12Rng& rng) const {
        dispatch_instruction(ins, s, reg, rng);
    }
    void finish(State& s) const { apply_global_phase(s, phase_); }

    std::uint64_t sample_index(const State& s, core::ChaCha12Rng& rng) const { return sample_once_index(s, rng); }
    CountsMap sample_terminal(const State& s, std::uint64_t shots, const Terminal& term,
                              core::ChaCha12Rng& rng) const {
        if (term.measure_all) return sample(s, shots, rng);
        return sample_with_cbit_map(s, shots, term.cbit_map, n_cbits_, rng);
    }

private:
    std::size_t n_;
    std::size_t n_cbits_;
    double phase_;
    bool fuse_;
};

template <class T>
class CpuDensityBackend {
public:
    using State = core::DensityMatrix<T>;
    static constexpr Representation kRep = Representation::Density;
    using Stretch = DensityGates<T>;

    CpuDensityBackend(std::size_t n_qubits, std::size_t n_cbits) : n_(n_qubits), n_cbits_(n_cbits) {}

    bool parallel_shots() const { return true; }
    bool agree(bool x) const { return x; }
    std::size_t n_qubits() const { return n_; }
    std::size_t n_cbits() const { return n_cbits_; }
    std::size_t state_bytes() const { return (std::size_t{1} << (2 * n_)) * sizeof(core::Complex<T>); }
    // The diagonal and its cumulative list.
    std::size_t table_bytes() const { return 2 * (std::size_t{1} << n_) * sizeof(double); }
    std::size_t static_stretch(bool metered) const {
        return metered ? kMeteredStretch : std::numeric_limits<std::size_t>::max();
    }

    State new_state() const { return State(n_); }
    void restart(State& s) const {
        auto& e = s.entries();
        std::fill(e.begin(), e.end(), core::Complex<T>{});
        e[0].re = 1;
    }
    void assign(State& s, const State& from) const {
        std::copy(from.entries().begin(), from.entries().end(), s.entries().begin());
    }

    bool joins_stretch(const Instruction& ins) const { return ins.is<ApplyGate>(); }
    Stretch prepare(std::span<const Instruction> gates) const { return plan_density_gates<T>(gate_ops(gates), n_); }
    void apply(State& s, const Stretch& st) const { apply_density_gates(s, st); }
    void dispatch(const Instruction& ins, State& s, ClassicalRegister& reg, core::ChaCha12Rng& rng) const {
        dispatch_instruction_density(ins, s, reg, rng);
    }
    void finish(State&) const {}  // a global phase cancels in rho

    std::uint64_t sample_index(const State& s, core::ChaCha12Rng& rng) const {
        const std::vector<double> diag = s.diagonal_probabilities();
        const std::vector<double> cdf = build_cdf(std::span<const double>(diag));
        return outcome_index(cdf, rng.next_f64());
    }
    CountsMap sample_terminal(const State& s, std::uint64_t shots, const Terminal& term,
                              core::ChaCha12Rng& rng) const {
        if (term.measure_all) return sample_density(s, shots, n_, rng);
        return sample_density_with_cbit_map(s, shots, term.cbit_map, n_cbits_, rng);
    }

private:
    std::size_t n_;
    std::size_t n_cbits_;
};

}  // namespace lumo::simulator
