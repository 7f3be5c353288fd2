#pragma once
// OpenQASM 2.0 / 3.0 import: text -> tokens -> syntax tree -> Circuit.

#include <cstddef>
#include <string_view>

#include "qasm/ast.hpp"
#include "qasm/error.hpp"
#include "simulator/circuit.hpp"

namespace lumo::qasm {

// User gates inline at most this deep; a deeper call is a RecursionLimit error.
inline constexpr std::size_t kMaxInlineDepth = 16;
// Iteration cap given to every while loop.
inline constexpr std::size_t kWhileMaxIters = 256;
// Upper bound on the work of one import, counted in operations: instructions
// emitted (nested ones included, and at least one per built-in gate
// application), user-gate expansions, broadcast applications, classical-bit
// list entries, and one per 8 arguments and expression nodes of a call.
// Inlining and broadcasting can multiply a short text far beyond memory and
// time; past this the import fails cleanly.
inline constexpr std::size_t kMaxExpansion = std::size_t{1} << 22;

// Lexes, parses and lowers one program. Throws QasmError on the first failure;
// nothing is returned then.
lumo::simulator::Circuit parse_qasm(std::string_view source);

// The lowering alone, over an already parsed program.
lumo::simulator::Circuit lower_program(const Program& program);

}  // namespace lumo::qasm
