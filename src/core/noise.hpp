#pragma once
// Single-qubit noise channels. One immutable value serves two uses: a random
// trajectory on a state vector (apply_to, one draw per call) and the exact
// Kraus map on a density matrix (kraus_operators).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/complex.hpp"
#include "core/gates.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

// Order is the kind's number in listings and representations; never reorder.
enum class NoiseKind : std::uint8_t { BitFlip, PhaseFlip, Depolarizing, AmplitudeDamping };

// "BitFlip", "PhaseFlip", "Depolarizing", "AmplitudeDamping".
const char* noise_kind_name(NoiseKind kind);
// "p", or "gamma" for AmplitudeDamping.
const char* noise_param_name(NoiseKind kind);

class NoiseChannel {
public:
    // Accept 0 <= x <= 1 (NaN refused, -0.0 accepted); otherwise throw
    // UserError "{name}: {param} must be in [0, 1], got {x in plain form}".
    static NoiseChannel bit_flip(double p);
    static NoiseChannel phase_flip(double p);
    static NoiseChannel depolarizing(double p);
    static NoiseChannel amplitude_damping(double gamma);

    NoiseKind kind() const { return kind_; }
    // p, or gamma for AmplitudeDamping.
    double param() const { return param_; }

    // 2 operators (4 for Depolarizing), coefficients computed in 64 bits and
    // rounded once to T.
    template <class T>
    std::vector<Mat2<T>> kraus_operators() const;

    // The Pauli one trajectory step applies for the draw u on a BitFlip,
    // PhaseFlip or Depolarizing channel (X, Y or Z), or nullopt for none.
    // Faults on AmplitudeDamping, whose choice needs the state's weights.
    std::optional<GateKind> pauli_choice(double u) const;

    // One trajectory step on `target`: exactly one 64-bit draw per call.
    // Faults "NoiseChannel::apply_to: target {} 가 범위 벗어남 (n_qubits={})".
    template <class T>
    void apply_to(StateVector<T>& sv, std::size_t target, ChaCha12Rng& rng) const;

    friend bool operator==(const NoiseChannel&, const NoiseChannel&) = default;

private:
    NoiseChannel(NoiseKind kind, double param) : kind_(kind), param_(param) {}

    NoiseKind kind_;
    double param_;
};

// Debug form inside instruction texts: "BitFlip { p: 0.1 }",
// "AmplitudeDamping { gamma: 1.0 }".
std::string noise_text(const NoiseChannel& channel);

// Kraus trajectory with the uniform draw u already taken: picks K_k by the
// cumulative weights ||K_k psi||^2 (last entry forced to 1.0), applies it and
// renormalises. Faults on an empty list, then on an out-of-range target.
template <class T>
void apply_kraus_single_qubit(StateVector<T>& sv, std::span<const Mat2<T>> kraus_ops, std::size_t target,
                              double u);

// ||K applied to `target`||^2, summed in 64 bits in index order.
template <class T>
double kraus_norm_sq(const StateVector<T>& sv, const Mat2<T>& k, std::size_t target);

// kraus_norm_sq's sum continued from `acc` over `len` amplitude pairs
// (lo[j], hi[j]) that differ in the target bit: the form a state held in
// pieces (a distributed slice) sums with.
template <class T>
double kraus_pair_terms(const Mat2<T>& k, const Complex<T>* lo, const Complex<T>* hi, std::size_t len, double acc);

// The Kraus operator a trajectory takes for the draw u: the first k whose
// cumulative weight weight(0) + ... + weight(k) exceeds u, the last one when
// none does (its weight is never asked for). weight(k) = ||K_k psi||^2.
template <class Weight>
std::size_t kraus_choice(std::size_t n_ops, double u, Weight weight) {
    double c = 0.0;
    for (std::size_t k = 0; k + 1 < n_ops; ++k) {
        c += weight(k);
        if (c > u) return k;
    }
    return n_ops - 1;
}

// Squared norm with the components widened first, continued from `acc` in
// index order.
template <class T>
double widened_norm_sq(std::span<const Complex<T>> amps, double acc);

// Scales the amplitudes to unit norm given their squared norm s (factor
// 1/sqrt(s) formed in 64 bits, rounded to T); nothing when s is not positive.
template <class T>
void scale_to_unit(std::span<Complex<T>> amps, double s);

}  // namespace lumo::core
