// The module-level `run`: converts its arguments, copies the circuit into a
// request, runs the engine with the interpreter lock released and wraps the
// result.

#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings/conventions.hpp"
#include "bindings/objects.hpp"
#include "core/errors.hpp"
#include "core/text_forms.hpp"
#include "simulator/engine.hpp"
#include "simulator/engine_mpi.hpp"

namespace lumo::bindings {

namespace {

// Docstring for run, attached in register_run below.
const char* const kRunDoc =
    "회로 실행 함수.\n\n"
    "`precision` 은 시뮬레이션 정밀도를 고른다: \"f64\" (기본) 또는 \"f32\". f32 는 메모리를 약 50%\n"
    "절약하고 벡터 명령에 더 친화적이며, 정확도는 1e-6 수준이다.\n\n"
    "`backend` (v0.5.0 부터) 는 실행 백엔드를 고른다: \"statevector\" (기본, 2ⁿ 진폭 경로) 또는\n"
    "\"density_matrix\" (ρ ∈ ℂ^(2ⁿ × 2ⁿ) 를 직접 진화시킨다. 노이즈는 결정론적 Kraus 맵으로\n"
    "적용되며 Aer 의 `method=\"density_matrix\"` 와 같은 의미다. 메모리가 4ⁿ 으로 늘어나므로\n"
    "N ≤ 14 를 권장한다).\n\n"
    "병렬 게이트 적용이 인터프리터 락을 쥐고 있으면 다른 Python 스레드를 막으므로, 시뮬레이션\n"
    "동안에는 락을 놓는다.\n\n"
    "`backend=\"mpi_statevector\"` 는 mpirun 으로 시작한 모든 프로세스에 상태 벡터를 나누어 싣는다\n"
    "(프로세스 수는 2의 거듭제곱). 모든 프로세스가 같은 인자로 호출해야 하며, seed 가 같으면 counts 와\n"
    "각 프로세스의 조각이 단일 프로세스 실행과 비트 단위로 같다. mpirun 밖에서는 ValueError.\n\n"
    "`observables` takes a list of Observable; the result's expectation_values() then holds their\n"
    "expectation values (exact for a circuit simulated once, the shot mean for a per-shot run).\n\n"
    "`parameters` binds the circuit's parameters first ({name or Parameter: value}, or values in the\n"
    "order of `Circuit.parameters`), exactly as `circuit.assign_parameters(parameters)` would. A run\n"
    "with unbound parameters, a value for an unknown name or a non-finite value raises ValueError\n"
    "naming the parameter.\n\n"
    "`executor` (a concurrent.futures.Executor or a distributed.Client) spreads one large per-shot run\n"
    "over it: the shots go out in ranges, each reading the generator at its own offset, and the counts\n"
    "(in their order), expectation values and final state are those of the run here, bit for bit.\n"
    "Without a seed, one is drawn for the whole run. A run that cannot be split (simulated once, shots\n"
    "whose random draws depend on their outcomes, a GPU or MPI backend) runs here; the result's\n"
    "metadata says where it ran.\n\n"
    "`fusion` joins consecutive gates into fewer operations (one-qubit runs into one 2x2, dense\n"
    "pairs into one 4x4), computed once in float64: \"auto\" (default) fuses state-vector runs of\n"
    "14 qubits or more, True always, False never (the gate-by-gate bits of earlier versions). A fused\n"
    "run is bit-for-bit reproducible on any machine, instruction set and thread count, and differs\n"
    "from gate by gate by rounding only; the result's `fused` says whether it ran fused.\n"
    "\"mpi_statevector\" fuses from the same plan (bit for bit the single-process result); the\n"
    "density-matrix and GPU backends do not fuse.";

// The match is exact and case-sensitive. Any other text gives nullopt, which engine_settings turns
// into a UserError that quotes the input.
std::optional<simulator::Precision> parse_precision(const std::string& text) {
    if (text == "f64") return simulator::Precision::F64;
    if (text == "f32") return simulator::Precision::F32;
    return std::nullopt;
}

// Several aliases map to each backend, for example "cpu" and "statevector" both give
// CpuStatevector; unknown text gives nullopt.
std::optional<simulator::Backend> parse_backend(const std::string& text) {
    using simulator::Backend;
    if (text == "statevector" || text == "cpu") return Backend::CpuStatevector;
    if (text == "density_matrix" || text == "density") return Backend::CpuDensityMatrix;
    if (text == "wgpu" || text == "wgpu_statevector") return Backend::WgpuStatevector;
    if (text == "wgpu_density_matrix" || text == "wgpu_density") return Backend::WgpuDensityMatrix;
    if (text == "cuda" || text == "custatevec" || text == "cuda_statevector") return Backend::CudaStatevector;
    if (text == "mpi_statevector") return Backend::MpiStatevector;
    // Only the CPU state vector is distributed; the others asked for over MPI
    // are refused by name rather than as unknown strings.
    if (text.starts_with("mpi_")) {
        const auto single = parse_backend(text.substr(4));
        if (single && *single != Backend::CpuStatevector) {
            throw core::UserError("backend " + core::quote_str(text) + ": " + core::quote_str(text.substr(4)) +
                                  " 백엔드는 단일 프로세스 전용입니다. MPI 분산 실행은 'mpi_statevector' 만 "
                                  "지원합니다");
        }
    }
    return std::nullopt;
}

// An empty handle means the argument was omitted and takes its default; a None seed means
// unseeded. Seed, precision text, backend text and fusion are converted before any value is
// checked, so type errors are reported in that order.
simulator::EngineSettings engine_settings(py::handle sd, py::handle pr, py::handle bk, py::handle ob,
                                          py::handle fu) {
    std::optional<std::uint64_t> seed;
    if (sd && !sd.is_none()) seed = to_u64(sd, "seed");
    const std::string precision_text = pr ? to_str(pr, "precision") : std::string("f64");
    const std::string backend_text = bk ? to_str(bk, "backend") : std::string("statevector");
    const simulator::Fusion fusion = parse_fusion(fu);

    const auto precision = parse_precision(precision_text);
    if (!precision) {
        throw core::UserError("precision 은 'f32' 또는 'f64' 여야 합니다 (입력: " + core::quote_str(precision_text) +
                              ")");
    }
    const auto backend = parse_backend(backend_text);
    if (!backend) {
        throw core::UserError(
            "backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / 'cuda' 여야 합니다 "
            "(입력: " +
            core::quote_str(backend_text) + ")");
    }
    simulator::EngineSettings settings{seed, *precision, *backend};
    settings.observables = to_observables(ob);
    settings.fusion = fusion;
    return settings;
}

// A RunSettings value (morva_sim.settings), read as a whole: the engine's
// settings and the shot count, checked as run() checks its arguments.
struct RunRequest {
    // The 1024 default is always overwritten by run_request_of.
    simulator::EngineSettings settings;
    std::size_t shots = 1024;
};

// Any object with shots and fusion attributes is accepted; seed, precision, backend and
// observables are then read as attributes too. Shots is converted first. A None observables
// becomes an empty handle, so it is treated as not given.
RunRequest run_request_of(py::handle value) {
    if (!py::hasattr(value, "shots") || !py::hasattr(value, "fusion")) raise_type_mismatch("settings", value, "RunSettings");
    RunRequest out;
    out.shots = to_usize(value.attr("shots"), "shots");
    const py::object obs = value.attr("observables");
    out.settings = engine_settings(value.attr("seed"), value.attr("precision"), value.attr("backend"),
                                   obs.is_none() ? py::handle() : py::handle(obs), value.attr("fusion"));
    return out;
}

// Maps each backend back to one canonical spelling, the first alias parse_backend accepts for it.
const char* backend_name(simulator::Backend backend) {
    using simulator::Backend;
    switch (backend) {
        case Backend::CpuStatevector: return "statevector";
        case Backend::CpuDensityMatrix: return "density_matrix";
        case Backend::WgpuStatevector: return "wgpu";
        case Backend::WgpuDensityMatrix: return "wgpu_density_matrix";
        case Backend::CudaStatevector: return "cuda";
        case Backend::MpiStatevector: return "mpi_statevector";
    }
    // Reached only for a value outside the listed enumerators.
    return "statevector";
}

// Where a run went, under the backend's own name, and the precision its
// numbers hold beside the one asked for (the GPU computes in f32 whatever
// was asked), so a result read later says both.
py::dict run_metadata(const simulator::EngineSettings& settings, const simulator::SimulationResult& result) {
    py::dict md;
    md["backend"] = backend_name(settings.backend);
    md["precision"] = std::string(simulator::result_precision_label(result));
    md["requested_precision"] = settings.precision == simulator::Precision::F64 ? "f64" : "f32";
    return md;
}

// `run`'s conversions and engine call; `progress`, when not None, is called
// with (operations done, operations in the run) from the engine's threads,
// each call with the interpreter lock taken for it. An exception it raises
// (KeyboardInterrupt from Ctrl-C, for one) abandons the run and propagates.
py::object run_engine(py::handle c, std::size_t shots, simulator::EngineSettings settings, py::handle progress,
                      py::handle parameters) {
    // The circuit is converted before parameters, progress or anything else is read.
    PyCircuit& source = to_instance<PyCircuit>(c, "circuit", "Circuit");
    // Held until return: a mutation from another thread meanwhile is refused.
    SharedBorrow hold(source.borrow);

    // The engine works on its own copy, always bound, and never sees a Python object.
    std::optional<simulator::Circuit> request;
    // Binding produces a new circuit, so the caller's circuit keeps its parameters.
    if (parameters && !parameters.is_none()) {
        request.emplace(source.circuit.assign_parameters(
            circuit_parameter_values(parameters, source.circuit, "parameters")));
    } else {
        request.emplace(source.circuit);
    }
    // Checked after binding, so a run with parameters left unbound fails here, before the engine
    // starts.
    request->require_bound("run");
    simulator::ProgressHook hook;
    if (progress && !progress.is_none()) {
        // The caller's argument outlives the run, so the handle needs no reference.
        hook = [progress](std::uint64_t done, std::uint64_t total) {
            py::gil_scoped_acquire locked;
            progress(done, total);
        };
    }
    // settings is moved into the engine; from here on only engine.settings() holds it.
    const simulator::ExecutionEngine engine(std::move(settings), std::move(hook));
    std::optional<simulator::SimulationResult> result;
    {
        // The whole engine run executes without the interpreter lock, so other Python threads keep
        // running.
        py::gil_scoped_release unlocked;
        result.emplace(engine.run_checked(*request, shots));
        // The bound copy is freed while the lock is still released; it holds no Python objects.
        request.reset();
    }
    py::dict metadata = run_metadata(engine.settings(), *result);
    PySimulationResult out{std::move(*result)};
    out.metadata = std::move(metadata);
    return py::cast(std::move(out));
}

// When shots is omitted it defaults to 1024, matching the default in run's signature.
py::object run_request(py::handle c, py::handle sh, py::handle sd, py::handle pr, py::handle bk, py::handle ob,
                       py::handle progress, py::handle parameters, py::handle fu) {
    // Checked in argument order, before the circuit is read.
    const std::size_t shots = sh ? to_usize(sh, "shots") : 1024;
    return run_engine(c, shots, engine_settings(sd, pr, bk, ob, fu), progress, parameters);
}

// Turns an omitted argument (empty handle) into None so it can be passed to a Python call.
py::handle or_none(py::handle h) { return h ? h : py::none(); }

// executor is the ninth parameter and only decides the route. With an executor, every other
// argument is forwarded as None when omitted, and fusion as "auto". No progress hook is passed on
// either path.
py::object run(PyObject*, const CallArgs& call) {
    static constexpr Params<9> kParams{
        "run",
        {"circuit", "shots", "seed", "precision", "backend", "observables", "parameters", "fusion", "executor"},
        1};
    auto [c, sh, sd, pr, bk, ob, pm, fu, ex] = bind(kParams, call);
    if (ex && !ex.is_none()) {
        // Shot ranges go out through the package's executor machinery.
        return py::module_::import("morva_sim.sweeps")
            .attr("_run_on_executor")(c, or_none(sh), or_none(sd), or_none(pr), or_none(bk), or_none(ob), or_none(pm),
                                      fu ? fu : py::str("auto"), ex);
    }
    // Without an executor the run happens here, with no progress hook.
    return run_request(c, sh, sd, pr, bk, ob, py::handle(), pm, fu);
}

// The pieces of a run split into shot ranges (morva_sim.sweeps drives them)
// take the run's settings as one RunSettings value; every piece is a pure
// function of its arguments, the circuit coming bound.

// None when run(circuit, shots, seed, precision, backend, fusion=fusion) can
// run in shot ranges, else the reason it runs in one piece.
py::object shot_split_refusal(PyObject*, const CallArgs& call) {
    // Both arguments are required.
    static constexpr Params<2> kParams{"_shot_split_refusal", {"circuit", "settings"}, 2};
    auto [c, st] = bind(kParams, call);
    PyCircuit& source = to_instance<PyCircuit>(c, "circuit", "Circuit");
    const SharedBorrow hold(source.borrow);
    // The settings are read only after the borrow is taken, with the same checks run() applies.
    const RunRequest request = run_request_of(st);
    // An engine is built only to ask the question. The answer is a reason string, or nothing when
    // the run can be split.
    const auto refusal = simulator::ExecutionEngine(request.settings).shot_split_refusal(source.circuit, request.shots);
    return refusal ? py::object(py::str(*refusal)) : py::object(py::none());
}

// Checks a RunSettings value as run() would check its arguments.
py::object check_run_settings(PyObject*, const CallArgs& call) {
    // The converted request is discarded; only the errors that run_request_of raises matter.
    static constexpr Params<1> kParams{"_check_run_settings", {"settings"}, 1};
    auto [st] = bind(kParams, call);
    (void)run_request_of(st);
    return py::none();
}

// run() with its settings as one value (sweeps' and batches' chunks).
py::object run_settings(PyObject*, const CallArgs& call) {
    static constexpr Params<3> kParams{"_run_settings", {"circuit", "settings", "parameters"}, 2};
    auto [c, st, pm] = bind(kParams, call);
    RunRequest request = run_request_of(st);
    // This is the same engine path as run, with no progress hook; parameters may be omitted or
    // None.
    return run_engine(c, request.shots, std::move(request.settings), py::handle(), pm);
}

// (counts as [(key, count), ...] in first-met order, each shot's expectation
// values as complex128 bytes, the final result when this range ends the run or None).
py::object run_shot_range(PyObject*, const CallArgs& call) {
    // All four arguments are required.
    static constexpr Params<4> kParams{"_run_shot_range", {"circuit", "settings", "first", "count"}, 4};
    auto [c, st, fi, co] = bind(kParams, call);
    PyCircuit& source = to_instance<PyCircuit>(c, "circuit", "Circuit");
    const SharedBorrow hold(source.borrow);
    RunRequest request = run_request_of(st);
    // shots is the whole run's count, while first and count select the range this call computes.
    const std::size_t shots = request.shots, first = to_usize(fi, "first"), count = to_usize(co, "count");
    const simulator::ExecutionEngine engine(std::move(request.settings));
    std::optional<simulator::ShotRangeResult> part;
    {
        py::gil_scoped_release unlocked;
        // The circuit is passed as it is, without binding, so a bound circuit has to come in.
        part.emplace(engine.run_shot_range(source.circuit, shots, first, count));
    }
    py::list counts;
    for (const auto& [key, n] : part->counts) counts.append(py::make_tuple(key, n));
    // The values travel as their raw in-memory bytes, which shot_range_from copies back with
    // memcpy. Three values take 3 * sizeof(C64) bytes, which is 48 for complex128.
    const py::bytes values(reinterpret_cast<const char*>(part->shot_values.data()),
                           part->shot_values.size() * sizeof(core::C64));
    py::object last = py::none();
    // last is present only in the part that finishes the run, and is then wrapped as a full
    // result.
    if (part->last) last = py::cast(PySimulationResult{std::move(*part->last)});
    return py::make_tuple(counts, values, last);
}

// Inverse of run_shot_range's tuple: a list of (key, count) pairs, the bytes and the last result
// or None. first and count come from the caller's outer (first, count, part) entry.
simulator::ShotRangeResult shot_range_from(py::handle item, std::size_t first, std::size_t count) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3) {
        throw core::UserError("_merge_shot_ranges: a part must be what _run_shot_range returned");
    }
    const auto t = py::reinterpret_borrow<py::tuple>(item);
    // The fields are, in order: first, count, counts, per-shot values and the optional final
    // result.
    simulator::ShotRangeResult part{first, count, {}, {}, std::nullopt};
    if (!PyList_Check(t[0].ptr()) || !PyBytes_Check(t[1].ptr())) {
        throw core::UserError("_merge_shot_ranges: a part must be what _run_shot_range returned");
    }
    for (py::handle pair : py::reinterpret_borrow<py::list>(t[0])) {
        // Each pair must be a tuple; the cast raises otherwise. Keys must be strings and counts
        // must be unsigned 64-bit values.
        const auto kv = pair.cast<py::tuple>();
        part.counts.emplace_back(to_str(kv[0], "counts"), to_u64(kv[1], "counts"));
    }
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(t[1].ptr()));
    // The byte length must be a whole number of values; with 16-byte values, 40 bytes is refused.
    if (size % sizeof(core::C64) != 0) throw core::UserError("_merge_shot_ranges: malformed expectation values");
    part.shot_values.resize(size / sizeof(core::C64));
    // The copy is skipped when there are no bytes, since data() of an empty vector may be null.
    if (size > 0) std::memcpy(part.shot_values.data(), PyBytes_AS_STRING(t[1].ptr()), size);
    if (!t[2].is_none()) {
        const PySimulationResult& r = to_instance<PySimulationResult>(t[2], "part", "SimulationResult");
        // A final result without a state cannot finish the merge, so it is refused here.
        if (!r.has_state) throw core::UserError("_merge_shot_ranges: the last part holds no state");
        part.last = r.result;
    }
    return part;
}

