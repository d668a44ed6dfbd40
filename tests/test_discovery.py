from pathlib import Path, PurePosixPath

import pytest

from vantor.Setora import CoreConfig
from vantor.Wavora import check_input


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A working directory with a few files, entered for the test."""
    monkeypatch.chdir(tmp_path)
    for name in ("a.wav", "b.wav", "notes.md", "A.WAV", "c.d.wav"):
        Path(name).write_bytes(b"")
    return tmp_path


@pytest.mark.parametrize(
    "arg, right, wrong",
    [
        ("a.wav", ["a.wav"], []),
        (Path("a.wav"), ["a.wav"], []),
        (PurePosixPath("c.d.wav"), ["c.d.wav"], []),
        ("missing.wav", [], ["missing.wav"]),
        ("notes.md", [], ["notes.md"]),
        ("A.WAV", [], ["A.WAV"]),  # suffixes compare case-sensitively
        ("", [], [""]),
        (None, [], [None]),
        (3, [], [3]),
        ([], [], []),
        (["a.wav", ("b.wav", ["x"])], ["a.wav", "b.wav"], ["x"]),
    ],
)
def test_single_and_nested_inputs(tree, arg, right, wrong):
    r, w = check_input(arg)
    assert all(type(p) is type(Path()) for p in r)
    assert [str(p) for p in r] == right
    assert w == wrong
    assert all(x is y for x, y in zip(w, wrong) if not isinstance(y, str))  # unusable values kept as passed


def test_list_files_are_trimmed_nested_and_relative_to_cwd(tree):
    Path("lists").mkdir()
    Path("lists/a.wav").write_bytes(b"")  # must NOT be the one found
    Path("lists/inner.txt").write_text("b.wav\n")
    Path("lists/outer.txt").write_text("\n\n   a.wav  \n\t\nlists/inner.txt\r\nnope\n\n")
    r, w = check_input("lists/outer.txt")
    assert r == [Path("a.wav"), Path("b.wav")]
    assert w == ["nope"]


@pytest.mark.parametrize(
    "files",
    [
        {"self.txt": "a.wav\nself.txt\n"},
        {"one.txt": "two.txt\n", "two.txt": "b.wav\none.txt\n"},
    ],
)
def test_list_file_cycles_end_with_an_error_naming_the_files(tree, files):
    for name, text in files.items():
        Path(name).write_text(text)
    with pytest.raises(RecursionError, match="cycle") as err:
        check_input(next(iter(files)))
    for name in files:
        assert name in str(err.value)


def test_same_list_file_twice_is_not_a_cycle(tree):
    Path("l.txt").write_text("a.wav\n")
    r, _ = check_input(["l.txt", "l.txt"])
    assert r == [Path("a.wav"), Path("a.wav")]


def test_self_containing_list_raises_recursion_error(tree):
    loop = ["a.wav"]
    loop.append(loop)
    with pytest.raises(RecursionError):
        check_input(loop)


def test_directory_search_order_and_kinds(tmp_path):
    d = tmp_path / "data"
    (d / "sub" / "deeper").mkdir(parents=True)
    (d / ".hidden").mkdir()
    for f in ("x.wav", "z.mp3", "sub/y.wav", "sub/deeper/w.wav", ".hidden/h.wav", "sub/.dot.wav"):
        (d / f).write_bytes(b"")
    (d / "old.wav").mkdir()  # named like a wave file, but a folder: refused
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "e.wav").write_bytes(b"")
    (d / "link").symlink_to(tmp_path / "elsewhere", target_is_directory=True)

    r, w = check_input(d)
    assert w == [str(d / "old.wav")]
    # Same files, same order as the host's recursive glob.
    assert r == [p for p in d.rglob("*.wav") if p.is_file()]
    assert set(p.relative_to(d).as_posix() for p in r) == {
        "x.wav",
        "sub/y.wav",
        "sub/deeper/w.wav",
        ".hidden/h.wav",
        "sub/.dot.wav",
    }
    assert check_input(str(d)) == (r, w)


def test_directory_uses_the_configured_suffix_at_call_time(tmp_path, monkeypatch):
    (tmp_path / "a.flac").write_bytes(b"")
    (tmp_path / "b.wav").write_bytes(b"")
    monkeypatch.setitem(CoreConfig.waveform, "type", ".flac")
    assert check_input(tmp_path)[0] == [tmp_path / "a.flac"]
    assert check_input(str(tmp_path / "b.wav")) == ([], [str(tmp_path / "b.wav")])


def test_working_directory_as_dot(tree):
    r, _ = check_input(".")
    assert sorted(map(str, r)) == ["a.wav", "b.wav", "c.d.wav"]


DEEP = """
import sys
from pathlib import Path
sys.setrecursionlimit(100_000)
from vantor import Wavora
{make}
r, w = Wavora.check_input(top)
assert [str(p) for p in r] == ["a.wav"] and w == [], (r, w)
{more}
print("OK")
"""


@pytest.mark.parametrize(
    "make, more",
    [
        # a list nested 20,000 deep, then loaded too
        (
            "top = ['a.wav']\nfor _ in range(20_000): top = [top]",
            "x = Wavora.load_waves(top)\nassert len(x) == 1 and x[0][1] == 8000\n"
            "x = Wavora.__wave2waveform(top)\nfor _ in range(20_001): x = x[0]\nassert x[1] == 8000",
        ),
        # a chain of 20,000 list files, each naming the next
        (
            "n = 20_000\nfor i in range(n): Path(f'l{i}.txt').write_text(f'l{i + 1}.txt' if i + 1 < n else 'a.wav')\n"
            "top = 'l0.txt'",
            "",
        ),
    ],
    ids=["nested-list", "list-file-chain"],
)
def test_deep_nesting_does_not_crash(tmp_path, run_py, make, more):
    import numpy as np
    import soundfile as sf

    sf.write(tmp_path / "a.wav", np.zeros(80, np.float32), 8000)
    proc = run_py(DEEP.format(make=make, more=more), tmp_path, env={"TQDM_DISABLE": "1"})
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), (proc.returncode, proc.stderr[-2000:])
