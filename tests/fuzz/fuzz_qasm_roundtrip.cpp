// Export round trip: a circuit decoded from the bytes, written as OpenQASM 2.0
// and 3.0 and read back, runs to the same final state (up to a global phase:
// the importer spells sx and sxdg as rotations with a phase, and drops phases
// inside blocks). Noise has no OpenQASM form and a for loop of no iterations
// is not written, so the reference runs without them (which can also move it
// from the per-shot path to the static one, as the import does).
// Version 2.0 must refuse exactly the circuits with block control flow.

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "circuit_decoder.hpp"
#include "core/errors.hpp"
#include "core/fault.hpp"
#include "qasm/error.hpp"
#include "qasm/exporter.hpp"
#include "qasm/lowering.hpp"
#include "simulator/engine.hpp"

namespace {

using namespace lumo;
using simulator::Instruction;
using simulator::InstructionList;

[[noreturn]] void fail(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "fuzz_qasm_roundtrip: %s\n%s\n", what.c_str(), text.c_str());
    std::abort();
}

void strip_unwritten(InstructionList& list);
void strip_unwritten(Instruction& ins) {
    std::visit(simulator::Overloaded{
                   [](simulator::IfElse& i) {
                       strip_unwritten(i.then_body);
                       if (i.else_body) strip_unwritten(*i.else_body);
                   },
                   [](simulator::WhileLoop& i) { strip_unwritten(i.body); },
                   [](simulator::ForLoop& i) { strip_unwritten(i.body); },
                   [](simulator::Switch& s) {
                       for (auto& c : s.cases) strip_unwritten(c.body);
                   },
                   [](auto&) {},
               },
               ins.node);
}
void strip_unwritten(InstructionList& list) {
    std::erase_if(list, [](const Instruction& i) {
        const auto* loop = i.get_if<simulator::ForLoop>();
        return i.is<simulator::ApplyNoise>() || (loop && loop->iterations == 0);
    });
    for (auto& ins : list) strip_unwritten(ins);
}

bool has_blocks(const InstructionList& list) {
    for (const auto& ins : list) {
        switch (ins.kind()) {
            case simulator::InstructionKind::IfElse: case simulator::InstructionKind::WhileLoop:
            case simulator::InstructionKind::ForLoop: case simulator::InstructionKind::Switch:
                return true;
            default:
                break;
        }
    }
    return false;
}

std::vector<core::C64> final_state(const simulator::Circuit& c, std::uint64_t seed) {
    const simulator::ExecutionEngine engine({seed, simulator::Precision::F64, simulator::Backend::CpuStatevector});
    auto r = engine.run_checked(c, 1);
    return std::get<simulator::StatevectorF64>(r).state.amplitudes();
}

// Equal up to one global phase, to rounding. Matrices of angles far from 1
// are unitary only to the rounding of those angles, so norms may drift: both
// states are compared after scaling to unit norm, and `tol` grows with the
// angles.
bool same_up_to_phase(const std::vector<core::C64>& a, const std::vector<core::C64>& b, double tol) {
    if (a.size() != b.size()) return false;
    double na = 0, nb = 0;
    std::complex<double> overlap{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::complex<double> x(a[i].re, a[i].im), y(b[i].re, b[i].im);
        na += std::norm(x);
        nb += std::norm(y);
        overlap += std::conj(x) * y;
    }
    na = std::sqrt(na);
    nb = std::sqrt(nb);
    if (!std::isfinite(na) || !std::isfinite(nb)) return tol > 1;  // overflowed: only huge angles get here
    if (na == 0 || nb == 0) return na == nb;
    if (std::fabs(na / nb - 1) > tol) return false;
    const std::complex<double> phase = overlap / std::abs(overlap);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto want = phase * std::complex<double>(a[i].re, a[i].im) / na;
        if (std::abs(want - std::complex<double>(b[i].re, b[i].im) / nb) > tol) return false;
    }
    return true;
}

void round_trip(const simulator::Circuit& original, const simulator::Circuit& reference, std::uint64_t seed,
                double tol, bool v3) {
    std::string text;
    try {
        text = qasm::circuit_to_qasm(original, v3);
    } catch (const core::UserError& e) {
        // A refusal the user reads as ValueError (2.0 without block control
        // flow, conditions no register layout expresses, ...); an internal
        // fault would unwind past this as a finding.
        const bool block_refusal = std::string(e.what()).starts_with("QASM 2.0 doesn't support ");
        if (block_refusal && (v3 || !has_blocks(original.instructions())))
            fail(std::string("export refused: ") + e.what(), simulator::instruction_list_text(original.instructions()));
        return;
    }
    if (!v3 && has_blocks(original.instructions())) fail("2.0 export of block control flow", text);
    simulator::Circuit back(0);
    try {
        back = qasm::parse_qasm(text);
    } catch (const qasm::QasmError& e) {
        fail(std::string("import failed: ") + e.what(), text);
    }
    if (back.n_qubits() != original.n_qubits() || back.n_cbits() != original.n_cbits())
        fail("register sizes differ", text);
    if (!same_up_to_phase(final_state(reference, seed), final_state(back, seed), tol)) {
        fail("final states differ from the reference " + simulator::instruction_list_text(reference.instructions()),
             text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader in(data, size);
    in.keep_angles_below_2_63();
    fuzz::DecodeOptions opt;
    opt.exportable = true;
    const fuzz::DecodedCircuit d = fuzz::decode_circuit(in, opt);
    simulator::Circuit reference = d.circuit;
    InstructionList list = reference.take_instructions();
    strip_unwritten(list);
    reference.set_instructions(std::move(list));
    const double tol = 1e-9 + fuzz::rounding_growth(d);
    round_trip(d.circuit, reference, d.seed, tol, true);
    round_trip(d.circuit, reference, d.seed, tol, false);
    return 0;
}
