/*
 * Builds noise channels and applies them to state vectors one trajectory at a time. A channel's
 * Body holds either a named kind with its parameter, or a general Kraus set or unitary mixture
 * checked on construction. Named channels get their matrices from a table of Kraus and mixture
 * factories. Kraus matrices are stored in 64 bits and narrowed to float or double when applied.
 * apply_to takes one uniform draw per call: a mixture picks a unitary by its probability, and any
 * other channel picks a Kraus operator by the weight ||K psi||^2, applies it and renormalises.
 */
#include "core/noise.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/pool.hpp"
#include "core/text_forms.hpp"

namespace lumo::core {

namespace {

using C = Complex<double>;

// Entries are row-major {m00, m01, m10, m11}, so these are a·I, b·X, b·Y and b·Z; scaled_y holds
// -ib above the diagonal and ib below.
ChannelMatrix scaled_identity(double a) { return {C{a, 0}, C{}, C{}, C{a, 0}}; }
ChannelMatrix scaled_x(double b) { return {C{}, C{b, 0}, C{b, 0}, C{}}; }
ChannelMatrix scaled_y(double b) { return {C{}, C{0, -b}, C{0, b}, C{}}; }
ChannelMatrix scaled_z(double b) { return {C{b, 0}, C{}, C{}, C{-b, 0}}; }

// The Pauli unitaries exactly as the gate table gives them.
ChannelMatrix pauli(GateKind kind) {
    // Copies the four row-major entries of the gate table's 64-bit matrix, so mixtures use exactly
    // the Pauli values the gate kernels use.
    const Mat2<double> m = matrix_2x2_f64(make_gate(kind));
    return {m.begin(), m.end()};
}

// ---- the named-channel table ------------------------------------------------
// Coefficients in 64 bits: 1 - 3p/4 as p * -0.75 + 1, p/4 as p * 0.25.

std::vector<ChannelMatrix> bit_flip_kraus(double p) {
    return {scaled_identity(std::sqrt(1.0 - p)), scaled_x(std::sqrt(p))};
}
std::vector<ChannelMatrix> phase_flip_kraus(double p) {
    // The same as bit flip, with Z in place of X.
    return {scaled_identity(std::sqrt(1.0 - p)), scaled_z(std::sqrt(p))};
}
std::vector<ChannelMatrix> depolarizing_kraus(double p) {
    // For p = 0.4 the identity gets sqrt(0.7) and each Pauli gets sqrt(0.1), and 0.7 + 3 × 0.1 =
    // 1.
    const double q = std::sqrt(p * 0.25);
    return {scaled_identity(std::sqrt(p * -0.75 + 1.0)), scaled_x(q), scaled_y(q), scaled_z(q)};
}
std::vector<ChannelMatrix> amplitude_damping_kraus(double g) {
    // K0 = diag(1, sqrt(1-g)) shrinks the |1> amplitude and K1 moves sqrt(g) of it to |0>; at g =
    // 1 every |1> decays.
    return {{C{1, 0}, C{}, C{}, C{std::sqrt(1.0 - g), 0}}, {C{}, C{std::sqrt(g), 0}, C{}, C{}}};
}

// The error comes first, so a draw below p applies it (the thresholds the
// trajectories have always used).
std::optional<UnitaryMixture> bit_flip_mixture(double p) {
    // The empty second matrix stands for the identity, which apply_to skips.
    return UnitaryMixture{{p, 1.0 - p}, {pauli(GateKind::X), {}}};
}
std::optional<UnitaryMixture> phase_flip_mixture(double p) {
    return UnitaryMixture{{p, 1.0 - p}, {pauli(GateKind::Z), {}}};
}
// No error below m = 1 - 3p/4; then X, Y, Z at m + q and m + 2q.
std::optional<UnitaryMixture> depolarizing_mixture(double p) {
    // For p = 0.4, m = 0.7 and q = 0.1: a draw below 0.7 leaves the state unchanged, below 0.8
    // applies X, below 0.9 applies Y, and any higher draw applies Z.
    const double q = p * 0.25;
    return UnitaryMixture{{p * -0.75 + 1.0, q, q, q}, {{}, pauli(GateKind::X), pauli(GateKind::Y), pauli(GateKind::Z)}};
}
// Amplitude damping has non-unitary operators, so it has no mixture and apply_to takes the Kraus
// path for it.
std::optional<UnitaryMixture> no_mixture(double) { return std::nullopt; }

// named_channel indexes this array by the NoiseKind ordinal, so row i must hold the kind whose
// ordinal is i.
constexpr NamedChannel kNamedChannels[] = {
    {NoiseKind::BitFlip, "BitFlip", "bit_flip", "p", &bit_flip_kraus, &bit_flip_mixture},
    {NoiseKind::PhaseFlip, "PhaseFlip", "phase_flip", "p", &phase_flip_kraus, &phase_flip_mixture},
    {NoiseKind::Depolarizing, "Depolarizing", "depolarizing", "p", &depolarizing_kraus, &depolarizing_mixture},
    {NoiseKind::AmplitudeDamping, "AmplitudeDamping", "amplitude_damping", "gamma", &amplitude_damping_kraus,
     &no_mixture},
};

// ---- validation of general channels ------------------------------------------

std::size_t side_of(std::size_t k) { return std::size_t{1} << k; }

// Rejects 0 and anything above kMaxChannelQubits before 2^k is used to size matrices.
void check_qubit_count(const char* ctor, std::size_t k) {
    if (k < 1 || k > kMaxChannelQubits)
        throw UserError(std::string(ctor) + ": qubits must be 1, 2 or 3, got " + std::to_string(k));
}

// Each matrix must hold d × d entries (d = 2^qubits) with finite real and imaginary parts; i is
// the matrix's index in the message.
void check_matrix(const char* ctor, const char* what, std::size_t i, const ChannelMatrix& m, std::size_t d) {
    if (m.size() != d * d) {
        throw UserError(std::string(ctor) + ": " + what + " " + std::to_string(i) + " has " + std::to_string(m.size()) +
                        " entries, not " + std::to_string(d * d));
    }
    for (const C& z : m)
        if (!std::isfinite(z.re) || !std::isfinite(z.im))
            throw UserError(std::string(ctor) + ": " + what + " " + std::to_string(i) + " has a non-finite entry");
}

// Largest entry of |sum_k w_k M_k^dagger M_k - I|, in 64 bits.
double gram_deviation(std::span<const ChannelMatrix> ms, std::span<const double> weights, std::size_t d) {
    double worst = 0.0;
    for (std::size_t r = 0; r < d; ++r) {
        for (std::size_t c = 0; c < d; ++c) {
            C s{};
            for (std::size_t k = 0; k < ms.size(); ++k) {
                C e{};
                for (std::size_t x = 0; x < d; ++x) e = e + ms[k][x * d + r].conj() * ms[k][x * d + c];
                s = s + weights[k] * e;
            }
            if (r == c) s.re -= 1.0;
            worst = std::max(worst, std::hypot(s.re, s.im));
        }
    }
    return worst;
}

bool is_identity(const ChannelMatrix& m, std::size_t d) {
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c)
            if (!(m[r * d + c] == C{r == c ? 1.0 : 0.0, 0.0})) return false;
    return true;
}

std::string target_fault(const char* op, std::size_t target, std::size_t n_qubits) {
    return std::string(op) + ": target " + std::to_string(target) + " 가 범위 벗어남 (n_qubits=" +
           std::to_string(n_qubits) + ")";
}

template <class T>
void renormalise(std::span<Complex<T>> amps) {
    scale_to_unit(amps, widened_norm_sq(std::span<const Complex<T>>(amps), 0.0));
}

// Offsets of a group's members from its base, by local index, and the base
// of group g: g with zero bits inserted at the listed qubits, lowest first.
struct Groups {
    // With targets {2, 0}, offsets are 0, 4, 1, 5 (local bit j sits at qubit targets[j]) and
    // sorted is {0, 2}.
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> sorted;

