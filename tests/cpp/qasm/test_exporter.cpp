/*
 * Checks that circuit_to_qasm writes the exact OpenQASM 2.0 and 3.0 text for circuits built with
 * the simulator's Circuit builder. It covers headers, registers, phase, every gate spelling,
 * number forms, noise comments, classical control and the messages it refuses with. Text cases go
 * through check_texts, and refusals go through export_fault, which turns either exception kind
 * into a comparable string. The round-trip tests feed the exported text back into parse_qasm. They
 * then compare instruction lists, register layouts, cbit counts, global phase, or final state
 * amplitudes computed by final_state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "core/gates.hpp"
#include "core/noise.hpp"
#include "core/statevector.hpp"
#include "qasm/error.hpp"
#include "qasm/exporter.hpp"
#include "qasm/lowering.hpp"
#include "simulator/circuit.hpp"

namespace lumo::qasm {
namespace {

using core::GateKind;
using core::make_gate;
using simulator::ApplyGate;
using simulator::Circuit;
using simulator::Instruction;
using simulator::InstructionList;
using simulator::SwitchCase;

// Every expected text starts with one of these headers: 2.0 includes qelib1.inc and 3.0 includes
// stdgates.inc.
constexpr const char* kHead2 = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
constexpr const char* kHead3 = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\n";

// Runs build against a scratch circuit of n_qubits and hands back its instructions, so nested
// bodies can be written with the same builder calls (c_if_last, measure_all) as a top-level
// circuit.
InstructionList body(std::size_t n_qubits, const std::function<void(Circuit&)>& build) {
    Circuit c(n_qubits);
    build(c);
    return c.take_instructions();
}

// The refusal's text: what a user can build fails as a UserError (Python's
// ValueError); only hand-made instruction lists reach an internal fault.
std::string export_fault(const Circuit& circuit, bool version3) {
    // UserError is caught before InternalFault, and the latter gets an "internal: " prefix, so an
    // expected message also states which kind was thrown; a circuit that exports without throwing
    // yields "no fault" and fails the comparison with that text.
    try {
        circuit_to_qasm(circuit, version3);
    } catch (const core::UserError& e) {
        return e.what();
    } catch (const core::InternalFault& e) {
        return std::string("internal: ") + e.what();
    }
    return "no fault";
}

// One named circuit with its expected text in each version; the builder is called once per case.
struct TextCase {
    std::string name;
    std::function<Circuit()> build;
    // Empty means not checked, so cases where a version refuses, or isn't of interest, leave it
    // blank.
    std::string v2;  // empty: not checked in this version
    std::string v3;
};

// Builds each circuit once and compares each non-empty expectation, streaming the case name so a
// failure says which case broke.
void check_texts(const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        const Circuit circuit = c.build();
        if (!c.v2.empty()) {
            EXPECT_EQ(circuit_to_qasm(circuit, false), c.v2) << c.name;
        }
        if (!c.v3.empty()) {
            EXPECT_EQ(circuit_to_qasm(circuit, true), c.v3) << c.name;
        }
    }
}

TEST(Exporter, HeaderRegistersAndPhase) {
    // Captured by value in the NaN case's lambda, since a captureless lambda could not see a
    // local.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    check_texts({
        {"empty one-qubit circuit", [] { return Circuit(1); }, std::string(kHead2) + "qreg q[1];\n",
         std::string(kHead3) + "qubit[1] q;\n"},
        {"no qubits", [] { return Circuit(0); }, std::string(kHead2) + "qreg q[0];\n",
         std::string(kHead3) + "qubit[0] q;\n"},
        {"classical register follows the cbit count",
         [] {
             Circuit c(2);
             // The classical register's width is the highest cbit used plus one: cbit 4 gives c[5]
             // even though bits 0 to 3 are never written.
             c.measure(1, 4);
             return c;
         },
         std::string(kHead2) + "qreg q[2];\ncreg c[5];\nmeasure q[1] -> c[4];\n",
         std::string(kHead3) + "qubit[2] q;\nbit[5] c;\nc[4] = measure q[1];\n"},
        {"negative zero phase is no phase",
         [] {
             Circuit c(1);
             // Negative zero writes no phase line at all, exactly like a circuit whose phase was
             // never set.
             c.set_global_phase(-0.0);
             return c;
         },
         std::string(kHead2) + "qreg q[1];\n", std::string(kHead3) + "qubit[1] q;\n"},
        {"integral phase",
         [] {
             Circuit c(1);
             // An integral phase prints without a decimal point; 2.0 has no phase statement so it
             // becomes a comment, while 3.0 writes gphase(1).
             c.set_global_phase(1.0);
             return c;
         },
         std::string(kHead2) + "qreg q[1];\n// global_phase: 1\n", std::string(kHead3) + "qubit[1] q;\ngphase(1);\n"},
        {"NaN phase is written as a 2.0 comment (3.0 refuses it)",
         [nan] {
             Circuit c(1);
             // Only the 2.0 text is checked here, because 3.0 refuses a non-finite phase (the -inf
             // case in Faults shows the message).
             c.set_global_phase(nan);
             return c;
         },
         std::string(kHead2) + "qreg q[1];\n// global_phase: NaN\n", ""},
        {"phase comes before the instructions, registers before the phase",
         [] {
             Circuit c(2);
             // cp is spelled cu1 in 2.0 and cp in 3.0, and measure_all adds the two-bit register.
             c.h(0).cp(0, 1, 0.5).measure_all();
             // Set after the instructions, yet the expected text puts the phase line after the
             // register declarations and before the first gate.
             c.set_global_phase(0.25);
             return c;
         },
         std::string(kHead2) +
             "qreg q[2];\ncreg c[2];\n// global_phase: 0.25\nh q[0];\ncu1(0.5) q[0],q[1];\n"
             "measure q[0] -> c[0];\nmeasure q[1] -> c[1];\n",
         "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[2] q;\nbit[2] c;\ngphase(0.25);\nh q[0];\n"
         "cp(0.5) q[0],q[1];\nc[0] = measure q[0];\nc[1] = measure q[1];\n"},
    });
}

TEST(Exporter, EveryGateSpelling) {
    // One call per gate kind, targets out of order so their order shows.
    Circuit c(3);
    // Targets rotate over the three qubits, so a swapped or sorted target list would show in the
    // text.
    c.h(0).x(1).y(2).z(0).s(1).sdg(2).t(0).tdg(1).sx(2).sxdg(0).id(1);
    // Parameters print in plain decimal with every digit needed to read back the same double, so
    // -pi/2 and pi keep all 17 significant digits.
    c.rx(2, 0.5).ry(0, -1.5707963267948966).rz(1, 3.141592653589793).p(2, 0.125);
    // u prints as u3 in both versions; u2 keeps its own name.
    c.u2(0, 0.25, -0.75).u(1, 1, 2, 3);
    c.cx(2, 0).cz(0, 2).cy(1, 0).ch(0, 1).swap(2, 1);
    c.crx(1, 2, 0.1).cry(2, 1, 0.2).crz(0, 2, 0.3).cp(1, 0, 0.4);
    // cu3 stays cu3 in 2.0 but becomes the four-parameter cu with a zero fourth parameter in 3.0,
    // while cu with four parameters reads the same in both.
    c.cu3(2, 0, 1, 2, 3).cu(0, 1, 0.5, 0.25, -0.125, 4);
    c.ccx(2, 1, 0).cswap(0, 2, 1);

    // The shared pieces hold the lines both versions spell alike; only p, cp and cu3 differ, and
    // those lines are spliced between the pieces per version.
    const std::string common_head =
        "h q[0];\nx q[1];\ny q[2];\nz q[0];\ns q[1];\nsdg q[2];\nt q[0];\ntdg q[1];\nsx q[2];\nsxdg q[0];\n"
        "id q[1];\nrx(0.5) q[2];\nry(-1.5707963267948966) q[0];\nrz(3.141592653589793) q[1];\n";
    const std::string common_mid =
        "u2(0.25,-0.75) q[0];\nu3(1,2,3) q[1];\ncx q[2],q[0];\ncz q[0],q[2];\ncy q[1],q[0];\nch q[0],q[1];\n"
        "swap q[2],q[1];\ncrx(0.1) q[1],q[2];\ncry(0.2) q[2],q[1];\ncrz(0.3) q[0],q[2];\n";
    const std::string common_tail = "cu(0.5,0.25,-0.125,4) q[0],q[1];\nccx q[2],q[1],q[0];\ncswap q[0],q[2],q[1];\n";

    // In 2.0, p is written as u1 and cp as cu1.
    EXPECT_EQ(circuit_to_qasm(c, false), std::string(kHead2) + "qreg q[3];\n" + common_head + "u1(0.125) q[2];\n" +
                                             common_mid + "cu1(0.4) q[1],q[0];\ncu3(1,2,3) q[2],q[0];\n" +
                                             common_tail);
    EXPECT_EQ(circuit_to_qasm(c, true), std::string(kHead3) + "qubit[3] q;\n" + common_head + "p(0.125) q[2];\n" +
                                            common_mid + "cp(0.4) q[1],q[0];\ncu(1,2,3,0) q[2],q[0];\n" +
                                            common_tail);
}

// Values that C++ stream output would write in exponent form appear as plain decimals: 1e-7 as
// seven decimal places and 1e20 as a 21-digit integer. -0.0 keeps its sign, and integral values
// drop the decimal point.
TEST(Exporter, ParameterNumberForms) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1e-7, "0.0000001"},
        {1e20, "100000000000000000000"},
        {-0.0, "-0"},
        {0.0, "0"},
        {2.0, "2"},
        {0.1, "0.1"},
    };
    for (const auto& k : cases) {
        Circuit c(1);
        c.rx(0, k.value);
        EXPECT_EQ(circuit_to_qasm(c, true), std::string(kHead3) + "qubit[1] q;\nrx(" + k.text + ") q[0];\n")
            << k.text;
    }
}

TEST(Exporter, NoiseMeasurementAndReset) {
    check_texts({
        {"noise becomes a comment in the instruction text form",
         [] {
             Circuit c(3);
             // Noise has no OpenQASM statement, so both versions write it as a comment holding the
             // channel's text and its target qubits.
             c.add_noise(core::NoiseChannel::bit_flip(0.05), 2);
             c.add_noise(core::NoiseChannel::amplitude_damping(1.0), 0);
             return c;
         },
         std::string(kHead2) +
             "qreg q[3];\n// morva-sim noise: BitFlip { p: 0.05 } on q[2]\n"
             "// morva-sim noise: AmplitudeDamping { gamma: 1.0 } on q[0]\n",
         std::string(kHead3) +
             "qubit[3] q;\n// morva-sim noise: BitFlip { p: 0.05 } on q[2]\n"
             "// morva-sim noise: AmplitudeDamping { gamma: 1.0 } on q[0]\n"},
        {"a channel on several qubits lists them in its order",
         [] {
             Circuit c(3);
             // Sixteen entries hold the two-qubit 4x4 matrix row by row, at index r*4+c; setting
             // column 3-r puts ones on the antidiagonal, at indices 3, 6, 9 and 12, as the
             // expected text shows.
             core::ChannelMatrix xx(16);
             for (std::size_t r = 0; r < 4; ++r) xx[r * 4 + (3 - r)] = {1, 0};
             // The targets are listed as given, q[2] before q[0], not sorted.
             c.add_noise(core::NoiseChannel::unitary_mixture(2, {1.0}, {xx}), {2, 0});
             return c;
         },
         std::string(kHead2) + "qreg q[3];\n// morva-sim noise: UnitaryMixture { qubits: 2, probabilities: [1.0], "
                               "unitaries: [[(0.0, 0.0), (0.0, 0.0), (0.0, 0.0), (1.0, 0.0), (0.0, 0.0), (0.0, 0.0), "
                               "(1.0, 0.0), (0.0, 0.0), (0.0, 0.0), (1.0, 0.0), (0.0, 0.0), (0.0, 0.0), (1.0, 0.0), "
                               "(0.0, 0.0), (0.0, 0.0), (0.0, 0.0)]] } on q[2],q[0]\n",
         std::string(kHead3) + "qubit[3] q;\n// morva-sim noise: UnitaryMixture { qubits: 2, probabilities: [1.0], "
                               "unitaries: [[(0.0, 0.0), (0.0, 0.0), (0.0, 0.0), (1.0, 0.0), (0.0, 0.0), (0.0, 0.0), "
                               "(1.0, 0.0), (0.0, 0.0), (0.0, 0.0), (1.0, 0.0), (0.0, 0.0), (0.0, 0.0), (1.0, 0.0), "
                               "(0.0, 0.0), (0.0, 0.0), (0.0, 0.0)]] } on q[2],q[0]\n"},
        {"measure_all writes one line per qubit",
         [] {
             Circuit c(3);
             // With no cbits yet, measure_all on three qubits declares c[3] and writes one
             // measurement per qubit in qubit order.
             c.measure_all();
             return c;
         },
         std::string(kHead2) + "qreg q[3];\ncreg c[3];\nmeasure q[0] -> c[0];\nmeasure q[1] -> c[1];\n"
                               "measure q[2] -> c[2];\n",
         std::string(kHead3) + "qubit[3] q;\nbit[3] c;\nc[0] = measure q[0];\nc[1] = measure q[1];\n"
                               "c[2] = measure q[2];\n"},
        {"reset",
         [] {
             Circuit c(2);
             c.reset(1);
             return c;
         },
         std::string(kHead2) + "qreg q[2];\nreset q[1];\n", std::string(kHead3) + "qubit[2] q;\nreset q[1];\n"},
    });
}

TEST(Exporter, ClassicalControl) {
    check_texts({
        {"single-gate if in both versions, body in the version's spelling",
         [] {
             Circuit c(2);
             // A condition on bits {0,1} compares the whole register c with the value; 3.0 also
             // uses the one-line if form, but the body follows the version's spelling (u1 against
             // p).
             c.x(1).c_if_last({0, 1}, 2);
             c.p(0, 0.5).c_if_last({0, 1}, 1);
             return c;
         },
         std::string(kHead2) + "qreg q[2];\ncreg c[2];\nif (c == 2) x q[1];\nif (c == 1) u1(0.5) q[0];\n",
         std::string(kHead3) + "qubit[2] q;\nbit[2] c;\nif (c == 2) x q[1];\nif (c == 1) p(0.5) q[0];\n"},
        {"conditions on parts of the bits: one register per part, measurements against them",
         [] {
             Circuit c(2);
             // The conditions split the bits into ranges 0..2 and 3..4, so two registers are
             // declared in bit order. Each measurement then names its bit within its range: bit 0
             // is c0[0], and bit 4 is c1[1] because c1 starts at bit 3.
             c.measure(0, 0).measure(1, 4);
             c.x(0).c_if_last({3, 4}, 1);
             c.y(1).c_if_last({0, 1, 2}, 6);
             return c;
         },
         std::string(kHead2) +
             "qreg q[2];\ncreg c0[3];\ncreg c1[2];\nmeasure q[0] -> c0[0];\nmeasure q[1] -> c1[1];\n"
             "if (c1 == 1) x q[0];\nif (c0 == 6) y q[1];\n",
         std::string(kHead3) +
             "qubit[2] q;\nbit[3] c0;\nbit[2] c1;\nc0[0] = measure q[0];\nc1[1] = measure q[1];\n"
             "if (c1 == 1) x q[0];\nif (c0 == 6) y q[1];\n"},
        {"a condition on fewer bits than measured leaves the rest in a register of their own",
         [] {
             Circuit c(1);
             // The condition covers bit 0 only, so the measured bit 1 is left in its own one-bit
             // register c1; only the 2.0 text is checked.
             c.measure(0, 0).measure(0, 1);
             c.x(0).c_if_last({0}, 1);
             return c;
         },
         std::string(kHead2) +
             "qreg q[1];\ncreg c0[1];\ncreg c1[1];\nmeasure q[0] -> c0[0];\nmeasure q[0] -> c1[0];\n"
             "if (c0 == 1) x q[0];\n",
         ""},
        {"if/else with and without else; an empty else stays",
         [] {
             Circuit c(2);
             // Block if/else exists only in 3.0 (2.0 refuses it, see Faults), so the 2.0
             // expectation is blank.
             c.add_if_else({0, 1}, 3, body(2, [](Circuit& b) { b.x(0).measure(1, 0); }),
                           body(2, [](Circuit& b) { b.h(1); }));
             // A nullopt else writes no else block.
             c.add_if_else({0, 1}, 0, body(2, [](Circuit& b) { b.z(0); }), std::nullopt);
             // An else that is an empty list, not nullopt, is kept as an empty else block; with no
             // condition bits the expected text still compares against c.
             c.add_if_else({}, 0, {}, InstructionList{});
             return c;
         },
         "",
         std::string(kHead3) +
             "qubit[2] q;\nbit[2] c;\n"
             "if (c == 3) {\nx q[0];\nc[0] = measure q[1];\n}\nelse {\nh q[1];\n}\n"
             "if (c == 0) {\nz q[0];\n}\n"
             "if (c == 0) {\n}\nelse {\n}\n"},
        {"while loop without its cap; for loops; zero iterations write nothing",
         [] {
             Circuit c(1);
             // The while loop's cap (7 here) does not appear in the text; the condition on bit 0
             // with value 1 becomes c == 1.
             c.add_while_loop({0}, 1, body(1, [](Circuit& b) { b.x(0).measure(0, 0); }), 7);
             // n iterations become the range [0:n-1], so 3 gives [0:2]. Zero iterations write
             // nothing even with a body. One iteration with an empty body gives [0:0] and an empty
             // block.
             c.add_for_loop(3, body(1, [](Circuit& b) { b.h(0); }));
             c.add_for_loop(0, body(1, [](Circuit& b) { b.h(0); }));
             c.add_for_loop(1, {});
             return c;
         },
         "",
         std::string(kHead3) +
             "qubit[1] q;\nbit[1] c;\nwhile (c == 1) {\nx q[0];\nc[0] = measure q[0];\n}\n"
             "for int _ in [0:2] {\nh q[0];\n}\nfor int _ in [0:0] {\n}\n"},
        {"switch keeps case order, absent value is default",
         [] {
             Circuit c(2);
             std::vector<SwitchCase> cases;
             cases.push_back({0, body(2, [](Circuit& b) { b.x(0); })});
             cases.push_back({std::nullopt, body(2, [](Circuit& b) { b.y(1); })});
             // The largest 64-bit value prints in full, and the nullopt case prints as default in
             // its own place rather than moved to the end.
             cases.push_back({18446744073709551615ULL, {}});
             c.add_switch({0, 1}, std::move(cases));
             return c;
         },
         "",
         std::string(kHead3) +
             "qubit[2] q;\nbit[2] c;\nswitch (c) {\ncase 0 {\nx q[0];\n}\ndefault {\ny q[1];\n}\n"
             "case 18446744073709551615 {\n}\n}\n"},
        {"nested bodies use 3.0 forms; measure_all inside a body covers every qubit",
         [] {
             Circuit c(2);
             // Inside the while body, the condition on bit 0 alone splits the two bits measure_all
             // writes into registers c0 and c1, and measure_all still measures both qubits.
             InstructionList inner = body(2, [](Circuit& b) {
                 b.add_noise(core::NoiseChannel::phase_flip(0.5), 1);
                 b.cp(0, 1, 1.5).reset(0).measure_all();
                 b.x(0).c_if_last({0}, 1);
             });
             // The while loop sits inside a for loop's body, so the register layout has to be
             // found two levels deep.
             c.add_for_loop(2, body(2, [&](Circuit& b) { b.add_while_loop({0}, 0, inner, 3); }));
             return c;
         },
         "",
         // Bits named only inside bodies are declared all the same.
         std::string(kHead3) +
             "qubit[2] q;\nbit[1] c0;\nbit[1] c1;\nfor int _ in [0:1] {\nwhile (c0 == 0) {\n"
             "// morva-sim noise: PhaseFlip { p: 0.5 } on q[1]\ncp(1.5) q[0],q[1];\nreset q[0];\n"
             "c0[0] = measure q[0];\nc1[0] = measure q[1];\nif (c0 == 1) x q[0];\n}\n}\n"},
        {"a measurement only inside a loop body declares its register",
         [] {
             Circuit c(1);
             // The only measurement is inside the loop body, yet the register c is declared at the
             // top.
             c.add_for_loop(2, body(1, [](Circuit& b) { b.x(0).measure(0, 0); }));
             return c;
         },
         "", std::string(kHead3) + "qubit[1] q;\nbit[1] c;\nfor int _ in [0:1] {\nx q[0];\nc[0] = measure q[0];\n}\n"},
    });
}

TEST(Exporter, Faults) {
    // Kept in a variable because two checks expect it: the zero-iteration for loop and the
    // circuit-order check at the end.
    const std::string for3 = "QASM 2.0 doesn't support for loop; use to_qasm(\"3.0\")";
    struct FaultCase {
        std::string name;
        std::function<Circuit()> build;
        bool version3;
        std::string message;
    };
    const std::vector<FaultCase> cases = {
        {"if/else in 2.0",
         [] {
             Circuit c(1);
             // Refused in 2.0 even with empty bodies: the instruction kind alone decides.
             c.add_if_else({0}, 1, {}, std::nullopt);
             return c;
         },
         false, "QASM 2.0 doesn't support block-form if/else; use to_qasm(\"3.0\")"},
        {"while in 2.0, checked before the register",
         [] {
             Circuit c(1);
             // Bits {1,2} would lie beyond this circuit's measured bits, but the 2.0 refusal is
             // reported first.
             c.add_while_loop({1, 2}, 1, {}, 4);
             return c;
         },
         false, "QASM 2.0 doesn't support while loop; use to_qasm(\"3.0\")"},
        {"for of zero iterations in 2.0",
         [] {
             Circuit c(1);
             // Refused in 2.0 even though 3.0 writes nothing at all for a zero-iteration loop.
             c.h(0).add_for_loop(0, {});
             return c;
         },
         false, for3},
        {"switch in 2.0",
         [] {
             Circuit c(1);
             c.add_switch({0}, {});
             return c;
         },
         false, "QASM 2.0 doesn't support switch; use to_qasm(\"3.0\")"},
        {"while register out of order",
         [] {
             Circuit c(1);
             // Descending bits cannot form a register, so 3.0 refuses as well.
             c.add_while_loop({1, 0}, 1, {}, 4);
             return c;
         },
         true,
         "QASM export: WhileLoop cbit_indices [1, 0] are not consecutive ascending bits; no classical register "
         "expresses them"},
        {"switch register with a gap, nested in a for loop",
         [] {
             Circuit c(1);
             // A switch nested in a loop body is checked the same way as a top-level one; {0,2}
             // skips bit 1.
             InstructionList inner = body(1, [](Circuit& b) { b.add_switch({0, 2}, {}); });
             c.add_for_loop(1, std::move(inner));
             return c;
         },
         true,
         "QASM export: Switch cbit_indices [0, 2] are not consecutive ascending bits; no classical register "
         "expresses them"},
        {"overlapping conditions, the second inside a body",
         [] {
             Circuit c(2);
             c.x(0).c_if_last({0, 1}, 1);
             // Conditions at different nesting levels still have to fit one layout, and {0,1} and
             // {1,2} share bit 1.
             c.add_for_loop(1, body(2, [](Circuit& b) { b.add_if_else({1, 2}, 0, {}, std::nullopt); }));
             return c;
         },
         true,
         "QASM export: IfEq cbit_indices [0, 1] and IfElse cbit_indices [1, 2] overlap; no layout of classical "
         "registers expresses both"},
        {"a condition inside another's bits",
         [] {
             Circuit c(2);
             // Containment counts as overlap too: {1} lies inside {0,1,2} but is not one of the
             // registers that layout would need.
             c.x(0).c_if_last({0, 1, 2}, 1);
             c.x(1).c_if_last({1}, 1);
             return c;
         },
         false,
         "QASM export: IfEq cbit_indices [0, 1, 2] and IfEq cbit_indices [1] overlap; no layout of classical "
         "registers expresses both"},
        {"if value wider than its bits",
         [] {
             Circuit c(1);
             // Two bits hold 0 to 3, so 4 cannot be compared against them.
             c.x(0).c_if_last({0, 1}, 4);
             return c;
         },
         false, "QASM export: IfEq value 4 does not fit its 2 cbit_indices [0, 1]"},
        {"non-finite gate parameter",
         [] {
             Circuit c(1);
             // The message quotes the instruction's text form, here showing the parameter as inf.
             c.h(0).rx(0, std::numeric_limits<double>::infinity());
             return c;
         },
         false,
         "QASM export: ApplyGate { gate: Rx(inf), targets: [0] } has a non-finite parameter, which OpenQASM cannot "
         "write"},
        {"NaN parameter inside a single-gate if",
         [] {
             Circuit c(1);
             // A gate wrapped in a single-gate if is checked for non-finite parameters like a bare
             // one.
             c.u(0, 1.0, std::numeric_limits<double>::quiet_NaN(), 0.0).c_if_last({0}, 1);
             return c;
         },
         true,
         "QASM export: ApplyGate { gate: U(1.0, NaN, 0.0), targets: [0] } has a non-finite parameter, which OpenQASM "
         "cannot write"},
        {"a bit measure_all dropped from the register",
         [] {
             Circuit c(2);
             // measure_all leaves a two-bit register, per the message, so the earlier measurement
             // into bit 3 has no register that could hold it.
             c.measure(0, 3).measure_all();
             return c;
         },
         false,
         "QASM export: Measure { qubit: 0, cbit: 3 } names classical bit 3, beyond the 2 classical bits measure_all "
         "left; an OpenQASM register cannot drop it"},
        // The same in a body: the text would read back with the bit in the register.
        {"a body's bit measure_all dropped from the register",
         [] {
             Circuit c(2);
             // The body is given directly as an initializer list holding one Measure into bit 4.
             c.add_for_loop(1, {simulator::Measure{1, 4}}).measure_all();
             return c;
         },
         true,
         "QASM export: Measure { qubit: 1, cbit: 4 } names classical bit 4, beyond the 2 classical bits measure_all "
         "left; an OpenQASM register cannot drop it"},
        {"non-finite phase in 3.0",
         [] {
             Circuit c(1);
             // -inf has no 3.0 gphase form, so 3.0 refuses it.
             c.set_global_phase(-std::numeric_limits<double>::infinity());
             return c;
         },
         true, "QASM export: global_phase -inf has no OpenQASM form"},
        {"single-gate if around a measurement",
         [] {
             Circuit c(1);
             // set_instructions bypasses the builder, so an IfEq whose body is not a gate reaches
             // the internal fault, which export_fault reports with its prefix.
             c.set_instructions({simulator::IfEq{{0}, 1, Instruction(simulator::Measure{0, 0})}});
             return c;
         },
         true,
         "internal: QASM export: IfEq.body 는 단일 ApplyGate 이어야 합니다 (got Measure { qubit: 0, cbit: 0 })"},
        {"gate with too few targets",
         [] {
             Circuit c(2);
             // The builder would not make a CNOT with one target; set_instructions does, and the
             // arity check throws an internal fault.
             c.set_instructions({ApplyGate{make_gate(GateKind::CNOT), {0}}});
             return c;
         },
         true,
         "internal: QASM export: ApplyGate { gate: CNOT, targets: [0] } has 1 targets, the gate needs 2"},
    };
    // Each refusal is compared as text, with the name streamed on failure.
    for (const auto& k : cases) {
        EXPECT_EQ(export_fault(k.build(), k.version3), k.message) << k.name;
    }
    // The first unexportable instruction decides, in circuit order.
    Circuit c(2);
    // Both loops are refused in 2.0, and the for loop comes first, so its message is the one
    // reported.
    c.add_for_loop(1, {}).add_while_loop({0}, 0, {}, 1);
    EXPECT_EQ(export_fault(c, false), for3);
}

// ---- Round trips through the importer ----

// Final state of the gate instructions, times e^{i global_phase}.
std::vector<core::Complex<double>> final_state(const Circuit& c) {
    // Applies only the gate instructions to a fresh state vector and records a test failure for
    // anything else, then multiplies every amplitude by e^{i global_phase}. A phase the importer
    // moves into global_phase still compares equal this way.
    core::StateVector<double> sv(c.n_qubits());
    for (const Instruction& ins : c.instructions()) {
        const auto* g = ins.get_if<ApplyGate>();
        if (g == nullptr) {
            ADD_FAILURE() << "not a gate: " << simulator::instruction_text(ins);
            continue;
        }
        core::apply_gate_typed(sv, g->gate, g->targets);
    }
    // e^{i phi} built as cos(phi) + i sin(phi).
    const core::Complex<double> phase{std::cos(c.global_phase()), std::sin(c.global_phase())};
    auto amps = sv.amplitudes();
    for (auto& a : amps) a = phase * a;
    return amps;
}

// A layer that leaves every amplitude distinct, so each gate acts visibly.
void prepare(Circuit& c) {
    // The angles depend on the qubit: q=0 gets ry 0.3 and rz 0.7, q=1 gets 0.7 and 0.5, q=2 gets
    // 1.1 and 0.3. The entangling cx and the extra ry then mix the amplitudes. Needs at least
    // three qubits, since it touches qubit 2 directly.
    for (std::size_t q = 0; q < c.n_qubits(); ++q) c.ry(q, 0.3 + 0.4 * q).rz(q, 0.7 - 0.2 * q);
    c.cx(0, 1).ry(2, 1.1);
}

Circuit one_gate(GateKind kind) {
    Circuit c(3);
    prepare(c);
    // The same four arguments go to every kind; the slots past the kind's own parameter count are
    // zeroed so they hold zeros rather than leftover arguments.
    core::Gate g = make_gate(kind, 0.37, -1.21, 2.05, 0.61);
    for (std::size_t i = g.n_params(); i < g.params.size(); ++i) g.params[i] = 0.0;
    // The gate takes the first n_qubits entries: a one-qubit gate acts on 2, a two-qubit gate on
    // (2,0), a three-qubit gate on (2,0,1). A gate on more than three qubits would read past the
    // array.
    const std::size_t order[] = {2, 0, 1};
    c.add_gate(g, std::span<const std::size_t>(order, g.n_qubits()));
    return c;
}

// Kinds whose instruction, with phase 0, comes back equal after import; for the rest only the
// final state is compared.
bool kept_by_import(GateKind k) {
    switch (k) {
        case GateKind::H: case GateKind::X: case GateKind::Y: case GateKind::Z: case GateKind::S:
        case GateKind::Sdg: case GateKind::T: case GateKind::Tdg: case GateKind::Id: case GateKind::Rx:
        case GateKind::Ry: case GateKind::Rz: case GateKind::U: case GateKind::CNOT: case GateKind::CZ:
        case GateKind::SWAP: case GateKind::Toffoli: case GateKind::Fredkin:
            return true;
        default:
            return false;
    }
}

TEST(ExporterRoundTrip, EveryGateKindGivesTheSameState) {
    // Walks every gate kind by its index, from 0 up to kGateKindCount-1.
    for (std::size_t k = 0; k < core::kGateKindCount; ++k) {
        const auto kind = static_cast<GateKind>(k);
        const Circuit original = one_gate(kind);
        const auto want = final_state(original);
        for (const bool v3 : {false, true}) {
            const std::string text = circuit_to_qasm(original, v3);
            // The label holds the gate's text, the version and the whole exported program, so a
            // failure shows what was parsed.
            const std::string label = core::gate_text(original.instructions().back().get_if<ApplyGate>()->gate) +
                                      (v3 ? " (3.0)\n" : " (2.0)\n") + text;
            // A placeholder; it is replaced by the parsed circuit or skipped when parsing throws.
            Circuit back(0);
            try {
                back = parse_qasm(text);
            } catch (const QasmError& e) {
                ADD_FAILURE() << label << e.what();
                // A parse failure is recorded, and the loop moves on to the other version.
                continue;
            }
            ASSERT_EQ(back.n_qubits(), 3u) << label;
            // No measurement was added, so no classical bits may appear.
            EXPECT_EQ(back.n_cbits(), 0u) << label;
            if (kept_by_import(kind)) {
                EXPECT_TRUE(back.instructions() == original.instructions()) << label;
                // For these kinds the import must not have shifted any phase into global_phase.
                EXPECT_EQ(back.global_phase(), 0.0) << label;
            }
            const auto got = final_state(back);
            // Amplitudes agree to 1e-12 in both real and imaginary parts, allowing for rounding in
            // decompositions.
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_NEAR(got[i].re, want[i].re, 1e-12) << label << "amplitude " << i;
                EXPECT_NEAR(got[i].im, want[i].im, 1e-12) << label << "amplitude " << i;
            }
        }
    }
}

TEST(ExporterRoundTrip, ParametersReadBackBitForBit) {
    // The values test exact read-back: 1e15+0.5 needs 17 digits, 5e-324 is the smallest subnormal,
    // and -0.0 must keep its sign.
    for (const double v : {1e-7, 0.1, -1.5707963267948966, 1e15 + 0.5, 123456.789, 5e-324, -0.0}) {
        Circuit c(1);
        c.rz(0, v);
        // For -0.0 (which compares equal to 0.0) the phase is plain 0.0, the form that writes no
        // phase line; the other values set a matching phase.
        c.set_global_phase(v == 0.0 ? 0.0 : v);
        const Circuit back = parse_qasm(circuit_to_qasm(c, true));
        const double got = back.instructions().at(0).get_if<ApplyGate>()->gate.params[0];
        // -0.0 == 0.0 is true, so only signbit can tell whether the sign was lost.
        EXPECT_EQ(std::signbit(got), std::signbit(v)) << v;
        EXPECT_EQ(got, v) << v;
        EXPECT_EQ(back.global_phase(), c.global_phase()) << v;
    }
}

TEST(ExporterRoundTrip, ControlFlowIn30) {
    Circuit c(3);
    c.h(0).cx(0, 1).measure(0, 0).measure(1, 1);
    c.x(2).c_if_last({0, 1}, 3);
    c.add_if_else({0, 1}, 1, body(3, [](Circuit& b) { b.x(0).measure(0, 1); }),
                  body(3, [](Circuit& b) { b.rz(1, 0.25).reset(1); }));
    c.add_if_else({0, 1}, 2, body(3, [](Circuit& b) { b.z(2); }), std::nullopt);
    c.add_if_else({0, 1}, 0, {}, InstructionList{});
    c.add_while_loop({0, 1}, 1, body(3, [](Circuit& b) { b.h(0).measure(0, 0); }), 256);
    c.add_for_loop(3, body(3, [](Circuit& b) {
        b.y(1);
        b.add_for_loop(2, body(3, [](Circuit& i) { i.t(0); }));
    }));
    std::vector<SwitchCase> cases;
    cases.push_back({2, body(3, [](Circuit& b) { b.swap(0, 2); })});
    cases.push_back({std::nullopt, body(3, [](Circuit& b) { b.ccx(0, 1, 2).measure(2, 0); })});
    cases.push_back({0, {}});
    c.add_switch({0, 1}, std::move(cases));
    c.add_noise(core::NoiseChannel::depolarizing(0.1), 1);
    c.reset(2).measure(2, 1);
    c.set_global_phase(0.5);

    // Exported as 3.0 because the control flow has no 2.0 form.
    const Circuit back = parse_qasm(circuit_to_qasm(c, true));
    InstructionList want = c.instructions();
    // Noise has no OpenQASM form and is dropped on the way.
    std::erase_if(want, [](const Instruction& i) { return i.is<simulator::ApplyNoise>(); });
    // The text comparison gives a readable diff on failure; the equality below is the exact check.
    EXPECT_EQ(simulator::instruction_list_text(back.instructions()), simulator::instruction_list_text(want));
    EXPECT_TRUE(back.instructions() == want);
    EXPECT_EQ(back.n_qubits(), 3u);
    // Two classical bits, as measured, because the while loop and switch conditions read the same
    // range {0,1}.
    EXPECT_EQ(back.n_cbits(), 2u);
    EXPECT_EQ(back.global_phase(), 0.5);
}

TEST(ExporterRoundTrip, MeasurementsAndSingleGateIfIn20) {
    Circuit c(3);
    c.h(0).measure(0, 2).reset(0).rx(1, 0.75);
    // Conditions on {0,1,2} and {3,4} split the five bits into two registers, which 2.0 compares
    // whole.
    c.x(1).c_if_last({0, 1, 2}, 5);
    c.u(2, 1, 2, 3).c_if_last({0, 1, 2}, 1);
    c.y(0).c_if_last({3, 4}, 2);
    // The measurement into bit 4 makes five cbits in all.
    c.measure(0, 0).measure(1, 1).measure(2, 4);
    const Circuit back = parse_qasm(circuit_to_qasm(c, false));
    EXPECT_EQ(simulator::instruction_list_text(back.instructions()), simulator::instruction_list_text(c.instructions()));
    EXPECT_TRUE(back.instructions() == c.instructions());
    EXPECT_EQ(back.n_cbits(), 5u);
}

// A program's classical registers come back with their names and widths, in
// both versions, measured or not; a condition on one bit reads that bit (3.0).
TEST(ExporterRoundTrip, DeclaredRegistersKeepNamesAndWidths) {
    struct Case {
        std::string name;
        std::string source;
        bool version3;
        // Cases compare only this tail because the head depends only on the version.
        std::string want;  // the text after the header and qubit register
    };
    const std::vector<Case> cases = {
        {"unmeasured bit", "OPENQASM 3; qubit[2] q; bit[2] c; c[0] = measure q[0];", true,
         "bit[2] c;\nc[0] = measure q[0];\n"},
        {"two registers", "OPENQASM 2.0; qreg q[2]; creg m[1]; creg out[2]; measure q -> out; measure q[0] -> m[0];",
         false, "creg m[1];\ncreg out[2];\nmeasure q[0] -> out[0];\nmeasure q[1] -> out[1];\nmeasure q[0] -> m[0];\n"},
        {"whole-register and one-bit conditions",
         "OPENQASM 3; qubit[2] q; bit[2] c; bit f; c = measure q; if (c == 2) x q[0]; if (c[1] == 1) { h q[1]; } "
         "while (!f) { f = measure q[0]; }",
         true,
         "bit[2] c;\nbit[1] f;\nc[0] = measure q[0];\nc[1] = measure q[1];\nif (c == 2) x q[0];\n"
         "if (c[1] == 1) {\nh q[1];\n}\nwhile (f == 0) {\nf[0] = measure q[0];\n}\n"},
    };
    for (const Case& c : cases) {
        const Circuit circuit = parse_qasm(c.source);
        const std::string text = circuit_to_qasm(circuit, c.version3);
        const std::string head = c.version3 ? std::string(kHead3) + "qubit[2] q;\n" : std::string(kHead2) + "qreg q[2];\n";
        EXPECT_EQ(text, head + c.want) << c.name;
        const Circuit back = parse_qasm(text);
        // Reparsing the exported text must give the same registers, cbit count and instructions as
        // the first parse.
        EXPECT_EQ(back.classical_registers(), circuit.classical_registers()) << c.name;
        EXPECT_EQ(back.n_cbits(), circuit.n_cbits()) << c.name;
        EXPECT_TRUE(back.instructions() == circuit.instructions()) << c.name;
    }
}

// Where the declared registers cannot express what the circuit became, the
// layout of conditions takes over, and bits added past them get a register.
TEST(Exporter, DeclaredRegistersGiveWayWhenTheyCannotExpressTheCircuit) {
    Circuit added = parse_qasm("OPENQASM 3; qubit[2] q; bit m;");
    // The measurement into bit 2 lies past the declared m (bit 0), so the new register c covers
    // bits 1 and 2, and bit 2 is c[1].
    added.measure(1, 2);
    EXPECT_EQ(circuit_to_qasm(added, true),
              std::string(kHead3) + "qubit[2] q;\nbit[1] m;\nbit[2] c;\nc[1] = measure q[1];\n");
    Circuit across = parse_qasm("OPENQASM 3; qubit q; bit a; bit b;");
    // One value read across a and b cannot be written with two one-bit registers, so a single
    // register c covering both replaces them.
    across.x(0).c_if_last({0, 1}, 3);  // reads both registers as one value
    EXPECT_EQ(circuit_to_qasm(across, true), std::string(kHead3) + "qubit[1] q;\nbit[2] c;\nif (c == 3) x q[0];\n");
    Circuit one_bit = parse_qasm("OPENQASM 2.0; qreg q[1]; creg c[2];");
    // 2.0 compares whole registers only, so the declared c[2] is split into c0 and c1, and the
    // condition is written against c1.
    one_bit.x(0).c_if_last({1}, 1);  // 2.0 compares whole registers only
    EXPECT_EQ(circuit_to_qasm(one_bit, false),
              std::string(kHead2) + "qreg q[1];\ncreg c0[1];\ncreg c1[1];\nif (c1 == 1) x q[0];\n");
}

}  // namespace
}  // namespace lumo::qasm
