/*
 * Tests the simulator's instruction model and its Circuit builder. Covered are the text rendering
 * of every instruction variant, deep copy and equality of nested bodies, and the packing of
 * classical bits into a register value. Further tests check how adding blocks grows the classical
 * bit count, the natural order of symbolic parameter names, where terminal measurements start, and
 * wrapping the last gate in a condition. Argument and nesting checks must throw and leave the
 * circuit unchanged. The remaining tests cover dynamic-circuit detection, GPU error texts and
 * panic conversion, and parameter binding into nested bodies. Most tests are tables of inputs
 * paired with the exact expected text or value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "gpu/errors.hpp"
#include "simulator/circuit.hpp"
#include "simulator/engine_gpu.hpp"
#include "simulator/instruction.hpp"
#include "support/fault_text.hpp"

namespace {

using namespace lumo::simulator;
using lumo::core::GateKind;
using lumo::core::make_gate;
using lumo::core::NoiseChannel;
using lumo::gpu::GpuError;
using lumo::gpu::GpuErrorKind;

using lumo::test::fault_text;

// A one-instruction body applying X to qubit q, reused as a block body in several tables.
InstructionList body_x(std::size_t q) { return {ApplyGate{make_gate(GateKind::X), {q}}}; }

// The two-qubit swap as a one-operator channel.
lumo::core::ChannelMatrix swap_matrix() {
    // A row-major 4x4 matrix indexed row*4+col. It has 1 on the diagonal at |00> and |11> and 1 at
    // (1,2) and (2,1), which exchanges the middle basis states. Entries not set here render as
    // (0.0, 0.0) in the test below.
    lumo::core::ChannelMatrix m(16);
    for (std::size_t i : {0, 3}) m[i * 4 + i] = {1, 0};
    m[1 * 4 + 2] = m[2 * 4 + 1] = {1, 0};
    return m;
}

// The expectations fix the format: optional bodies print as None or Some(...), reals keep at least
// one decimal (1.0), u64 values print in full (UINT64_MAX is 18446744073709551615), and a Kraus
// operator lists all 16 entries.
TEST(InstructionText, EveryVariant) {
    const struct {
        Instruction ins;
        const char* text;
    } cases[] = {
        {ApplyGate{make_gate(GateKind::H), {0}}, "ApplyGate { gate: H, targets: [0] }"},
        {ApplyGate{make_gate(GateKind::CRx, 0.5), {0, 1}}, "ApplyGate { gate: CRx(0.5), targets: [0, 1] }"},
        {ApplyNoise{NoiseChannel::bit_flip(0.1), 2}, "ApplyNoise { channel: BitFlip { p: 0.1 }, target: 2 }"},
        {ApplyNoise{NoiseChannel::amplitude_damping(1.0), 0},
         "ApplyNoise { channel: AmplitudeDamping { gamma: 1.0 }, target: 0 }"},
        {ApplyNoise{NoiseChannel::kraus(2, {swap_matrix()}), std::vector<std::size_t>{3, 1}},
         "ApplyNoise { channel: Kraus { qubits: 2, operators: [[(1.0, 0.0), (0.0, 0.0), (0.0, 0.0), (0.0, 0.0), "
         "(0.0, 0.0), (0.0, 0.0), (1.0, 0.0), (0.0, 0.0), (0.0, 0.0), (1.0, 0.0), (0.0, 0.0), (0.0, 0.0), (0.0, 0.0), "
         "(0.0, 0.0), (0.0, 0.0), (1.0, 0.0)]] }, targets: [3, 1] }"},
        {Measure{0, 1}, "Measure { qubit: 0, cbit: 1 }"},
        {IfEq{{2}, UINT64_MAX, Instruction(IfEq{{0}, 0, Instruction(Reset{1})})},
         "IfEq { cbit_indices: [2], value: 18446744073709551615, body: IfEq { cbit_indices: [0], value: 0, body: "
         "Reset { qubit: 1 } } }"},
        {MeasureAll{}, "MeasureAll"},
        {Reset{3}, "Reset { qubit: 3 }"},
        {IfEq{{0, 3}, 1, Instruction(ApplyGate{make_gate(GateKind::X), {1}})},
         "IfEq { cbit_indices: [0, 3], value: 1, body: ApplyGate { gate: X, targets: [1] } }"},
        {IfElse{{0}, 1, body_x(0), std::nullopt},
         "IfElse { cbit_indices: [0], value: 1, then_body: [ApplyGate { gate: X, targets: [0] }], else_body: None }"},
        {IfElse{{}, 0, {}, InstructionList{}},
         "IfElse { cbit_indices: [], value: 0, then_body: [], else_body: Some([]) }"},
        {WhileLoop{{0}, 0, {Measure{0, 0}, MeasureAll{}}, 100},
         "WhileLoop { cbit_indices: [0], value: 0, body: [Measure { qubit: 0, cbit: 0 }, MeasureAll], max_iters: 100 }"},
        {ForLoop{0, {}}, "ForLoop { iterations: 0, body: [] }"},
        {Switch{{1, 2}, {{1, body_x(0)}, {std::nullopt, {}}}},
         "Switch { cbit_indices: [1, 2], cases: [(Some(1), [ApplyGate { gate: X, targets: [0] }]), (None, [])] }"},
    };
    for (const auto& c : cases) EXPECT_EQ(instruction_text(c.ins), c.text);
}

// Copying a Circuit must duplicate nested bodies. After the copy's for-loop body and else branch
// are edited, the original's text is unchanged and the two compare unequal, while a fresh copy
// compares equal.
TEST(Instruction, CopyIsDeep) {
    Circuit outer(2);
    outer.add_if_else({0}, 1, {ForLoop{2, body_x(1)}}, InstructionList{Reset{0}});
    Circuit copy = outer;
    // take_instructions moves the list out for editing, and set_instructions stores the edited
    // list back into the copy only.
    auto list = copy.take_instructions();
    // get_if returns a pointer; dereferencing it relies on the first instruction being the IfElse
    // added above.
    auto& if_else = *list[0].get_if<IfElse>();
    if_else.then_body[0].get_if<ForLoop>()->body.push_back(Reset{1});
    if_else.else_body->clear();
    copy.set_instructions(std::move(list));

    EXPECT_EQ(instruction_text(outer.instructions()[0]),
              "IfElse { cbit_indices: [0], value: 1, then_body: [ForLoop { iterations: 2, body: "
              "[ApplyGate { gate: X, targets: [1] }] }], else_body: Some([Reset { qubit: 0 }]) }");
    EXPECT_FALSE(outer.instructions()[0] == copy.instructions()[0]);
    Circuit again = outer;
    EXPECT_TRUE(outer.instructions()[0] == again.instructions()[0]);
}

// Position i of the index list sets bit i of the result to reg[idx[i]]. For example, {2, 0, 1}
// reads 1, 1, 0 from reg and gives 1 + 2 = 3. Sixty-four copies of index 0 set all 64 bits.
TEST(Instruction, RegisterValueReadsListedBitsLowFirst) {
    const std::vector<std::uint8_t> reg = {1, 0, 1};
    const struct {
        std::vector<std::size_t> idx;
        std::uint64_t want;
    } cases[] = {
        {{}, 0},
        {{0}, 1},
        {{1, 0}, 2},            // first listed bit is the least significant
        {{2, 0, 1}, 3},
        {{7, 0}, 2},            // out of range reads 0
        {std::vector<std::size_t>(64, 0), ~std::uint64_t{0}},
    };
    for (const auto& c : cases) EXPECT_EQ(register_value(c.idx, reg), c.want);
    // Position 64 wraps onto bit 0.
    std::vector<std::size_t> wide(65, 1);
    // Sixty-four entries read reg[1] = 0, and the last entry reads reg[0] = 1 at position 64; the
    // result is 1.
    wide[64] = 0;
    EXPECT_EQ(register_value(wide, reg), 1u);
}

// n_cbits is one past the highest classical bit referenced: measure(0, 5) needs 6, and a later
// lower index keeps 6. Condition lists count the same way, so {1, 9} gives 10.
TEST(Circuit, ClassicalBitCountRules) {
    Circuit c(3);
    EXPECT_EQ(c.n_cbits(), 0u);
    c.measure(0, 5);
    EXPECT_EQ(c.n_cbits(), 6u);
    c.measure(1, 2);
    EXPECT_EQ(c.n_cbits(), 6u);
    c.measure_all();
    EXPECT_EQ(c.n_cbits(), 3u);  // shrinks to the qubit count
    c.add_while_loop({}, 0, {}, 1);
    EXPECT_EQ(c.n_cbits(), 3u);  // an empty list raises nothing
    c.add_switch({1, 9}, {});
    EXPECT_EQ(c.n_cbits(), 10u);
    c.add_if_else({4}, 0, {}, std::nullopt);
    EXPECT_EQ(c.n_cbits(), 10u);
}

// A body's measurements raise the count when the block is added, at any
// depth and in every kind of block; a for loop has no condition bits, so
// nothing else would keep its measurements.
TEST(Circuit, BodyMeasurementsRaiseTheClassicalBitCount) {
    // Measuring into cbit 40 must make the count 41, whichever block holds the measurement.
    const InstructionList measure40{Measure{0, 40}};
    // A for loop holds an if-else whose else branch measures into cbit 12. The count must reach 13
    // from two levels down, while the {0} condition alone would give only 1.
    const InstructionList nested{ForLoop{2, {IfElse{{0}, 1, {}, InstructionList{Measure{1, 12}}}}}};
    struct Case {
        const char* name;
        std::function<void(Circuit&)> add;
        std::size_t want;
    };
    const std::vector<Case> cases = {
        {"for", [&](Circuit& c) { c.add_for_loop(2, measure40); }, 41},
        {"for of zero iterations", [&](Circuit& c) { c.add_for_loop(0, measure40); }, 41},
        {"while", [&](Circuit& c) { c.add_while_loop({0}, 0, measure40, 1); }, 41},
        {"if", [&](Circuit& c) { c.add_if_else({0}, 0, measure40, std::nullopt); }, 41},
        {"else", [&](Circuit& c) { c.add_if_else({0}, 0, {}, measure40); }, 41},
        {"switch case", [&](Circuit& c) { c.add_switch({0}, {SwitchCase{std::nullopt, measure40}}); }, 41},
        {"else inside for", [&](Circuit& c) { c.add_for_loop(1, nested); }, 13},
        // A condition inside a body counts like one at the top level.
        {"condition inside for", [](Circuit& c) { c.add_for_loop(1, {WhileLoop{{20}, 0, {}, 1}}); }, 21},
        // measure_all in a body raises to the qubit count and never shrinks.
        {"measure_all", [](Circuit& c) { c.add_for_loop(1, {MeasureAll{}}); }, 3},
        {"measure_all below", [](Circuit& c) { c.measure(0, 7).add_for_loop(1, {MeasureAll{}}); }, 8},
        {"gates only", [](Circuit& c) { c.add_for_loop(3, {ApplyGate{make_gate(GateKind::X), {0}}}); }, 0},
    };
    // Each case starts from a fresh three-qubit circuit with no classical bits, so the cases
    // cannot affect one another.
    for (const Case& k : cases) {
        Circuit c(3);
        k.add(c);
        EXPECT_EQ(c.n_cbits(), k.want) << k.name;
    }
}

// Digit runs compare as numbers, so p2 sorts before p10, and the expected list places p02 before
// p2. Non-digit text compares by character, which puts the p[...] names after the plain p names
// and theta last.
TEST(Circuit, ParametersComeInNaturalOrder) {
    Circuit c(1);
    const std::size_t q0[] = {0};
    for (const char* name : {"p10", "p[10]", "theta", "p2", "p[2]", "p02", "b", "p[1]"}) {
        // Rz uses the first of four angle slots; the symbol placed there registers its name as a
        // circuit parameter.
        c.add_gate(GateKind::Rz, {ParamExpr::symbol(name), 0.0, 0.0, 0.0}, q0);
    }
    EXPECT_EQ(c.parameters(), (std::vector<std::string>{"b", "p02", "p2", "p10", "p[1]", "p[2]", "p[10]", "theta"}));
    // The order binds values given as a sequence; every name still binds.
    EXPECT_FALSE(c.assign_parameters({{"p02", 1.0}, {"p[10]", 2.0}}).parameters().empty());
    // natural_less is a strict order: a9 precedes a10 numerically, a prefix comes first, and equal
    // strings are not less.
    EXPECT_TRUE(natural_less("a9", "a10") && !natural_less("a10", "a9"));
    EXPECT_TRUE(natural_less("a", "a0") && natural_less("x1y", "x1z") && !natural_less("p2", "p2"));
}

// terminal_measurements_start returns the index where the trailing run of measurements begins, or
// the list size when no such run exists. For example, {x, m, m} gives 1 and {m, x} gives 2.
TEST(Instruction, TerminalMeasurementsStart) {
    const Instruction x = ApplyGate{make_gate(GateKind::X), {0}};
    const Instruction m = Measure{0, 0};
    const Instruction all = MeasureAll{};
    EXPECT_EQ(terminal_measurements_start(InstructionList{}), 0u);
    EXPECT_EQ(terminal_measurements_start(InstructionList{x, m, m}), 1u);
    EXPECT_EQ(terminal_measurements_start(InstructionList{x, all}), 1u);
    // A measurement before measure_all makes a run per-shot: not terminal.
    EXPECT_EQ(terminal_measurements_start(InstructionList{x, m, all}), 2u);
    EXPECT_EQ(terminal_measurements_start(InstructionList{m, x}), 2u);  // a measurement followed by a gate stays
    EXPECT_EQ(terminal_measurements_start(InstructionList{m, x, m}), 2u);
}

// The instruction count stays at two because the X gate is replaced by an IfEq holding it. n_cbits
// rises to 4, one past the largest condition bit 3.
TEST(Circuit, CIfLastWrapsTheGateInPlace) {
    Circuit c(2);
    c.h(1).x(0).c_if_last({0, 3}, 1);
    ASSERT_EQ(c.instructions().size(), 2u);
    EXPECT_EQ(c.n_cbits(), 4u);
    EXPECT_EQ(instruction_text(c.instructions()[1]),
              "IfEq { cbit_indices: [0, 3], value: 1, body: ApplyGate { gate: X, targets: [0] } }");
}

// Each call must throw the given message and leave the instructions and n_cbits as they were. The
// measure into cbit 1 sets n_cbits to 2 beforehand. The rows cover an empty bit list, 65 bits, an
// empty circuit, and a last instruction that is not a gate.
TEST(Circuit, CIfLastFaultsLeaveCircuitUnchanged) {
    const std::vector<std::size_t> many(65, 0);
    const struct {
        bool with_measure;
        std::vector<std::size_t> idx;
        const char* msg;
    } cases[] = {
        {true, {}, "c_if_last: cbit_indices 가 비어 있을 수 없습니다"},
        {true, many, "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계."},
        {false, {0}, "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다"},
        {true, {0}, "c_if_last: 마지막 instruction 이 ApplyGate 가 아닙니다: Measure { qubit: 0, cbit: 1 }"},
    };
    for (const auto& k : cases) {
        Circuit c(1);
        if (k.with_measure) c.measure(0, 1);
        // A copy of the list taken before the call, compared with the list after the fault.
        const auto before = c.instructions();
        EXPECT_EQ(fault_text([&] { c.c_if_last(k.idx, 1); }), k.msg);
        EXPECT_EQ(c.instructions(), before);
        EXPECT_EQ(c.n_cbits(), k.with_measure ? 2u : 0u);
    }
}

// Checks run before anything is appended. A Toffoli on {0, 5, 3} reports 5, the first out-of-range
// index, not 3. Noise also rejects repeated targets and a channel whose qubit count differs from
// the number of targets. After each failure the circuit still holds only the initial h.
TEST(Circuit, QubitChecksNameFirstOffenderAndChangeNothing) {
    Circuit c(2);
    c.h(0);
    const struct {
        std::function<void()> call;
        const char* msg;
    } cases[] = {
        {[&] { c.add_gate(make_gate(GateKind::Toffoli), {0, 5, 3}); }, "큐비트 인덱스 5가 범위를 벗어남 (n_qubits=2)"},
        {[&] { c.cx(1, 2); }, "큐비트 인덱스 2가 범위를 벗어남 (n_qubits=2)"},
        {[&] { c.measure(2, 7); }, "큐비트 인덱스 2가 범위를 벗어남 (n_qubits=2)"},
        {[&] { c.reset(9); }, "큐비트 인덱스 9가 범위를 벗어남 (n_qubits=2)"},
        {[&] { c.add_noise(NoiseChannel::bit_flip(0.5), 2); }, "큐비트 인덱스 2가 범위를 벗어남 (n_qubits=2)"},
        {[&] { c.add_noise(NoiseChannel::kraus(2, {swap_matrix()}), {1, 4}); },
         "큐비트 인덱스 4가 범위를 벗어남 (n_qubits=2)"},
        {[&] { c.add_noise(NoiseChannel::kraus(2, {swap_matrix()}), {1, 1}); }, "add_noise: noise qubit 1 is repeated"},
        {[&] { c.add_noise(NoiseChannel::kraus(2, {swap_matrix()}), 1); },
         "add_noise: a 2-qubit noise channel on 1 qubits"},
        {[&] { c.add_noise(NoiseChannel::bit_flip(0.5), {0, 1}); }, "add_noise: a 1-qubit noise channel on 2 qubits"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(fault_text(k.call), k.msg);
        EXPECT_EQ(c.instructions().size(), 1u);
        EXPECT_EQ(c.n_cbits(), 0u);
    }
}

// Builders pass their arguments through as targets in the given order, e.g. cswap(2, 0, 1) gives
// Fredkin on [2, 0, 1], and cu carries four angles.
TEST(Circuit, NamedBuildersUseGateTargetOrder) {
    Circuit c(3);
    c.cu(2, 0, 0.1, 0.2, 0.3, 0.4).ccx(0, 1, 2).cswap(2, 0, 1).u2(1, 0.5, 0.25);
    EXPECT_EQ(instruction_list_text(c.instructions()),
              "[ApplyGate { gate: CU(0.1, 0.2, 0.3, 0.4), targets: [2, 0] }, "
              "ApplyGate { gate: Toffoli, targets: [0, 1, 2] }, ApplyGate { gate: Fredkin, targets: [2, 0, 1] }, "
              "ApplyGate { gate: U2(0.5, 0.25), targets: [1] }]");
}

// All three cases are kept in their given order, including two unlabelled defaults; none are
// merged or dropped.
TEST(Circuit, SwitchCasesStoredUnchanged) {
    Circuit c(1);
    std::vector<SwitchCase> cases = {{1, body_x(0)}, {std::nullopt, {}}, {std::nullopt, {Reset{0}}}};
    c.add_switch({0}, cases);
    const auto& s = *c.instructions()[0].get_if<Switch>();
    ASSERT_EQ(s.cases.size(), 3u);
    EXPECT_EQ(s.cases[0].value, std::optional<std::uint64_t>(1));
    EXPECT_FALSE(s.cases[1].value.has_value());
    EXPECT_EQ(s.cases[2].body, InstructionList{Reset{0}});
}

// has_dynamic is false when measurements only trail the circuit and noise only precedes them. It
// is true for anything after a measurement, for a reset, for two measure_all calls, and for any
// for loop or switch, even an empty one.
TEST(Circuit, HasDynamic) {
    const auto noise = NoiseChannel::depolarizing(0.1);
    const struct {
        const char* name;
        std::function<void(Circuit&)> build;
        bool dynamic;
    } cases[] = {
        {"empty", [](Circuit&) {}, false},
        {"terminal measures", [](Circuit& c) { c.h(0).measure(0, 0).measure(1, 1); }, false},
        {"final measure_all", [](Circuit& c) { c.h(0).measure_all(); }, false},
        {"noise only", [&](Circuit& c) { c.add_noise(noise, 0).h(1); }, false},
        {"gate after measure", [](Circuit& c) { c.measure(0, 0).x(1); }, true},
        {"noise after measure", [&](Circuit& c) { c.measure(0, 0).add_noise(noise, 0); }, true},
        {"reset first", [](Circuit& c) { c.reset(0).h(0); }, true},
        {"measure_all then gate", [](Circuit& c) { c.measure_all().x(0); }, true},
        {"measure then measure_all", [](Circuit& c) { c.measure(0, 0).measure_all(); }, true},
        {"two measure_all", [](Circuit& c) { c.measure_all().measure_all(); }, true},
        {"for loop of 0", [](Circuit& c) { c.add_for_loop(0, {}); }, true},
        {"switch", [](Circuit& c) { c.add_switch({}, {}); }, true},
    };
    for (const auto& k : cases) {
        Circuit c(2);
        k.build(c);
        EXPECT_EQ(c.has_dynamic(), k.dynamic) << k.name;
    }
}

// Each factory fixes both the kind and the prefix of what(); the empty payload shows that nothing
// is added after that prefix.
TEST(GpuErrorText, DisplayTexts) {
    const struct {
        GpuError e;
        GpuErrorKind kind;
        const char* text;
    } cases[] = {
        {GpuError::no_adapter(), GpuErrorKind::NoAdapter,
         "no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 software adapter 설치 "
         "필요할 수 있음)"},
        {GpuError::device_creation("d"), GpuErrorKind::DeviceCreation, "wgpu device 생성 실패: d"},
        {GpuError::shader_compile("s"), GpuErrorKind::ShaderCompile, "shader compile / pipeline 실패: s"},
        {GpuError::buffer_io("b"), GpuErrorKind::BufferIo, "buffer IO 실패: b"},
        {GpuError::unsupported("x"), GpuErrorKind::Unsupported, "지원되지 않음: x"},
        {GpuError::other(""), GpuErrorKind::Other, "GPU error: "},
        {GpuError::other("{} \"q\""), GpuErrorKind::Other, "GPU error: {} \"q\""},  // payload verbatim
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.kind(), c.kind);
        EXPECT_STREQ(c.e.what(), c.text);
    }
    // An error value, so the module reports it like every other one.
    const lumo::core::UserError& base = cases[0].e;
    // GpuError derives from UserError, so what() read through a base reference gives the same
    // text.
    EXPECT_STREQ(base.what(), cases[0].text);
}

// In every case here the kind is Other, and the text is the context and payload followed by the
// fixed tail. Between them comes a hint chosen by substrings of the payload. A payload matching
// both the buffer-size and the binding patterns gets the buffer-size hint. An unmatched payload
// gets no hint, and a missing payload becomes a fixed placeholder.
TEST(GpuErrorText, PanicConversionHints) {
    const std::string tail = "\n  (이 에러는 v0.5.1 부터 PyValueError 로 노출됨)";
    const std::string big = " — 회로 크기가 GPU buffer 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
    const std::string wg =
        " — workgroup dispatch 한계 초과.  실 GPU 에선 보통 풀려있음 — driver 업데이트 시도, 또는 "
        "method='statevector' (CPU) 사용.";
    const std::string bind = " — storage buffer binding 한계 초과.  더 작은 N 으로 시도하거나 method='statevector' (CPU) 사용.";
    const struct {
        std::optional<std::string> payload;
        std::string want;
    } cases[] = {
        {std::string("Buffer size (5) exceeds the max buffer size limit"),
         "Buffer size (5) exceeds the max buffer size limit" + big},
        {std::string("dispatch group size too big"), "dispatch group size too big" + wg},
        {std::string("Buffer binding too large"), "Buffer binding too large" + bind},
        {std::string("max buffer size and Buffer binding"), "max buffer size and Buffer binding" + big},
        {std::string("qubit 수는 1 이상이어야 합니다"), "qubit 수는 1 이상이어야 합니다"},
        {std::nullopt, "(non-string panic payload)"},
    };
    for (const auto& c : cases) {
        const GpuError e = panic_to_gpu_error("wgpu density", c.payload);
        EXPECT_EQ(e.kind(), GpuErrorKind::Other);
        EXPECT_EQ(std::string(e.what()), "GPU error: wgpu density panic: " + c.want + tail);
    }
}

// A gate under a condition and one in a loop body both bind, with the bits of
// the same double arithmetic, and the circuit they came from keeps its symbols.
TEST(Circuit, AssignParametersReachesEveryBodyAndKeepsTheOriginal) {
    using Op = ParamExpr::Op;
    const ParamExpr t = ParamExpr::symbol("t");
    // angle is sin(t*3)/7 - t, built with ParamExpr operators so it stays symbolic until bound.
    const ParamExpr angle = ParamExpr::unary(Op::Sin, t * 3.0) / 7.0 - t;
    const std::size_t q0[] = {0};
    Circuit body(1);
    body.add_gate(GateKind::Rz, {angle, 0.0, 0.0, 0.0}, q0);
    Circuit c(1);
    // c_if_last wraps the U gate just added, so instruction 1 is the IfEq and instruction 2 the
    // while loop.
    c.measure(0, 0).add_gate(GateKind::U, {0.5, -t, angle, 0.0}, q0).c_if_last({0}, 1);
    c.add_while_loop({0}, 1, body.instructions(), 2);
    // t occurs in several slots and bodies but is listed once.
    EXPECT_EQ(c.parameters(), std::vector<std::string>{"t"});
    EXPECT_EQ(instruction_text(c.instructions()[1]),
              "IfEq { cbit_indices: [0], value: 1, body: ApplyGate { gate: U(0.5, -t, sin(t*3.0)/7.0 - t), "
              "targets: [0] } }");

    const Circuit bound = c.assign_parameters({{"t", 0.3}});
    // Same operation order as angle: with t = 0.3 this is sin(0.9) / 7.0 - 0.3, so EXPECT_EQ can
    // compare exactly.
    const double want = std::sin(0.3 * 3.0) / 7.0 - 0.3;
    // IfEq holds its body behind a pointer, so it is dereferenced before reading the ApplyGate.
    const auto& u = std::get<ApplyGate>(std::get<IfEq>(bound.instructions()[1].node).body->node);
    // Once bound, the symbolic angles are dropped and the gate equals one made directly from
    // numbers.
    EXPECT_EQ(u.angles, nullptr);
    EXPECT_EQ(u.gate, make_gate(GateKind::U, 0.5, -0.3, want));
    const auto& loop = std::get<WhileLoop>(bound.instructions()[2].node);
    EXPECT_EQ(std::get<ApplyGate>(loop.body[0].node).gate, make_gate(GateKind::Rz, want));
    EXPECT_FALSE(bound.has_parameters());
    EXPECT_TRUE(c.has_parameters());
    // c itself still holds t, so require_bound throws; binding the unknown name u also throws
    // rather than being ignored.
    EXPECT_THROW(c.require_bound("run"), lumo::core::UserError);
    EXPECT_THROW(c.assign_parameters({{"u", 1.0}}), lumo::core::UserError);
}

}  // namespace

// nesting_depth counts block levels: a plain gate list is 0, and each enclosing for loop adds one.
// A body kMaxNesting - 1 deep is accepted by every builder and brings the circuit to kMaxNesting.
// One level more throws, leaving the single h and no classical bits; even the condition bit 0 is
// not counted.
TEST(Circuit, NestingDepthIsBoundedWhereBlocksAreMade) {
    // A chain of for-loops: level k holds level k-1.
    auto nest = [](std::size_t levels) {
        InstructionList body{ApplyGate{make_gate(GateKind::X), {0}}};
        // Each pass moves the previous list into a new one-iteration loop, so nest(3) is three
        // loops around X.
        for (std::size_t i = 0; i < levels; ++i) body = InstructionList{ForLoop{1, std::move(body)}};
        return body;
    };
    EXPECT_EQ(nesting_depth({}), 0u);
    EXPECT_EQ(nesting_depth(nest(0)), 0u);
    EXPECT_EQ(nesting_depth(nest(3)), 3u);

    const InstructionList deepest = nest(Circuit::kMaxNesting - 1);
    // One builder per block kind, each placing the body exactly one level below the new block.
    const std::function<void(Circuit&, const InstructionList&)> builders[] = {
        [](Circuit& c, const InstructionList& b) { c.add_for_loop(1, b); },
        [](Circuit& c, const InstructionList& b) { c.add_while_loop({0}, 1, b, 1); },
        [](Circuit& c, const InstructionList& b) { c.add_if_else({0}, 1, {}, b); },
        [](Circuit& c, const InstructionList& b) { c.add_switch({0}, {SwitchCase{std::nullopt, b}}); },
    };
    for (const auto& build : builders) {
        Circuit ok(1);
        build(ok, deepest);
        EXPECT_EQ(nesting_depth(ok.instructions()), Circuit::kMaxNesting);

        Circuit refused(1);
        refused.h(0);
        const InstructionList one_more{ForLoop{1, deepest}};
        EXPECT_THROW(build(refused, one_more), lumo::core::UserError);
        EXPECT_EQ(refused.instructions().size(), 1u);
        EXPECT_EQ(refused.n_cbits(), 0u);
    }
}
