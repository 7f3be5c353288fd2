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

    Circuit& h(std::size_t q);
    Circuit& x(std::size_t q);
    Circuit& y(std::size_t q);
    Circuit& z(std::size_t q);
    Circuit& s(std::size_t q);
    Circuit& sdg(std::size_t q);
    Circuit& t(std::size_t q);
    Circuit& tdg(std::size_t q);
    Circuit& sx(std::size_t q);
    Circuit& sxdg(std::size_t q);
    Circuit& id(std::size_t q);
    Circuit& rx(std::size_t q, double theta);
    Circuit& ry(std::size_t q, double theta);
    Circuit& rz(std::size_t q, double theta);
    Circuit& p(std::size_t q, double lambda);
    Circuit& u2(std::size_t q, double phi, double lambda);
    Circuit& u(std::size_t q, double theta, double phi, double lambda);
    Circuit& cx(std::size_t control, std::size_t target);
    Circuit& cy(std::size_t control, std::size_t target);
    Circuit& cz(std::size_t control, std::size_t target);
    Circuit& ch(std::size_t control, std::size_t target);
    Circuit& crx(std::size_t control, std::size_t target, double theta);
    Circuit& cry(std::size_t control, std::size_t target, double theta);
    Circuit& crz(std::size_t control, std::size_t target, double theta);
    Circuit& cp(std::size_t control, std::size_t target, double lambda);
    Circuit& cu3(std::size_t control, std::size_t target, double theta, double phi, double lambda);
    Circuit& cu(std::size_t control, std::size_t target, double theta, double phi, double lambda, double gamma);
    Circuit& swap(std::size_t a, std::size_t b);
    Circuit& ccx(std::size_t control1, std::size_t control2, std::size_t target);
    Circuit& cswap(std::size_t control, std::size_t a, std::size_t b);

    // Checks the qubit; raises n_cbits to cbit + 1 when needed.
    Circuit& measure(std::size_t qubit, std::size_t cbit);
    // Sets n_cbits to n_qubits (it can shrink).
    Circuit& measure_all();
    Circuit& reset(std::size_t qubit);
    Circuit& add_noise(const core::NoiseChannel& channel, std::size_t qubit);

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
    Circuit& gate1(core::GateKind kind, std::size_t q, double a = 0.0, double b = 0.0, double c = 0.0);

    InstructionList instructions_;
    std::size_t n_qubits_;
    std::size_t n_cbits_ = 0;
    double global_phase_ = 0.0;
    std::vector<CregDeclaration> cregs_;
};

}  // namespace lumo::simulator
