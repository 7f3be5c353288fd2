#pragma once
// Decodes fuzzer bytes into a small circuit of every instruction kind. Any byte
// string decodes to a circuit the builders accept (qubits in range and
// distinct within a gate, valid noise parameters), and the work of running it
// is bounded, so one input stays fast whatever the fuzzer feeds.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "core/gates.hpp"
#include "core/noise.hpp"
#include "simulator/circuit.hpp"

namespace lumo::fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    // Past the end every read gives zeros, so decoding always terminates.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return v;
    }
    std::size_t below(std::size_t n) { return n <= 1 ? 0 : (n <= 256 ? byte() % n : u64() % n); }

    // A finite angle: mostly multiples of pi/16, sometimes far from 1 in
    // magnitude, sometimes any finite bit pattern.
    double angle() {
        const double a = any_angle();
        // Integral values of 2^63 and more are exported as long digit strings
        // that the lexer refuses as integers; keep them below that when asked.
        return below_2_63_ && std::fabs(a) >= 0x1p63 ? std::fmod(a, 0x1p62) : a;
    }
    void keep_angles_below_2_63() { below_2_63_ = true; }

private:
    double any_angle() {
        const std::uint8_t mode = byte();
        if (mode < 200) return static_cast<std::int8_t>(byte()) * (std::numbers::pi / 16);
        if (mode < 240) {
            const double mantissa = 1.0 + byte() / 256.0;
            return std::ldexp(byte() & 1 ? -mantissa : mantissa, static_cast<int>(below(121)) - 60);
        }
        const double raw = std::bit_cast<double>(u64());
        return std::isfinite(raw) ? raw : 0.5;
    }

public:
    // A probability in [0, 1], with both ends reachable.
    double probability() {
        const std::uint8_t b = byte();
        return b >= 250 ? 1.0 : b / 250.0;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool below_2_63_ = false;
};

struct DecodeOptions {
    // Circuits whose OpenQASM 3.0 export reads back with the same meaning:
    // every condition reads the whole register c, condition values fit it,
    // single-gate ifs hold gates the importer keeps as one gate, while loops
    // carry the importer's cap, no noise inside blocks matters (it is
    // dropped), and measure_all only ends a circuit that is otherwise static.
    bool exportable = false;
    std::size_t max_qubits = 8;
    // Upper bound on instructions executed by one shot (loops multiply).
    std::size_t max_work = 600;
    std::size_t max_depth = 3;
};

struct DecodedCircuit {
    simulator::Circuit circuit{1};
    std::size_t shots = 0;
    std::uint64_t seed = 0;
    std::size_t work = 0;      // bound on instructions executed per shot
    double max_angle = 0.0;    // largest gate parameter magnitude
};

namespace detail {

inline constexpr std::size_t kWhileCapOnImport = 256;

class Decoder {
public:
    Decoder(ByteReader& in, const DecodeOptions& opt) : in_(in), opt_(opt) {}

    DecodedCircuit decode() {
        DecodedCircuit out;
        n_ = 1 + in_.below(opt_.max_qubits);
        out.shots = in_.below(4);
        out.seed = in_.byte();
        k_ = opt_.exportable ? 1 + in_.below(std::min<std::size_t>(n_, 4)) : 0;
        const bool want_measure_all = in_.byte() % 8 == 0;
        simulator::Circuit c(n_);
        if (in_.byte() % 4 == 0) c.set_global_phase(in_.angle());
        std::size_t count = 0;
        while (!in_.empty() && count < 64 && work_ < opt_.max_work) {
            add_one(c, 0, 1, std::nullopt);
            ++count;
        }
        if (want_measure_all) {
            bool has_measure = false;
            for (const auto& ins : c.instructions()) has_measure = has_measure || ins.is<simulator::Measure>();
            if (!opt_.exportable || (!c.has_dynamic() && !has_measure && k_ == n_)) c.measure_all();
        }
        out.circuit = std::move(c);
        out.work = work_ + 1;
        out.max_angle = max_angle_;
        return out;
    }

private:
    std::vector<std::size_t> distinct_qubits(std::size_t count) {
        std::vector<std::size_t> pool(n_);
        for (std::size_t i = 0; i < n_; ++i) pool[i] = i;
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t j = i + in_.below(n_ - i);
            std::swap(pool[i], pool[j]);
            out.push_back(pool[i]);
        }
        return out;
    }

