"""The guide's transcript checker (docs/check_console.py): a changed output fails, --update rewrites,
and a transcript whose platform is missing skips, except under CI."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("check_console", ROOT / "docs" / "check_console.py")
check_console = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_console)


@pytest.mark.parametrize("shown, rc", [
    ("$ echo one; echo two >&2\none\ntwo\n$ printf 'a\\nb\\n'\na\nb\n", 0),
    ("$ echo one\none\n$ echo two\nthree\n", 1),   # the second command prints something else
    ("$ echo one\n", 1),                             # output missing from the transcript
])
def test_a_transcript_passes_only_when_every_command_prints_what_it_shows(tmp_path, capsys, shown, rc):
    path = tmp_path / "t.console"
    path.write_text(shown)
    assert check_console.main([str(path)]) == rc
    if rc:
        assert "FAIL t.console" in capsys.readouterr().out


def test_update_writes_what_the_commands_print(tmp_path):
    path = tmp_path / "t.console"
    path.write_text("$ echo fresh\nstale\n$ true\nleftover\n")
    assert check_console.main(["--update", str(path)]) == 0
    assert path.read_text() == "$ echo fresh\nfresh\n$ true\n"
    assert check_console.main([str(path)]) == 0


def test_a_transcript_must_start_with_a_command(tmp_path):
    path = tmp_path / "t.console"
    path.write_text("output first\n$ echo x\nx\n")
    with pytest.raises(SystemExit, match="must be a command"):
        check_console.main([str(path)])


@pytest.mark.parametrize("ci, rc, word", [(None, 0, "skip"), ("true", 1, "FAIL")])
def test_a_missing_platform_skips_except_under_ci(tmp_path, monkeypatch, capsys, ci, rc, word):
    path = tmp_path / "mpi-t.console"
    path.write_text("$ echo never run\nnever run\n")
    monkeypatch.setattr(check_console.shutil, "which", lambda name: None)
    if ci:
        monkeypatch.setenv("CI", ci)
    else:
        monkeypatch.delenv("CI", raising=False)
    assert check_console.main([str(path)]) == rc
    assert capsys.readouterr().out.startswith(f"{word} mpi-t.console: mpirun not found")
