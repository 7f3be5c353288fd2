#pragma once
// A circuit: a fixed qubit count, a classical register that grows as
// instructions refer to classical bits, a global phase and an ordered
// instruction list. Builders check top-level qubit indices and keep n_cbits
// covering every classical bit an instruction names, bodies included (only
// measure_all lowers it); bodies are stored otherwise unchecked.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/gates.hpp"
#include "core/noise.hpp"
#include "simulator/instruction.hpp"

// The named builders' argument lists by qubit and angle count.
#define LUMO_BUILDER_QUBITS_1 std::size_t q0
#define LUMO_BUILDER_QUBITS_2 std::size_t q0, std::size_t q1
#define LUMO_BUILDER_QUBITS_3 std::size_t q0, std::size_t q1, std::size_t q2
#define LUMO_BUILDER_ANGLES_0
#define LUMO_BUILDER_ANGLES_1 , double a0
#define LUMO_BUILDER_ANGLES_2 , double a0, double a1
#define LUMO_BUILDER_ANGLES_3 , double a0, double a1, double a2
#define LUMO_BUILDER_ANGLES_4 , double a0, double a1, double a2, double a3

namespace lumo::simulator {

// A named run of classical bits, as an OpenQASM program declares it. The
// registers lie from bit 0 on in their order; only import and export read them.
struct CregDeclaration {
    std::string name;
    std::size_t size = 0;
    bool operator==(const CregDeclaration&) const = default;
};

class Circuit {
public:
    // Deepest nesting of control-flow blocks the builders accept.
    static constexpr std::size_t kMaxNesting = 1000;

    // No check of n_qubits: a circuit without qubits can be built (the engine
    // refuses to run it).
    explicit Circuit(std::size_t n_qubits) : n_qubits_(n_qubits) {}

    std::size_t n_qubits() const { return n_qubits_; }
    std::size_t n_cbits() const { return n_cbits_; }
    double global_phase() const { return global_phase_; }
    void set_global_phase(double phase) { global_phase_ = phase; }
    const InstructionList& instructions() const { return instructions_; }
    const std::vector<CregDeclaration>& classical_registers() const { return cregs_; }
    // Declares the registers and raises n_cbits to cover them all, so that a
    // declared bit no measurement writes still has its place in the keys.
    void declare_classical_registers(std::vector<CregDeclaration> registers) {
        std::size_t total = 0;
        for (const CregDeclaration& r : registers) total = r.size > SIZE_MAX - total ? SIZE_MAX : total + r.size;
        if (total != 0) raise_cbits_to(total - 1);
        cregs_ = std::move(registers);
    }
    // Wholesale replacement (optimisers, importers rolling back); n_cbits stays.
    void set_instructions(InstructionList instructions) { instructions_ = std::move(instructions); }
    InstructionList take_instructions() { return std::exchange(instructions_, {}); }

    // Faults "큐비트 인덱스 {}가 범위를 벗어남 (n_qubits={})" for the first index
    // not below n_qubits; the circuit is then unchanged.
    Circuit& add_gate(const core::Gate& gate, std::span<const std::size_t> qubits);
    Circuit& add_gate(const core::Gate& gate, std::initializer_list<std::size_t> qubits) {
        return add_gate(gate, std::span<const std::size_t>(qubits.begin(), qubits.size()));
    }

    // A gate whose angles may depend on parameters (angles by parameter
    // position); when every angle is a number it is the plain gate.
    Circuit& add_gate(core::GateKind kind, const GateAngles& angles, std::span<const std::size_t> qubits);

    // The named builders, one per gate of the gate list: the gate's qubits in
    // its order, then its angles (h(q), rx(q, theta), cx(control, target),
    // cu(control, target, theta, phi, lambda, gamma)).
#define LUMO_GATE(kind, builder, qubits, angles) \
    Circuit& builder(LUMO_BUILDER_QUBITS_##qubits LUMO_BUILDER_ANGLES_##angles);
#include "core/gate_list.inc"
#undef LUMO_GATE

    // Checks the qubit; raises n_cbits to cbit + 1 when needed.
    Circuit& measure(std::size_t qubit, std::size_t cbit);
    // Sets n_cbits to n_qubits (it can shrink).
    Circuit& measure_all();
    Circuit& reset(std::size_t qubit);
    Circuit& add_noise(const core::NoiseChannel& channel, std::size_t qubit);
    // A channel on its qubits in its order; faults on a qubit out of range,
    // a repeated qubit or a count other than the channel's.
    Circuit& add_noise(const core::NoiseChannel& channel, std::vector<std::size_t> qubits);

    // Wraps the last instruction, an ApplyGate, into IfEq; faults on an empty
    // index list, more than 64 indices, an empty circuit or a last instruction
    // that is not a gate; a refused call leaves the circuit unchanged.
    Circuit& c_if_last(std::vector<std::size_t> cbit_indices, std::uint64_t value);
    Circuit& add_if_else(std::vector<std::size_t> cbit_indices, std::uint64_t value, InstructionList then_body,
                         std::optional<InstructionList> else_body);
    Circuit& add_while_loop(std::vector<std::size_t> cbit_indices, std::uint64_t value, InstructionList body,
                            std::size_t max_iters);
    Circuit& add_for_loop(std::size_t iterations, InstructionList body);
    // Cases stay in the order received; the number of defaults is not checked.
    Circuit& add_switch(std::vector<std::size_t> cbit_indices, std::vector<SwitchCase> cases);

    // ---- parameters ----

    // Names of the parameters anywhere in the circuit, bodies included, sorted.
    std::vector<std::string> parameters() const;
    bool has_parameters() const;
    // A copy in which the parameters named in `values` take those values; the
    // others stay symbolic. A name the circuit does not use, a non-finite value
    // or an angle that comes out non-finite is a UserError naming the
    // parameter, and nothing is returned.
    Circuit assign_parameters(const std::map<std::string, double>& values) const;
    // UserError "{what}: the circuit has unbound parameters: a, b" when any remain.
    void require_bound(std::string_view what) const;

    // Rebuilds a circuit from its parts exactly (unpickling): n_cbits as given.
    // Checks the nesting depth and the qubits of top-level instructions.
    static Circuit from_parts(std::size_t n_qubits, std::size_t n_cbits, double global_phase,
                              InstructionList instructions, std::vector<CregDeclaration> registers = {});

    // True when the circuit needs shot-by-shot execution.
    bool has_dynamic() const { return is_dynamic(instructions_); }

    // The has_dynamic rule over a top-level list: a Measure followed by a
    // non-Measure, a MeasureAll that is not last, or any Reset or control flow.
    static bool is_dynamic(std::span<const Instruction> instructions);

private:
    void check_qubit(std::size_t q) const;
    void raise_cbits(std::span<const std::size_t> cbit_indices);
    void raise_cbits_to(std::size_t cbit);
    void raise_cbits_for(const InstructionList& body);
    static void check_nesting(const char* op, std::size_t body_depth);

    InstructionList instructions_;
    std::size_t n_qubits_;
    std::size_t n_cbits_ = 0;
    double global_phase_ = 0.0;
    std::vector<CregDeclaration> cregs_;
};

}  // namespace lumo::simulator
