#pragma once
// Circuits the shot benchmarks share: layered circuits with noise, whose
// deterministic prefix is short (noise after every layer) or carries most of
// the work (noise only before the readout).

#include <cstddef>

#include "core/noise.hpp"
#include "simulator/circuit.hpp"

namespace lumo::simulator::bench {

// rx and rz on every qubit, then a CX chain.
inline void layer(Circuit& c, std::size_t l) {
    const std::size_t n = c.n_qubits();
    for (std::size_t q = 0; q < n; ++q) c.rx(q, 0.1 + 0.07 * double(q + l)).rz(q, 0.3 - 0.05 * double(q + l));
    for (std::size_t q = 0; q + 1 < n; ++q) c.cx(q, q + 1);
}

// Depolarizing noise after every layer on every qubit, amplitude damping on
// a few, all-qubit sampling: a typical noisy benchmark circuit.
inline Circuit noisy_12q() {
    Circuit c(12);
    for (std::size_t l = 0; l < 6; ++l) {
        layer(c, l);
        for (std::size_t q = 0; q < 12; ++q) c.add_noise(core::NoiseChannel::depolarizing(0.01), q);
        c.add_noise(core::NoiseChannel::amplitude_damping(0.02), l % 12);
    }
    c.measure_all();
    return c;
}

// A long noiseless preparation, then readout noise and measurement: the
// shape where the deterministic prefix carries most of the work.
inline Circuit noisy_readout_12q() {
    Circuit c(12);
    for (std::size_t l = 0; l < 6; ++l) layer(c, l);
    for (std::size_t q = 0; q < 12; ++q) c.add_noise(core::NoiseChannel::bit_flip(0.02), q);
    c.measure_all();
    return c;
}

}  // namespace lumo::simulator::bench