    explicit Groups(std::span<const std::size_t> targets)
        : offsets(side_of(targets.size())), sorted(targets.begin(), targets.end()) {
        for (std::size_t c = 0; c < offsets.size(); ++c)
            for (std::size_t j = 0; j < targets.size(); ++j)
                if ((c >> j) & 1U) offsets[c] |= std::size_t{1} << targets[j];
        std::sort(sorted.begin(), sorted.end());
    }
    std::size_t base(std::size_t g) const {
        // Zero bits are inserted at the lowest qubit first, so each later position is still valid
        // in the widened index. With targets {2, 0}, g = 3 becomes 6 after qubit 0 and 10 after
        // qubit 2, and its group is 10, 14, 11, 15.
        for (const std::size_t q : sorted) g = ((g >> q) << (q + 1)) | (g & ((std::size_t{1} << q) - 1));
        return g;
    }
};

// Each entry prints as "(re, im)" with debug_f64, in one flat row-major list inside brackets.
std::string matrix_text(const ChannelMatrix& m) {
    std::string out = "[";
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i > 0) out += ", ";
        out += '(';
        out += debug_f64(m[i].re);
        out += ", ";
        out += debug_f64(m[i].im);
        out += ')';
    }
    return out + "]";
}

std::string matrices_text(const std::vector<ChannelMatrix>& ms, std::size_t d) {
    std::string out = "[";
    for (std::size_t i = 0; i < ms.size(); ++i) {
        if (i > 0) out += ", ";
        // The identity of a mixture is stored empty; it reads as itself here.
        if (ms[i].empty()) {
            // A d × d identity is built only for printing; the stored mixture keeps its empty
            // matrix.
            ChannelMatrix id(d * d);
            for (std::size_t r = 0; r < d; ++r) id[r * d + r] = C{1.0, 0.0};
            out += matrix_text(id);
        } else {
            out += matrix_text(ms[i]);
        }
    }
    return out + "]";
}

}  // namespace

