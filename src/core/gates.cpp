/*
 * Holds the constexpr table that describes every gate kind, and the matrices that each kind lowers
 * to. The table is indexed by the GateKind value and is checked against gate_list.inc at compile
 * time. For each gate it records the names and text forms, the qubit and angle counts, the kernel
 * shape, the controlled one-qubit block, and the rules for the inverse and for angle derivatives.
 * matrix_2x2_f64 builds the one-qubit matrices in double, and the float, controlled-block and
 * derivative forms all start from it. inverse_gate and gate_text read only the table and the
 * gate's params.
 */
#include "core/gates.hpp"

#include <cmath>

#include "core/fault.hpp"
#include "core/text_forms.hpp"

namespace lumo::core {
namespace {

using enum GateKind;
using F = AngleForm;
using R = PeepholeRule;
using Inv = InverseAngles;
using M = Mat2<double>;

// Generators: d(block) = G block or block G.
constexpr M kHalfX{{{0, 0}, {0, -0.5}, {0, -0.5}, {0, 0}}};  // -i X / 2
constexpr M kHalfY{{{0, 0}, {-0.5, 0}, {0.5, 0}, {0, 0}}};   // -i Y / 2
constexpr M kHalfZ{{{0, -0.5}, {0, 0}, {0, 0}, {0, 0.5}}};   // -i Z / 2
constexpr M kOne{{{0, 0}, {0, 0}, {0, 0}, {0, 1}}};          // i |1><1|
constexpr M kPhase{{{0, 1}, {0, 0}, {0, 0}, {0, 1}}};        // i I

// An AngleRule's form says where block_derivative puts the generator. Left gives G times the block
// and Right gives the block times G. Theta and Phase need no generator, because block_derivative
// builds those derivatives itself.
constexpr AngleRule kNone{};
constexpr AngleRule kRx{F::Left, kHalfX};
constexpr AngleRule kRy{F::Left, kHalfY};
constexpr AngleRule kRz{F::Left, kHalfZ};
constexpr AngleRule kPhi{F::Left, kOne};     // multiplies the lower row
constexpr AngleRule kLambda{F::Right, kOne}; // multiplies the right column
constexpr AngleRule kTheta{F::Theta, {}};
constexpr AngleRule kGamma{F::Phase, kPhase};

// kUAngles leaves the fourth slot at kNone, so U has no gamma derivative; the CU entry puts kGamma
// in that slot instead.
constexpr std::array<AngleRule, 4> kNoAngles{};
constexpr std::array<AngleRule, 4> kUAngles{kTheta, kPhi, kLambda, kNone};
constexpr std::array<std::string_view, 3> kQubit{"qubit"};
constexpr std::array<std::string_view, 3> kControlTarget{"control", "target"};
constexpr std::array<std::string_view, 3> kRoles1{"qubit"};
constexpr std::array<std::string_view, 3> kRolesCT{"control", "target"};

// Builds a one-qubit gate with no angles: shape Single, block_phase -1 (no phase angle), no
// inverse-angle rule and no angle rules. `square` names the gate that the entry equals when
// applied twice, as S and Sdg give Z.
constexpr GateInfo one(std::string_view name, std::string_view method, std::string_view qasm2,
                       std::string_view qasm3, GateKind inverse, R peephole, std::optional<GateKind> square,
                       std::string_view doc) {
    return {name, 1, 0, {}, kRoles1, method, kQubit, qasm2, qasm3, 0, GateShape::Single, H, -1, kNoAngles,
            inverse, Inv::None, peephole, square, doc};
}

// The angle count is stored twice, once as n_params and once in the tenth field. `square` is
// always nullopt here.
constexpr GateInfo angled(std::string_view name, std::uint8_t n_params, std::array<std::string_view, 4> params,
                          std::string_view method, std::string_view qasm2, std::string_view qasm3,
                          std::array<AngleRule, 4> rules, GateKind inverse, Inv inverse_angles, R peephole,
                          std::string_view doc) {
    return {name, 1, n_params, params, kRoles1, method, kQubit, qasm2, qasm3, n_params, GateShape::Single, H, -1,
            rules, inverse, inverse_angles, peephole, std::nullopt, doc};
}

// Builds a two-qubit gate with roles control and target. `block` is the one-qubit gate whose
// matrix cu_block_f64 and block_derivative build for the control's |1> branch. The peephole rule
// is always Keep.
constexpr GateInfo controlled(std::string_view name, std::uint8_t n_params, std::array<std::string_view, 4> params,
                              std::string_view method, std::string_view qasm2, std::string_view qasm3,
                              GateKind block, std::array<AngleRule, 4> rules, GateKind inverse,
                              Inv inverse_angles, std::string_view doc) {
    return {name, 2, n_params, params, kRolesCT, method, kControlTarget, qasm2, qasm3, n_params,
            GateShape::Controlled, block, -1, rules, inverse, inverse_angles, R::Keep, std::nullopt, doc};
}

// Entries must follow the GateKind order, because gate_info indexes this array by the enum value;
// list_matches_table enforces that order. In the square field, T gives S since T times T is S, and
// Tdg gives Sdg.
constexpr std::array<GateInfo, kGateKindCount> kGateTable{{
    one("H", "h", "h", "h", H, R::Cancel, std::nullopt,
        "Appends a Hadamard gate on `qubit`."),
    one("X", "x", "x", "x", X, R::Cancel, std::nullopt,
        "Appends a Pauli-X (NOT) gate on `qubit`."),
    one("Y", "y", "y", "y", Y, R::Cancel, std::nullopt,
        "Appends a Pauli-Y gate on `qubit`."),
    one("Z", "z", "z", "z", Z, R::Cancel, std::nullopt,
        "Appends a Pauli-Z gate on `qubit`."),
    one("S", "s", "s", "s", Sdg, R::Cancel, Z,
        "Appends an S gate (phase pi/2) on `qubit`."),
    one("Sdg", "sdg", "sdg", "sdg", S, R::Cancel, Z,
        "Appends an S-dagger gate (phase -pi/2) on `qubit`."),
    one("T", "t", "t", "t", Tdg, R::Cancel, S,
        "Appends a T gate (phase pi/4) on `qubit`."),
    one("Tdg", "tdg", "tdg", "tdg", T, R::Cancel, Sdg,
        "Appends a T-dagger gate (phase -pi/4) on `qubit`."),
    one("Sx", "sx", "sx", "sx", Sxdg, R::Keep, std::nullopt,
        "Appends a square root of X on `qubit`."),
    one("Sxdg", "sxdg", "sxdg", "sxdg", Sx, R::Keep, std::nullopt,
        "Appends the inverse square root of X on `qubit`."),
    angled("Rx", 1, {"theta"}, "rx", "rx", "rx", {kRx}, Rx, Inv::Negate, R::Rotation,
        "Appends a rotation exp(-i theta X / 2) on `qubit`; `theta` may be a parameter."),
    angled("Ry", 1, {"theta"}, "ry", "ry", "ry", {kRy}, Ry, Inv::Negate, R::Rotation,
        "Appends a rotation exp(-i theta Y / 2) on `qubit`; `theta` may be a parameter."),
    angled("Rz", 1, {"theta"}, "rz", "rz", "rz", {kRz}, Rz, Inv::Negate, R::Rotation,
        "Appends a rotation exp(-i theta Z / 2) on `qubit`; `theta` may be a parameter."),
    angled("P", 1, {"lambda"}, "p", "u1", "p", {kPhi}, P, Inv::Negate, R::Keep,
        "Appends a phase gate diag(1, e^(i lambda)) on `qubit`; `lambda` may be a parameter."),
    angled("U2", 2, {"phi", "lambda"}, "u2", "u2", "u2", {kPhi, kLambda}, U, Inv::FromU2, R::Keep,
        "Appends U2(phi, lambda) = U(pi/2, phi, lambda) on `qubit`; angles may be parameters."),
    angled("U", 3, {"theta", "phi", "lambda"}, "u", "u3", "u3", kUAngles, U, Inv::USwap, R::Keep,
        "Appends the general one-qubit gate U(theta, phi, lambda) on `qubit`; angles may be parameters."),
    one("Id", "id", "id", "id", Id, R::Drop, std::nullopt,
        "Appends an identity gate on `qubit` (it changes nothing)."),
    controlled("CNOT", 0, {}, "cx", "cx", "cx", X, kNoAngles, CNOT, Inv::None,
        "Appends a controlled-X (CNOT) with `control` and `target`."),
    {"CZ", 2, 0, {}, {"qubit a", "qubit b"}, "cz", {"qubit0", "qubit1"}, "cz", "cz", 0, GateShape::TwoQubit, H, -1,
     kNoAngles, CZ, Inv::None, R::Keep, std::nullopt,
     "Appends a controlled-Z on `qubit0` and `qubit1`."},
    controlled("CY", 0, {}, "cy", "cy", "cy", Y, kNoAngles, CY, Inv::None,
        "Appends a controlled-Y with `control` and `target`."),
    controlled("CH", 0, {}, "ch", "ch", "ch", H, kNoAngles, CH, Inv::None,
        "Appends a controlled-Hadamard with `control` and `target`."),
    controlled("CRx", 1, {"theta"}, "crx", "crx", "crx", Rx, {kRx}, CRx, Inv::Negate,
        "Appends a controlled RX(theta) with `control` and `target`; `theta` may be a parameter."),
    controlled("CRy", 1, {"theta"}, "cry", "cry", "cry", Ry, {kRy}, CRy, Inv::Negate,
        "Appends a controlled RY(theta) with `control` and `target`; `theta` may be a parameter."),
    controlled("CRz", 1, {"theta"}, "crz", "crz", "crz", Rz, {kRz}, CRz, Inv::Negate,
        "Appends a controlled RZ(theta) with `control` and `target`; `theta` may be a parameter."),
    controlled("CP", 1, {"lambda"}, "cp", "cu1", "cp", P, {kPhi}, CP, Inv::Negate,
        "Appends a controlled phase gate P(lambda) with `control` and `target`; `lambda` may be a parameter."),
    // The 3.0 library has no cu3: a cu with gamma 0 is the same gate.
    {"CU3", 2, 3, {"theta", "phi", "lambda"}, kRolesCT, "cu3", kControlTarget, "cu3", "cu", 4,
     GateShape::Controlled, U, -1, kUAngles, CU3, Inv::USwap, R::Keep, std::nullopt,
     "Appends a controlled U(theta, phi, lambda) with `control` and `target`; angles may be parameters."},
    {"CU", 2, 4, {"theta", "phi", "lambda", "gamma"}, kRolesCT, "cu", kControlTarget, "cu", "cu", 4,
     GateShape::Controlled, U, 3, {kTheta, kPhi, kLambda, kGamma}, CU, Inv::USwap, R::Keep, std::nullopt,
     "Appends a controlled U(theta, phi, lambda) with the phase e^(i gamma) on the control's |1> branch."},
    {"SWAP", 2, 0, {}, {"qubit a", "qubit b"}, "swap", {"qubit0", "qubit1"}, "swap", "swap", 0, GateShape::TwoQubit,
     H, -1, kNoAngles, SWAP, Inv::None, R::Keep, std::nullopt,
     "Appends a SWAP of `qubit0` and `qubit1`."},
    {"Toffoli", 3, 0, {}, {"control 1", "control 2", "target"}, "ccx", {"ctrl1", "ctrl2", "target"}, "ccx", "ccx",
     0, GateShape::DoublyControlled, X, -1, kNoAngles, Toffoli, Inv::None, R::Keep, std::nullopt,
     "Appends a Toffoli (doubly controlled X) with controls `ctrl1`, `ctrl2` and `target`."},
    {"Fredkin", 3, 0, {}, {"control", "swap qubit a", "swap qubit b"}, "cswap", {"control", "target1", "target2"},
     "cswap", "cswap", 0, GateShape::ControlledSwap, H, -1, kNoAngles, Fredkin, Inv::None, R::Keep, std::nullopt,
     "Appends a Fredkin (controlled SWAP) of `target1` and `target2` with `control`."},
}};

// The gate list and the table describe the same gates.
constexpr bool list_matches_table() {
    // i walks the table in step with the LUMO_GATE lines of gate_list.inc. The final i == size
    // test catches a list that is shorter than the table.
    std::size_t i = 0;
    bool ok = true;
// Each list line must agree with its table entry on the builder method name, the qubit count and
// the angle count. Its GateKind value must also equal its position.
#define LUMO_GATE(kind, builder, qubits, angles)                                                              \
    ok = ok && kGateTable[i].method == #builder && kGateTable[i].n_qubits == (qubits) &&                      \
         kGateTable[i].n_params == (angles) && static_cast<std::size_t>(GateKind::kind) == i;                 \
    ++i;
#include "core/gate_list.inc"
#undef LUMO_GATE
    return ok && i == kGateTable.size();
}
static_assert(list_matches_table());

struct SinCos {
    double s, c;
};
inline SinCos sincos_of(double x) { return {std::sin(x), std::cos(x)}; }

constexpr double K = kInvSqrt2;

// Builds the row-major matrix [[c, -e^{i lambda} s], [e^{i phi} s, e^{i(phi+lambda)} c]] with s
// and c taken at theta/2. For example, theta 0 gives diag(1, e^{i(phi+lambda)}).
M u_matrix(double theta, double phi, double lambda) {
    const auto [s, c] = sincos_of(theta * 0.5);
    const auto l = sincos_of(lambda);
    const auto p = sincos_of(phi);
    const auto pl = sincos_of(phi + lambda);
    return M{{{c, 0.0}, {-(s * l.c), -(s * l.s)}, {s * p.c, s * p.s}, {c * pl.c, c * pl.s}}};
}

}  // namespace

// Indexing by the enum value is valid because the static_assert above ties each position to its
// kind.
const GateInfo& gate_info(GateKind kind) { return kGateTable[static_cast<std::size_t>(kind)]; }

// Entries are row-major (row 0 column 0, row 0 column 1, row 1 column 0, row 1 column 1), each
// given as (re, im); X, for example, has its ones at 1 and 2. Only one-qubit kinds are accepted
// and every other kind faults. Angles are read from params in the order the table lists them.
Mat2<double> matrix_2x2_f64(const Gate& g) {
    const auto& a = g.params;
    switch (g.kind) {
        case GateKind::H: return M{{{K, 0}, {K, 0}, {K, 0}, {-K, 0}}};
        case GateKind::X: return M{{{0, 0}, {1, 0}, {1, 0}, {0, 0}}};
        case GateKind::Y: return M{{{0, 0}, {0, -1}, {0, 1}, {0, 0}}};
        case GateKind::Z: return M{{{1, 0}, {0, 0}, {0, 0}, {-1, 0}}};
        case GateKind::S: return M{{{1, 0}, {0, 0}, {0, 0}, {0, 1}}};
        case GateKind::Sdg: return M{{{1, 0}, {0, 0}, {0, 0}, {0, -1}}};
        case GateKind::T: return M{{{1, 0}, {0, 0}, {0, 0}, {K, K}}};
        case GateKind::Tdg: return M{{{1, 0}, {0, 0}, {0, 0}, {K, -K}}};
        case GateKind::Sx: return M{{{0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}}};
        case GateKind::Sxdg: return M{{{0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}}};
        case GateKind::Rx: {
            const auto [s, c] = sincos_of(a[0] * 0.5);
            return M{{{c, 0}, {0, -s}, {0, -s}, {c, 0}}};
        }
        case GateKind::Ry: {
            const auto [s, c] = sincos_of(a[0] * 0.5);
            return M{{{c, 0}, {-s, 0}, {s, 0}, {c, 0}}};
        }
        // The two diagonal phases come from -theta/2 and +theta/2 separately. For example, theta
        // pi gives diag(-i, i) up to rounding.
        case GateKind::Rz: {
            const auto lo = sincos_of(a[0] * -0.5);
            const auto hi = sincos_of(a[0] * 0.5);
            return M{{{lo.c, lo.s}, {0, 0}, {0, 0}, {hi.c, hi.s}}};
        }
        case GateKind::P: {
            const auto l = sincos_of(a[0]);
            return M{{{1, 0}, {0, 0}, {0, 0}, {l.c, l.s}}};
        }
        // This has the same form as u_matrix, with both the sine and the cosine of theta/2
        // replaced by K, and phi, lambda taken from a[0] and a[1].
        case GateKind::U2: {
            const double phi = a[0], lambda = a[1];
            const auto l = sincos_of(lambda);
            const auto p = sincos_of(phi);
            const auto pl = sincos_of(lambda + phi);
            return M{{{K, 0}, {l.c * -K, l.s * -K}, {p.c * K, p.s * K}, {pl.c * K, pl.s * K}}};
        }
        case GateKind::U: return u_matrix(a[0], a[1], a[2]);
        case GateKind::Id: return M{{{1, 0}, {0, 0}, {0, 0}, {1, 0}}};
        default: fault("matrix_2x2는 단일 큐비트 게이트에만 사용 가능");
    }
}

// The matrix is computed in double and each real and imaginary part is rounded to float once.
Mat2<float> matrix_2x2_f32(const Gate& g) {
    const M m = matrix_2x2_f64(g);
    Mat2<float> out;
    for (std::size_t i = 0; i < 4; ++i) out[i] = {static_cast<float>(m[i].re), static_cast<float>(m[i].im)};
    return out;
}

// The controlled block times e^{i angle}: in 32 bits the factor is rounded
// first and the products are formed in 32 bits.
Mat2<double> cu_block_f64(const Gate& g) {
    const GateInfo& info = gate_info(g.kind);
    M m = matrix_2x2_f64(Gate{info.block, g.params});
    const auto f = sincos_of(g.params[static_cast<std::size_t>(info.block_phase)]);
    for (auto& e : m) e = {e.re * f.c - e.im * f.s, e.im * f.c + e.re * f.s};
    return m;
}

Mat2<float> cu_block_f32(const Gate& g) {
    const GateInfo& info = gate_info(g.kind);
    const M u = matrix_2x2_f64(Gate{info.block, g.params});
    const auto f64 = sincos_of(g.params[static_cast<std::size_t>(info.block_phase)]);
    const float fc = static_cast<float>(f64.c), fs = static_cast<float>(f64.s);
    Mat2<float> out;
    for (std::size_t i = 0; i < 4; ++i) {
        const float a = static_cast<float>(u[i].re), b = static_cast<float>(u[i].im);
        out[i] = {a * fc - b * fs, b * fc + a * fs};
    }
    return out;
}

// Only CZ and SWAP have a 4x4 matrix here. Both are symmetric, so the 16 entries mean the same
// matrix read by rows or by columns. CZ negates only the last diagonal entry, and SWAP exchanges
// basis states 1 and 2.
template <class T>
Mat4<T> matrix_4x4(const Gate& g) {
    const Complex<T> one{T(1), T(0)}, zero{}, minus_one{T(-1), T(0)};
    switch (g.kind) {
        case CZ: return Mat4<T>{one, zero, zero, zero, zero, one, zero, zero, zero, zero, one, zero, zero, zero, zero, minus_one};
        case SWAP: return Mat4<T>{one, zero, zero, zero, zero, zero, one, zero, zero, one, zero, zero, zero, zero, zero, one};
        default: fault("matrix_4x4: " + std::string(gate_info(g.kind).name) + " has no 4x4 kernel matrix");
    }
}
// The template is defined in this file, so only these two element types can be used from other
// files.
template Mat4<double> matrix_4x4<double>(const Gate&);
template Mat4<float> matrix_4x4<float>(const Gate&);

// The kind comes from the table's inverse field, and the angles from its inverse_angles rule.
// Params start value-initialized, so None gives all zeros, and Negate negates the first n_params
// while the rest stay zero; for example Rx(0.3) becomes Rx(-0.3).
Gate inverse_gate(const Gate& g) {
    const GateInfo& info = gate_info(g.kind);
    const auto& a = g.params;
    Gate out{info.inverse, {}};
    switch (info.inverse_angles) {
        case InverseAngles::None: break;
        case InverseAngles::Negate:
            for (std::size_t i = 0; i < info.n_params; ++i) out.params[i] = -a[i];
            break;
        // Uses U(theta, phi, lambda)^-1 = U(-theta, -lambda, -phi): phi and lambda swap places and
        // are negated. The fourth angle, gamma for CU, is negated as well.
        case InverseAngles::USwap: out.params = {-a[0], -a[2], -a[1], -a[3]}; break;
        // U2(phi, lambda) turns into a U gate with a fixed theta, phi' = -lambda, lambda' = -phi
        // and gamma 0, because the table gives U2 the inverse kind U.
        case InverseAngles::FromU2: out.params = {-1.5707963267948966, -a[1], -a[0], 0.0}; break;
    }
    return out;
}

namespace {

// This is the row-major 2x2 product in the same index order as matrix_2x2_f64.
M mul(const M& a, const M& b) {
    return M{{a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
              a[2] * b[1] + a[3] * b[3]}};
}

// d U(theta, phi, lambda) / d theta, with c = cos(theta/2) / 2, s = sin(theta/2) / 2.
M u_theta_derivative(double theta, double phi, double lambda) {
    const double s = std::sin(theta * 0.5) * 0.5, c = std::cos(theta * 0.5) * 0.5;
    const double pl = phi + lambda;
    return M{{{-s, 0.0},
              {-(c * std::cos(lambda)), -(c * std::sin(lambda))},
              {c * std::cos(phi), c * std::sin(phi)},
              {-(s * std::cos(pl)), -(s * std::sin(pl))}}};
}

}  // namespace

// Returns the derivative of the gate's 2x2 block with respect to angle k. It faults on an index
// past n_params or on an angle with no rule. As an example, Rx at theta 0 is the identity, so the
// Left rule gives -i X / 2 itself.
Mat2<double> block_derivative(const Gate& g, std::size_t k) {
    const GateInfo& info = gate_info(g.kind);
    if (k >= info.n_params || info.angle_rules[k].form == AngleForm::None) fault("block_derivative: no such angle");
    const AngleRule& rule = info.angle_rules[k];
    const auto& a = g.params;
    // The block without its phase, and the phase's factor.
    const Gate bare = info.shape == GateShape::Single ? g : Gate{info.block, g.params};
    const bool phased = info.block_phase >= 0;
    // A phased gate's block is e^{i gamma} B. The factor does not depend on the other angles, so
    // it multiplies their derivatives below unchanged.
    const double gamma = phased ? a[static_cast<std::size_t>(info.block_phase)] : 0.0;
    const double gc = std::cos(gamma), gs = std::sin(gamma);
    M m;
    switch (rule.form) {
        case AngleForm::Left: m = mul(rule.generator, matrix_2x2_f64(bare)); break;
        case AngleForm::Right: m = mul(matrix_2x2_f64(bare), rule.generator); break;
        case AngleForm::Theta: m = u_theta_derivative(a[0], a[1], a[2]); break;
        // This case returns early: d/d gamma of e^{i gamma} B already carries the factor, and
        // applying the multiplication at the end would apply it twice.
        case AngleForm::Phase: {
            // i e^{i gamma} B.
            m = matrix_2x2_f64(bare);
            for (auto& e : m) e = C64{-gs, gc} * e;
            return m;
        }
        case AngleForm::None: break;
    }
    if (phased) {
        for (auto& e : m) e = C64{gc, gs} * e;
    }
    return m;
}

// A gate with no angles is written as its bare name, such as "H". Otherwise each of its n_params
// angles goes through debug_f64, separated by ", " inside parentheses, so CU lists all four
// angles.
std::string gate_text(const Gate& g) {
    const GateInfo& info = gate_info(g.kind);
    std::string out(info.name);
    if (info.n_params == 0) return out;
    out += '(';
    for (std::size_t i = 0; i < info.n_params; ++i) {
        if (i) out += ", ";
        out += debug_f64(g.params[i]);
    }
    out += ')';
    return out;
}

}  // namespace lumo::core