// The parts [(first, count, part), ...] joined into run's result, with `metadata`.
py::object merge_shot_ranges(PyObject*, const CallArgs& call) {
    // All four arguments are required.
    static constexpr Params<4> kParams{"_merge_shot_ranges", {"circuit", "settings", "parts", "metadata"}, 4};
    auto [c, st, pa, md] = bind(kParams, call);
    PyCircuit& source = to_instance<PyCircuit>(c, "circuit", "Circuit");
    const SharedBorrow hold(source.borrow);
    RunRequest request = run_request_of(st);
    const std::size_t shots = request.shots;
    if (!PyDict_Check(md.ptr())) raise_type_mismatch("metadata", md, "dict");
    std::vector<simulator::ShotRangeResult> parts;
    // parts may be any iterable of (first, count, part) triples.
    for (py::handle item : py::iter(pa)) {
        const auto t = item.cast<py::tuple>();
        if (t.size() != 3) throw core::UserError("_merge_shot_ranges: parts are (first, count, part)");
        parts.push_back(shot_range_from(t[2], to_usize(t[0], "first"), to_usize(t[1], "count")));
    }
    const simulator::ExecutionEngine engine(std::move(request.settings));
    std::optional<simulator::SimulationResult> result;
    {
        py::gil_scoped_release unlocked;
        // The merge also runs with the lock released.
        result.emplace(engine.merge_shot_ranges(source.circuit, shots, std::move(parts)));
    }
    py::dict metadata = run_metadata(engine.settings(), *result);
    // The caller's keys are written over the computed backend and precision entries, so the
    // caller's values win on any clash.
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(md)) metadata[key] = value;
    PySimulationResult out{std::move(*result)};
    out.metadata = std::move(metadata);
    return py::cast(std::move(out));
}

