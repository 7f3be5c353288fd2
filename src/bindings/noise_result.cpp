// The Python NoiseChannel (validated static constructors, representation)
// and SimulationResult (counts, labels, fresh NumPy copies of the state).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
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
    "객체들을 게이트 / 큐비트 필터와 묶어 회로에 적용한다.";

using NoiseFactory = core::NoiseChannel (*)(double);

struct NoiseConstructor {
    const char* name;
    const char* qualified;
    const char* param;
    const char* signature;
    const char* doc;
    NoiseFactory make;
};

constexpr NoiseConstructor kNoiseConstructors[] = {
    {"bit_flip", "NoiseChannel.bit_flip", "p", "bit_flip(p)",
     "Bit-flip 채널: 확률 `p` 로 X 게이트 적용. p ∈ [0, 1].", &core::NoiseChannel::bit_flip},
    {"phase_flip", "NoiseChannel.phase_flip", "p", "phase_flip(p)",
     "Phase-flip 채널: 확률 `p` 로 Z 게이트 적용. p ∈ [0, 1].", &core::NoiseChannel::phase_flip},
    {"depolarizing", "NoiseChannel.depolarizing", "p", "depolarizing(p)",
     "Depolarizing 채널: 확률 `p` 로 {X, Y, Z} 균등 적용. p ∈ [0, 1].", &core::NoiseChannel::depolarizing},
    {"amplitude_damping", "NoiseChannel.amplitude_damping", "gamma", "amplitude_damping(gamma)",
     "Amplitude-damping 채널: T1 (에너지 손실) 모델. γ ∈ [0, 1].", &core::NoiseChannel::amplitude_damping},
};

std::string noise_repr(const core::NoiseChannel& channel) {
    const char* name = "bit_flip";
    switch (channel.kind()) {
        case core::NoiseKind::BitFlip: name = "bit_flip"; break;
        case core::NoiseKind::PhaseFlip: name = "phase_flip"; break;
        case core::NoiseKind::Depolarizing: name = "depolarizing"; break;
        case core::NoiseKind::AmplitudeDamping: name = "amplitude_damping"; break;
    }
    return std::string("NoiseChannel.") + name + "(" + core::noise_param_name(channel.kind()) + "=" +
           core::plain_f64(channel.param()) + ")";
}

// ---- SimulationResult ------------------------------------------------------------

const char* const kResultDoc =
    "Python에서 사용 가능한 시뮬레이션 결과 클래스.\n\n"
    "내부 결과는 정밀도별 variant 이므로 `statevector` / `probabilities` 는 f32 실행이면\n"
    "complex64 / float32, f64 실행이면 complex128 / float64 배열을 돌려준다.";
const char* const kCountsDoc = "측정 결과 counts를 dict로 반환한다.";
const char* const kPrecisionDoc = "시뮬레이션에 사용된 정밀도 (\"f32\" 또는 \"f64\").";
const char* const kBackendDoc = "시뮬레이션에 사용된 백엔드 (\"statevector\" 또는 \"density_matrix\").";
const char* const kStatevectorDoc =
    "측정 전 상태 벡터를 numpy 배열로 반환한다.\n\n"
    "dtype 은 정밀도를 따른다: f64 경로는 `numpy.complex128`, f32 경로는 `numpy.complex64`.";
const char* const kLocalStatevectorDoc =
    "이 프로세스가 가진 상태 벡터 조각과 그 오프셋을 (array, offset) 튜플로 반환한다.\n\n"
    "backend=\"mpi_statevector\" 결과에서 array 는 전체 상태의 [offset, offset + len(array)) 구간과\n"
    "비트 단위로 같다. 통신 없이 언제든 부를 수 있다. 단일 프로세스 결과는 (전체 상태, 0).\n"
    "statevector() / probabilities() 는 분산 결과에서 모든 프로세스가 함께 불러야 하는 집합 호출이며,\n"
    "전체 상태가 한 프로세스의 메모리에 들어가지 않으면 ValueError.";
const char* const kProbabilitiesDoc =
    "확률 벡터를 numpy 배열로 반환한다.\n\n"
    "dtype 은 시뮬레이션 정밀도를 따른다 (`float64` / `float32`). density 백엔드는 ρ 의 대각\n"
    "(ρ[b][b]) 을 float64 로 돌려준다.";
const char* const kDensityDoc =
    "Density matrix `ρ ∈ ℂ^(2ⁿ × 2ⁿ)` 를 numpy 2D ndarray 로 반환한다 (v0.5.0).\n\n"
    "dtype 은 정밀도를 따른다 (`complex128` / `complex64`). state-vector 결과에서 호출하면\n"
    "ValueError. 행렬은 row-major 이며 rho[i][j] = ρ_ij, Hermitian (ρ = ρ†).";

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
    auto* buffer = new std::vector<T>(std::move(values));
    py::capsule owner(buffer, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    const auto length = static_cast<py::ssize_t>(buffer->size());
    return py::array(py::dtype(dtype_name<T>()), {length}, {static_cast<py::ssize_t>(sizeof(T))}, buffer->data(),
                     owner);
}

