"""Only regular files (or links to them) are wave files: FIFOs, sockets,
dangling links and folders named like waves are refused, and no call waits
on them. Calls that could hang run in a child interpreter with a timeout, so
a regression fails instead of stopping the suite."""

import os
import socket
import textwrap

import pytest

from vantor.Wavora import check_input

from conftest import last_line, write_signal


def make_entry(path, kind, tmp_path):
    if kind == "file":
        write_signal(path, 0.05)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(path))
        s.close()
    elif kind == "folder":
        path.mkdir()
    elif kind == "dangling":
        path.symlink_to(tmp_path / "nowhere.wav")
    elif kind == "link-to-file":
        target = write_signal(tmp_path / "target" / "t.wav", 0.05)
        path.symlink_to(target)
    elif kind == "link-to-fifo":
        os.mkfifo(tmp_path / "pipe")
        path.symlink_to(tmp_path / "pipe")
    return path


KINDS = [
    ("file", True),
    ("link-to-file", True),
    ("fifo", False),
    ("socket", False),
    ("folder", False),
    ("dangling", False),
    ("link-to-fifo", False),
]


@pytest.mark.parametrize("kind,accepted", KINDS)
def test_discovery_takes_only_regular_files(tmp_path, kind, accepted):
    d = tmp_path / "d"
    d.mkdir()
    entry = make_entry(d / "x.wav", kind, tmp_path)
    found_in_folder = check_input(d)
    if accepted:
        assert found_in_folder == ([entry], [])
        assert check_input(str(entry)) == ([entry], [])
    else:
        # Refused as a named non-file is: its text in the second list.
        assert found_in_folder == ([], [str(entry)])
        if kind != "folder":  # a named folder is searched instead
            assert check_input(str(entry)) == ([], [str(entry)])


@pytest.fixture
def corpus(tmp_path):
    """c/ and n/ each hold one real wave and a FIFO named like one; e/ holds
    a FIFO in place of an enhanced file."""
    for folder, stem in (("c", "a"), ("n", "b")):
        write_signal(tmp_path / folder / f"{stem}.wav", 0.2, seed=len(stem))
        os.mkfifo(tmp_path / folder / "x.wav")
    (tmp_path / "e").mkdir()
    os.mkfifo(tmp_path / "e" / "a.wav")
    return tmp_path


CALLS = {
    # Inside input folders: the FIFO is left out and the call does its work.
    "syn over folders": (
        "from vantor.Mixara import Synthesizer\n"
        "jobs = Synthesizer('c', 'n', 'out', (0,)).syn('increment', is_pool=False)\n"
        "print(sorted(os.path.basename(j[0]) for j in jobs))",
        "['a_b_0dB.wav']",
    ),
    "load_waves over a folder, pooled": (
        "from vantor.Setora import CoreConfig\n"
        "from vantor.Wavora import load_waves\n"
        "CoreConfig.device['pool_max'] = 0\n"
        "print(len(load_waves(['c', 'n'], is_pool=True)))",
        "2",
    ),
    # Named directly: refused at once with a message naming the FIFO.
    "syn, a FIFO as clean file": (
        "from vantor.Mixara import Synthesizer\n"
        "s = Synthesizer('c', 'n', 'out', (0,))\n"
        "s.cleanWaves = [P('c/x.wav')]\n"
        "s.syn(is_pool=False)",
        None,
    ),
    "wav2spec": ("from vantor.Wavora import wav2spec\nwav2spec('c/x.wav')", None),
    "concat_mfcc_": ("from vantor.Wavora import concat_mfcc_\nconcat_mfcc_(['c/a.wav', 'c/x.wav'])", None),
    "concat_mfcc_ pooled": (
        "from vantor.Setora import CoreConfig\n"
        "from vantor.Wavora import concat_mfcc_\n"
        "CoreConfig.device['pool_max'] = 0\n"
        "concat_mfcc_(['c/a.wav', 'c/x.wav'] * 4)",
        None,
    ),
    "AudioEvaluate, enhanced FIFO": (
        "from vantor.Scorena import AudioEvaluate\n"
        "AudioEvaluate([P('c/a.wav')], [P('c/a.wav')]).eval('m', [P('e/a.wav')])",
        None,
    ),
    "AudioEvaluate, noisy FIFO": (
        "from vantor.Scorena import AudioEvaluate\n"
        "AudioEvaluate([P('c/a.wav')], [P('e/a.wav')]).eval('m', [P('c/a.wav')])",
        None,
    ),
}


@pytest.mark.parametrize("name", CALLS)
def test_calls_never_wait_on_a_fifo(corpus, name):
    code, expected = CALLS[name]
    wrapped = (
        "import os\nfrom pathlib import Path as P\ntry:\n"
        + textwrap.indent(code, "    ")
        + "\nexcept Exception as e:\n    print('ERR', type(e).__name__, e)\n"
    )
    last = last_line(wrapped, corpus, timeout=60)
    if expected is None:
        assert last.startswith("ERR") and ("/x.wav" in last or "e/a.wav" in last), last
        assert "not a regular file (a named pipe)" in last, last
    else:
        assert last == expected


def test_configuration_named_by_a_fifo_fails_at_once(tmp_path):
    os.mkfifo(tmp_path / "CoreConfig.yaml")
    code = "try:\n    import vantor.Setora\nexcept ImportError as e:\n    print(repr(e.__cause__))"
    assert (
        last_line(code, tmp_path, timeout=60)
        == "OSError(\"Error opening 'CoreConfig.yaml': not a regular file (a named pipe)\")"
    )
