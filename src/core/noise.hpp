#pragma once
// Noise channels on a list of 1 to 3 qubits. One immutable value serves two
// uses: a random trajectory on a state vector (apply_to, one draw per call)
// and the exact Kraus map on a density matrix. A channel holds its Kraus
// operators as dense 2^k x 2^k matrices and, when it is a mixture of
// unitaries with fixed probabilities, that mixture too, so that a trajectory
// picks its unitary from the draw alone, without a pass over the state.
//
// The named channels (bit flip, phase flip, depolarizing, amplitude damping)
// are rows of one table giving their names and how each builds its operators.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/complex.hpp"
#include "core/rng.hpp"
#include "core/statevector.hpp"

namespace lumo::core {

// Order is the kind's number in listings, representations and pickles; never reorder.
enum class NoiseKind : std::uint8_t { BitFlip, PhaseFlip, Depolarizing, AmplitudeDamping };

inline constexpr std::size_t kMaxChannelQubits = 3;

// A dense 2^k x 2^k matrix over a channel's qubit list, row-major; bit j of a
// row or column index is the j-th listed qubit (the first listed qubit is the
// least significant bit).
using ChannelMatrix = std::vector<Complex<double>>;

// U_i with the fixed probability p_i. An empty matrix is the identity, which
// a trajectory leaves alone (no kernel call, so no -0 turns into +0).
struct UnitaryMixture {
    std::vector<double> probabilities;
    std::vector<ChannelMatrix> unitaries;
    friend bool operator==(const UnitaryMixture&, const UnitaryMixture&) = default;
};

// One row of the named-channel table.
struct NamedChannel {
    NoiseKind kind;
    const char* name;         // in texts: "BitFlip"
    const char* constructor;  // in messages and representations: "bit_flip"
    const char* param;        // "p", or "gamma"
    std::vector<ChannelMatrix> (*kraus)(double x);
    std::optional<UnitaryMixture> (*mixture)(double x);  // nullopt: not a mixture of unitaries
};

// The table, in NoiseKind order.
std::span<const NamedChannel> named_channels();
const NamedChannel& named_channel(NoiseKind kind);

// "BitFlip", "PhaseFlip", "Depolarizing", "AmplitudeDamping".
const char* noise_kind_name(NoiseKind kind);
// "p", or "gamma" for AmplitudeDamping.
const char* noise_param_name(NoiseKind kind);

class NoiseChannel {
public:
    // Accept 0 <= x <= 1 (NaN refused, -0.0 accepted); otherwise throw
    // UserError "{name}: {param} must be in [0, 1], got {x in plain form}".
    static NoiseChannel named(NoiseKind kind, double x);
    static NoiseChannel bit_flip(double p) { return named(NoiseKind::BitFlip, p); }
    static NoiseChannel phase_flip(double p) { return named(NoiseKind::PhaseFlip, p); }
    static NoiseChannel depolarizing(double p) { return named(NoiseKind::Depolarizing, p); }
    static NoiseChannel amplitude_damping(double gamma) { return named(NoiseKind::AmplitudeDamping, gamma); }

    // A channel given by its Kraus operators on n_qubits (1 to 3) qubits.
    // Throws UserError (naming "kraus") on a qubit count outside [1, 3], an
    // empty list, an operator of the wrong size or with a non-finite entry,
    // or operators whose sum K^dagger K differs from I by more than
    // kChannelTolerance in an entry.
    static NoiseChannel kraus(std::size_t n_qubits, std::vector<ChannelMatrix> operators);
    // U_i with probability p_i; its Kraus operators are sqrt(p_i) U_i. Throws
    // UserError (naming "unitary_mixture") on a qubit count outside [1, 3],
    // an empty or unequal pair of lists, a probability outside [0, 1],
    // probabilities whose sum differs from 1 by more than kChannelTolerance,
    // or a matrix of the wrong size, non-finite, or not unitary within it.
    static NoiseChannel unitary_mixture(std::size_t n_qubits, std::vector<double> probabilities,
                                        std::vector<ChannelMatrix> unitaries);
    static constexpr double kChannelTolerance = 1e-9;

    std::size_t n_qubits() const { return body_->n_qubits; }
    // The table row's kind for a named channel, nullopt otherwise.
    std::optional<NoiseKind> named_kind() const { return body_->kind; }
    // A named channel's kind and parameter (p, or gamma); faults on others.
    NoiseKind kind() const;
    double param() const;

    const std::vector<ChannelMatrix>& kraus_matrices() const { return body_->kraus; }
    // Null when the channel is not a mixture of unitaries.
    const UnitaryMixture* mixture() const { return body_->mixture ? &*body_->mixture : nullptr; }

    // 64-bit draws one trajectory step takes, whatever its outcome.
    std::uint64_t trajectory_draws() const { return 1; }