    // Single-gate ifs on export/import must stay one gate: the library expands
    // the controlled rotations, CY, CH and CU3/CU into several.
    static bool imports_as_one_gate(core::GateKind k) {
        using core::GateKind;
        switch (k) {
            case GateKind::CY: case GateKind::CH: case GateKind::CRx: case GateKind::CRy: case GateKind::CRz:
            case GateKind::CP: case GateKind::CU3: case GateKind::CU:
                return false;
            default:
                return true;
        }
    }

    static bool imported_unchanged(core::GateKind k) {
        using core::GateKind;
        switch (k) {
            case GateKind::Sx: case GateKind::Sxdg: case GateKind::P: case GateKind::U2:
                return false;
            default:
                return imports_as_one_gate(k);
        }
    }

    void add_gate(simulator::Circuit& c, bool one_gate_on_import) {
        auto kind = static_cast<core::GateKind>(in_.below(core::kGateKindCount));
        if (one_gate_on_import && opt_.exportable && !imports_as_one_gate(kind)) kind = core::GateKind::CNOT;
        const core::Gate probe = core::make_gate(kind);
        if (probe.n_qubits() > n_) kind = core::GateKind::H;
        core::Gate gate = core::make_gate(kind);
        for (std::size_t i = 0; i < gate.n_params(); ++i) {
            gate.params[i] = in_.angle();
            // The importer spells these through other gates with sums and
            // halves of the angles; far from 1 those round differently from
            // the direct matrix, so exportable circuits keep them moderate.
            if (opt_.exportable && !imported_unchanged(kind)) gate.params[i] = std::fmod(gate.params[i], 64.0);
            max_angle_ = std::max(max_angle_, std::fabs(gate.params[i]));
        }
        const auto targets = distinct_qubits(gate.n_qubits());
        c.add_gate(gate, targets);
    }

    std::vector<std::size_t> cbit_list() {
        if (opt_.exportable) {
            std::vector<std::size_t> all(k_);
            for (std::size_t i = 0; i < k_; ++i) all[i] = i;
            return all;
        }
        // Mostly short lists of small indices; sometimes past 64 entries, where
        // positions wrap, and indices past the register, which read as 0.
        const std::size_t len = in_.byte() % 16 == 0 ? in_.below(80) : in_.below(4);
        std::vector<std::size_t> out(len);
        for (auto& i : out) i = in_.below(24);
        return out;
    }

    std::uint64_t cond_value() {
        if (opt_.exportable) return in_.below(std::size_t{1} << k_);
        return in_.byte() % 8 == 0 ? in_.u64() : in_.below(4);
    }

    // A classical bit a measurement may write. In exportable circuits it must
    // be declared by the end: below k, and for a top-level for loop only below
    // the register the circuit already has (for loops do not raise it).
    std::size_t cbit(std::optional<std::size_t> bound) {
        if (!opt_.exportable) return in_.below(12);
        return in_.below(bound ? *bound : k_);
    }

    simulator::InstructionList body(std::size_t depth, std::size_t mult, std::optional<std::size_t> bound) {
        simulator::Circuit scratch(n_);
        const std::size_t count = in_.below(5);
        for (std::size_t i = 0; i < count && work_ < opt_.max_work; ++i) add_one(scratch, depth, mult, bound);
        return scratch.take_instructions();
    }