// Adds `metadata` to a result this package is about to return.
py::object annotate_result(PyObject*, const CallArgs& call) {
    // Both arguments are required.
    static constexpr Params<2> kParams{"_annotate_result", {"result", "metadata"}, 2};
    auto [r, md] = bind(kParams, call);
    PySimulationResult& result = to_instance<PySimulationResult>(r, "result", "SimulationResult");
    if (!PyDict_Check(md.ptr())) raise_type_mismatch("metadata", md, "dict");
    // A result without metadata starts from an empty dict. The keys in md then overwrite existing
    // entries, and the same result object is returned.
    py::dict merged = result.metadata ? py::dict(result.metadata) : py::dict();
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(md)) merged[key] = value;
    result.metadata = merged;
    return py::reinterpret_borrow<py::object>(r);
}

// Not part of the public interface: the command line's route to a run that
// reports its progress.
py::object run_with_progress(PyObject*, const CallArgs& call) {
    static constexpr Params<8> kParams{
        "_run_with_progress",
        {"circuit", "shots", "seed", "precision", "backend", "progress", "observables", "fusion"},
        1};
    auto [c, sh, sd, pr, bk, pg, ob, fu] = bind(kParams, call);
    // progress is checked before anything else is converted. It may be None or any callable.
    if (pg && !pg.is_none() && !PyCallable_Check(pg.ptr())) raise_type_mismatch("progress", pg, "callable");
    // No parameters are accepted on this route, so the circuit must already be bound.
    return run_request(c, sh, sd, pr, bk, ob, pg, py::handle(), fu);
}