    // The Kraus operators rounded once to T from their 64-bit entries. The
    // 2x2 form faults on a channel of more than one qubit.
    template <class T>
    std::vector<Mat2<T>> kraus_operators() const;
    template <class T>
    std::vector<std::vector<Complex<T>>> kraus_dense() const;

    // The mixture's entry a trajectory takes for the draw u: the first whose
    // cumulative probability exceeds u, else the last. Faults on a channel
    // that is not a mixture.
    std::size_t mixture_choice(double u) const;

    // One trajectory step on the listed qubits: exactly trajectory_draws()
    // 64-bit draws per call. Faults "NoiseChannel::apply_to: target {} 가
    // 범위 벗어남 (n_qubits={})", then on a repeated qubit or a list whose
    // length is not n_qubits().
    template <class T>
    void apply_to(StateVector<T>& sv, std::span<const std::size_t> targets, ChaCha12Rng& rng) const;
    template <class T>
    void apply_to(StateVector<T>& sv, std::size_t target, ChaCha12Rng& rng) const {
        const std::size_t one[1] = {target};
        apply_to(sv, std::span<const std::size_t>(one), rng);
    }

    // Named channels: the same kind and parameter (NaN never equal); others:
    // the same operators and mixture.
    friend bool operator==(const NoiseChannel& a, const NoiseChannel& b);

private:
    struct Body {
        std::size_t n_qubits = 1;
        std::optional<NoiseKind> kind;
        double param = 0.0;
        std::vector<ChannelMatrix> kraus;
        std::optional<UnitaryMixture> mixture;
    };
    explicit NoiseChannel(std::shared_ptr<const Body> body) : body_(std::move(body)) {}

    std::shared_ptr<const Body> body_;  // immutable, so copies share it
};

// Debug form inside instruction texts: "BitFlip { p: 0.1 }",
// "AmplitudeDamping { gamma: 1.0 }"; other channels spell out every entry:
// "Kraus { qubits: 1, operators: [[(1.0, 0.0), ...], ...] }" or
// "UnitaryMixture { qubits: 1, probabilities: [...], unitaries: [...] }".
std::string noise_text(const NoiseChannel& channel);

// Faults "{op}: target {} 가 범위 벗어남 (n_qubits={})" on a qubit out of
// range, then on a repeated one, then on a list that is not k long.
void check_channel_targets(const char* op, std::span<const std::size_t> targets, std::size_t k,
                           std::size_t n_qubits);

// Kraus trajectory with the uniform draw u already taken: picks K_k by the
// cumulative weights ||K_k psi||^2 (last entry forced to 1.0), applies it and
// renormalises. Faults on an empty list, then on an out-of-range target.
template <class T>
void apply_kraus_single_qubit(StateVector<T>& sv, std::span<const Mat2<T>> kraus_ops, std::size_t target,
                              double u);

// The same for 2^k x 2^k operators on k listed qubits (k = 2 or 3; the
// targets checked by the caller).
template <class T>
void apply_kraus_multi_qubit(StateVector<T>& sv, std::span<const std::vector<Complex<T>>> kraus_ops,
                             std::span<const std::size_t> targets, double u);

// ||K applied to `target`||^2, summed in 64 bits in index order.
template <class T>
double kraus_norm_sq(const StateVector<T>& sv, const Mat2<T>& k, std::size_t target);

// kraus_norm_sq's sum continued from `acc` over `len` amplitude pairs
// (lo[j], hi[j]) that differ in the target bit: the form a state held in
// pieces (a distributed slice) sums with.
template <class T>
double kraus_pair_terms(const Mat2<T>& k, const Complex<T>* lo, const Complex<T>* hi, std::size_t len, double acc);

// ||K applied to the listed qubits||^2 over `amps` (a whole state, or a slice
// holding every listed qubit in its own index bits), continued from `acc`:
// groups by increasing base index, within a group the rows of K in order,
// each row's squared magnitude formed in T and widened before it is added.
template <class T>
double kraus_group_terms(std::span<const Complex<T>> amps, std::span<const Complex<T>> k,
                         std::span<const std::size_t> targets, double acc);

// amps <- M on the listed qubits (a plain dense loop over groups; every
// group independent, so the pool changes no bit). For any k from 1 to 3.
template <class T>
void apply_dense(std::span<Complex<T>> amps, std::span<const Complex<T>> m, std::span<const std::size_t> targets);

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

// A channel matrix rounded to T entry by entry; the 2x2 and 4x4 forms fault
// on another size.
template <class T>
std::vector<Complex<T>> channel_dense(const ChannelMatrix& m);
template <class T>
Mat2<T> channel_mat2(const ChannelMatrix& m);
template <class T>
Mat4<T> channel_mat4(const ChannelMatrix& m);

}  // namespace lumo::core