// The whole table as a span, for callers that list every named channel.
std::span<const NamedChannel> named_channels() { return kNamedChannels; }

// Faults on an ordinal past the table instead of reading beyond it.
const NamedChannel& named_channel(NoiseKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i >= std::size(kNamedChannels)) fault("named_channel: unknown kind");
    return kNamedChannels[i];
}

const char* noise_kind_name(NoiseKind kind) { return named_channel(kind).name; }
const char* noise_param_name(NoiseKind kind) { return named_channel(kind).param; }

NoiseChannel NoiseChannel::named(NoiseKind kind, double x) {
    const NamedChannel& row = named_channel(kind);
    // Written so that NaN fails the test; -0.0 passes.
    if (!(x >= 0.0 && x <= 1.0))
        throw UserError(std::string(row.constructor) + ": " + row.param + " must be in [0, 1], got " + plain_f64(x));
    // Only named channels set kind; their operators and mixture are built here from the table row
    // for the given parameter.
    auto body = std::make_shared<Body>();
    body->kind = kind;
    body->param = x;
    body->kraus = row.kraus(x);
    body->mixture = row.mixture(x);
    return NoiseChannel(std::move(body));
}

NoiseChannel NoiseChannel::kraus(std::size_t n_qubits, std::vector<ChannelMatrix> operators) {
    check_qubit_count("kraus", n_qubits);
    // An empty set would give a zero Gram sum, so it is rejected first with its own message.
    if (operators.empty()) throw UserError("kraus: operators must not be empty");
    const std::size_t d = side_of(n_qubits);
    for (std::size_t i = 0; i < operators.size(); ++i) check_matrix("kraus", "operator", i, operators[i], d);
    const std::vector<double> ones(operators.size(), 1.0);
    const double dev = gram_deviation(operators, ones, d);
    // Written as !(dev <= tolerance) so that a NaN deviation fails too.
    if (!(dev <= kChannelTolerance))
        throw UserError("kraus: the operators do not preserve the trace (sum K^dagger K differs from I by " +
                        plain_f64(dev) + ")");
    auto body = std::make_shared<Body>();
    body->n_qubits = n_qubits;
    body->kraus = std::move(operators);
    return NoiseChannel(std::move(body));
}