py::object mpi_rank(PyObject*, const CallArgs& call) {
    // Binding with zero parameters makes any argument an error.
    static constexpr Params<0> kParams{"mpi_rank", {}, 0};
    bind(kParams, call);
    return py::int_(simulator::mpi_place().rank);
}

py::object mpi_size(PyObject*, const CallArgs& call) {
    static constexpr Params<0> kParams{"mpi_size", {}, 0};
    bind(kParams, call);
    return py::int_(simulator::mpi_place().size);
}

}  // namespace

// An omitted value gives Auto. Only the True and False singletons are read as booleans, so
// fusion=1 is a type mismatch. The only string accepted is exactly "auto", so "AUTO" raises
// UserError.
simulator::Fusion parse_fusion(py::handle f) {
    if (!f) return simulator::Fusion::Auto;
    if (PyBool_Check(f.ptr())) return f.ptr() == Py_True ? simulator::Fusion::On : simulator::Fusion::Off;
    if (!PyUnicode_Check(f.ptr())) raise_type_mismatch("fusion", f, "bool or 'auto'");
    const std::string text = to_str(f, "fusion");
    if (text != "auto") throw core::UserError("fusion must be 'auto', True or False (got " + core::quote_str(text) + ")");
    return simulator::Fusion::Auto;
}

