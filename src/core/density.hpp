#pragma once
// The CPU density matrix: rho in row-major order (row = ket index, column =
// bra index), evolved exactly. Gates act by two in-place sweeps (G rho, then
// (G rho) G^dagger), channels by one sweep over 2x2 blocks; both spread their
// independent blocks over the pool. Sums (probabilities, traces) run
// sequentially in index order. The only draw is measure_collapse's.
// Precondition violations are internal faults (callers validate first).

#include <cstddef>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/gate_run.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

template <class T>
class DensityMatrix {
public:
    using value_type = Complex<T>;

    // |0...0><0...0|. Faults on 0 qubits; throws StateTooLargeError when the
    // 4^n entries do not fit this machine's memory.
    explicit DensityMatrix(std::size_t n_qubits);

    // The constructor's checks alone, for callers that must refuse a run
    // before they allocate anything else.
    static void check_creatable(std::size_t n_qubits);

    // Adopts entries read back from elsewhere (e.g. a GPU); faults when the
    // length is not 4^n_qubits.
    static DensityMatrix from_entries(std::size_t n_qubits, std::vector<Complex<T>> entries);

    std::size_t n_qubits() const { return n_qubits_; }
    std::size_t dim() const { return dim_; }
    Complex<T>* data() { return data_.data(); }
    const Complex<T>* data() const { return data_.data(); }
    std::vector<Complex<T>>& entries() { return data_; }
    const std::vector<Complex<T>>& entries() const { return data_; }
    // rho_ij.
    const Complex<T>& at(std::size_t row, std::size_t col) const { return data_[row * dim_ + col]; }

    void apply_unitary_1q(const Mat2<T>& u, std::size_t target);
    // Local index bit(q0) + 2*bit(q1).
    void apply_unitary_2q(const Mat4<T>& u, std::size_t q0, std::size_t q1);
    void apply_controlled_1q(const Mat2<T>& u, std::size_t ctrl, std::size_t tgt);
    void apply_doubly_controlled_1q(const Mat2<T>& u, std::size_t c1, std::size_t c2, std::size_t tgt);
    void apply_controlled_swap(std::size_t ctrl, std::size_t t1, std::size_t t2);
    // rho <- sum_k K rho K^dagger on `target`.
    void apply_kraus_1q(std::span<const Mat2<T>> kraus, std::size_t target);
    // rho <- sum_k K rho K^dagger for 2^k x 2^k operators on k listed qubits
    // (1 to 3; local index bit j = the j-th listed qubit). Faults on a qubit
    // out of range or repeated, an empty list or an operator of another size.
    void apply_kraus(std::span<const std::vector<Complex<T>>> kraus, std::span<const std::size_t> targets);
    // Projective measurement of q with one uniform draw; true for outcome 1.
    bool measure_collapse(std::size_t q, ChaCha12Rng& rng);
    // The reset channel |0><0|, |0><1| on q; no draw.
    void reset_qubit(std::size_t q);
    // max(Re rho_ii, 0) in 64 bits (NaN gives 0), not renormalised.
    std::vector<double> diagonal_probabilities() const;

private:
    DensityMatrix(std::size_t n_qubits, std::vector<Complex<T>> entries);

    std::vector<Complex<T>> data_;
    std::size_t n_qubits_;
    std::size_t dim_;
};

// One kernel op (kernel_op's lowering of a gate on n qubits) by the sweeps
// of the matrix's operation of that shape.
template <class T>
void apply_kernel_op(DensityMatrix<T>& rho, const KernelOp<T>& op);

// Runs of gates, cache-blocked and on the pool. rho is read as a state of
// 2n qubits (entry (row, col) at row * 2^n + col): a gate G is G on the row
// qubits (q + n), then entrywise conj(G) on the column qubits (q). Those are
// the products and sums of the sweeps above, so the bits are theirs.
// density_kernel_ops lowers ops on n qubits (kernel_op's) to those pairs;
// plan them with plan_kernel_run on 2n qubits, then run_density_plan.
template <class T>
std::vector<KernelOp<T>> density_kernel_ops(std::span<const KernelOp<T>> ops, std::size_t n_qubits);
template <class T>
void run_density_plan(DensityMatrix<T>& rho, std::span<const KernelOp<T>> flat_ops, const GateRunPlan& plan);

using DensityMatrixF64 = DensityMatrix<double>;
using DensityMatrixF32 = DensityMatrix<float>;

}  // namespace lumo::core