NoiseChannel NoiseChannel::unitary_mixture(std::size_t n_qubits, std::vector<double> probabilities,
                                           std::vector<ChannelMatrix> unitaries) {
    check_qubit_count("unitary_mixture", n_qubits);
    // Both lists must be non-empty and of the same length, because probability i belongs to
    // unitary i.
    if (probabilities.empty() || probabilities.size() != unitaries.size()) {
        throw UserError("unitary_mixture: " + std::to_string(probabilities.size()) + " probabilities for " +
                        std::to_string(unitaries.size()) + " unitaries (at least one of each, as many of both)");
    }
    const std::size_t d = side_of(n_qubits);
    double total = 0.0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const double p = probabilities[i];
        // Each probability must lie in [0, 1] (NaN fails), and each matrix must be unitary on its
        // own, checked as its Gram sum with weight 1.
        if (!(p >= 0.0 && p <= 1.0))
            throw UserError("unitary_mixture: probability " + std::to_string(i) + " must be in [0, 1], got " +
                            plain_f64(p));
        total += p;
        check_matrix("unitary_mixture", "unitary", i, unitaries[i], d);
        const double one[1] = {1.0};
        const double dev = gram_deviation(std::span<const ChannelMatrix>(&unitaries[i], 1), one, d);
        if (!(dev <= kChannelTolerance))
            throw UserError("unitary_mixture: unitary " + std::to_string(i) +
                            " is not unitary (U^dagger U differs from I by " + plain_f64(dev) + ")");
    }
    // The sum may differ from 1 by at most kChannelTolerance; the probabilities are kept as given,
    // not rescaled.
    if (!(std::abs(total - 1.0) <= kChannelTolerance))
        throw UserError("unitary_mixture: the probabilities sum to " + plain_f64(total) + ", not 1");
    auto body = std::make_shared<Body>();
    body->n_qubits = n_qubits;
    // Each Kraus operator is sqrt(p_i)·U_i, built from the full matrix before an identity is
    // cleared, so the Kraus list holds every operator in full. Example: {0.25, 0.75} with {X, I}
    // gives Kraus operators {0.5·X, 0.866·I} and mixture unitaries {X, empty}.
    for (std::size_t i = 0; i < unitaries.size(); ++i) {
        const double s = std::sqrt(probabilities[i]);
        ChannelMatrix k = unitaries[i];
        for (C& z : k) z = s * z;
        body->kraus.push_back(std::move(k));
        if (is_identity(unitaries[i], d)) unitaries[i].clear();
    }
    body->mixture = UnitaryMixture{std::move(probabilities), std::move(unitaries)};
    return NoiseChannel(std::move(body));
}

NoiseKind NoiseChannel::kind() const {
    // Faults for channels built by kraus or unitary_mixture, which carry no kind.
    if (!body_->kind) fault("NoiseChannel::kind: not a named channel");
    return *body_->kind;
}

double NoiseChannel::param() const {
    if (!body_->kind) fault("NoiseChannel::param: not a named channel");
    return body_->param;
}

bool operator==(const NoiseChannel& a, const NoiseChannel& b) {
    // When either side is named, both must carry the same kind and param, so a named channel never
    // equals a general one even if its matrices match. General channels compare qubit count, Kraus
    // matrices and mixture entry by entry.
    if (a.body_->kind || b.body_->kind) return a.body_->kind == b.body_->kind && a.body_->param == b.body_->param;
    return a.body_->n_qubits == b.body_->n_qubits && a.body_->kraus == b.body_->kraus &&
           a.body_->mixture == b.body_->mixture;
}

std::string noise_text(const NoiseChannel& channel) {
    // Named channels print as their kind and parameter only, such as "BitFlip { p: ... }", without
    // matrices.
    if (const std::optional<NoiseKind> kind = channel.named_kind()) {
        return std::string(noise_kind_name(*kind)) + " { " + noise_param_name(*kind) + ": " +
               debug_f64(channel.param()) + " }";
    }
    const std::size_t d = side_of(channel.n_qubits());
    const std::string qubits = std::to_string(channel.n_qubits());
    // A mixture prints in preference to its Kraus form, so unitary_mixture channels print as
    // UnitaryMixture, with identities written out in full.
    if (const UnitaryMixture* mix = channel.mixture()) {
        std::string probs = "[";
        for (std::size_t i = 0; i < mix->probabilities.size(); ++i) {
            if (i > 0) probs += ", ";
            probs += debug_f64(mix->probabilities[i]);
        }
        return "UnitaryMixture { qubits: " + qubits + ", probabilities: " + probs +
               "], unitaries: " + matrices_text(mix->unitaries, d) + " }";
    }
    return "Kraus { qubits: " + qubits + ", operators: " + matrices_text(channel.kraus_matrices(), d) + " }";
}

