// The Python NoiseChannel (validated static constructors, representation)
// and SimulationResult (counts, labels, fresh NumPy copies of the state).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"
#include "core/errors.hpp"
#include "core/text_forms.hpp"
#include "simulator/engine_mpi.hpp"

namespace lumo::bindings {

namespace {

// ---- NoiseChannel ------------------------------------------------------------

const char* const kNoiseDoc =
    "단일 큐비트 노이즈 채널을 표현하는 Python 클래스 (v0.4).\n\n"
    "네 가지 표준 채널은 정적 생성자 (`bit_flip`, `phase_flip`, `depolarizing`,\n"
    "`amplitude_damping`) 로 만든다. 모든 생성자는 파라미터 범위 (p ∈ [0, 1]) 를 검증해\n"
    "ValueError 를 내거나 인스턴스를 돌려준다. Python 계층의 `morva_sim.NoiseModel` 이 이\n"
    "객체들을 게이트 / 큐비트 필터와 묶어 회로에 적용한다.\n\n"
    "A single-qubit noise channel. The four standard channels are made by the static constructors\n"
    "(`bit_flip`, `phase_flip`, `depolarizing`, `amplitude_damping`), each of which checks that its\n"
    "parameter lies in [0, 1] and raises ValueError otherwise; add one to a circuit with\n"
    "`Circuit.add_noise`.";

using NoiseFactory = core::NoiseChannel (*)(double);

// One row per static constructor of NoiseChannel. name is the Python attribute, qualified names
// the call in argument errors, param is the single argument's name, signature and doc form the
// docstring, and make is the core factory taking that one double.
struct NoiseConstructor {
    const char* name;
    const char* qualified;
    const char* param;
    const char* signature;
    const char* doc;
    NoiseFactory make;
};

// Row order matters in two ways. make_noise<I> calls row I, and noise_from_state reads a pickled
// kind ordinal as an index into this table, so the order here has to follow the channel kind
// ordinals that noise_state writes.
constexpr NoiseConstructor kNoiseConstructors[] = {
    {"bit_flip", "NoiseChannel.bit_flip", "p", "bit_flip(p)",
     "Bit-flip 채널: 확률 `p` 로 X 게이트 적용. p ∈ [0, 1].\n\nBit flip: X with probability `p`, p in [0, 1].", &core::NoiseChannel::bit_flip},
    {"phase_flip", "NoiseChannel.phase_flip", "p", "phase_flip(p)",
     "Phase-flip 채널: 확률 `p` 로 Z 게이트 적용. p ∈ [0, 1].\n\nPhase flip: Z with probability `p`, p in [0, 1].", &core::NoiseChannel::phase_flip},
    {"depolarizing", "NoiseChannel.depolarizing", "p", "depolarizing(p)",
     "Depolarizing 채널: 확률 `p` 로 {X, Y, Z} 균등 적용. p ∈ [0, 1].\n\n"
     "Depolarizing: X, Y or Z, equally likely, with total probability `p`, p in [0, 1].", &core::NoiseChannel::depolarizing},
    {"amplitude_damping", "NoiseChannel.amplitude_damping", "gamma", "amplitude_damping(gamma)",
     "Amplitude-damping 채널: T1 (에너지 손실) 모델. γ ∈ [0, 1].\n\n"
     "Amplitude damping (T1 energy loss): |1> decays to |0> with probability `gamma`, gamma in [0, 1].", &core::NoiseChannel::amplitude_damping},
};

// A named channel prints in its constructor form, NoiseChannel.<constructor>(<param>=<value>),
// with the value formatted by plain_f64. Kraus and mixture channels fall back to core::noise_text
// inside NoiseChannel(...).
std::string noise_repr(const core::NoiseChannel& channel) {
    if (!channel.named_kind()) return "NoiseChannel(" + core::noise_text(channel) + ")";
    const core::NamedChannel& row = core::named_channel(channel.kind());
    return std::string("NoiseChannel.") + row.constructor + "(" + row.param + "=" + core::plain_f64(channel.param()) +
           ")";
}

// ---- SimulationResult ------------------------------------------------------------

const char* const kResultDoc =
    "Python에서 사용 가능한 시뮬레이션 결과 클래스.\n\n"
    "내부 결과는 정밀도별 variant 이므로 `statevector` / `probabilities` 는 f32 실행이면\n"
    "complex64 / float32, f64 실행이면 complex128 / float64 배열을 돌려준다.\n\n"
    "The result of `run`: the counts, the final state and how the run was carried out. Arrays follow\n"
    "the precision: complex64 / float32 for an f32 run, complex128 / float64 for f64.";
// Describes the dict built by metadata_of. Beyond 'fused', its keys come from whatever dict the
// run stored in the result.
const char* const kMetadataDoc =
    "How the run was carried out, as a new dict: 'backend' names the backend that ran ('statevector',\n"
    "'density_matrix', 'wgpu', 'wgpu_density_matrix', 'mpi_statevector'; the `backend` property keeps\n"
    "naming the representation), 'precision' the precision its numbers hold and 'requested_precision'\n"
    "the one asked for (the GPU backends compute in 'f32' whatever was asked); 'fused' (as the `fused`\n"
    "property); and for a run given an executor, where its shots ran: 'executor' is 'split' (shot\n"
    "ranges ran on the executor; 'shot_ranges' says how many) or 'local' (the run cannot be split;\n"
    "'reason' says why).";
const char* const kCountsDoc =
    "측정 결과 counts를 dict로 반환한다.\n\n"
    "The measurement counts as a new dict from bit string (classical bit 0 rightmost) to shots.";
const char* const kPrecisionDoc =
    "시뮬레이션에 사용된 정밀도 (\"f32\" 또는 \"f64\").\n\n"
    "The precision the simulation used, \"f32\" or \"f64\" (metadata also has the one requested).";
const char* const kBackendDoc =
    "시뮬레이션에 사용된 백엔드 (\"statevector\" 또는 \"density_matrix\").\n\n"
    "The state representation, \"statevector\" or \"density_matrix\"; metadata['backend'] names the\n"
    "backend that ran (\"wgpu\", \"mpi_statevector\", ...).";
const char* const kStatevectorDoc =
    "측정 전 상태 벡터를 numpy 배열로 반환한다.\n\n"
    "dtype 은 정밀도를 따른다: f64 경로는 `numpy.complex128`, f32 경로는 `numpy.complex64`.\n\n"
    "The state vector before the final measurements as a new NumPy array: complex128 for an f64\n"
    "run, complex64 for f32. ValueError on a density-matrix result.";
const char* const kLocalStatevectorDoc =
    "이 프로세스가 가진 상태 벡터 조각과 그 오프셋을 (array, offset) 튜플로 반환한다.\n\n"
    "backend=\"mpi_statevector\" 결과에서 array 는 전체 상태의 [offset, offset + len(array)) 구간과\n"
    "비트 단위로 같다. 통신 없이 언제든 부를 수 있다. 단일 프로세스 결과는 (전체 상태, 0).\n"
    "statevector() / probabilities() 는 분산 결과에서 모든 프로세스가 함께 불러야 하는 집합 호출이며,\n"
    "전체 상태가 한 프로세스의 메모리에 들어가지 않으면 ValueError.\n\n"
    "This process's slice of the state vector and its offset, as (array, offset), without\n"
    "communication: for an \"mpi_statevector\" result, array equals amplitudes [offset, offset +\n"
    "len(array)) of the whole state bit for bit; for a single-process result it is (whole state, 0).\n"
    "statevector() and probabilities() of a distributed result are collective (every process calls\n"
    "them) and raise ValueError when the whole state does not fit in one process's memory.";
const char* const kProbabilitiesDoc =
    "확률 벡터를 numpy 배열로 반환한다.\n\n"
    "dtype 은 시뮬레이션 정밀도를 따른다 (`float64` / `float32`). density 백엔드는 ρ 의 대각\n"
    "(ρ[b][b]) 을 float64 로 돌려준다.\n\n"
    "The outcome probabilities as a new NumPy array (float64 for f64, float32 for f32); a\n"
    "density-matrix result gives the diagonal of rho as float64.";
const char* const kDensityDoc =
    "Density matrix `ρ ∈ ℂ^(2ⁿ × 2ⁿ)` 를 numpy 2D ndarray 로 반환한다 (v0.5.0).\n\n"
    "dtype 은 정밀도를 따른다 (`complex128` / `complex64`). state-vector 결과에서 호출하면\n"
    "ValueError. 행렬은 row-major 이며 rho[i][j] = ρ_ij, Hermitian (ρ = ρ†).\n\n"
    "The density matrix as a new 2-D NumPy array, rho[i][j] = rho_ij (complex128 for f64, complex64\n"
    "for f32). ValueError on a state-vector result.";

// Maps an element type to its NumPy dtype name. Any type other than the first three falls to
// "float32", so it is meant only for the four element types used here.
template <class T>
const char* dtype_name() {
    if constexpr (std::is_same_v<T, core::Complex<double>>) return "complex128";
    else if constexpr (std::is_same_v<T, core::Complex<float>>) return "complex64";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else return "float32";
}

// A 1-D array over a buffer of its own; the capsule (the array's base)
// releases the buffer when the array goes away.
template <class T>
py::array owned_array(std::vector<T> values) {
    // The vector is moved onto the heap so its data pointer stays fixed for the array's whole
    // life. The array wraps that buffer directly with a stride of sizeof(T), and the capsule
    // deletes the vector when NumPy drops its base.
    auto* buffer = new std::vector<T>(std::move(values));
    py::capsule owner(buffer, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    const auto length = static_cast<py::ssize_t>(buffer->size());
    return py::array(py::dtype(dtype_name<T>()), {length}, {static_cast<py::ssize_t>(sizeof(T))}, buffer->data(),
                     owner);
}

template <class T>
py::array owned_copy(const T* data, std::size_t n) {
    // Copies n elements into a fresh vector, so the returned array never shares storage with the
    // result object it came from.
    return owned_array(std::vector<T>(data, data + n));
}

// Picks the density-matrix branch at compile time in every visitor of a SimulationResult below.
template <class V>
constexpr bool is_density_v = std::is_same_v<V, simulator::DensityF32> || std::is_same_v<V, simulator::DensityF64>;

// ---- pickling ------------------------------------------------------------------

constexpr int kResultStateVersion = 1;

// Every decoding failure of a pickled result goes through here, naming what was wrong in the
// message.
[[noreturn]] void bad_result_state(const std::string& what) {
    throw core::UserError("SimulationResult: malformed pickled state (" + what + ")");
}

template <class T>
py::bytes raw_bytes(const std::vector<T>& values) {
    // The exact in-memory bits of the elements, in native byte order, so a round trip restores
    // every value bit for bit.
    return py::bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T>
std::vector<T> from_raw_bytes(py::handle data, std::size_t expected) {
    if (!PyBytes_Check(data.ptr())) bad_result_state("state is not bytes");
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    // The byte count must equal expected times sizeof(T) exactly. For example, 4 doubles need
    // exactly 32 bytes; 31 or 33 bytes are rejected.
    if (size != expected * sizeof(T)) bad_result_state("state has " + std::to_string(size) + " bytes");
    std::vector<T> out(expected);
    if (size > 0) std::memcpy(out.data(), PyBytes_AS_STRING(data.ptr()), size);  // an empty vector has no buffer
    return out;
}

// The counts in the order counts() shows them.
std::vector<std::pair<std::string, std::uint64_t>> ordered_counts(const PySimulationResult& r) {
    // Counts restored by unpickling or copied by without_state win, keeping their stored order.
    // Otherwise the order is that of the result's own counts map.
    if (!r.restored_counts.empty()) return r.restored_counts;
    const auto& counts = simulator::result_counts(r.result);
    return {counts.begin(), counts.end()};
}

// Only variants with a fused member take the flag. For any other variant the requires test fails
// at compile time and the call does nothing.
void set_fused(simulator::SimulationResult& result, bool fused) {
    std::visit(
        [&](auto& v) {
            if constexpr (requires { v.fused; }) v.fused = fused;
        },
        result);
}

// Expectation values as raw float bits: (values as complex128 bytes,
// standard errors as float64 bytes, is_complex).
py::tuple expectations_state(const simulator::ExpectationValues& e) {
    return py::make_tuple(raw_bytes(e.values), raw_bytes(e.standard_errors), e.is_complex);
}

simulator::ExpectationValues expectations_from_state(py::handle state) {
    // The tuple must have three items, with bytes first and a bool third. The second item's type
    // is checked later by from_raw_bytes.
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 3) bad_result_state("expectations");
    const auto t = py::reinterpret_borrow<py::tuple>(state);
    if (!PyBytes_Check(t[0].ptr()) || !PyBool_Check(t[2].ptr())) bad_result_state("expectations");
    // The count is derived from the values' byte length by integer division, and from_raw_bytes
    // then rejects a length that is not an exact multiple. For example, values of 2 * sizeof(C64)
    // bytes give count 2, so the standard errors must be exactly 2 * sizeof(double) bytes.
    const auto count = static_cast<std::size_t>(PyBytes_GET_SIZE(t[0].ptr())) / sizeof(core::C64);
    simulator::ExpectationValues e;
    e.values = from_raw_bytes<core::C64>(t[0], count);
    e.standard_errors = from_raw_bytes<double>(t[1], count);
    e.is_complex = t[2].ptr() == Py_True;
    return e;
}

// The metadata as a new dict: whether the gates ran fused, then what the run
// was given beside (where a run given an executor ran).
py::dict metadata_of(const PySimulationResult& r) {
    // 'fused' is set first and the stored metadata keys are copied after it. A stored key of the
    // same name therefore replaces it, and each call returns a new dict.
    py::dict out;
    out["fused"] = py::bool_(simulator::result_fused(r.result));
    if (r.metadata) {
        for (auto [key, value] : py::reinterpret_borrow<py::dict>(r.metadata)) out[key] = value;
    }
    return out;
}

// (version, variant, [(key, count), ...], n_qubits of the state, raw
// amplitudes or entries, slice (n_qubits, offset, rank, processes) or None,
// has_state, expectations, fused, metadata); without a state, n_qubits is 0
// and the data empty. The 8-tuple of results pickled before fusion and
// metadata reads as unfused, with no metadata.
py::tuple result_state(const PySimulationResult& r) {
    py::list counts;
    for (const auto& [key, count] : ordered_counts(r)) counts.append(py::make_tuple(key, count));
    const py::tuple expectations = std::visit([](const auto& v) { return expectations_state(v.expectations); }, r.result);
    const bool fused = simulator::result_fused(r.result);
    // A shallow copy of the stored metadata, or an empty dict when there is none;
    // result_from_state turns an empty dict back into no metadata.
    const py::dict extra = r.metadata ? py::dict(r.metadata) : py::dict();
    return std::visit(
        [&](const auto& v) -> py::tuple {
            using V = std::decay_t<decltype(v)>;
            py::object slice = py::none();
            py::bytes data;
            // Density states store their flat entries and statevectors their amplitudes. Only a
            // statevector can carry a slice, so a density state always pickles None there.
            if constexpr (is_density_v<V>) {
                data = raw_bytes(v.state.entries());
            } else {
                data = raw_bytes(v.state.amplitudes());
                if (v.slice) {
                    slice = py::make_tuple(v.slice->n_qubits, v.slice->offset, v.slice->rank, v.slice->processes);
                }
            }
            // Without a state the placeholder's bytes are not written: n_qubits is 0 and the data
            // empty, matching the has_state flag of false.
            if (!r.has_state) {
                // r.result.index() is the variant number that placeholder_for and
                // result_from_state map back: 0 and 1 are the f32 and f64 statevectors, 2 and 3
                // the f32 and f64 density matrices.
                return py::make_tuple(kResultStateVersion, r.result.index(), counts, 0, py::bytes(), slice, false,
                                      expectations, fused, extra);
            }
            return py::make_tuple(kResultStateVersion, r.result.index(), counts, v.state.n_qubits(), data, slice, true,
                                  expectations, fused, extra);
        },
        r.result);
}

// A result of the given variant over a one-qubit placeholder state, for
// results that hold no state.
template <class V>
simulator::SimulationResult placeholder() {
    using State = decltype(V::state);
    using C = typename State::value_type;
    // The placeholder is a zero-filled one-qubit state: 4 entries for a 2 by 2 density matrix, or
    // 2 amplitudes with no slice for a statevector.
    if constexpr (is_density_v<V>) return V{{}, State::from_entries(1, std::vector<C>(4))};
    else return V{{}, State::from_amplitudes(1, std::vector<C>(2)), std::nullopt};
}

// Cases follow the variant index order. default also catches any index above 3, so
// result_from_state checks the range itself before calling.
simulator::SimulationResult placeholder_for(std::size_t variant) {
    switch (variant) {
        case 0: return placeholder<simulator::StatevectorF32>();
        case 1: return placeholder<simulator::StatevectorF64>();
        case 2: return placeholder<simulator::DensityF32>();
        default: return placeholder<simulator::DensityF64>();
    }
}

template <class V>
simulator::SimulationResult restore_variant(std::size_t n_qubits, py::handle data, py::handle slice) {
    if constexpr (is_density_v<V>) {
        // A density state accepts 1 to 30 qubits and needs 1 << (2n) entries. For example, n = 3
        // gives 64 entries.
        if (n_qubits == 0 || n_qubits >= 31) bad_result_state("n_qubits " + std::to_string(n_qubits));
        if (!slice.is_none()) bad_result_state("a density matrix has no slice");
        using State = decltype(V::state);
        using C = typename State::value_type;
        return V{{}, State::from_entries(n_qubits, from_raw_bytes<C>(data, std::size_t{1} << (2 * n_qubits)))};
    } else {
        // A statevector accepts 1 to 61 qubits and needs 1 << n amplitudes. For example, n = 3
        // gives 8 amplitudes.
        if (n_qubits == 0 || n_qubits >= 62) bad_result_state("n_qubits " + std::to_string(n_qubits));
        using State = decltype(V::state);
        using C = typename State::value_type;
        std::optional<simulator::SliceInfo> info;
        if (!slice.is_none()) {
            if (!PyTuple_Check(slice.ptr()) || PyTuple_GET_SIZE(slice.ptr()) != 4) bad_result_state("slice");
            const auto t = py::reinterpret_borrow<py::tuple>(slice);
            // The slice is read as (n_qubits, offset, rank, processes). Rank and process count are
            // narrowed to int with static_cast.
            info = simulator::SliceInfo{to_usize(t[0], "state"), to_u64(t[1], "state"),
                                        static_cast<int>(to_u64(t[2], "state")),
                                        static_cast<int>(to_u64(t[3], "state"))};
        }
        return V{{}, State::from_amplitudes(n_qubits, from_raw_bytes<C>(data, std::size_t{1} << n_qubits)), info};
    }
}

PySimulationResult result_from_state(const py::tuple& state) {
    // Two layouts are accepted: the 8-tuple without fused and metadata, or the 10-tuple, whose
    // items 8 and 9 must be a bool and a dict. The version must be exactly kResultStateVersion.
    if ((state.size() != 8 && state.size() != 10) || !PyLong_Check(state[0].ptr()) ||
        state[0].cast<long long>() != kResultStateVersion || !PyBool_Check(state[6].ptr()) ||
        (state.size() == 10 && (!PyBool_Check(state[8].ptr()) || !PyDict_Check(state[9].ptr()))))
        bad_result_state("unknown layout");
    const bool has_state = state[6].ptr() == Py_True;
    const std::size_t variant = to_usize(state[1], "state");
    // Without a state, the stored n_qubits of 0 is ignored and 1 is used, matching the one-qubit
    // placeholder.
    const std::size_t n_qubits = has_state ? to_usize(state[3], "state") : 1;
    const py::handle data = state[4];
    const auto restore = [&]() -> simulator::SimulationResult {
        if (!has_state) {
            if (variant > 3) bad_result_state("variant " + std::to_string(variant));
            return placeholder_for(variant);
        }
        switch (variant) {
            case 0: return restore_variant<simulator::StatevectorF32>(n_qubits, data, state[5]);
            case 1: return restore_variant<simulator::StatevectorF64>(n_qubits, data, state[5]);
            case 2: return restore_variant<simulator::DensityF32>(n_qubits, data, state[5]);
            case 3: return restore_variant<simulator::DensityF64>(n_qubits, data, state[5]);
            // bad_result_state does not return, so this branch needs no return value.
            default: bad_result_state("variant " + std::to_string(variant));
        }
    };
    PySimulationResult out{restore()};
    out.has_state = has_state;
    // An 8-tuple always restores as unfused, and a 10-tuple takes its fused flag.
    set_fused(out.result, state.size() == 10 && state[8].ptr() == Py_True);
    if (!PyList_Check(state[2].ptr())) bad_result_state("counts");
    simulator::CountsMap counts;
    for (py::handle item : py::reinterpret_borrow<py::list>(state[2])) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) bad_result_state("counts");
        const auto pair = py::reinterpret_borrow<py::tuple>(item);
        std::string key = to_str(pair[0], "state");
        const std::uint64_t count = to_u64(pair[1], "state");
        // The map rejects a repeated key, and the list keeps the pickled order that counts() and
        // ordered_counts will show.
        if (!counts.emplace(key, count).second) bad_result_state("counts repeat the key " + key);
        out.restored_counts.emplace_back(std::move(key), count);
    }
    simulator::ExpectationValues expectations = expectations_from_state(state[7]);
    // Only a non-empty dict is kept. An empty one leaves metadata unset, so metadata_of adds
    // nothing and the next pickle again writes an empty dict.
    if (state.size() == 10 && PyDict_Size(state[9].ptr()) > 0) out.metadata = py::dict(state[9]);
    // Counts and expectations are set on the restored state last, after every part of the tuple
    // has been checked.
    std::visit(
        [&](auto& v) {
            v.counts = std::move(counts);
            v.expectations = std::move(expectations);
        },
        out.result);
    return out;
}

template <std::size_t I>
py::object make_noise(PyObject*, const CallArgs& call) {
    // Binds the row's single argument into raw, converts it to a double with to_f64, and hands it
    // to the row's factory.
    const NoiseConstructor& row = kNoiseConstructors[I];
    PyObject* raw = nullptr;
    detail::bind_arguments(row.qualified, &row.param, 1, 1, call, &raw);
    return py::cast(PyNoiseChannel{row.make(to_f64(raw, row.param))});
}

// Builds one entry per table row at compile time, so kEntries[i] calls make_noise<i> for row i.
template <std::size_t... I>
constexpr std::array<FastFunction, sizeof...(I)> noise_entries(std::index_sequence<I...>) {
    return {&entry<&make_noise<I>>...};
}

const PySimulationResult& result_of(PyObject* self) { return self_as<PySimulationResult>(self); }

// A result without a state holds only the one-qubit placeholder, so each state accessor refuses
// here instead of returning it.
void require_state(PyObject* self, const char* method) {
    if (!result_of(self).has_state) {
        throw core::UserError(std::string(method) +
                              "(): this result holds no state (it was made by without_state() or with "
                              "return_state=False)");
    }
}

py::object without_state(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.without_state", {}, 0};
    bind(kParams, call);
    const PySimulationResult& r = result_of(self);
    // The copy keeps the source's variant index, so precision and backend come from the same
    // variant while the state is the zero placeholder.
    PySimulationResult out{placeholder_for(r.result.index())};
    out.restored_counts = ordered_counts(r);
    const simulator::ExpectationValues& expectations =
        std::visit([](const auto& v) -> const simulator::ExpectationValues& { return v.expectations; }, r.result);
    std::visit(
        [&](auto& v) {
            // The counts go both into the variant's map and, above, into restored_counts, so
            // counts() shows them in the source's order.
            v.counts = simulator::result_counts(r.result);
            v.expectations = expectations;
        },
        out.result);
    set_fused(out.result, simulator::result_fused(r.result));
    out.has_state = false;
    // The metadata gets a new shallow dict, so changing the copy's dict leaves the source's
    // untouched, and it stays unset when the source has none.
    out.metadata = r.metadata ? py::object(py::dict(r.metadata)) : py::object();
    return py::cast(std::move(out));
}

py::object counts(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.counts", {}, 0};
    bind(kParams, call);
    py::dict out;
    const PySimulationResult& r = result_of(self);
    // Restored counts keep their stored order. Otherwise the result's map order is used, and each
    // call builds a new dict.
    if (!r.restored_counts.empty()) {
        for (const auto& [key, count] : r.restored_counts) out[py::str(key)] = py::int_(count);
        return out;
    }
    for (const auto& [key, count] : simulator::result_counts(r.result)) {
        out[py::str(key)] = py::int_(count);
    }
    return out;
}

py::object statevector(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.statevector", {}, 0};
    bind(kParams, call);
    require_state(self, "statevector");
    return std::visit(
        [](const auto& r) -> py::object {
            using V = std::decay_t<decltype(r)>;
            if constexpr (is_density_v<V>) {
                throw core::UserError("statevector(): density backend 결과입니다. density_matrix() 를 사용하세요");
            } else if (r.slice) {
                return owned_array(simulator::gather_state(r.state, *r.slice));
            } else {
                const auto& amps = r.state.amplitudes();
                return owned_copy(amps.data(), amps.size());
            }
        },
        result_of(self).result);
}

py::object probabilities(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.probabilities", {}, 0};
    bind(kParams, call);
    require_state(self, "probabilities");
    return std::visit(
        [](const auto& r) -> py::object {
            using V = std::decay_t<decltype(r)>;
            if constexpr (is_density_v<V>) {
                // The density branch returns the diagonal as diagonal_probabilities builds it.
                // Only the statevector branch squares amplitudes here.
                return owned_array(r.state.diagonal_probabilities());
            } else {
                // |a|^2 in the result's own precision, neither clamped nor normalised.
                const auto probabilities_of = [](const auto& amps) {
                    using T = decltype(amps[0].re);
                    std::vector<T> probs(amps.size());
                    // For example, the amplitude 0.6 + 0.8i gives 0.36 + 0.64 = 1.0, computed in
                    // the amplitude's own float type.
                    for (std::size_t i = 0; i < amps.size(); ++i)
                        probs[i] = amps[i].re * amps[i].re + amps[i].im * amps[i].im;
                    return owned_array(std::move(probs));
                };
                // A distributed result is gathered from every process first.
                if (r.slice) return probabilities_of(simulator::gather_state(r.state, *r.slice));
                return probabilities_of(r.state.amplitudes());
            }
        },
        result_of(self).result);
}

py::object density_matrix(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.density_matrix", {}, 0};
    bind(kParams, call);
    require_state(self, "density_matrix");
    return std::visit(
        [](const auto& r) -> py::object {
            using V = std::decay_t<decltype(r)>;
            if constexpr (!is_density_v<V>) {
                throw core::UserError(
                    "density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 "
                    "backend='density_matrix' 로 실행하세요");
            } else {
                const auto& entries = r.state.entries();
                py::array flat = owned_copy(entries.data(), entries.size());
                // dim is the matrix side. For example, 2 qubits give dim 4 and a flat copy of 16
                // entries, read row by row.
                const auto dim = static_cast<py::ssize_t>(r.state.dim());
                try {
                    // A view of the 1-D copy, which it keeps alive as its base.
                    return flat.attr("reshape")(dim, dim);
                } catch (py::error_already_set& e) {
                    // A NumPy error from reshape becomes a UserError that carries NumPy's message.
                    throw core::UserError("density_matrix reshape: " + py::str(e.value()).cast<std::string>());
                }
            }
        },
        result_of(self).result);
}

py::object local_statevector(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.local_statevector", {}, 0};
    bind(kParams, call);
    require_state(self, "local_statevector");
    return std::visit(
        [](const auto& r) -> py::object {
            using V = std::decay_t<decltype(r)>;
            if constexpr (is_density_v<V>) {
                throw core::UserError(
                    "local_statevector(): density backend 결과입니다. density_matrix() 를 사용하세요");
            } else {
                const auto& amps = r.state.amplitudes();
                // No gather happens here. Each process returns only its own amplitudes with its
                // slice offset, and an unsliced result gives the whole state with offset 0.
                const std::uint64_t offset = r.slice ? r.slice->offset : 0;
                return py::make_tuple(owned_copy(amps.data(), amps.size()), py::int_(offset));
            }
        },
        result_of(self).result);
}

}  // namespace

