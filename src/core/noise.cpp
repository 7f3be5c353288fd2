#include "core/noise.hpp"

#include <cmath>
#include <string>

#include "core/errors.hpp"
#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/text_forms.hpp"

namespace lumo::core {

namespace {

void check_unit_range(const char* ctor, NoiseKind kind, double x) {
    // Written so that NaN fails the test; -0.0 passes.
    if (!(x >= 0.0 && x <= 1.0)) {
        throw UserError(std::string(ctor) + ": " + noise_param_name(kind) + " must be in [0, 1], got " +
                        plain_f64(x));
    }
}

template <class T>
Mat2<T> scaled_identity(double a) {
    const T s = static_cast<T>(a);
    return {Complex<T>{s, 0}, Complex<T>{}, Complex<T>{}, Complex<T>{s, 0}};
}

template <class T>
Mat2<T> scaled_x(double b) {
    const T s = static_cast<T>(b);
    return {Complex<T>{}, Complex<T>{s, 0}, Complex<T>{s, 0}, Complex<T>{}};
}

template <class T>
Mat2<T> scaled_y(double b) {
    const T s = static_cast<T>(b);
    return {Complex<T>{}, Complex<T>{0, -s}, Complex<T>{0, s}, Complex<T>{}};
}

template <class T>
Mat2<T> scaled_z(double b) {
    const T s = static_cast<T>(b);
    return {Complex<T>{s, 0}, Complex<T>{}, Complex<T>{}, Complex<T>{-s, 0}};
}

template <class T>
void renormalise(StateVector<T>& sv) {
    const std::span<Complex<T>> amps(sv.amplitudes());
    scale_to_unit(amps, widened_norm_sq(std::span<const Complex<T>>(amps), 0.0));
}

std::string target_fault(const char* op, std::size_t target, std::size_t n_qubits) {
    return std::string(op) + ": target " + std::to_string(target) + " 가 범위 벗어남 (n_qubits=" +
           std::to_string(n_qubits) + ")";
}

}  // namespace

const char* noise_kind_name(NoiseKind kind) {
    switch (kind) {
        case NoiseKind::BitFlip: return "BitFlip";
        case NoiseKind::PhaseFlip: return "PhaseFlip";
        case NoiseKind::Depolarizing: return "Depolarizing";
        case NoiseKind::AmplitudeDamping: return "AmplitudeDamping";
    }
    fault("noise_kind_name: unknown kind");
}

const char* noise_param_name(NoiseKind kind) { return kind == NoiseKind::AmplitudeDamping ? "gamma" : "p"; }

NoiseChannel NoiseChannel::bit_flip(double p) {
    check_unit_range("bit_flip", NoiseKind::BitFlip, p);
    return NoiseChannel(NoiseKind::BitFlip, p);
}

NoiseChannel NoiseChannel::phase_flip(double p) {
    check_unit_range("phase_flip", NoiseKind::PhaseFlip, p);
    return NoiseChannel(NoiseKind::PhaseFlip, p);
}

NoiseChannel NoiseChannel::depolarizing(double p) {
    check_unit_range("depolarizing", NoiseKind::Depolarizing, p);
    return NoiseChannel(NoiseKind::Depolarizing, p);
}

NoiseChannel NoiseChannel::amplitude_damping(double gamma) {
    check_unit_range("amplitude_damping", NoiseKind::AmplitudeDamping, gamma);
    return NoiseChannel(NoiseKind::AmplitudeDamping, gamma);
}

std::string noise_text(const NoiseChannel& channel) {
    return std::string(noise_kind_name(channel.kind())) + " { " + noise_param_name(channel.kind()) + ": " +
           debug_f64(channel.param()) + " }";
}

template <class T>
std::vector<Mat2<T>> NoiseChannel::kraus_operators() const {
    const double p = param_;
    switch (kind_) {
        case NoiseKind::BitFlip: return {scaled_identity<T>(std::sqrt(1.0 - p)), scaled_x<T>(std::sqrt(p))};
        case NoiseKind::PhaseFlip: return {scaled_identity<T>(std::sqrt(1.0 - p)), scaled_z<T>(std::sqrt(p))};
        case NoiseKind::Depolarizing: {
            const double q = std::sqrt(p * 0.25);
            return {scaled_identity<T>(std::sqrt(p * -0.75 + 1.0)), scaled_x<T>(q), scaled_y<T>(q), scaled_z<T>(q)};
        }
        case NoiseKind::AmplitudeDamping: {
            const Mat2<T> k0{Complex<T>{1, 0}, Complex<T>{}, Complex<T>{},
                             Complex<T>{static_cast<T>(std::sqrt(1.0 - p)), 0}};
            const Mat2<T> k1{Complex<T>{}, Complex<T>{static_cast<T>(std::sqrt(p)), 0}, Complex<T>{}, Complex<T>{}};
            return {k0, k1};
        }
    }
    fault("kraus_operators: unknown kind");
}

std::optional<GateKind> NoiseChannel::pauli_choice(double u) const {
    const double p = param_;
    switch (kind_) {
        case NoiseKind::BitFlip: return u < p ? std::optional(GateKind::X) : std::nullopt;
        case NoiseKind::PhaseFlip: return u < p ? std::optional(GateKind::Z) : std::nullopt;
        case NoiseKind::Depolarizing: {
            const double m = p * -0.75 + 1.0;
            if (u < m) return std::nullopt;
            const double q = p * 0.25;
            const double t1 = q + m;
            const double t2 = q + t1;
            return u < t1 ? GateKind::X : (u < t2 ? GateKind::Y : GateKind::Z);
        }
        case NoiseKind::AmplitudeDamping: break;
    }
    fault("NoiseChannel::pauli_choice: not a Pauli channel");
}

template <class T>
void NoiseChannel::apply_to(StateVector<T>& sv, std::size_t target, ChaCha12Rng& rng) const {
    if (target >= sv.n_qubits()) fault(target_fault("NoiseChannel::apply_to", target, sv.n_qubits()));
    const double u = rng.next_f64();
    if (kind_ == NoiseKind::AmplitudeDamping) {
        const auto ops = kraus_operators<T>();
        apply_kraus_single_qubit<T>(sv, ops, target, u);
        return;
    }
    if (const std::optional<GateKind> pauli = pauli_choice(u))
        apply_single_qubit_gate(sv, matrix_2x2<T>(make_gate(*pauli)), target);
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
double widened_norm_sq(std::span<const Complex<T>> amps, double acc) {
    for (const auto& a : amps) {
        const double re = a.re, im = a.im;
        acc += re * re + im * im;
    }
    return acc;
}

template <class T>
void scale_to_unit(std::span<Complex<T>> amps, double s) {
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
    if (target >= 64 || n == 0) return 0.0;
    const std::size_t h = std::size_t{1} << target;
    const Complex<T>* a = sv.data();
    double sum = 0.0;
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
    apply_single_qubit_gate(sv, kraus_ops[chosen], target);
    renormalise(sv);
}

template std::vector<Mat2<double>> NoiseChannel::kraus_operators<double>() const;
template std::vector<Mat2<float>> NoiseChannel::kraus_operators<float>() const;
template void NoiseChannel::apply_to<double>(StateVector<double>&, std::size_t, ChaCha12Rng&) const;
template void NoiseChannel::apply_to<float>(StateVector<float>&, std::size_t, ChaCha12Rng&) const;
template double kraus_pair_terms<double>(const Mat2<double>&, const Complex<double>*, const Complex<double>*,
                                         std::size_t, double);
template double kraus_pair_terms<float>(const Mat2<float>&, const Complex<float>*, const Complex<float>*, std::size_t,
                                        double);
template double widened_norm_sq<double>(std::span<const Complex<double>>, double);
template double widened_norm_sq<float>(std::span<const Complex<float>>, double);
template void scale_to_unit<double>(std::span<Complex<double>>, double);
template void scale_to_unit<float>(std::span<Complex<float>>, double);
template double kraus_norm_sq<double>(const StateVector<double>&, const Mat2<double>&, std::size_t);
template double kraus_norm_sq<float>(const StateVector<float>&, const Mat2<float>&, std::size_t);
template void apply_kraus_single_qubit<double>(StateVector<double>&, std::span<const Mat2<double>>, std::size_t,
                                               double);
template void apply_kraus_single_qubit<float>(StateVector<float>&, std::span<const Mat2<float>>, std::size_t,
                                              double);

}  // namespace lumo::core
