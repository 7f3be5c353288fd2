// Import time of generated OpenQASM programs, reported as gates per second.

#include <benchmark/benchmark.h>

#include <string>

#include "qasm/lowering.hpp"

namespace {

// Gate statements in the flat program; the user-gate program reaches about the same count with six
// per loop iteration (16666 × 6 = 99996).
constexpr int kGates = 100000;
// Qubit indices are taken modulo this, so it has to agree with the 24-qubit registers declared in
// both headers.
constexpr int kQubits = 24;

// A flat program mixing the common gate shapes, with parameter expressions.
std::string flat_program() {
    std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[24];\ncreg c[24];\n";
    for (int i = 0; i < kGates; ++i) {
        const std::string a = std::to_string(i % kQubits);
        // The second operand is the next qubit, wrapping around: i = 23 gives cx q[23], q[0], so
        // both operands always differ.
        const std::string b = std::to_string((i + 1) % kQubits);
        // Cycling on i % 4 gives each of the four statement shapes a quarter of the program.
        switch (i % 4) {
            case 0: text += "h q[" + a + "];\n"; break;
            case 1: text += "cx q[" + a + "], q[" + b + "];\n"; break;
            case 2: text += "rz(" + std::to_string(i % 97) + "*pi/128) q[" + a + "];\n"; break;
            default: text += "u3(0.1, -pi/4, 2.5e-1) q[" + a + "];\n"; break;
        }
    }
    return text;
}

// The same number of gates reached through user gate definitions.
std::string user_gate_program() {
    std::string text =
        "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[24];\n"
        "gate maj a, b, c { cx c, b; cx c, a; ccx a, b, c; }\n"
        "gate unmaj a, b, c { ccx a, b, c; cx c, a; cx a, b; }\n";
    for (int i = 0; i < kGates / 6; ++i) {
        const std::string a = std::to_string(i % kQubits);
        const std::string b = std::to_string((i + 1) % kQubits);
        const std::string c = std::to_string((i + 2) % kQubits);
        text += "maj q[" + a + "], q[" + b + "], q[" + c + "];\nunmaj q[" + a + "], q[" + b + "], q[" + c + "];\n";
    }
    return text;
}

void run(benchmark::State& state, const std::string& text) {
    std::size_t gates = 0;
    for (auto _ : state) {
        auto circuit = lumo::qasm::parse_qasm(text);
        // The item rate counts the instructions the import produced, not source statements.
        gates = circuit.instructions().size();
        benchmark::DoNotOptimize(circuit);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * gates));
    // The program's size in bytes, reported alongside the rate.
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_ImportFlat(benchmark::State& state) { run(state, flat_program()); }
void BM_ImportUserGates(benchmark::State& state) { run(state, user_gate_program()); }

}  // namespace

BENCHMARK(BM_ImportFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportUserGates)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
