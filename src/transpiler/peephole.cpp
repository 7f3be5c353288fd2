#include "transpiler/peephole.hpp"

namespace lumo::transpiler {

PeepholeStats peephole_optimize(simulator::Circuit&, std::size_t) { return {}; }

}  // namespace lumo::transpiler