template <class T>
std::vector<Mat2<T>> NoiseChannel::kraus_operators() const {
    std::vector<Mat2<T>> out;
    out.reserve(body_->kraus.size());
    for (const ChannelMatrix& m : body_->kraus) out.push_back(channel_mat2<T>(m));
    return out;
}

template <class T>
std::vector<std::vector<Complex<T>>> NoiseChannel::kraus_dense() const {
    // Narrows every stored operator to a flat row-major vector of T, for channels of any size.
    std::vector<std::vector<Complex<T>>> out;
    out.reserve(body_->kraus.size());
    for (const ChannelMatrix& m : body_->kraus) out.push_back(channel_dense<T>(m));
    return out;
}

std::size_t NoiseChannel::mixture_choice(double u) const {
    const UnitaryMixture* mix = mixture();
    if (!mix) fault("NoiseChannel::mixture_choice: not a mixture of unitaries");
    // Uses the same kraus_choice rule as the Kraus draw, with the stored probabilities as the
    // weights.
    return kraus_choice(mix->probabilities.size(), u, [&](std::size_t k) { return mix->probabilities[k]; });
}

void check_channel_targets(const char* op, std::span<const std::size_t> targets, std::size_t k,
                           std::size_t n_qubits) {
    // Each target must be below the state's qubit count, no target may repeat, and their number
    // must equal the channel's qubit count.
    for (const std::size_t q : targets)
        if (q >= n_qubits) fault(target_fault(op, q, n_qubits));
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (targets[i] == targets[j]) fault(std::string(op) + ": target " + std::to_string(targets[i]) + " 가 반복됨");
    if (targets.size() != k) {
        fault(std::string(op) + ": " + std::to_string(k) + "-qubit channel on " + std::to_string(targets.size()) +
              " qubits");
    }
}

template <class T>
void NoiseChannel::apply_to(StateVector<T>& sv, std::span<const std::size_t> targets, ChaCha12Rng& rng) const {
    check_channel_targets("NoiseChannel::apply_to", targets, n_qubits(), sv.n_qubits());
    // One draw is taken per call whatever branch follows, even when the identity is picked, so the
    // rng advances by the same amount on every path.
    const double u = rng.next_f64();
    if (const UnitaryMixture* mix = mixture()) {
        const ChannelMatrix& m = mix->unitaries[mixture_choice(u)];
        // An identity pick changes nothing; the mixture branches do not renormalise, since a
        // unitary keeps the norm.
        if (m.empty()) return;
        switch (targets.size()) {
            // One or two targets go to the gate kernels with the targets in the given order; three
            // targets use the grouped dense product.
            case 1: apply_single_qubit_gate(sv, channel_mat2<T>(m), targets[0]); return;
            case 2: apply_two_qubit_gate(sv, channel_mat4<T>(m), targets[0], targets[1]); return;
            default: {
                const std::vector<Complex<T>> r = channel_dense<T>(m);
                apply_dense<T>(sv.amplitudes(), r, targets);
                return;
            }
        }
    }
    // Channels without a mixture: one target uses 2x2 operators with the pair-scan weights, and
    // more targets use the dense form with grouped weights.
    if (targets.size() == 1) {
        const auto ops = kraus_operators<T>();
        apply_kraus_single_qubit<T>(sv, ops, targets[0], u);
        return;
    }
    const auto ops = kraus_dense<T>();
    apply_kraus_multi_qubit<T>(sv, ops, targets, u);
}

template <class T>
std::vector<Complex<T>> channel_dense(const ChannelMatrix& m) {
    std::vector<Complex<T>> out(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) out[i] = {static_cast<T>(m[i].re), static_cast<T>(m[i].im)};
    return out;
}

template <class T>
Mat2<T> channel_mat2(const ChannelMatrix& m) {
    // Faults unless exactly four row-major entries are given; channel_mat4 below needs sixteen in
    // the same way.
    if (m.size() != 4) fault("channel_mat2: not a one-qubit matrix");
    Mat2<T> out;
    for (std::size_t i = 0; i < 4; ++i) out[i] = {static_cast<T>(m[i].re), static_cast<T>(m[i].im)};
    return out;
}

template <class T>
Mat4<T> channel_mat4(const ChannelMatrix& m) {
    if (m.size() != 16) fault("channel_mat4: not a two-qubit matrix");
    Mat4<T> out;
    for (std::size_t i = 0; i < 16; ++i) out[i] = {static_cast<T>(m[i].re), static_cast<T>(m[i].im)};
    return out;
}