// Registers run, the MPI queries and the internal entry points that split a run into shot ranges,
// merge the parts and report progress.
void register_run(py::module_& m) {
    add_function(m, "run", &entry<&run>,
                 signature_doc("run(circuit, shots=1024, seed=None, precision=\"f64\", backend=\"statevector\", "
                               "observables=None, parameters=None, fusion=\"auto\", executor=None)",
                               kRunDoc));
    add_function(m, "mpi_rank", &entry<&mpi_rank>,
                 signature_doc("mpi_rank()",
                               "This process's rank in its MPI launch (mpirun), 0 outside one: lets every process\n"
                               "run the same program and one of them print. Inside a launch, MPI is initialised\n"
                               "here if no run did it yet, so every process must call it."));
    add_function(m, "mpi_size", &entry<&mpi_size>,
                 signature_doc("mpi_size()",
                               "The number of processes in this process's MPI launch (mpirun), 1 outside one.\n"
                               "Inside a launch, MPI is initialised here if no run did it yet, so every process\n"
                               "must call it."));
    add_function(m, "_check_run_settings", &entry<&check_run_settings>,
                 signature_doc("_check_run_settings(settings)",
                               "Checks a RunSettings value as run() checks its arguments (internal)."));
    add_function(m, "_run_settings", &entry<&run_settings>,
                 signature_doc("_run_settings(circuit, settings, parameters=None)",
                               "run() with its settings as one RunSettings value (internal)."));
    add_function(m, "_shot_split_refusal", &entry<&shot_split_refusal>,
                 signature_doc("_shot_split_refusal(circuit, settings)",
                               "None when the run can go out in shot ranges, else why not (internal)."));
    add_function(m, "_run_shot_range", &entry<&run_shot_range>,
                 signature_doc("_run_shot_range(circuit, settings, first, count)",
                               "Shots [first, first + count) of a run, as a mergeable part (internal)."));
    add_function(m, "_merge_shot_ranges", &entry<&merge_shot_ranges>,
                 signature_doc("_merge_shot_ranges(circuit, settings, parts, metadata)",
                               "The parts of a run joined into its result (internal)."));
    add_function(m, "_annotate_result", &entry<&annotate_result>,
                 signature_doc("_annotate_result(result, metadata)",
                               "Adds to a result's metadata and returns it (internal)."));
    add_function(m, "_run_with_progress", &entry<&run_with_progress>,
                 signature_doc("_run_with_progress(circuit, shots=1024, seed=None, precision=\"f64\", "
                               "backend=\"statevector\", progress=None, observables=None, fusion=\"auto\")",
                               "run 과 같고, progress(done, total) 를 긴 실행 동안 호출한다 (명령줄 전용)."));
}

}  // namespace lumo::bindings
