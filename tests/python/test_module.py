"""The module as a whole: registration, names, docstrings, text signatures, faults."""

import inspect

import pytest

import morva_sim
from morva_sim import lumo_python as lp
from morva_sim import Circuit, InternalFault, NoiseChannel, SimulationResult, run


def test_registration_order_and_bare_names():
    public = [name for name in vars(lp) if not name.startswith("__")]
    assert public[:4] == ["Circuit", "SimulationResult", "NoiseChannel", "run"]
    assert lp.__doc__ == ""
    for cls in (Circuit, SimulationResult, NoiseChannel):
        assert cls.__name__ == cls.__qualname__
        assert "." not in cls.__qualname__
        with pytest.raises(AttributeError, match=f"^'{cls.__name__}' object has no attribute 'nope'$"):
            Circuit.__new__(cls).nope
    assert morva_sim.Circuit is Circuit and morva_sim.run is run


@pytest.mark.parametrize("cls", [NoiseChannel, SimulationResult])
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {}), ((), {"p": 0.1})])
def test_classes_without_constructor(cls, args, kwargs):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == f"No constructor defined for {cls.__name__}"


def test_internal_fault_is_a_base_exception_reachable_from_the_package():
    assert issubclass(InternalFault, BaseException)
    assert not issubclass(InternalFault, Exception)
    with pytest.raises(InternalFault, match="qubit 수는 1 이상이어야 합니다"):
        run(Circuit(0))


@pytest.mark.parametrize(
    "obj, text_signature, parameters",
    [
        (Circuit, "(n_qubits)", ["n_qubits"]),
        (Circuit.h, "($self, qubit)", ["self", "qubit"]),
        (Circuit.cswap, "($self, control, target1, target2)", ["self", "control", "target1", "target2"]),
        (Circuit.add_if_else, "($self, cbit_indices, value, then_circuit, else_circuit=None)",
         ["self", "cbit_indices", "value", "then_circuit", "else_circuit"]),
        (Circuit.from_qasm, "(qasm)", ["qasm"]),
        (NoiseChannel.amplitude_damping, "(gamma)", ["gamma"]),
        (SimulationResult.statevector, "($self)", ["self"]),
        (run, '(circuit, shots=1024, seed=None, precision="f64", backend="statevector", observables=None, '
              'parameters=None, fusion="auto", executor=None)',
         ["circuit", "shots", "seed", "precision", "backend", "observables", "parameters", "fusion",
          "executor"]),
    ],
)
def test_text_signatures_reach_inspect(obj, text_signature, parameters):
    assert obj.__text_signature__ == text_signature
    assert list(inspect.signature(obj).parameters) == parameters


def test_bound_method_signature_drops_self():
    assert list(inspect.signature(Circuit(1).cx).parameters) == ["control", "target"]
    assert inspect.signature(run).parameters["shots"].default == 1024


@pytest.mark.parametrize("name", ["p", "u2", "u", "cp", "cu3", "cu"])
def test_lambda_parameter_stays_in_the_text_signature(name):
    # `lambda` cannot be a Python identifier, so inspect cannot parse these;
    # the text signature still names the parameter as the method binds it.
    assert "lambda" in getattr(Circuit, name).__text_signature__.split("(", 1)[1]


def first_paragraph(doc):
    return doc.split("\n\n", 1)[0]


def test_docstrings():
    # The system's own texts stay first; the English follows them.
    assert first_paragraph(Circuit.__doc__) == "Python에서 사용 가능한 양자 회로 클래스."
    assert Circuit.h.__doc__ == "Appends a Hadamard gate on `qubit`."
    assert first_paragraph(Circuit.reset.__doc__) == "큐비트를 |0⟩ 상태로 리셋한다 (v0.4.5)."
    assert first_paragraph(Circuit.global_phase.__doc__) == "회로의 누적된 글로벌 phase (라디안)."
    assert Circuit.global_phase.fset.__doc__.startswith(
        "회로의 글로벌 phase 를 명시적으로 설정한다 (NoiseModel.apply_to 등에서")
    assert run.__doc__.startswith("회로 실행 함수.")
    assert NoiseChannel.__doc__.startswith("단일 큐비트 노이즈 채널을 표현하는 Python 클래스 (v0.4).")
    assert first_paragraph(NoiseChannel.bit_flip.__doc__) == "Bit-flip 채널: 확률 `p` 로 X 게이트 적용. p ∈ [0, 1]."
    assert first_paragraph(SimulationResult.counts.__doc__) == "측정 결과 counts를 dict로 반환한다."
    assert Circuit.from_qasm.__doc__.startswith("OpenQASM 2.0 또는 3.0 문자열을 파싱해 [`Circuit`] 으로 만든다.")


def _has_english(doc):
    """A paragraph without Hangul and of a few words at least."""
    paragraphs = (doc or "").split("\n\n")
    return any(not any("\uac00" <= ch <= "\ud7a3" for ch in p) and len(p.split()) >= 3 for p in paragraphs)


def _public_members():
    for name in morva_sim.__all__:
        obj = getattr(morva_sim, name)
        yield name, obj
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            for attr, member in vars(obj).items():
                if attr.startswith("_"):
                    continue
                yield f"{name}.{attr}", getattr(member, "fget", None) and member or getattr(obj, attr)


def test_every_public_name_has_an_english_docstring():
    missing = [name for name, obj in _public_members() if not _has_english(obj.__doc__)]
    assert missing == []


def test_circuit_method_table_order():
    names = [name for name in vars(Circuit) if not name.startswith("__")]
    gates = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "p", "u2", "u", "rx", "ry", "rz",
             "id", "cx", "cz", "swap", "cy", "ch", "crx", "cry", "crz", "cp", "cu3", "cu", "ccx", "cswap"]
    assert names == ["num_qubits", *gates, "measure", "measure_all", "from_qasm", "to_qasm", "unitary",
                     "transpile", "global_phase", "add_noise", "reset", "c_if_last", "has_dynamic", "add_if_else",
                     "add_while_loop", "add_for_loop", "add_switch", "instructions", "assign_parameters",
                     "parameters"]


def test_stubs_are_installed_with_the_package():
    from importlib import resources

    files = resources.files("morva_sim")
    assert files.joinpath("py.typed").is_file()
    assert "def run(" in files.joinpath("lumo_python.pyi").read_text(encoding="utf-8")


def test_stub_lists_every_circuit_method_with_its_parameters():
    # The gate methods come from the gate table; a gate added there must reach the stub too.
    import ast
    from importlib import resources

    tree = ast.parse(resources.files("morva_sim").joinpath("lumo_python.pyi").read_text(encoding="utf-8"))
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Circuit")
    stub = {f.name: [a.arg.rstrip("_") for a in f.args.args + f.args.kwonlyargs][1:]
            for f in cls.body if isinstance(f, ast.FunctionDef)}
    for name, member in vars(Circuit).items():
        if name.startswith("__") or not callable(member) or isinstance(member, (staticmethod, classmethod)):
            continue
        # The text signature, read by hand: `lambda` is a keyword that inspect refuses.
        text = getattr(Circuit, name).__text_signature__
        params = [p.split("=")[0].strip() for p in text[text.index("(") + 1:text.rindex(")")].split(",") if p.strip()]
        assert stub.get(name) == [p for p in params if p not in ("$self", "self", "/")], name