template <class T>
double kraus_pair_terms(const Mat2<T>& k, const Complex<T>* lo, const Complex<T>* hi, std::size_t len, double acc) {
    for (std::size_t j = 0; j < len; ++j) {
        const Complex<T> r0 = k[0] * lo[j] + k[1] * hi[j];
        const Complex<T> r1 = k[2] * lo[j] + k[3] * hi[j];
        acc += static_cast<double>(r0.norm_sq());
        acc += static_cast<double>(r1.norm_sq());
    }
    return acc;
}

template <class T>
double kraus_group_terms(std::span<const Complex<T>> amps, std::span<const Complex<T>> k,
                         std::span<const std::size_t> targets, double acc) {
    // The same sum for k-qubit groups: each group is gathered into x through its offsets,
    // multiplied by the row-major d × d matrix k, and the squared norm of each result row is
    // added.
    const Groups groups(targets);
    const std::size_t d = groups.offsets.size();
    const std::size_t n_groups = amps.size() / d;
    // x is sized for the largest channel, so no group needs a heap allocation.
    Complex<T> x[std::size_t{1} << kMaxChannelQubits];
    for (std::size_t g = 0; g < n_groups; ++g) {
        const std::size_t base = groups.base(g);
        for (std::size_t c = 0; c < d; ++c) x[c] = amps[base + groups.offsets[c]];
        for (std::size_t r = 0; r < d; ++r) {
            Complex<T> y = k[r * d] * x[0];
            for (std::size_t c = 1; c < d; ++c) y = y + k[r * d + c] * x[c];
            acc += static_cast<double>(y.norm_sq());
        }
    }
    return acc;
}

template <class T>
void apply_dense(std::span<Complex<T>> amps, std::span<const Complex<T>> m, std::span<const std::size_t> targets) {
    const Groups groups(targets);
    const std::size_t d = groups.offsets.size();
    // Groups share no amplitudes, so each range [g0, g1) of group indices that the callback gets
    // writes only its own entries.
    for_items(amps.size(), amps.size() / d, [&](std::size_t g0, std::size_t g1) {
        Complex<T> x[std::size_t{1} << kMaxChannelQubits];
        for (std::size_t g = g0; g < g1; ++g) {
            Complex<T>* a = amps.data() + groups.base(g);
            // The whole group is copied into x before any write, because each output row reads
            // every input amplitude.
            for (std::size_t c = 0; c < d; ++c) x[c] = a[groups.offsets[c]];
            for (std::size_t r = 0; r < d; ++r) {
                Complex<T> y = m[r * d] * x[0];
                for (std::size_t c = 1; c < d; ++c) y = y + m[r * d + c] * x[c];
                a[groups.offsets[r]] = y;
            }
        }
    });
}

template <class T>
double widened_norm_sq(std::span<const Complex<T>> amps, double acc) {
    // Each component is widened to double before squaring, so float states are summed without
    // float rounding.
    for (const auto& a : amps) {
        const double re = a.re, im = a.im;
        acc += re * re + im * im;
    }
    return acc;
}

template <class T>
void scale_to_unit(std::span<Complex<T>> amps, double s) {
    // s is a squared norm; zero or NaN leaves the amplitudes as they are. The factor is computed
    // in 64 bits and rounded once to T, so s = 0.25 gives 2.
    if (!(s > 0.0)) return;
    const T f = static_cast<T>(1.0 / std::sqrt(s));
    for (auto& a : amps) {
        a.re *= f;
        a.im *= f;
    }
}

template <class T>
double kraus_norm_sq(const StateVector<T>& sv, const Mat2<T>& k, std::size_t target) {
    const std::size_t n = sv.size();
    // A target of 64 or more would overflow the shift, and an empty state has no pairs; both give
    // 0.
    if (target >= 64 || n == 0) return 0.0;
    const std::size_t h = std::size_t{1} << target;
    const Complex<T>* a = sv.data();
    double sum = 0.0;
    // The state is scanned in blocks of 2h entries: with n = 8 and target 1, h = 2 and the pairs
    // are (0,2), (1,3), (4,6), (5,7).
    for (std::size_t base = 0; base + h < n; base += 2 * h) sum = kraus_pair_terms(k, a + base, a + base + h, h, sum);
    return sum;
}

