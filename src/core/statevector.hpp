#pragma once
// The CPU state vector and its five in-place kernels. Each kernel is one
// template over precision with a sequential body below 8192 amplitudes and a
// oneTBB body from there on, both sharing the same inner step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/complex.hpp"
#include "core/gates.hpp"

namespace lumo::core {

inline constexpr std::size_t kParallelThreshold = 8192;  // amplitudes (13 qubits)

template <class T>
class StateVector {
public:
    using value_type = Complex<T>;

    // |0...0>. Faults on 0 qubits; throws StateTooLargeError (memory_limit.hpp)
    // when 2^n amplitudes do not fit this machine's physical memory.
    explicit StateVector(std::size_t n_qubits);

    // The constructor's checks alone, for callers that must refuse a run
    // before they allocate anything else.
    static void check_creatable(std::size_t n_qubits);

    // Takes over amplitudes built elsewhere (a density matrix read as a
    // state of twice its qubits); faults when there are not 2^n_qubits.
    static StateVector from_amplitudes(std::size_t n_qubits, std::vector<Complex<T>> amps);

    std::size_t n_qubits() const { return n_qubits_; }
    std::size_t size() const { return amps_.size(); }
    Complex<T>* data() { return amps_.data(); }
    const Complex<T>* data() const { return amps_.data(); }
    std::vector<Complex<T>>& amplitudes() { return amps_; }
    const std::vector<Complex<T>>& amplitudes() const { return amps_; }

private:
    StateVector(std::size_t n_qubits, std::vector<Complex<T>> amps) : amps_(std::move(amps)), n_qubits_(n_qubits) {}

    std::vector<Complex<T>> amps_;
    std::size_t n_qubits_;
};

using StateVectorF64 = StateVector<double>;
using StateVectorF32 = StateVector<float>;

// Runs at least this far apart (bytes) are written back through a small tile
// (see statevector_steps.hpp); a parameter of every kernel so that tests can
// reach that path with small states.
inline constexpr std::size_t kFarApartBytes = std::size_t{1} << 28;

// Every kernel faults on a qubit >= n_qubits or a repeated qubit before it
// touches the vector; amplitudes outside the affected groups keep their bits.
// The instruction set in use (kernel_isa.hpp) changes no bit.
template <class T>
void apply_single_qubit_gate(StateVector<T>& sv, const Mat2<T>& m, std::size_t target,
                             std::size_t far_apart_bytes = kFarApartBytes);
template <class T>
void apply_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, std::size_t control, std::size_t target,
                           std::size_t far_apart_bytes = kFarApartBytes);
template <class T>
void apply_doubly_controlled_gate(StateVector<T>& sv, const Mat2<T>& m, std::size_t c1, std::size_t c2,
                                  std::size_t target, std::size_t far_apart_bytes = kFarApartBytes);
template <class T>
void apply_two_qubit_gate(StateVector<T>& sv, const Mat4<T>& u, std::size_t q0, std::size_t q1,
                          std::size_t far_apart_bytes = kFarApartBytes);
template <class T>
void apply_controlled_swap(StateVector<T>& sv, std::size_t control, std::size_t a, std::size_t b,
                           std::size_t far_apart_bytes = kFarApartBytes);

// A gate lowered to its kernel: the gate-to-kernel table's one result, read by
// the gate-by-gate path and by the blocked path (gate_run.hpp). q holds the
// kernel's qubit arguments in order (control(s) first, as in the gate).
enum class KernelShape : std::uint8_t { Single, Controlled, DoublyControlled, TwoQubit, ControlledSwap };

template <class T>
struct KernelOp {
    KernelShape shape = KernelShape::Single;
    Mat2<T> m{};
    Mat4<T> u{};
    std::array<std::size_t, 3> q{};
};

// Faults on a short target list (never reaches a kernel).
template <class T>
KernelOp<T> kernel_op(const Gate& gate, std::span<const std::size_t> targets);
template <class T>
void apply_kernel_op(StateVector<T>& sv, const KernelOp<T>& op);

// The gate-to-kernel table. Faults on a short target list, an out-of-range
// qubit or a repeated qubit (never reaches a kernel).
template <class T>
void apply_gate_typed(StateVector<T>& sv, const Gate& gate, std::span<const std::size_t> targets);

}  // namespace lumo::core