    // Appends one instruction executed `mult` times per shot.
    void add_one(simulator::Circuit& c, std::size_t depth, std::size_t mult, std::optional<std::size_t> bound) {
        work_ += mult;
        const bool top = depth == 0;
        const bool blocks = depth < opt_.max_depth;
        const std::uint8_t op = in_.byte();
        // In a top-level for loop of an exportable circuit the register may
        // still be narrower than k, and the import reads conditions on all of c.
        const bool conditions = !opt_.exportable || !bound || *bound >= k_;
        if (op < 110 || (!blocks && op >= 170) || (!conditions && op >= 155 && op < 210)) {
            add_gate(c, false);
        } else if (op < 125) {
            const auto q = in_.below(n_);
            switch (in_.below(4)) {
                case 0: c.add_noise(core::NoiseChannel::bit_flip(in_.probability()), q); break;
                case 1: c.add_noise(core::NoiseChannel::phase_flip(in_.probability()), q); break;
                case 2: c.add_noise(core::NoiseChannel::depolarizing(in_.probability()), q); break;
                default: c.add_noise(core::NoiseChannel::amplitude_damping(in_.probability()), q); break;
            }
        } else if (op < 140) {
            if (opt_.exportable && bound && *bound == 0) return add_gate(c, false);
            c.measure(in_.below(n_), cbit(bound));
        } else if (op < 145) {
            if (opt_.exportable) return add_gate(c, false);
            c.measure_all();
        } else if (op < 155) {
            c.reset(in_.below(n_));
        } else if (op < 170) {
            add_gate(c, true);
            auto bits = cbit_list();
            if (bits.empty()) bits.push_back(0);
            if (bits.size() > 64) bits.resize(64);
            c.c_if_last(std::move(bits), cond_value());
        } else if (op < 190) {
            auto bits = cbit_list();
            const auto value = cond_value();
            auto then_body = body(depth + 1, mult, bound);
            std::optional<simulator::InstructionList> else_body;
            if (in_.byte() % 2) else_body = body(depth + 1, mult, bound);
            c.add_if_else(std::move(bits), value, std::move(then_body), std::move(else_body));
        } else if (op < 210) {
            const std::size_t cap = opt_.exportable ? kWhileCapOnImport : in_.below(9);
            if (mult * (cap + 1) + work_ > opt_.max_work) return add_gate(c, false);
            auto bits = cbit_list();
            const auto value = cond_value();
            auto loop = body(depth + 1, mult * (cap + 1), bound);
            c.add_while_loop(std::move(bits), value, std::move(loop), cap);
        } else if (op < 230 || !conditions) {
            std::size_t iterations = in_.below(5);
            while (iterations > 0 && mult * iterations + work_ > opt_.max_work) --iterations;
            const auto inner = top && opt_.exportable ? std::optional<std::size_t>(c.n_cbits()) : bound;
            auto loop = body(depth + 1, mult * std::max<std::size_t>(iterations, 1), inner);
            c.add_for_loop(iterations, std::move(loop));
        } else {
            auto bits = cbit_list();
            std::vector<simulator::SwitchCase> cases(in_.below(4));
            for (auto& sc : cases) {
                if (in_.byte() % 4 != 0) sc.value = cond_value();
                sc.body = body(depth + 1, mult, bound);
            }
            c.add_switch(std::move(bits), std::move(cases));
        }
    }

    ByteReader& in_;
    const DecodeOptions& opt_;
    std::size_t n_ = 1;
    std::size_t k_ = 0;
    std::size_t work_ = 0;
    double max_angle_ = 0.0;
};

}  // namespace detail

// How far the norm of a state may drift when every gate's matrix is unitary
// only to the rounding of its angles: a relative error of about 8 ulp of the
// largest angle per gate, compounding over the gates of a shot (twice for a
// density matrix, which takes U on both sides).
inline double rounding_growth(const DecodedCircuit& d) {
    const double per_gate = 8 * d.max_angle * 0x1p-52;
    return std::expm1(2 * static_cast<double>(d.work) * std::log1p(per_gate));
}

inline DecodedCircuit decode_circuit(ByteReader& in, const DecodeOptions& opt) {
    return detail::Decoder(in, opt).decode();
}

}  // namespace lumo::fuzz