template <class T>
py::array owned_copy(const T* data, std::size_t n) {
    return owned_array(std::vector<T>(data, data + n));
}

template <class V>
constexpr bool is_density_v = std::is_same_v<V, simulator::DensityF32> || std::is_same_v<V, simulator::DensityF64>;

template <std::size_t I>
py::object make_noise(PyObject*, const CallArgs& call) {
    const NoiseConstructor& row = kNoiseConstructors[I];
    PyObject* raw = nullptr;
    detail::bind_arguments(row.qualified, &row.param, 1, 1, call, &raw);
    return py::cast(PyNoiseChannel{row.make(to_f64(raw, row.param))});
}

template <std::size_t... I>
constexpr std::array<FastFunction, sizeof...(I)> noise_entries(std::index_sequence<I...>) {
    return {&entry<&make_noise<I>>...};
}

const PySimulationResult& result_of(PyObject* self) { return self_as<PySimulationResult>(self); }

py::object counts(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.counts", {}, 0};
    bind(kParams, call);
    py::dict out;
    for (const auto& [key, count] : simulator::result_counts(result_of(self).result)) {
        out[py::str(key)] = py::int_(count);
    }
    return out;
}

py::object statevector(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.statevector", {}, 0};
    bind(kParams, call);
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
    return std::visit(
        [](const auto& r) -> py::object {
            using V = std::decay_t<decltype(r)>;
            if constexpr (is_density_v<V>) {
                return owned_array(r.state.diagonal_probabilities());
            } else {
                // |a|^2 in the result's own precision, neither clamped nor normalised.
                const auto probabilities_of = [](const auto& amps) {
                    using T = decltype(amps[0].re);
                    std::vector<T> probs(amps.size());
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
                const auto dim = static_cast<py::ssize_t>(r.state.dim());
                try {
                    // A view of the 1-D copy, which it keeps alive as its base.
                    return flat.attr("reshape")(dim, dim);
                } catch (py::error_already_set& e) {
                    throw core::UserError("density_matrix reshape: " + py::str(e.value()).cast<std::string>());
                }
            }
        },
        result_of(self).result);
}

py::object local_statevector(PyObject* self, const CallArgs& call) {
    static constexpr Params<0> kParams{"SimulationResult.local_statevector", {}, 0};
    bind(kParams, call);
    return std::visit(
        [](const auto& r) -> py::object {
            using V = std::decay_t<decltype(r)>;
            if constexpr (is_density_v<V>) {
                throw core::UserError(
                    "local_statevector(): density backend 결과입니다. density_matrix() 를 사용하세요");
            } else {
                const auto& amps = r.state.amplitudes();
                const std::uint64_t offset = r.slice ? r.slice->offset : 0;
                return py::make_tuple(owned_copy(amps.data(), amps.size()), py::int_(offset));
            }
        },
        result_of(self).result);
}

}  // namespace

void register_noise_channel(py::module_& m) {
    py::class_<PyNoiseChannel> cls(m, "NoiseChannel", kNoiseDoc);
    use_bare_type_name(cls, "NoiseChannel");
    cls.def(py::init([](const py::args&, const py::kwargs&) -> PyNoiseChannel* {
                raise(PyExc_TypeError, "No constructor defined for NoiseChannel");
            }),
            signature_doc("__init__(self, /, *args, **kwargs)"));
    static constexpr auto kEntries = noise_entries(std::make_index_sequence<std::size(kNoiseConstructors)>());
    for (std::size_t i = 0; i < std::size(kNoiseConstructors); ++i) {
        const NoiseConstructor& nc = kNoiseConstructors[i];
        add_static_method(cls, nc.name, kEntries[i], signature_doc(nc.signature, nc.doc));
    }
    cls.def("__repr__", [](py::handle self) { return noise_repr(self_as<PyNoiseChannel>(self).channel); });
}

void register_simulation_result(py::module_& m) {
    py::class_<PySimulationResult> cls(m, "SimulationResult", kResultDoc);
    use_bare_type_name(cls, "SimulationResult");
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
    add_method(cls, "statevector", &entry<&statevector>, signature_doc("statevector($self)", kStatevectorDoc));
    add_method(cls, "probabilities", &entry<&probabilities>, signature_doc("probabilities($self)", kProbabilitiesDoc));
    add_method(cls, "local_statevector", &entry<&local_statevector>,
               signature_doc("local_statevector($self)", kLocalStatevectorDoc));
    add_method(cls, "density_matrix", &entry<&density_matrix>, signature_doc("density_matrix($self)", kDensityDoc));
}

}  // namespace lumo::bindings
