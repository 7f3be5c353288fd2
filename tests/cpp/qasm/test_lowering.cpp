/*
 * Checks that parse_qasm lowers OpenQASM 2 and 3 source into the expected simulator Circuit. Most
 * tests pair a source with a lambda that builds the wanted circuit through the same Circuit
 * builder calls. check() runs both, and expect_same compares instructions, qubit and bit counts,
 * and global phase. Error tests compare the whole text of the thrown QasmError through
 * import_error. Other tests read single instructions directly to cover NaN, loop iteration counts,
 * very wide gate definitions, large flat programs and inputs built to grow out of bounds when
 * gates are inlined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "qasm/lowering.hpp"
#include "simulator/circuit.hpp"

namespace lumo::qasm {
namespace {

using simulator::Circuit;
using simulator::InstructionList;

// These are compared with ==, so they must equal the π/2 and π/4 that lowering produces down to
// the last bit.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQuarterPi = 0.7853981633974483;

// parse_qasm throws lex, parse and lowering errors alike as QasmError, so every stage's message
// comes back through here. A source that imports without error returns "no error".
std::string import_error(std::string_view text) {
    try {
        parse_qasm(text);
    } catch (const QasmError& e) {
        return e.what();
    }
    return "no error";
}

// Instructions built directly with the circuit builders, for block bodies.
InstructionList body(std::size_t n_qubits, const std::function<void(Circuit&)>& build) {
    Circuit c(n_qubits);
    build(c);
    return c.take_instructions();
}

struct Expected {
    std::string source;
    std::size_t n_qubits;
    std::function<void(Circuit&)> build;  // builds the expected instructions, cbits and phase
};

// Sums the sizes of every declared classical register, measured or not.
std::size_t declared_bits(const Circuit& c) {
    std::size_t total = 0;
    for (const simulator::CregDeclaration& r : c.classical_registers()) total += r.size;
    return total;
}

void expect_same(const Circuit& got, const Circuit& want, const std::string& source) {
    EXPECT_EQ(simulator::instruction_list_text(got.instructions()),
              simulator::instruction_list_text(want.instructions()))
        << source;
    // The text comparison above gives a readable diff on failure; this equality is the exact
    // check.
    EXPECT_TRUE(got.instructions() == want.instructions()) << source;
    EXPECT_EQ(got.n_qubits(), want.n_qubits()) << source;
    // Declared registers reach the count; the expected circuits state only measured bits.
    EXPECT_EQ(got.n_cbits(), std::max(want.n_cbits(), declared_bits(got))) << source;
    // The phase is compared exactly, with no tolerance.
    EXPECT_EQ(got.global_phase(), want.global_phase()) << source;
}

// Builds the wanted circuit before lowering the source. A QasmError is turned into a failure
// naming the source and message, so the remaining rows still run.
void check(const std::vector<Expected>& cases) {
    for (const auto& c : cases) {
        Circuit want(c.n_qubits);
        c.build(want);
        try {
            expect_same(parse_qasm(c.source), want, c.source);
        } catch (const QasmError& e) {
            ADD_FAILURE() << c.source << "\n" << e.what();
        }
    }
}

TEST(Lowering, ProgramsAndBroadcasting) {
    // Registers are flattened in declaration order. With qreg a[2] then b[3], a holds qubits 0 and
    // 1 and b holds 2 to 4, so b[1] is 3 and b[2] is 4. creg x[1] then y[2] makes y[1] bit 2. A
    // single qubit paired with a register repeats over each element, and two registers pair
    // element by element. Barriers emit nothing. A creg may be used before its declaration.
    // Measure and reset on zero-width registers emit nothing.
    check({
        {"OPENQASM 2.0; include \"qelib1.inc\"; qreg q[2]; creg c[2]; h q[0]; cx q[0],q[1]; measure q -> c;", 2,
         [](Circuit& c) { c.h(0).cx(0, 1).measure(0, 0).measure(1, 1); }},
        // Unused classical registers add no bits.
        {"OPENQASM 3; include \"stdgates.inc\"; qubit[2] q; bit[5] c; bit d; measure q[1] -> c[0];", 2,
         [](Circuit& c) { c.measure(1, 0); }},
        {"OPENQASM 2.0; qreg a[2]; qreg b[3]; creg x[1]; creg y[2]; x b[1]; y a; measure b[2] -> y[1];", 5,
         [](Circuit& c) { c.x(3).y(0).y(1).measure(4, 2); }},
        {"OPENQASM 2.0; qreg q[2]; qreg r[3]; cx q[0], r;", 5, [](Circuit& c) { c.cx(0, 2).cx(0, 3).cx(0, 4); }},
        {"OPENQASM 2.0; qreg q[3]; h q; barrier q; reset q[1]; c = measure q; creg c[3];", 3,
         [](Circuit& c) { c.h(0).h(1).h(2).reset(1).measure(0, 0).measure(1, 1).measure(2, 2); }},
        {"OPENQASM 2.0; qreg q[3]; qreg r[3]; cx q, r; ccx q[0], q[1], r;", 6,
         [](Circuit& c) { c.cx(0, 3).cx(1, 4).cx(2, 5).ccx(0, 1, 3).ccx(0, 1, 4).ccx(0, 1, 5); }},
        // Declarations are gathered first; a user gate named like a built-in is never used.
        {"OPENQASM 2.0; h q[0]; gate h a { x a; } qreg q[1];", 1, [](Circuit& c) { c.h(0); }},
        {"OPENQASM 3; qubit q; qubit[0] e; measure e -> d; reset e; bit[0] d;", 1, [](Circuit&) {}},
    });
}

TEST(Lowering, LibraryExpansions) {
    const double a = 0.3, b = -1.1, d = 2.5, g = 0.7;
    // u2(φ, λ) becomes u(π/2, φ, λ), and p, u1 and phase become u(0, 0, λ). u0 becomes id. sx
    // becomes rx(π/2) with global phase π/4. In the second sx row, the π/4 of sx and −π/4 of sxdg
    // cancel, leaving gphase's 0.5. toffoli and fredkin are ccx and cswap. cy is sdg, cx, s on the
    // target.
    check({
        {"OPENQASM 2.0; qreg q[1]; U(0.3, -1.1, 2.5) q[0]; u(0.3, -1.1, 2.5) q[0]; u3(0.3, -1.1, 2.5) q[0];", 1,
         [&](Circuit& c) { c.u(0, a, b, d).u(0, a, b, d).u(0, a, b, d); }},
        {"OPENQASM 2.0; qreg q[1]; u2(0.1, 0.2) q[0]; p(0.3) q[0]; u1(0.3) q[0]; phase(0.3) q[0];", 1,
         [&](Circuit& c) { c.u(0, kHalfPi, 0.1, 0.2).u(0, 0, 0, a).u(0, 0, 0, a).u(0, 0, 0, a); }},
        {"OPENQASM 2.0; qreg q[1]; h(0.3) q[0]; s q[0]; t q[0]; x q[0]; y q[0]; z q[0]; id q[0]; u0(1.0) q[0]; "
         "sdg q[0]; tdg q[0]; rx(0.3) q[0]; ry(0.3) q[0]; rz(0.3) q[0];",
         1, [&](Circuit& c) { c.h(0).s(0).t(0).x(0).y(0).z(0).id(0).id(0).sdg(0).tdg(0).rx(0, a).ry(0, a).rz(0, a); }},
        {"OPENQASM 2.0; qreg q[1]; sx q[0];", 1,
         [](Circuit& c) { c.rx(0, kHalfPi).set_global_phase(kQuarterPi); }},
        {"OPENQASM 2.0; qreg q[1]; sx q[0]; sxdg q[0]; gphase(0.5);", 1,
         [](Circuit& c) { c.rx(0, kHalfPi).rx(0, -kHalfPi).set_global_phase(0.5); }},
        {"OPENQASM 2.0; qreg q[3]; CX q[0], q[1]; cz q[1], q[2]; swap q[2], q[0]; toffoli q[0], q[1], q[2]; "
         "fredkin q[2], q[1], q[0]; cswap q[0], q[1], q[2];",
         3, [](Circuit& c) { c.cx(0, 1).cz(1, 2).swap(2, 0).ccx(0, 1, 2).cswap(2, 1, 0).cswap(0, 1, 2); }},
        {"OPENQASM 2.0; qreg q[2]; cy q[0], q[1];", 2, [](Circuit& c) { c.sdg(1).cx(0, 1).s(1); }},
        {"OPENQASM 2.0; qreg q[2]; ch q[1], q[0];", 2,
         [](Circuit& c) { c.s(0).h(0).t(0).cx(1, 0).tdg(0).h(0).sdg(0); }},
        {"OPENQASM 2.0; qreg q[2]; crz(0.3) q[0], q[1]; cry(0.3) q[0], q[1];", 2,
         [&](Circuit& c) {
             // crz(θ) is rz(θ/2) on the target, cx, rz(−θ/2), cx. With θ = 0.3 the angles are 0.15
             // and −0.15. cry has the same shape with ry.
             c.rz(1, a * 0.5).cx(0, 1).rz(1, a * -0.5).cx(0, 1);
             c.ry(1, a * 0.5).cx(0, 1).ry(1, a * -0.5).cx(0, 1);
         }},
        {"OPENQASM 2.0; qreg q[2]; crx(0.3) q[0], q[1];", 2,
         [&](Circuit& c) {
             // crx puts u(0, 0, π/2) on the target, then wraps u(−θ/2, 0, 0) between two cx, and
             // ends with u(θ/2, −π/2, 0).
             c.u(1, 0, 0, kHalfPi).cx(0, 1).u(1, a * -0.5, 0, 0).cx(0, 1).u(1, a * 0.5, -kHalfPi, 0);
         }},
        {"OPENQASM 2.0; qreg q[2]; cp(0.3) q[0], q[1]; cu1(0.3) q[1], q[0];", 2,
         [&](Circuit& c) {
             // cp puts phase θ/2 on the control, then −θ/2 and θ/2 on the target around the two
             // cx. cu1 below has its operands reversed, so the roles of qubits 0 and 1 swap.
             c.u(0, 0, 0, a * 0.5).cx(0, 1).u(1, 0, 0, a * -0.5).cx(0, 1).u(1, 0, 0, a * 0.5);
             c.u(1, 0, 0, a * 0.5).cx(1, 0).u(0, 0, 0, a * -0.5).cx(1, 0).u(0, 0, 0, a * 0.5);
         }},
        {"OPENQASM 2.0; qreg q[2]; cu3(0.3, -1.1, 2.5) q[0], q[1]; cu(0.3, -1.1, 2.5, 0.7) q[1], q[0];", 2,
         [&](Circuit& c) {
             // cu3(θ, φ, λ) puts phase (φ+λ)/2 on the control and (λ−φ)/2 on the target. With φ =
             // −1.1 and λ = 2.5 these are 0.7 and 1.8.
             const auto cu3 = [&](std::size_t ctl, std::size_t tgt) {
                 c.u(ctl, 0, 0, (b + d) * 0.5).u(tgt, 0, 0, (d - b) * 0.5).cx(ctl, tgt);
                 c.u(tgt, a * -0.5, 0, (b + d) * -0.5).cx(ctl, tgt).u(tgt, a * 0.5, b, 0);
             };
             cu3(0, 1);
             // cu's fourth parameter becomes a phase u(0, 0, γ) on the control, emitted before its
             // cu3 part.
             c.u(1, 0, 0, g);
             cu3(1, 0);
         }},
    });
}

// Gate bodies are inlined. In g(t, t) the last binding wins, so t is 0.5 and rz(t*2) is rz(1.0).
// Inside the body, x r reaches the global register r, which is qubit 2. For out(pi), b gets
// rx(π/2) and a gets rx(−π).
TEST(Lowering, UserGatesAndExpressions) {
    // -2^2 + 2^-1 is 4.5, so unary minus binds tighter than ^: (−2)^2 + 0.5. 1/0 and 1e400 become
    // infinity. sqrt(4)·ln(exp(1)) + 0 + 1 + 0 is 3, and .5e1 is 5.
    check({
        {"OPENQASM 2.0; qreg q[3]; gate maj a, b, c { cx c, b; cx c, a; ccx a, b, c; } maj q[0], q[1], q[2];", 3,
         [](Circuit& c) { c.cx(2, 1).cx(2, 0).ccx(0, 1, 2); }},
        // Parameters bind by name; a repeated name binds the last value; globals stay visible.
        {"OPENQASM 2.0; qreg q[2]; qreg r[1]; gate g(t, t) a { rz(t*2) a; x r; } g(0.25, 0.5) q[1];", 3,
         [](Circuit& c) { c.rz(1, 1.0).x(2); }},
        {"OPENQASM 2.0; qreg q[2]; gate in(th) a { rx(th) a; } gate out(th) a, b { in(th/2) b; in(-th) a; } "
         "out(pi) q[0], q[1]; in(1) q;",
         2, [](Circuit& c) { c.rx(1, 3.141592653589793 / 2).rx(0, -3.141592653589793).rx(0, 1.0).rx(1, 1.0); }},
        {"OPENQASM 3; qubit q; rz(-2^2 + 2^-1) q; rz(1/0) q; rz(sqrt(4) * ln(exp(1)) + sin(0) + cos(0) + tan(0)) q;", 1,
         [](Circuit& c) { c.rz(0, 4.5).rz(0, HUGE_VAL).rz(0, 3.0); }},
        {"OPENQASM 3; qubit q; rz(-pi/2) q; rz(2*-pi) q; rz(1e400) q; rz(.5e1) q;", 1,
         [](Circuit& c) {
             c.rz(0, -3.141592653589793 / 2).rz(0, 2 * -3.141592653589793).rz(0, HUGE_VAL).rz(0, 5.0);
         }},
    });
}

// Declared classical registers keep their widths (and names, for the
// exporter), measured or not.
TEST(Lowering, DeclaredClassicalRegistersKeepTheirBits) {
    using simulator::CregDeclaration;
    struct Case {
        std::string source;
        std::size_t n_cbits;
        std::vector<CregDeclaration> registers;
    };
    // Registers are listed in declaration order with their widths, including a zero-width one. A
    // program with no bit declarations has none.
    const std::vector<Case> cases = {
        {"OPENQASM 3; qubit[2] q; bit[2] c; c[0] = measure q[0];", 2, {{"c", 2}}},
        {"OPENQASM 2.0; qreg q[1]; creg m[3]; creg c[1];", 4, {{"m", 3}, {"c", 1}}},
        {"OPENQASM 3; qubit q; bit[0] e; bit f;", 1, {{"e", 0}, {"f", 1}}},
        {"OPENQASM 3; qubit q;", 0, {}},
    };
    for (const Case& c : cases) {
        const Circuit got = parse_qasm(c.source);
        EXPECT_EQ(got.n_cbits(), c.n_cbits) << c.source;
        EXPECT_EQ(got.classical_registers(), c.registers) << c.source;
    }
}

// A loop whose body reads its variable is unrolled, value by value; one
// that does not stays one ForLoop of the repeated body.
TEST(Lowering, ForLoopVariablesAndSets) {
    // Ranges include their stop. [0:2] gives 0, 1, 2, hence rx angles 0, 0.5 and 1.0. [3:-2:0]
    // gives 3 then 1, so cx(3, 0) and cx(1, 2). A body that ignores its variable over {1, 3}
    // becomes one two-iteration ForLoop, and an empty set emits nothing.
    check({
        {"OPENQASM 3; qubit q; for uint i in [0:2] { rx(i * 0.5) q; }", 1,
         [](Circuit& c) { c.rx(0, 0.0).rx(0, 0.5).rx(0, 1.0); }},
        {"OPENQASM 3; qubit[6] q; for i in {0, 2, 5} { h q[i]; }", 6, [](Circuit& c) { c.h(0).h(2).h(5); }},
        {"OPENQASM 3; qubit[4] q; for int[32] i in [3:-2:0] { cx q[i], q[3 - i]; }", 4,
         [](Circuit& c) { c.cx(3, 0).cx(1, 2); }},
        {"OPENQASM 3; qubit q; for int[32] i in {1, 3} { x q; } for i in {} { x q; }", 1,
         [](Circuit& c) { c.add_for_loop(2, body(1, [](Circuit& b) { b.x(0); })); }},
        {"OPENQASM 3; qubit[2] q; bit[2] c; for i in [0:1] { h q[i]; c[i] = measure q[i]; }", 2,
         [](Circuit& c) { c.h(0).measure(0, 0).h(1).measure(1, 1); }},
        // Nested loops: the inner variable shadows the outer one of the same name.
        {"OPENQASM 3; qubit[4] q; for i in [0:1] { for j in [2:3] { cx q[i], q[j]; } for i in [1:1] { x q[i]; } }",
         4, [](Circuit& c) { c.cx(0, 2).cx(0, 3).x(1).cx(1, 2).cx(1, 3).x(1); }},
        // The variable inside a condition's bit; a block that reads it is lowered per value.
        {"OPENQASM 3; qubit[2] q; bit[2] c; for i in [0:1] { if (c[i] == 1) { x q[i]; } }", 2,
         [](Circuit& c) {
             // Each unrolled value gets its own IfElse with i already substituted: bit 0 with x on
             // qubit 0, then bit 1 with x on qubit 1.
             c.add_if_else({0}, 1, body(2, [](Circuit& b) { b.x(0); }), std::nullopt);
             c.add_if_else({1}, 1, body(2, [](Circuit& b) { b.x(1); }), std::nullopt);
         }},
        // A measurement inside a loop body keeps its bit even without a declaration covering it.
        {"OPENQASM 3; qubit q; bit c; for i in [0:2] { x q; c[0] = measure q; }", 1,
         [](Circuit& c) { c.add_for_loop(3, body(1, [](Circuit& b) { b.x(0).measure(0, 0); })); }},
    });
}

TEST(Lowering, ConditionsOnOneBit) {
    // A one-gate if with no else becomes that gate tagged with c_if_last; a block or an else
    // becomes add_if_else. In the third row, bit[2] d comes before c, so c[0] is bit 2, and the
    // negation tests for value 0.
    check({
        {"OPENQASM 3; qubit q; bit[3] c; if (c[2] == 1) x q;", 1, [](Circuit& c) { c.x(0).c_if_last({2}, 1); }},
        {"OPENQASM 3; qubit q; bit[3] c; if (c[1]) { x q; } else { y q; }", 1,
         [](Circuit& c) {
             c.add_if_else({1}, 1, body(1, [](Circuit& b) { b.x(0); }), body(1, [](Circuit& b) { b.y(0); }));
         }},
        {"OPENQASM 3; qubit q; bit[2] d; bit[3] c; if (!c[0]) x q;", 1, [](Circuit& c) { c.x(0).c_if_last({2}, 0); }},
        {"OPENQASM 3; qubit q; bit c; while (!c) { h q; c = measure q; } if (c) z q;", 1,
         [](Circuit& c) {
             c.add_while_loop({0}, 0, body(1, [](Circuit& b) { b.h(0).measure(0, 0); }), 256);
             c.z(0).c_if_last({0}, 1);
         }},
        {"OPENQASM 3; qubit q; bit[2] c; while (c[1] == 0) { h q; c[1] = measure q; }", 1,
         [](Circuit& c) { c.add_while_loop({1}, 0, body(1, [](Circuit& b) { b.h(0).measure(0, 1); }), 256); }},
    });
}

TEST(Lowering, NanParameterIsKept) {
    // NaN never compares equal, so this row is checked apart.
    const Circuit c = parse_qasm("OPENQASM 3; qubit q; rz(0/0) q;");
    // get_if yields null unless the first instruction is a gate; ASSERT_NE stops the test before
    // the dereference.
    const auto* g = c.instructions().at(0).get_if<simulator::ApplyGate>();
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(std::isnan(g->gate.params[0]));
}

TEST(Lowering, ControlFlow) {
    // if (c == 3) on a 2-bit c tests bits 0 and 1 against 3. In the sx row, c follows the 2-bit d
    // and is bit 2, and sx's phase is set unconditionally. [0:3] runs four times. [3:0] counts
    // down from 3 with the default step of 1 and emits nothing. [1:5:2] is start 1, step 5, stop
    // 2, so it runs once with an empty body.
    check({
        {"OPENQASM 3; qubit[2] q; bit[2] c; if (c == 3) x q[1];", 2,
         [](Circuit& c) { c.x(1).c_if_last({0, 1}, 3); }},
        // The phase of sx is not part of the conditioned gate.
        {"OPENQASM 3; qubit q; bit[2] d; bit c; if (c == 1) sx q;", 1,
         [](Circuit& c) { c.rx(0, kHalfPi).set_global_phase(kQuarterPi); c.c_if_last({2}, 1); }},
        {"OPENQASM 3; qubit q; bit c; if (c == 1) { sx q; measure q -> c; } else { x q; }", 1,
         [](Circuit& c) {
             c.add_if_else({0}, 1, body(1, [](Circuit& b) { b.rx(0, kHalfPi).measure(0, 0); }),
                           body(1, [](Circuit& b) { b.x(0); }));
         }},
        {"OPENQASM 3; qubit q; bit[3] c; if (c == 7) { }", 1,
         [](Circuit& c) { c.add_if_else({0, 1, 2}, 7, {}, std::nullopt); }},
        {"OPENQASM 3; qubit q; bit c; while (c == 0) { h q; c[0] = measure q; }", 1,
         [](Circuit& c) { c.add_while_loop({0}, 0, body(1, [](Circuit& b) { b.h(0).measure(0, 0); }), 256); }},
        {"OPENQASM 3; qubit q; for i in [0:3] { x q; } for int j in [3:0] { y q; } for k in [1:5:2] { }", 1,
         [](Circuit& c) {
             c.add_for_loop(4, body(1, [](Circuit& b) { b.x(0); }));
             c.add_for_loop(1, {});
         }},
        // Register values use all 64 bits; long integers in parameters are reals.
        {"OPENQASM 3; qubit q; bit[64] c; if (c == 18446744073709551615) x q; "
         "while (c == 9223372036854775808) { } switch (c) { case 18446744073709551615 { } }",
         1,
         [](Circuit& c) {
             // A 64-bit register covers bits 0 to 63, so the unsigned maximum is a valid condition
             // value. In the parameter row below, long integers become reals: 10^20 becomes 1e20,
             // and −9223372036854775808 becomes −2^63.
             std::vector<std::size_t> bits(64);
             for (std::size_t k = 0; k < 64; ++k) bits[k] = k;
             c.x(0).c_if_last(bits, 18446744073709551615ULL);
             c.add_while_loop(bits, 9223372036854775808ULL, {}, 256);
             std::vector<simulator::SwitchCase> cases;
             cases.push_back({18446744073709551615ULL, {}});
             c.add_switch(bits, std::move(cases));
         }},
        {"OPENQASM 2.0; qreg q[1]; rz(100000000000000000000) q[0]; rx(-9223372036854775808) q[0]; "
         "ry(99999999999999999999999999) q[0];",
         1, [](Circuit& c) { c.rz(0, 1e20).rx(0, -9223372036854775808.0).ry(0, 1e26); }},
        {"OPENQASM 3; qubit[2] q; bit[2] c; switch (c) { case 2 { x q[0]; } default { } case 2 { y q; } }", 2,
         [](Circuit& c) {
             // Cases keep source order. The repeated value 2 is kept twice, and default is stored
             // as a nullopt value with an empty body. y q in the last case is broadcast to both
             // qubits.
             std::vector<simulator::SwitchCase> cases;
             cases.push_back({2, body(2, [](Circuit& b) { b.x(0); })});
             cases.push_back({std::nullopt, {}});
             cases.push_back({2, body(2, [](Circuit& b) { b.y(0).y(1); })});
             c.add_switch({0, 1}, std::move(cases));
         }},
        // Inside blocks, declarations and barriers are ignored; nested control flow nests.
        {"OPENQASM 3; qubit q; bit c; for i in [1:1] { bit z; barrier q; if (c == 1) x q; while (c == 1) { } }", 1,
         [](Circuit& c) {
             // The declaration and barrier inside the loop emit nothing. The if and while nest
             // inside the ForLoop body.
             c.add_for_loop(1, body(1, [](Circuit& b) {
                                b.x(0).c_if_last({0}, 1);
                                b.add_while_loop({0}, 1, {}, 256);
                            }));
         }},
    });
}

struct ErrorCase {
    std::string source;
    std::string expected;
};

// [start:step:stop] includes stop when a whole number of steps reaches it.
TEST(Lowering, ForRangeCounts) {
    struct Range {
        std::string range;
        std::size_t iterations;  // 0: no loop at all
    };
    // The range form is [start:step:stop]. [0:3:10] visits 0, 3, 6, 9 for 4 iterations, and
    // [10:-3:0] visits 10, 7, 4, 1 for 4. A step pointing away from stop, as in [0:-1:5], gives 0.
    // The last two rows visit only 0 and 2^63−1, then 2^63−1 and −1; one more step from either
    // would leave the signed 64-bit range.
    const std::vector<Range> cases = {
        {"[0:2:10]", 6}, {"[1:5:2]", 1}, {"[1:2:5]", 3}, {"[0:3:10]", 4}, {"[0:10]", 11},
        {"[0:1:0]", 1},  {"[5:0]", 0},   {"[10:-2:0]", 6}, {"[10:-3:0]", 4}, {"[-1:-1:-3]", 3},
        {"[0:-1:5]", 0}, {"[3:2:1]", 0}, {"[-5:-2]", 4}, {"[0:9223372036854775807:9223372036854775807]", 2},
        {"[9223372036854775807:-9223372036854775808:-1]", 2},
    };
    for (const auto& c : cases) {
        // The body x q never reads i, so any non-empty range must lower to one ForLoop rather than
        // unrolled gates.
        const Circuit got = parse_qasm("OPENQASM 3; qubit q; for i in " + c.range + " { x q; }");
        if (c.iterations == 0) {
            EXPECT_TRUE(got.instructions().empty()) << c.range;
            continue;
        }
        // ASSERT ends the whole test at the first bad range, before indexing an empty list.
        ASSERT_EQ(got.instructions().size(), 1u) << c.range;
        const auto* loop = got.instructions()[0].get_if<simulator::ForLoop>();
        ASSERT_NE(loop, nullptr) << c.range;
        EXPECT_EQ(loop->iterations, c.iterations) << c.range;
    }
}

TEST(Lowering, Errors) {
    // q and c each have two elements, so c's largest value is 3, and q[2] and c[2] are out of
    // range.
    const std::string h2 = "OPENQASM 2.0;\nqreg q[2];\ncreg c[2];\n";  // statements below start on line 4
    // A value of 2^64 in a condition, or 2^63 as a register size, is refused with a lex-kind
    // "invalid integer" error, while 2^64−1 reaches the range check. A single-gate if is refused
    // when its body lowers to three gates (cy), two (h broadcast over q) or none (gphase,
    // measure). Gate names are case-sensitive, so H, RX and U3 are unknown while U and CX are
    // accepted. Messages use the canonical name, so CX reports cx and toffoli reports ccx.
    const std::vector<ErrorCase> cases = {
        {h2 + "measure q[0] -> c;", "qasm lower error: measure at line 4:1: qubit/cbit broadcast size mismatch (1 vs 2)"},
        {h2 + "qreg r[3];\ncx q, r;", "qasm lower error: gate 'cx' at line 5:1: broadcast size mismatch (2 vs 3)"},
        {h2 + "gate g a { g a; }\ng q[0];", "qasm gate 'g' inline expansion exceeded recursion limit 16"},
        {h2 + "rz(theta) q[0];", "qasm lower error: undefined parameter \"theta\" in expression"},
        {h2 + "if (c == 4) x q[0];", "qasm 'if (c == 4)' at line 4:1: value out of range (creg max=3)"},
        {h2 + "if (c == 18446744073709551615) x q[0];",
         "qasm 'if (c == 18446744073709551615)' at line 4:1: value out of range (creg max=3)"},
        {h2 + "if (c == 18446744073709551616) x q[0];",
         "qasm lex error at line 4:10: invalid integer \"18446744073709551616\": number too large to fit in target "
         "type"},
        {h2 + "qreg r[9223372036854775808];",
         "qasm lex error at line 4:8: invalid integer \"9223372036854775808\": number too large to fit in target "
         "type"},
        {h2 + "for i in [0:0:3] { }", "qasm lower error: at line 4:1: for-loop range [0:0:3] has a step of 0"},
        {h2 + "for i in [-9223372036854775808:9223372036854775807] { }",
         "qasm lower error: at line 4:1: for-loop range [-9223372036854775808:9223372036854775807] has too many "
         "iterations"},
        {h2 + "if (c == 1) cy q[0], q[1];",
         "qasm 'if (c == N) ...' at line 4:1: body must lower to exactly one gate (got 3)"},
        {h2 + "if (c == 1) h q;", "qasm 'if (c == N) ...' at line 4:1: body must lower to exactly one gate (got 2)"},
        {h2 + "if (c == 1) gphase(1);",
         "qasm 'if (c == N) ...' at line 4:1: body must lower to exactly one gate (got 0)"},
        {h2 + "if (c == 1) measure q[0] -> c[0];",
         "qasm 'if (c == N) ...' at line 4:1: body must lower to exactly one gate (got 0)"},
        {h2 + "if (d == 1) x q[0];", "qasm 'if (d == ...)' at line 4:1: classical register 'd' is not defined"},
        {h2 + "while (d == 1) { }", "qasm 'if (d == ...)' at line 4:1: classical register 'd' is not defined"},
        {h2 + "switch (d) { }", "qasm 'if (d == ...)' at line 4:1: classical register 'd' is not defined"},
        {h2 + "if (c == 1) { qreg r[1]; x r[0]; }", "qasm lower error: undefined qreg/qubit register \"r\""},
        {h2 + "measure q[0] -> d[0];", "qasm lower error: at line 4:1: undefined creg/bit register \"d\""},
        {h2 + "reset r;", "qasm lower error: at line 4:1: undefined qreg/qubit register \"r\""},
        {h2 + "h r;", "qasm lower error: undefined qreg/qubit register \"r\""},
        {h2 + "x q[2];", "qasm qubit index 2 out of range (n_qubits=2)"},
        {h2 + "measure q[0] -> c[2];", "qasm cbit index 2 out of range (n_cbits=2)"},
        {h2 + "for i in [0:1] { rz(j) q[0]; }", "qasm lower error: at line 4:1: undefined parameter \"j\" in expression"},
        // Loop variables: visible in the loop only, never inside gate bodies, and indices must be whole.
        {h2 + "for i in [0:1] { }\nh q[i];", "qasm lower error: undefined parameter \"i\" in expression"},
        {h2 + "gate g a { rz(i) a; }\nfor i in [0:1] { g q[0]; }",
         "qasm lower error: at line 5:1: undefined parameter \"i\" in expression"},
        {h2 + "for i in [0:1] { h q[i + 1]; }", "qasm qubit index 2 out of range (n_qubits=2)"},
        {h2 + "for i in {1, 3} { h q[i / 2]; }",
         "qasm lower error: at line 4:1: index of \"q\" is 0.5, not a non-negative integer"},
        {h2 + "for i in [0:1] { h q[i - 1]; }",
         "qasm lower error: at line 4:1: index of \"q\" is -1, not a non-negative integer"},
        // One-bit conditions: the bit must exist and the value be 0 or 1; a bare register has one bit.
        {h2 + "if (c[2] == 1) x q[0];", "qasm cbit index 2 out of range (n_cbits=2)"},
        {h2 + "if (c[1] == 2) x q[0];", "qasm 'if (c == 2)' at line 4:1: value out of range (creg max=1)"},
        {h2 + "while (c[0] == 2) { }", "qasm 'if (c == 2)' at line 4:1: value out of range (creg max=1)"},
        {h2 + "if (c) x q[0];",
         "qasm lower error: condition (c) at line 4:1: register 'c' has 2 bits; test one bit (c[0]) or compare "
         "with == value"},
        {h2 + "if (d[0]) x q[0];", "qasm 'if (d == ...)' at line 4:1: classical register 'd' is not defined"},
        {h2 + "for i in [0:1] { x q[9]; }", "qasm qubit index 9 out of range (n_qubits=2)"},
        {h2 + "include \"mylib.inc\";",
         "qasm unsupported feature: include of \"mylib.inc\" at line 4:1 not supported (only qelib1.inc / "
         "stdgates.inc) (planned for v0.4+)"},
        {h2 + "x q[0];\nopaque magic(a) q;",
         "qasm unsupported feature: opaque gate declaration \"magic\" at line 5:1 not supported (planned for v0.5)"},
        {h2 + "box { h q[0]; }", "qasm unsupported feature: OpenQASM 3.0 'box' (dynamic circuits) at line 4:1 (planned for v0.5)"},
        {h2 + "if (c == 1) { def f() { } }",
         "qasm unsupported feature: OpenQASM 3.0 'def' (dynamic circuits) at line 4:15 (planned for v0.5)"},
        {h2 + "if (c == 1) x q[0]; else y q[0];",
         "qasm unsupported feature: OpenQASM 3.0 'else' (dynamic circuits) at line 4:21 (planned for v0.5)"},
        // Declarations are checked before any statement.
        {h2 + "x q[7];\nqreg q[1];", "qasm lower error: duplicate qreg/qubit declaration \"q\""},
        {h2 + "bit c;", "qasm lower error: duplicate creg/bit declaration \"c\""},
        {h2 + "qreg a[9223372036854775807];\nqreg b[9223372036854775807];",
         "qasm lower error: qreg/qubit declaration \"b\" makes the total size overflow"},
        {h2 + "gate g a { }\ngate g b { }", "qasm lower error: duplicate gate definition \"g\""},
        {h2 + "H q[0];", "qasm unknown gate 'H' at line 4:1"},
        {h2 + "gate g a { }\nRX(1) q[0];", "qasm unknown gate 'RX' at line 5:1"},
        {h2 + "U3(1, 2, 3) q[0];", "qasm unknown gate 'U3' at line 4:1"},
        {h2 + "rx q[0];", "qasm lower error: qasm gate 'rx' at line 4:1 expected 1 parameters, got 0"},
        {h2 + "cx(1) q[0], q[1];", "qasm lower error: qasm gate 'cx' at line 4:1 expected 0 parameters, got 1"},
        {h2 + "CX q[0], q[1], q[1];", "qasm gate 'cx' at line 4:1 expected 2 qubits, got 3"},
        {h2 + "toffoli q[0], q[1];", "qasm gate 'ccx' at line 4:1 expected 3 qubits, got 2"},
        {h2 + "gphase(0.5) q[0];", "qasm gate 'gphase' at line 4:1 expected 0 qubits, got 1"},
        {h2 + "h;", "qasm gate 'h' at line 4:1 expected 1 qubits, got 0"},
        {h2 + "gate g(a) x { rz(a) x; }\ng q[0];", "qasm lower error: gate \"g\" expected 1 parameters, got 0"},
        {h2 + "gate g x, y { cx x, y; }\ng q[0];", "qasm gate 'g' at line 4:1 expected 2 qubits, got 1"},
        {h2 + "gate g a { x a[0]; }\ng q[0];", "qasm lower error: indexed qubit 'a[0]' inside gate body not allowed"},
        {h2 + "gate g a { h b; }\ng q[0];", "qasm lower error: undefined qreg/qubit register \"b\""},
        // Repeated qubits and empty registers are refused, naming the gate and where it stands.
        {h2 + "cx q[0], q[0];", "qasm lower error: gate 'cx' at line 4:1: qubit 0 used more than once"},
        {h2 + "cswap q[1], q[0], q[1];", "qasm lower error: gate 'cswap' at line 4:1: qubit 1 used more than once"},
        {h2 + "gate g a, b { x a; x b; }\ng q[1], q[1];",
         "qasm lower error: gate 'g' at line 5:1: qubit 1 used more than once"},
        {h2 + "gate g a, b { cx a, b; }\ngate k a { g a, a; }\nk q[0];",
         "qasm lower error: gate 'g' at line 5:12: qubit 0 used more than once"},
        {h2 + "qreg e[0];\nh e;", "qasm lower error: gate 'h' at line 5:1: register \"e\" has no qubits"},
        {h2 + "qreg e[0];\ncx q[0], e;", "qasm lower error: gate 'cx' at line 5:1: register \"e\" has no qubits"},
        // A single-gate if packs its register into 64 bits.
        {h2 + "creg z[0];\nif (z == 0) x q[0];",
         "qasm lower error: 'if (z == ...)' at line 5:1: classical register 'z' has 0 bits (must be 1 to 64)"},
        {h2 + "creg w[65];\nif (w == 0) x q[0];",
         "qasm lower error: 'if (w == ...)' at line 5:1: classical register 'w' has 65 bits (must be 1 to 64)"},
    };
    // Duplicate declarations are found before the out-of-range x q[7]. An error inside an inlined
    // body reports the inner call's position, as 5:12 for g a, a inside k.
    for (const auto& c : cases) EXPECT_EQ(import_error(c.source), c.expected) << c.source;
}

TEST(Lowering, FailedImportRaisesNothingElse) {
    // Earlier errors win: the lexer before the parser before the lowering.
    EXPECT_EQ(import_error("OPENQASM 2.0; qreg q[1]; h q[5]; #"), "qasm lex error at line 1:34: unexpected character '#'");
    // The missing register after the final h is reported at the end of input, 1:35, before
    // lowering could reject q[5].
    EXPECT_EQ(import_error("OPENQASM 2.0; qreg q[1]; h q[5]; h"), "qasm parse error at line 1:35: expected qarg register identifier, got Eof");
}

TEST(Lowering, RecursionLimitIsSixteenLevels) {
    // g0 .. gN, each calling the previous one; gN at top level expands N + 1 levels.
    const auto chain = [](int n) {
        std::string text = "OPENQASM 2.0; qreg q[1]; gate g0 a { x a; }";
        for (int i = 1; i <= n; ++i) {
            text += " gate g" + std::to_string(i) + " a { g" + std::to_string(i - 1) + " a; }";
        }
        return text + " g" + std::to_string(n) + " q[0];";
    };
    // chain(15) nests g15 down to g0, 16 levels, and lowers to a single x. chain(16) adds a 17th
    // level and fails, with the error naming x.
    EXPECT_EQ(parse_qasm(chain(15)).instructions().size(), 1u);
    EXPECT_EQ(import_error(chain(16)), "qasm gate 'x' inline expansion exceeded recursion limit 16");
}

TEST(Lowering, HostileExpansionIsBounded) {
    // Four calls per level over 15 levels would be 4^15 gates.
    std::string fan = "OPENQASM 2.0; qreg q[1]; gate g0 a { x a; }";
    for (int i = 1; i <= 15; ++i) {
        std::string prev = "g";
        prev.append(std::to_string(i - 1)).append(" a; ");
        fan.append(" gate g").append(std::to_string(i)).append(" a { ");
        for (int k = 0; k < 4; ++k) fan.append(prev);
        fan.append("}");
    }
    fan += "\ng15 q[0];";
    // A body of phase-only calls emits nothing yet costs time at every expansion.
    std::string phases = "OPENQASM 2.0; qreg q[1]; gate g0 a {";
    // g7 reaches g0 through 4^7 = 16,384 calls, each running 2000 gphase, so 32,768,000 operations
    // that emit no instruction.
    for (int k = 0; k < 2000; ++k) phases += " gphase(1);";
    phases += " }";
    // Wide calls: 64 qubits bound per call, about a million calls.
    std::string formals = "a0";
    std::string qubits = "q[0]";
    for (int k = 1; k < 64; ++k) {
        formals.append(", a").append(std::to_string(k));
        qubits.append(", q[").append(std::to_string(k)).append("]");
    }
    // w has an empty body. g7 makes 16,384 calls of g0, each making 64 calls of w, so 1,048,576
    // calls that each bind 64 qubits.
    std::string wide = "OPENQASM 2.0; qreg q[64]; gate w " + formals + " { } gate g0 " + formals + " {";
    for (int k = 0; k < 64; ++k) wide.append(" w ").append(formals).append(";");
    wide += " }";
    for (int i = 1; i <= 7; ++i) {
        std::string prev = "g";
        prev.append(std::to_string(i - 1)).append(" ");
        phases.append(" gate g").append(std::to_string(i)).append(" a {");
        wide.append(" gate g").append(std::to_string(i)).append(" ").append(formals).append(" {");
        for (int k = 0; k < 4; ++k) {
            phases.append(" ").append(prev).append("a;");
            wide.append(" ").append(prev).append(formals).append(";");
        }
        phases += " }";
        wide += " }";
    }
    phases += "\ng7 q[0];";
    wide += "\ng7 " + qubits + ";";
    const std::string limit = "program expands to more than 4194304 operations";
    // The last three broadcast over, or condition on, registers of 10^15 qubits or bits.
    const std::vector<std::string> hostile = {
        fan,
        phases,
        wide,
        "OPENQASM 2.0; qreg q[1000000000000000];\nh q;",
        "OPENQASM 2.0; qreg q[1000000000000000]; creg c[1000000000000000];\nmeasure q -> c;",
        "OPENQASM 3; qubit q; bit[1000000000000000] c;\nwhile (c == 0) { }",
    };
    for (const auto& text : hostile) {
        const std::string err = import_error(text);
        EXPECT_NE(err.find("qasm lower error: at line 2:1: " + limit), std::string::npos) << err;
    }
}

// A definition with thousands of names: lookups go through an index, and the
// last binding of a repeated name still wins there.
TEST(Lowering, WideGateDefinition) {
    // params lists p0 to p2999 and then p0 again, 3001 names in all. values gives 0 to 2999 and
    // then −1, so p0's last binding is −1 and the first gate is rz(−1). Gate 2999 gets 2999 on
    // qubit 2999.
    const int n = 3000;
    std::string params, formals, body, values, args;
    for (int i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        const char* sep = i ? ", " : "";
        params.append("p").append(k).append(", ");
        formals.append(sep).append("a").append(k);
        body.append("rz(p").append(k).append(") a").append(k).append("; ");
        values.append(k).append(", ");
        args.append(sep).append("q[").append(k).append("]");
    }
    const std::string text = "OPENQASM 2.0; qreg q[" + std::to_string(n) + "]; gate wide(" + params + "p0) " +
                             formals + " { " + body + "} wide(" + values + "-1) " + args + ";";
    const Circuit c = parse_qasm(text);
    ASSERT_EQ(c.instructions().size(), static_cast<std::size_t>(n));
    const auto gate_at = [&](std::size_t k) { return c.instructions()[k].get_if<simulator::ApplyGate>(); };
    EXPECT_EQ(gate_at(0)->gate.params[0], -1.0);
    EXPECT_EQ(gate_at(n - 1)->gate.params[0], n - 1.0);
    EXPECT_EQ(gate_at(n - 1)->targets, std::vector<std::size_t>{n - 1});
    // q[9] appears at positions 0 and 8, and q[7] at 2 and 7. The message names 7, the repeat
    // whose second use comes first.
    EXPECT_EQ(import_error("OPENQASM 2.0; qreg q[12]; gate g a0, a1, a2, a3, a4, a5, a6, a7, a8, a9 { }\n"
                           "g q[9], q[8], q[7], q[6], q[5], q[4], q[3], q[7], q[9], q[0];"),
              "qasm lower error: gate 'g' at line 2:1: qubit 7 used more than once");
}

TEST(Lowering, LargeFlatProgram) {
    // One statement per line, cycling over 20 qubits. The last one, i = 99999, targets qubit 99999
    // % 20 = 19 with angle 99999·π/7.
    std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[20];\n";
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        text += "rz(" + std::to_string(i) + "*pi/7) q[" + std::to_string(i % 20) + "];\n";
    }
    const Circuit c = parse_qasm(text);
    ASSERT_EQ(c.instructions().size(), static_cast<std::size_t>(n));
    const auto* last = c.instructions().back().get_if<simulator::ApplyGate>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->targets, std::vector<std::size_t>{(n - 1) % 20});
    // Compared exactly: the source expression i*pi/7 evaluates left to right, as (n−1)·π/7 does
    // here.
    EXPECT_EQ(last->gate.params[0], (n - 1) * 3.141592653589793 / 7);
}

}  // namespace
}  // namespace lumo::qasm