namespace {

// Every decoding failure of a pickled NoiseChannel ends here with one fixed message.
[[noreturn]] void bad_noise_state() { throw core::UserError("NoiseChannel: malformed pickled state"); }

py::list matrices_state(const std::vector<core::ChannelMatrix>& ms, std::size_t n_qubits) {
    py::list out;
    // d is the matrix side for n_qubits. For example, 1 qubit gives d = 2, so an identity of 4
    // entries with ones at positions 0 and 3.
    const std::size_t d = std::size_t{1} << n_qubits;
    for (const core::ChannelMatrix& m : ms) {
        // An empty matrix is written out as a full d by d identity, so every pickled matrix has
        // its entries and the unpickled channel gets an explicit identity.
        if (m.empty()) {  // a mixture's identity
            core::ChannelMatrix id(d * d);
            for (std::size_t r = 0; r < d; ++r) id[r * d + r] = core::C64{1.0, 0.0};
            out.append(py::bytes(reinterpret_cast<const char*>(id.data()), id.size() * sizeof(core::C64)));
        } else {
            out.append(py::bytes(reinterpret_cast<const char*>(m.data()), m.size() * sizeof(core::C64)));
        }
    }
    return out;
}

std::vector<core::ChannelMatrix> matrices_from_state(py::handle state) {
    if (!PyList_Check(state.ptr())) bad_noise_state();
    std::vector<core::ChannelMatrix> out;
    for (py::handle item : py::reinterpret_borrow<py::list>(state)) {
        if (!PyBytes_Check(item.ptr())) bad_noise_state();
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr()));
        // Each matrix only has to be a whole number of complex entries. Whether it is square and
        // of the right size for the qubit count is not checked here.
        if (size % sizeof(core::C64) != 0) bad_noise_state();
        core::ChannelMatrix m(size / sizeof(core::C64));
        if (size > 0) std::memcpy(m.data(), PyBytes_AS_STRING(item.ptr()), size);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

// Named channels: (kind ordinal, parameter), as ever. Others: ("kraus",
// qubits, [operator bytes]) or ("unitary_mixture", qubits, [probabilities],
// [unitary bytes]), each matrix its complex128 entries in row-major order.
py::tuple noise_state(const core::NoiseChannel& channel) {
    // A named channel pickles as (kind ordinal, parameter). A unitary mixture is tested next, and
    // any other channel pickles through its Kraus matrices.
    if (channel.named_kind()) return py::make_tuple(static_cast<int>(channel.kind()), channel.param());
    if (const core::UnitaryMixture* mix = channel.mixture()) {
        py::list probs;
        for (double p : mix->probabilities) probs.append(py::float_(p));
        return py::make_tuple("unitary_mixture", channel.n_qubits(), probs,
                              matrices_state(mix->unitaries, channel.n_qubits()));
    }
    return py::make_tuple("kraus", channel.n_qubits(), matrices_state(channel.kraus_matrices(), channel.n_qubits()));
}

core::NoiseChannel noise_from_state(py::handle state) {
    if (!PyTuple_Check(state.ptr())) bad_noise_state();
    const auto t = py::reinterpret_borrow<py::tuple>(state);
    // A string first item selects the tagged Kraus or mixture forms, and any other tag or item
    // count is rejected. Without a string, the two-item ordinal form is read.
    if (t.size() >= 2 && PyUnicode_Check(t[0].ptr())) {
        const std::string tag = t[0].cast<std::string>();
        const std::size_t k = to_usize(t[1], "state");
        if (tag == "kraus" && t.size() == 3) return core::NoiseChannel::kraus(k, matrices_from_state(t[2]));
        if (tag == "unitary_mixture" && t.size() == 4) {
            if (!PyList_Check(t[2].ptr())) bad_noise_state();
            std::vector<double> probs;
            for (py::handle p : py::reinterpret_borrow<py::list>(t[2])) {
                // Probabilities must be Python floats, so an int such as 0 is rejected.
                if (!PyFloat_Check(p.ptr())) bad_noise_state();
                probs.push_back(PyFloat_AS_DOUBLE(p.ptr()));
            }
            return core::NoiseChannel::unitary_mixture(k, std::move(probs), matrices_from_state(t[3]));
        }
        bad_noise_state();
    }
    if (t.size() != 2) bad_noise_state();
    const std::size_t kind = to_usize(t[0], "state");
    // The ordinal must index a row of kNoiseConstructors and the parameter must be a float, so
    // NoiseChannel.bit_flip(p=1) pickles as a float and reads back through the same factory.
    if (kind >= std::size(kNoiseConstructors) || !PyFloat_Check(t[1].ptr())) bad_noise_state();
    return kNoiseConstructors[kind].make(PyFloat_AS_DOUBLE(t[1].ptr()));
}

void register_noise_channel(py::module_& m) {
    py::class_<PyNoiseChannel> cls(m, "NoiseChannel", kNoiseDoc);
    use_bare_type_name(cls, "NoiseChannel");
    // Calling NoiseChannel() directly raises TypeError. Instances come from the static
    // constructors or from unpickling.
    cls.def(py::init([](const py::args&, const py::kwargs&) -> PyNoiseChannel* {
                raise(PyExc_TypeError, "No constructor defined for NoiseChannel");
            }),
            signature_doc("__init__(self, /, *args, **kwargs)"));
    // static constexpr keeps the function table alive for the whole program, since the registered
    // methods call through its entries.
    static constexpr auto kEntries = noise_entries(std::make_index_sequence<std::size(kNoiseConstructors)>());
    for (std::size_t i = 0; i < std::size(kNoiseConstructors); ++i) {
        const NoiseConstructor& nc = kNoiseConstructors[i];
        add_static_method(cls, nc.name, kEntries[i], signature_doc(nc.signature, nc.doc));
    }
    cls.def("__repr__", [](py::handle self) { return noise_repr(self_as<PyNoiseChannel>(self).channel); });
    // The pickle pair is noise_state and noise_from_state, so a round trip goes through the same
    // factories or the kraus and unitary_mixture constructors.
    cls.def(py::pickle([](py::handle self) { return noise_state(self_as<PyNoiseChannel>(self).channel); },
                       [](const py::tuple& state) { return PyNoiseChannel{noise_from_state(state)}; }));
    pickle_at_every_protocol(cls);
}

void register_simulation_result(py::module_& m) {
    py::class_<PySimulationResult> cls(m, "SimulationResult", kResultDoc);
    use_bare_type_name(cls, "SimulationResult");
    // As with NoiseChannel, Python code cannot construct a SimulationResult directly.
    cls.def(py::init([](const py::args&, const py::kwargs&) -> PySimulationResult* {
                raise(PyExc_TypeError, "No constructor defined for SimulationResult");
            }),
            signature_doc("__init__(self, /, *args, **kwargs)"));

    add_method(cls, "counts", &entry<&counts>, signature_doc("counts($self)", kCountsDoc));
    cls.def_property_readonly(
        "precision",
        [](py::handle self) {
            return py::str(std::string(simulator::result_precision_label(result_of(self.ptr()).result)));
        },
        kPrecisionDoc);
    cls.def_property_readonly(
        "backend",
        [](py::handle self) {
            return py::str(std::string(simulator::result_backend_label(result_of(self.ptr()).result)));
        },
        kBackendDoc);
    // Read straight from the variant's flag, which set_fused restores when unpickling or copying.
    cls.def_property_readonly(
        "fused", [](py::handle self) { return simulator::result_fused(result_of(self.ptr()).result); },
        "True when the gates ran fused (run(..., fusion=...)): the amplitudes then differ from a\n"
        "gate-by-gate run (fusion=False) by rounding only. False for runs that did not fuse,\n"
        "including the density-matrix and GPU backends, which never fuse.");
    add_method(cls, "statevector", &entry<&statevector>, signature_doc("statevector($self)", kStatevectorDoc));
    add_method(cls, "probabilities", &entry<&probabilities>, signature_doc("probabilities($self)", kProbabilitiesDoc));
    add_method(cls, "local_statevector", &entry<&local_statevector>,
               signature_doc("local_statevector($self)", kLocalStatevectorDoc));
    add_method(cls, "density_matrix", &entry<&density_matrix>, signature_doc("density_matrix($self)", kDensityDoc));
    cls.def_property_readonly(
        "metadata", [](py::handle self) { return metadata_of(result_of(self.ptr())); }, kMetadataDoc);
    add_method(cls, "without_state", &entry<&without_state>,
               signature_doc("without_state($self)",
                             "A copy with the counts (in their order), precision and backend but no state: small to\n"
                             "keep or send when only counts are wanted. Its state accessors raise ValueError."));
    // Exact: the state's bits, the counts in their order, precision, backend and slice.
    cls.def(py::pickle([](py::handle self) { return result_state(result_of(self.ptr())); },
                       [](const py::tuple& state) { return result_from_state(state); }));
    pickle_at_every_protocol(cls);
}

}  // namespace lumo::bindings