template <class T>
void apply_kraus_single_qubit(StateVector<T>& sv, std::span<const Mat2<T>> kraus_ops, std::size_t target,
                              double u) {
    if (kraus_ops.empty()) fault("apply_kraus_single_qubit: kraus_ops 가 비었음");
    if (target >= sv.n_qubits()) fault(target_fault("apply_kraus_single_qubit", target, sv.n_qubits()));
    // Cumulative weights without normalisation; the last operator takes
    // every draw past them.
    const std::size_t chosen =
        kraus_choice(kraus_ops.size(), u, [&](std::size_t k) { return kraus_norm_sq(sv, kraus_ops[k], target); });
    // The chosen operator leaves K psi, whose norm is ||K psi||; renormalising divides by it to
    // give the trajectory's state after the noise.
    apply_single_qubit_gate(sv, kraus_ops[chosen], target);
    renormalise(std::span<Complex<T>>(sv.amplitudes()));
}

template <class T>
void apply_kraus_multi_qubit(StateVector<T>& sv, std::span<const std::vector<Complex<T>>> kraus_ops,
                             std::span<const std::size_t> targets, double u) {
    if (kraus_ops.empty()) fault("apply_kraus_multi_qubit: kraus_ops 가 비었음");
    // Weight k is ||K_k psi||^2 summed over all groups; for trace-preserving operators and a unit
    // state these weights sum to 1.
    const std::span<const Complex<T>> amps(sv.amplitudes());
    const std::size_t chosen = kraus_choice(kraus_ops.size(), u, [&](std::size_t k) {
        return kraus_group_terms<T>(amps, kraus_ops[k], targets, 0.0);
    });
    const std::vector<Complex<T>>& m = kraus_ops[chosen];
    // A two-qubit operator's sixteen row-major entries are copied into a Mat4 and sent to the
    // two-qubit kernel; larger operators use apply_dense.
    if (targets.size() == 2) {
        Mat4<T> m4;
        std::copy(m.begin(), m.end(), m4.begin());
        apply_two_qubit_gate(sv, m4, targets[0], targets[1]);
    } else {
        apply_dense<T>(sv.amplitudes(), m, targets);
    }
    renormalise(std::span<Complex<T>>(sv.amplitudes()));
}

// Explicit instantiations for float and double, so the templates defined only in this file link
// from other files.
#define LUMO_INSTANTIATE(T)                                                                                       \
    template std::vector<Mat2<T>> NoiseChannel::kraus_operators<T>() const;                                      \
    template std::vector<std::vector<Complex<T>>> NoiseChannel::kraus_dense<T>() const;                          \
    template void NoiseChannel::apply_to<T>(StateVector<T>&, std::span<const std::size_t>, ChaCha12Rng&) const; \
    template double kraus_pair_terms<T>(const Mat2<T>&, const Complex<T>*, const Complex<T>*, std::size_t, double); \
    template double kraus_group_terms<T>(std::span<const Complex<T>>, std::span<const Complex<T>>,               \
                                         std::span<const std::size_t>, double);                                  \
    template void apply_dense<T>(std::span<Complex<T>>, std::span<const Complex<T>>, std::span<const std::size_t>); \
    template double widened_norm_sq<T>(std::span<const Complex<T>>, double);                                     \
    template void scale_to_unit<T>(std::span<Complex<T>>, double);                                               \
    template double kraus_norm_sq<T>(const StateVector<T>&, const Mat2<T>&, std::size_t);                        \
    template void apply_kraus_single_qubit<T>(StateVector<T>&, std::span<const Mat2<T>>, std::size_t, double);   \
    template void apply_kraus_multi_qubit<T>(StateVector<T>&, std::span<const std::vector<Complex<T>>>,          \
                                             std::span<const std::size_t>, double);                              \
    template std::vector<Complex<T>> channel_dense<T>(const ChannelMatrix&);                                    \
    template Mat2<T> channel_mat2<T>(const ChannelMatrix&);                                                      \
    template Mat4<T> channel_mat4<T>(const ChannelMatrix&);
LUMO_INSTANTIATE(float)
LUMO_INSTANTIATE(double)
#undef LUMO_INSTANTIATE

}  // namespace lumo::core
