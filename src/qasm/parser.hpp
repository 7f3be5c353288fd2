#pragma once
// Recursive-descent parser: tokens -> Program. Throws a Parse QasmError at
// the first token that does not fit.

#include <cstddef>
#include <vector>

#include "qasm/ast.hpp"
#include "qasm/lexer.hpp"

namespace lumo::qasm {

// Blocks and expressions nest at most this deep; deeper input is a Parse
// error instead of a stack overflow.
inline constexpr std::size_t kMaxNesting = 256;

struct Parser {
    std::vector<Token> tokens;  // always ends in Eof
    std::size_t pos = 0;

    explicit Parser(std::vector<Token> toks) : tokens(std::move(toks)) {}
};

Program parse_program(Parser& parser);

}  // namespace lumo::qasm
