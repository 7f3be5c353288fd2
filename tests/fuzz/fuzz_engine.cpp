// Engine: a small circuit of every instruction kind (up to 8 qubits) runs on
// every CPU path and precision (the density matrix while its work stays
// small) without a fault, leaves a normalised state and
// counts that add up to the shots; the static noiseless state vector and
// density matrix agree, and a seeded run repeats bit for bit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "circuit_decoder.hpp"
#include "simulator/engine.hpp"

namespace {

using namespace lumo;
using simulator::Backend;
using simulator::Precision;

const simulator::Circuit* current = nullptr;  // shown with every failure

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_engine: %s\n%zu qubits, global phase %.17g: %s\n", what.c_str(), current->n_qubits(),
                 current->global_phase(), simulator::instruction_list_text(current->instructions()).c_str());
    std::abort();
}

bool has_top_level(const simulator::Circuit& c, simulator::InstructionKind kind) {
    for (const auto& ins : c.instructions())
        if (ins.kind() == kind) return true;
    return false;
}

bool has_noise(const simulator::InstructionList& list);
bool has_noise(const simulator::Instruction& ins) {
    return std::visit(simulator::Overloaded{
                          [](const simulator::ApplyNoise&) { return true; },
                          [](const simulator::IfEq& i) { return has_noise(*i.body); },
                          [](const simulator::IfElse& i) {
                              return has_noise(i.then_body) || (i.else_body && has_noise(*i.else_body));
                          },
                          [](const simulator::WhileLoop& i) { return has_noise(i.body); },
                          [](const simulator::ForLoop& i) { return has_noise(i.body); },
                          [](const simulator::Switch& s) {
                              for (const auto& c : s.cases)
                                  if (has_noise(c.body)) return true;
                              return false;
                          },
                          [](const auto&) { return false; },
                      },
                      ins.node);
}
bool has_noise(const simulator::InstructionList& list) {
    for (const auto& ins : list)
        if (has_noise(ins)) return true;
    return false;
}

void check_counts(const simulator::CountsMap& counts, const simulator::Circuit& c, std::size_t shots) {
    const bool all = has_top_level(c, simulator::InstructionKind::MeasureAll);
    const bool some = has_top_level(c, simulator::InstructionKind::Measure);
    const std::size_t width = all ? c.n_qubits() : c.n_cbits();
    std::uint64_t total = 0;
    for (const auto& [key, n] : counts) {
        if (key.size() != width) fail("key width " + key);
        for (char ch : key)
            if (ch != '0' && ch != '1') fail("key text " + key);
        if (n == 0) fail("zero count");
        total += n;
    }
    const std::uint64_t want = (shots > 0 && (all || some)) ? shots : 0;
    if (total != want) fail("counts add up to " + std::to_string(total));
}

template <class T>
void check_state(const core::StateVector<T>& sv, double tol) {
    if (!(tol < 1)) return;  // angles so large that the matrices mean nothing
    double norm = 0;
    for (const auto& a : sv.amplitudes()) {
        if (!std::isfinite(a.re) || !std::isfinite(a.im)) fail("non-finite amplitude");
        norm += double(a.re) * a.re + double(a.im) * a.im;
    }
    if (std::fabs(norm - 1.0) > tol) fail("state norm 1 + " + std::to_string((norm - 1.0) * 1e9) + "e-9");
}

template <class T>
void check_density(const core::DensityMatrix<T>& rho, double tol) {
    if (!(tol < 1)) return;
    const std::size_t d = rho.dim();
    const auto& e = rho.entries();
    double trace = 0;
    for (std::size_t i = 0; i < d; ++i) {
        const auto& a = e[i * d + i];
        if (a.re < -tol || std::fabs(a.im) > tol) fail("diagonal entry");
        trace += a.re;
        for (std::size_t j = 0; j < i; ++j) {
            const auto& x = e[i * d + j];
            const auto& y = e[j * d + i];
            if (!std::isfinite(x.re) || !std::isfinite(x.im)) fail("non-finite entry");
            if (std::fabs(double(x.re) - y.re) > tol || std::fabs(double(x.im) + y.im) > tol) fail("not Hermitian");
        }
    }
    if (std::fabs(trace - 1.0) > tol) fail("trace 1 + " + std::to_string((trace - 1.0) * 1e9) + "e-9");
}

simulator::SimulationResult run(const simulator::Circuit& c, std::size_t shots, std::uint64_t seed, Backend b,
                                Precision p) {
    return simulator::ExecutionEngine({seed, p, b}).run_checked(c, shots);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader in(data, size);
    const fuzz::DecodedCircuit d = fuzz::decode_circuit(in, {});
    const simulator::Circuit& c = d.circuit;
    current = &c;
    // Matrices of angles far from 1 are unitary only to the rounding of those
    // angles (U2 takes e^{i(phi + lambda)} of the rounded sum).
    const double slack = fuzz::rounding_growth(d);
    const double tol64 = 1e-9 + slack, tol32 = 2e-3 + slack;

    auto sv64 = run(c, d.shots, d.seed, Backend::CpuStatevector, Precision::F64);
    const auto& s64 = std::get<simulator::StatevectorF64>(sv64);
    check_state(s64.state, tol64);
    check_counts(s64.counts, c, d.shots);
    const auto again = run(c, d.shots, d.seed, Backend::CpuStatevector, Precision::F64);
    const auto& a64 = std::get<simulator::StatevectorF64>(again);
    // Bit for bit (NaN from overflowing angles compares unequal to itself).
    const auto& x = a64.state.amplitudes();
    const auto& y = s64.state.amplitudes();
    if (a64.counts != s64.counts || x.size() != y.size() ||
        std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) != 0)
        fail("seeded run not repeatable");

    const auto sv32 = run(c, d.shots, d.seed, Backend::CpuStatevector, Precision::F32);
    check_state(std::get<simulator::StatevectorF32>(sv32).state, tol32);
    check_counts(simulator::result_counts(sv32), c, d.shots);

    // A density-matrix operation sweeps 4^n entries: long circuits on 7 or 8
    // qubits would make single inputs slow, so those run as state vectors only.
    const std::size_t trajectories = std::max<std::size_t>(d.shots, 1);
    if (d.work * trajectories << (2 * c.n_qubits()) > (std::size_t{1} << 18)) return 0;

    const auto dm64 = run(c, d.shots, d.seed, Backend::CpuDensityMatrix, Precision::F64);
    const auto& r64 = std::get<simulator::DensityF64>(dm64);
    check_density(r64.state, tol64);
    check_counts(r64.counts, c, d.shots);

    const auto dm32 = run(c, d.shots, d.seed, Backend::CpuDensityMatrix, Precision::F32);
    check_density(std::get<simulator::DensityF32>(dm32).state, tol32);
    check_counts(simulator::result_counts(dm32), c, d.shots);

    // Without noise or dynamics both representations hold the same pure state.
    if (!c.has_dynamic() && !has_noise(c.instructions())) {
        const std::size_t dim = std::size_t{1} << c.n_qubits();
        const auto& amps = s64.state.amplitudes();
        for (std::size_t i = 0; i < dim; ++i) {
            for (std::size_t j = 0; j < dim; ++j) {
                const auto want = amps[i] * amps[j].conj();
                const auto got = r64.state.entries()[i * dim + j];
                if (std::fabs(want.re - got.re) > tol64 || std::fabs(want.im - got.im) > tol64)
                    fail("density matrix differs from |psi><psi|");
            }
        }
    }
    return 0;
}
