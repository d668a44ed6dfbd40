import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vantor.Setora  # noqa: F401  (its "[Config]" line printed here, not in a test's capture)
from vantor.cli import main, summary_line
from vantor.runfile import RUN_KEYS, read_run_file

from conftest import VANTOR, run_vantor, scheduler_stand_in


def error_lines(stderr):
    """A command's standard error without the configuration line it starts with."""
    return [line for line in stderr.splitlines() if not line.startswith("[Config] ")]


def test_console_script_version_and_help():
    from vantor import __version__

    done = run_vantor("--version")
    assert (done.returncode, done.stdout.strip()) == (0, f"vantor {__version__}")
    for command in ("synth", "plan", "render", "merge", "eval"):
        done = run_vantor(command, "--help")
        assert done.returncode == 0 and f"usage: vantor {command}" in done.stdout
        if command in ("synth", "plan"):  # the run file's keys, each on its line
            keys = done.stdout.partition("run file (YAML")[2]
            assert all(re.search(rf"^  (\w+, )?{k}\b", keys, re.M) for k in RUN_KEYS)
    done = run_vantor("synth")
    assert done.returncode == 2
    assert done.stderr.strip().splitlines() == [
        "[Config] File Not Found",
        "vantor synth: error: the following arguments are required: RUN.yaml (see 'vantor synth --help')",
    ]


@pytest.mark.parametrize(
    "counts, line",
    [
        ((12, 12, 0, 0, 0.4, 212_000), "12 rows: 12 written, 0 skipped, 0 failed in 0.4 s, 30 files/s, 212 kB"),
        ((1, 0, 1, 0, 0.0123, 0), "1 row: 0 written, 1 skipped, 0 failed in 0.012 s, 0 files/s, 0 B"),
        (
            (100_000, 99_990, 0, 10, 24.63, 3_212_345_678),
            "100000 rows: 99990 written, 0 skipped, 10 failed in 24.6 s, 4060 files/s, 3.21 GB",
        ),
        ((3, 3, 0, 0, 3.0, 1_500_000), "3 rows: 3 written, 0 skipped, 0 failed in 3.0 s, 1 files/s, 1.5 MB"),
    ],
)
def test_summary_line(counts, line):
    assert summary_line(*counts) == line


def test_config_line_goes_to_stderr_and_not_from_workers(tmp_path):
    # The command line: its standard output is data.
    done = run_vantor("synth", "--help", cwd=tmp_path)
    assert "[Config]" not in done.stdout and done.stderr.startswith("[Config] File Not Found")
    assert re.search(r"--workers N +threads per process \(default 8: CoreConfig cpu_cores\)", done.stdout)
    # A spawned worker of a process pool builds its own record, silently; the
    # parent, which has not imported vantor.Setora, still prints it.
    (tmp_path / "job.py").write_text(
        "def rates(rows):\n    from vantor.Setora import CoreConfig\n"
        "    return [CoreConfig.waveform['resample_rate'] for _ in rows]\n"
    )
    script = (
        "import concurrent.futures as cf, multiprocessing as mp, sys\n"
        "from vantor.executors import run_chunks\nimport job\n"
        "with cf.ProcessPoolExecutor(2, mp_context=mp.get_context('spawn')) as ex:\n"
        "    print(run_chunks(job.rates, list(range(4)), ex))\n"
        "import vantor.Setora\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, PYTHONPATH=str(tmp_path)),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[16000, 16000, 16000, 16000]", "[Config] File Not Found"]


@pytest.fixture
def inputs(tmp_path, write_wave):
    write_wave("data/clean/a.wav")
    write_wave("data/noise/n.wav", seed=1)
    return tmp_path / "data"


GOOD = "clean: clean\nnoise: noise\noutput: out\nsnr: 5\n"


@pytest.mark.parametrize(
    "text, message",
    [
        (GOOD + "snrr: 3\n", "unknown key 'snrr' (did you mean 'snr'?)"),
        ("clean: clean\nnoise: noise\nsnr: 5\n", "missing key 'output'"),
        ("clean: clean\nnoise: noise\noutput: out\nsnr: ten\n", "key 'snr' holds 'ten': SNR values must be numbers"),
        ("clean: clean\nnoise: noise\noutput: out\nsnr: [0, .nan]\n", "key 'snr'"),
        (GOOD + "seed: 1.5\n", "key 'seed': expected a non-negative integer, got 1.5"),
        (GOOD + "mode: Regular\n", "key 'mode': expected one of"),
        (GOOD + "targets: yes please\n", "key 'targets': expected true or false"),
        (GOOD + "resample_rate: 0\n", "key 'resample_rate'"),
        (GOOD + "noise_offset: middle\n", "key 'noise_offset'"),
        ("clean: [clean\n", "not valid YAML (line 2)"),
        ("- clean\n- noise\n", "expected a mapping"),
        ("clean: missing\nnoise: noise\noutput: out\nsnr: 5\n", "key 'clean': not a wave file or folder"),
        ("clean: clean\nnoise: [noise, gone.wav]\noutput: out\nsnr: 5\n", "key 'noise': not a wave file"),
        (GOOD + "noise_offset: random\n", "key 'seed': needed with --shard"),
        # Run files that would hang or exhaust the command.
        (GOOD + "resample_rate: 4000000000\n", "key 'resample_rate': expected a whole number of Hz from 1 to 768000"),
        ("a: &a [1, 2]\nclean: *a\nnoise: noise\n", "key 'clean': YAML aliases (*a) are not allowed"),
        ("clean: &a [*a]\n", "key 'clean': YAML aliases (*a) are not allowed in a run file (line 1)"),
        (
            "l0: &l0 [x, x]\n" + "".join(f"l{i}: &l{i} [*l{i - 1}, *l{i - 1}]\n" for i in range(1, 30)),
            "key 'l1': YAML aliases (*l0) are not allowed",
        ),
        ("clean: clean\nnoise: noise\noutput: out\nsnr: 0\nsnr: 5\n", "key 'snr' is given twice (line 5)"),
        ("clean: clean\nnoise: noise\noutput: out\nsnr: " + "x" * 20_000 + "\n", "key 'snr' holds 'xxxx"),
        ("clean: clean\nnoise: noise\noutput: out\nsnr: [" + "1, " * 2_000 + "x]\n", "key 'snr' holds 'x': SNR values"),
    ],
)
def test_bad_run_file_is_one_line_naming_the_key(inputs, capsys, text, message):
    run = inputs / "run.yaml"
    run.write_text(text)
    assert main(["synth", str(run), "--shard", "0/2"]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith(f"vantor synth: error: {run}: ")
    assert message in err[0]
    assert len(err[0]) < 450
    assert not (inputs / "out").exists()


def test_run_file_paths_are_relative_to_its_folder(inputs, tmp_path, monkeypatch):
    (inputs / "run.yaml").write_text(
        "clean: [clean, ../data/clean]\nnoise: noise\noutput: out\nsnr: [-5, 2.5]\nseed:\n"
    )
    monkeypatch.chdir(tmp_path.parent)
    run = read_run_file(inputs / "run.yaml")
    assert run["clean"] == [str(inputs / "clean"), str(inputs / "../data/clean")]
    assert run["output"] == str(inputs / "out")
    assert run["snr"] == [-5, 2.5] and run["seed"] is None and run["mode"] == "regular"


def _fifo(path):
    path.unlink(missing_ok=True)
    os.mkfifo(path)


def _link(path):
    os.symlink(path.parent / "elsewhere.json", path)


@pytest.mark.parametrize(
    "command, setup, message",
    [
        (["synth", "fifo.yaml"], lambda d: _fifo(d / "fifo.yaml"), "fifo.yaml: not a regular file (the run file"),
        (["synth", "clean"], None, "clean: not a regular file (the run file must be one)"),
        (["plan", "run.yaml", "-o", "/dev/null"], None, "/dev/null: not a regular file (the plan must be one)"),
        (["plan", "run.yaml", "-o", "p.fifo"], lambda d: _fifo(d / "p.fifo"), "p.fifo: not a regular file"),
        (["plan", "run.yaml", "-o", "clean"], None, "clean: not a regular file (the plan must be one)"),
        (
            ["plan", "run.yaml", "-o", "p.csv"],
            lambda d: _link(d / "p.csv.json"),
            "p.csv.json: a symbolic link (the plan's settings file is not written through links)",
        ),
        (["render", "p.fifo"], lambda d: _fifo(d / "p.fifo"), "p.fifo: not a regular file (the plan file"),
        (["render", "plan.csv"], lambda d: _fifo(d / "plan.csv.json"), "plan.csv.json: not a regular file"),
        (["render", "plan.csv"], lambda d: (d / "plan.csv.json").unlink(), "plan.csv.json: the plan's settings are"),
        (["render", "plan.csv"], lambda d: (d / "plan.csv").write_text(""), "plan.csv: an empty plan file"),
        (
            ["render", "plan.csv"],
            lambda d: (d / "plan.csv").write_text("output,clean,noise\na.wav,b.wav,\n"),
            "plan.csv: not a plan: no column(s) 'snr', 'silent', 'noise_offset', 'seed'",
        ),
        # Rows render refuses before writing anything are bad input too.
        (
            ["render", "plan.csv"],
            lambda d: _edit(d / "plan.csv", {(0, "output"): str(d / "elsewhere" / "x.wav")}),
            "plan row 0: output",
        ),
        (["render", "plan.csv"], lambda d: _edit(d / "plan.csv", {(0, "silent"): "maybe"}), "'silent' (row 0)"),
    ],
)
def test_only_regular_files_are_read_or_written(inputs, capsys, monkeypatch, command, setup, message):
    monkeypatch.chdir(inputs)
    (inputs / "run.yaml").write_text(GOOD)
    assert main(["plan", "run.yaml", "-o", "plan.csv"]) == 0
    before = {p.name for p in inputs.iterdir()}
    if setup:
        setup(inputs)
    capsys.readouterr()
    assert main(command) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith(f"vantor {command[0]}: error: ") and message in err[0]
    # Nothing written: no sidecar beside a device, nothing through the link, no output.
    assert not Path("/dev/null.json").exists()
    assert {p.name for p in inputs.iterdir()} - before <= {"fifo.yaml", "p.fifo", "p.csv.json"}
    assert not (inputs / "out").exists()


def test_render_uses_the_output_folder_recorded_beside_the_plan(inputs, capsys, monkeypatch):
    import json

    import vantor.runs

    monkeypatch.chdir(inputs)
    (inputs / "run.yaml").write_text(GOOD)
    assert main(["plan", "run.yaml", "-o", "plan.csv"]) == 0
    assert json.loads((inputs / "plan.csv.json").read_text())["output"] == str(inputs / "out")
    seen = {}
    real = vantor.runs.render

    def render(syn, plan, **kw):
        seen.update(noisy=str(syn.noisyPath), attrs=dict(plan.attrs))
        return real(syn, plan, **kw)

    monkeypatch.setattr(vantor.runs, "render", render)
    monkeypatch.chdir(inputs / "clean")  # the plan's paths are absolute
    assert main(["render", str(inputs / "plan.csv")]) == 0
    assert seen == {"noisy": str(inputs / "out"), "attrs": {"output_folder": str(inputs / "out")}}
    assert (inputs / "out" / "manifest.csv").is_file()


def test_list_files_of_a_run_file_are_read_from_their_folder(inputs, tmp_path, capsys, monkeypatch, write_wave):
    write_wave("data/clean/b.wav", seed=2)
    lists = inputs / "lists"
    lists.mkdir()
    (lists / "clean.txt").write_text("\n  ../clean/a.wav  \n\nmore.txt\n")
    (lists / "more.txt").write_text(f"{inputs}/clean/b.wav\n")
    (inputs / "run.yaml").write_text("clean: lists/clean.txt\nnoise: noise\noutput: out\nsnr: 5\n")
    monkeypatch.chdir(tmp_path.parent)  # the Python API would look for ./../clean/a.wav here
    assert main(["plan", str(inputs / "run.yaml"), "-o", str(tmp_path / "plan.csv")]) == 0
    import pandas as pd

    plan = pd.read_csv(tmp_path / "plan.csv")
    assert sorted(plan["clean"]) == [str(inputs / "clean" / "a.wav"), str(inputs / "clean" / "b.wav")]
    # A list naming itself through another is one line, not a recursion.
    (lists / "more.txt").write_text("clean.txt\n")
    capsys.readouterr()
    assert main(["plan", str(inputs / "run.yaml"), "-o", str(tmp_path / "plan.csv")]) == 2
    assert capsys.readouterr().err.splitlines() == [
        f"vantor plan: error: {inputs / 'run.yaml'}: key 'clean': the list file {lists / 'clean.txt'} names itself "
        "(through the lists it names)"
    ]


def test_run_settings_reach_the_render_and_leave_the_configuration_alone(inputs, capsys):
    import soundfile as sf

    from vantor.Setora import CoreConfig

    before = (CoreConfig.waveform["resample_rate"], CoreConfig.device["cpu_cores"])
    (inputs / "run.yaml").write_text(GOOD + "resample_rate: 8000\nnoise_offset: random\nseed: 1\n")
    assert main(["plan", str(inputs / "run.yaml"), "-o", str(inputs / "plan.csv")]) == 0
    assert main(["render", str(inputs / "plan.csv"), "--workers", "1"]) == 0
    (out,) = (inputs / "out").glob("*.wav")
    assert sf.info(str(out)).samplerate == 8000
    assert (CoreConfig.waveform["resample_rate"], CoreConfig.device["cpu_cores"]) == before


@pytest.mark.parametrize(
    "args, message",
    [
        (["synth", "r.yaml", "--shard", "2/2"], "shard 2/2 is outside 0 <= I < N"),
        (["render", "p.csv", "--shard", "1-of-2"], "expected I/N"),
        (["synth", "r.yaml", "--workers", "0"], "--workers: expected a positive integer"),
        (["eval", "--clean", "c", "--noisy", "n"], "--method"),
        (["merge", "no/such/folder"], "not a folder"),
    ],
)
def test_bad_arguments_exit_2(capsys, args, message):
    assert main(args) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and message in err[0]


def test_dask_address_errors_are_one_line(inputs, capsys, monkeypatch):
    pytest.importorskip("distributed")
    import functools

    import vantor.executors

    monkeypatch.setattr(vantor.executors, "dask_executor", functools.partial(vantor.executors.dask_executor, timeout=2))
    (inputs / "run.yaml").write_text(GOOD)
    with scheduler_stand_in(b"") as silent:  # accepts, never answers
        for address, code, message in (
            ("sched", 2, "vantor synth: error: argument --dask: bad Dask scheduler address 'sched'"),
            (silent, 1, f"vantor synth: error: cannot reach the Dask scheduler at '{silent}' within 2 s"),
        ):
            assert main(["synth", str(inputs / "run.yaml"), "--dask", address]) == code
            err = capsys.readouterr().err.strip().splitlines()
            assert len(err) == 1 and err[0].startswith(message)
    assert not (inputs / "out").exists()


def test_busy_output_folder_exits_1_in_one_line(inputs, capsys):
    from vantor.render_lock import render_lock

    (inputs / "run.yaml").write_text(GOOD)
    with render_lock(inputs / "out", (0, 2)):
        assert main(["synth", str(inputs / "run.yaml"), "--shard", "0/2"]) == 1
        err = capsys.readouterr().err.strip().splitlines()
        assert err == [
            f"vantor synth: error: another render is already writing shard 0/2 into {inputs / 'out'}; "
            "wait for it to end (a stopped run frees its lock by itself)"
        ]
        assert main(["synth", str(inputs / "run.yaml"), "--shard", "1/2"]) == 0
    assert sorted(p.name for p in (inputs / "out").glob("manifest*")) == ["manifest-1-of-2.csv"]


def write_shards(folder, total, n, plan=True, digest="5e1f0c2a9b7d44e1"):
    """The n shard manifests of a plan of ``total`` rows as render writes them
    (without ``plan``: as renders wrote them before they recorded their plan),
    and the files they list."""
    import pandas as pd

    folder.mkdir(parents=True, exist_ok=True)
    for i in range(n):
        rows = []
        for job in range(i * total // n, (i + 1) * total // n):
            out = folder / f"c{job}_n_5dB.wav"
            out.write_bytes(b"RIFF")
            row = dict(output=str(out), clean=f"/c/c{job}.wav", noise="/n/n.wav", snr=5, silent=False)
            row.update(noise_offset=0, seed=job, rate=16000, snr_measured=4.99 + job / 1e3, status="written", error="")
            if plan:
                row.update(row=job, plan_rows=total, plan_digest=digest)
            rows.append(row)
        pd.DataFrame(rows).to_csv(folder / f"manifest-{i}-of-{n}.csv", index=False)


def test_merge_joins_shards_in_order(tmp_path):
    write_shards(tmp_path, 8, 3)
    done = run_vantor("merge", tmp_path)
    assert done.returncode == 0, done.stderr
    parts = [(tmp_path / f"manifest-{i}-of-3.csv").read_text().splitlines() for i in range(3)]
    merged = (tmp_path / "manifest.csv").read_text().splitlines()
    assert merged == parts[0] + parts[1][1:] + parts[2][1:]
    size = (tmp_path / "manifest.csv").stat().st_size
    assert re.search(
        rf"^8 rows: 8 written, 0 skipped, 0 failed in .* s, [\d.]+ files/s, {size / 1e3:.3g} kB$", done.stderr, re.M
    )
    assert [p for p in os.listdir(tmp_path) if p.startswith(".vantor")] == []


def _edit(path, changes, drop=()):
    import pandas as pd

    df = pd.read_csv(path, keep_default_na=False).astype(object)
    for (row, col), value in changes.items():
        df.loc[row, col] = value
    df.drop(columns=list(drop)).to_csv(path, index=False)


def _other_plan(d):
    write_shards(d / "other", 8, 3, digest="77aa00bb11cc22dd")
    shutil.copy(d / "other" / "manifest-2-of-3.csv", d / "manifest-2-of-3.csv")


M0, M1, M2 = (f"manifest-{i}-of-3.csv" for i in range(3))


@pytest.mark.parametrize(
    "damage, problems",
    [
        (lambda d: (d / M1).unlink(), [f"missing shard manifest: {M1}"]),
        (lambda d: (d / "c4_n_5dB.wav").unlink(), [f"missing file (listed in {M1}): {{d}}/c4_n_5dB.wav"]),
        (
            lambda d: _edit(d / M2, {(0, "status"): "failed", (0, "error"): "bad noise"}),
            [f"not written (failed) in {M2}: {{d}}/c5_n_5dB.wav: bad noise"],
        ),
        # Another job claiming a file an earlier shard wrote.
        (
            lambda d: _edit(d / M2, {(1, "output"): str(d / "c0_n_5dB.wav")}),
            [f"doubled: {{d}}/c0_n_5dB.wav in {M0} and {M2} by different jobs"],
        ),
        (
            lambda d: shutil.copy(d / M0, d / "manifest-0-of-2.csv"),
            [
                "shard manifests of different splits (of-2, of-3); keep the manifests of one run only",
                # Nothing else is checked then: which split is the run's?
            ],
        ),
        # Names that are not a shard's: refused, never taken for one.
        (
            lambda d: (d / M1).rename(d / "manifest-01-of-3.csv"),
            [
                f"badly formed shard manifest name: manifest-01-of-3.csv (shard 1/3 is {M1})",
                f"missing shard manifest: {M1}",
            ],
        ),
        (
            lambda d: shutil.copy(d / M1, d / "manifest-1-of-03.csv"),
            [f"badly formed shard manifest name: manifest-1-of-03.csv (shard 1/3 is {M1})"],
        ),
        (
            lambda d: shutil.copy(d / M1, d / "manifest-3-of-3.csv"),
            ["badly formed shard manifest name: manifest-3-of-3.csv (shard 3 of 3 does not exist)"],
        ),
        # A manifest cut short (a full disk, a copy stopped half-way), mid-line or at a line's end.
        (
            lambda d: (d / M1).write_bytes((d / M1).read_bytes()[:-20]),
            [f"{M1}, line 4: 12 fields for 14 columns", f"{M1}: truncated: 2 of the 3 rows of its block (rows 2-4)"],
        ),
        (
            lambda d: (d / M2).write_text("".join((d / M2).read_text().splitlines(True)[:-1])),
            [f"{M2}: truncated: 2 of the 3 rows of its block (rows 5-7)"],
        ),
        # One shard's manifest copied over another's: its rows are of the wrong block.
        (
            lambda d: shutil.copy(d / M0, d / M1),
            [f"{M1}: holds rows 0-1, not its block rows 2-4 of 8 (copied from another shard?)"],
        ),
        (
            _other_plan,
            [
                "shard manifests of different plans or run options: "
                f"{M0}, {M1} (plan 5e1f0c2a9b7d of 8 rows); {M2} (plan 77aa00bb11cc of 8 rows)"
            ],
        ),
        (
            lambda d: _edit(d / M1, {}, drop=("row", "plan_rows", "plan_digest")),
            [f"{M1}: columns differ from the other shard manifests"],
        ),
        (
            lambda d: _edit(d / M1, {(0, "rate"): 8000}),
            [f"rows of different rates: 16000 Hz in {M0}, {M1}, {M2}; 8000 Hz in {M1}"],
        ),
        (
            lambda d: (d / M2).unlink() or os.mkfifo(d / M2),
            [f"{{d}}/{M2}: not a regular file (the shard manifest must be one)"],
        ),
    ],
)
def test_merge_refuses_shards_that_do_not_belong_together(tmp_path, capsys, damage, problems):
    out = tmp_path / "out"
    write_shards(out, 8, 3)
    damage(out)
    assert main(["merge", str(out)]) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[0] == f"vantor merge: error: {out}: cannot merge, {len(problems)} problem(s):"
    assert err[1:] == [p.replace("{d}", str(out)) for p in problems]
    assert not (out / "manifest.csv").exists()


def test_merge_waits_for_no_render_and_accepts_older_manifests(tmp_path, capsys):
    from vantor.render_lock import render_lock

    # Manifests of renders that did not record their plan; a silence draw
    # repeating a job writes the same bytes twice.
    write_shards(tmp_path, 4, 2, plan=False)
    _edit(
        tmp_path / "manifest-1-of-2.csv",
        {(0, c): v for c, v in (("output", str(tmp_path / "c0_n_5dB.wav")), ("clean", "/c/c0.wav"), ("seed", 0))},
    )
    with render_lock(tmp_path, (1, 2)):
        assert main(["merge", str(tmp_path)]) == 2
        assert capsys.readouterr().err.splitlines() == [
            f"vantor merge: error: cannot merge now: another render is already writing shard 1/2 into {tmp_path}; "
            "wait for it to end (a stopped run frees its lock by itself)"
        ]
    assert main(["merge", str(tmp_path)]) == 0
    assert (tmp_path / "manifest.csv").read_text().count("c0_n_5dB.wav") == 2


REPO = Path(__file__).resolve().parent.parent


@pytest.fixture
def run_file(tmp_path, write_wave):
    for i in range(5):
        write_wave(f"corpus/clean/s{i}.wav", seconds=0.2 + 0.05 * i, seed=i)
    write_wave("corpus/noise/babble.wav", seconds=0.3, rate=8000, seed=20)
    write_wave("corpus/noise/street.wav", seconds=0.15, seed=21)
    path = tmp_path / "corpus" / "run.yaml"
    path.write_text(
        "clean: clean\nnoise: [noise/babble.wav, noise/street.wav]\noutput: ../out\n"
        "snr: [-5, 0, 5]\nmode: increment\nseed: 11\nnoise_offset: random\n"
        "targets: true\nresample_rate: 16000\n"
    )
    return path


def tree(folder):
    folder = Path(folder)
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_slurm_array_shards_merge_into_the_unsharded_run(run_file, tmp_path):
    out = tmp_path / "out"
    done = run_vantor("synth", run_file, cwd=tmp_path)  # from another folder: paths follow the run file
    assert done.returncode == 0, done.stderr
    assert "30 rows: 30 written, 0 skipped, 0 failed in " in done.stderr
    whole = tree(out), tree(tmp_path / "out_clean_target")
    assert len(whole[0]) == 31 and len(whole[1]) == 30
    for folder in (out, tmp_path / "out_clean_target", tmp_path / "out_noise_target"):
        shutil.rmtree(folder)

    # The array script's tasks, as separate processes at once, then the merge.
    script = REPO / "demo" / "slurm" / "synth_array.sbatch"
    env = dict(
        os.environ,
        SLURM_ARRAY_TASK_COUNT="4",
        SLURM_CPUS_PER_TASK="1",
        PATH=str(Path(VANTOR).parent) + os.pathsep + os.environ["PATH"],
    )
    tasks = [
        subprocess.Popen(
            ["bash", str(script)],
            cwd=run_file.parent,
            text=True,
            env=dict(env, SLURM_ARRAY_TASK_ID=str(i)),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        for i in range(4)
    ]
    for t in tasks:
        _, err = t.communicate(timeout=300)
        assert t.returncode == 0, err
    assert sorted(p.name for p in out.glob("manifest*")) == [f"manifest-{i}-of-4.csv" for i in range(4)]
    done = run_vantor("merge", out)
    assert done.returncode == 0, done.stderr
    assert {k: v for k, v in tree(out).items() if "-of-" not in k} == whole[0]
    assert tree(tmp_path / "out_clean_target") == whole[1]

    # A shard task run again resumes: nothing is written twice.
    rerun = subprocess.run(
        ["bash", str(script)],
        cwd=run_file.parent,
        text=True,
        capture_output=True,
        env=dict(env, SLURM_ARRAY_TASK_ID="2"),
        timeout=300,
    )
    assert rerun.returncode == 0 and "0 written, 7 skipped" in rerun.stderr


def test_plan_then_render_and_failed_rows(run_file, tmp_path):
    plan = tmp_path / "plan.csv"
    assert run_vantor("plan", run_file, "-o", plan).returncode == 0
    import pandas as pd

    rows = pd.read_csv(plan)
    assert len(rows) == 30 and rows["output"].str.startswith(str(tmp_path / "out")).all()
    done = run_vantor("render", plan, "--shard", "0/2")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "manifest-0-of-2.csv").is_file()
    # A broken input: the work fails (exit 1) naming the file; the other rows are written.
    broken = rows["clean"].iloc[-1]
    n_bad = (rows["clean"].iloc[15:] == broken).sum()
    Path(broken).write_bytes(b"RIFF")
    done = run_vantor("render", plan, "--shard", "1/2")
    assert done.returncode == 1
    assert f"{n_bad} row(s) failed" in done.stderr and broken in done.stderr
    manifest = pd.read_csv(tmp_path / "out" / "manifest-1-of-2.csv")
    assert (manifest["status"] == "written").sum() == 15 - n_bad


@pytest.mark.parametrize("fault", ["full disk", "killed"])
def test_a_failed_plan_write_leaves_the_earlier_plan(run_file, tmp_path, monkeypatch, capsys, request, fault):
    import errno

    import pandas as pd

    folder = tmp_path / "plans"
    if fault == "full disk":
        folder = request.getfixturevalue("small_disk")
    folder.mkdir(exist_ok=True)
    plan = folder / "plan.csv"
    earlier = {plan: b'"output"\n"a.wav"\n', folder / "plan.csv.json": b'{"output": "x"}\n'}
    for path, text in earlier.items():
        path.write_bytes(text)
    if fault == "full disk":  # a few hundred bytes left: not a plan of 30 rows
        fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\0" * 512)
        except OSError as exc:
            assert exc.errno == errno.ENOSPC
        finally:
            os.close(fd)
        os.truncate(folder / "filler", os.path.getsize(folder / "filler") - 512)
    else:
        to_csv = pd.DataFrame.to_csv

        def cut(self, f, **kw):
            to_csv(self.iloc[:3], f, **kw)
            f.flush()
            raise KeyboardInterrupt

        monkeypatch.setattr(pd.DataFrame, "to_csv", cut)
    code = main(["plan", str(run_file), "-o", str(plan)])
    assert code == (2 if fault == "full disk" else 130)
    if fault == "full disk":
        assert f"{plan}: cannot write the plan: No space left on device" in capsys.readouterr().err
    assert {p: p.read_bytes() for p in earlier} == earlier
    assert sorted(os.listdir(folder)) == sorted(["plan.csv", "plan.csv.json"] + ["filler"] * (fault == "full disk"))


def test_hand_edited_plans_keep_empty_snrs_and_byte_names(run_file, tmp_path):
    import csv

    import pandas as pd

    plan = tmp_path / "plan.csv"
    odd = os.fsdecode(b"s\xff.wav")  # not UTF-8: held as a surrogate escape
    shutil.copy(tmp_path / "corpus" / "clean" / "s0.wav", tmp_path / "corpus" / "clean" / odd)
    done = run_vantor("plan", run_file, "-o", plan)
    assert done.returncode == 0, done.stderr
    rows = pd.read_csv(plan, keep_default_na=False, encoding_errors="surrogateescape")
    assert (rows["clean"].str.rpartition("/")[2] == odd).any()
    # A copy row as plan(add_clean=True) makes it: no noise, so no SNR.
    copy = rows.iloc[:1].assign(output=str(tmp_path / "out" / "copy_n0.wav"), noise="", snr=float("nan"))
    edited = pd.concat([copy, rows])
    edited.to_csv(plan, index=False, quoting=csv.QUOTE_NONNUMERIC, errors="surrogateescape")
    done = run_vantor("render", plan)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "copy_n0.wav").read_bytes() == Path(copy["clean"].iloc[0]).read_bytes()
    made = os.listdir(tmp_path / "out")
    assert sum(name.startswith(os.fsdecode(b"s\xff_")) for name in made) == 6  # 2 noises x 3 SNRs


def test_eval_prints_the_report_and_writes_scores(tmp_path, write_wave):
    for i in range(3):
        write_wave(f"clean/u{i}.wav", seconds=0.5, seed=i)
        write_wave(f"noisy/u{i}.wav", seconds=0.5, seed=10 + i)
        write_wave(f"enh/u{i}.wav", seconds=0.5, seed=20 + i)
    (tmp_path / "enh.txt").write_text("".join(f"{tmp_path}/enh/u{i}.wav\n" for i in (2, 0, 1)))
    done = run_vantor(
        "eval",
        "--clean",
        "clean",
        "--noisy",
        "noisy",
        "--method",
        "mine=enh.txt",
        "--metrics",
        "STOI,SI-SDR",
        "--scores",
        "scores.csv",
        "--plot",
        "report.png",
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "report.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Standard output holds the table alone: the scorer's own lines go to stderr.
    report = done.stdout.splitlines()
    assert len(report) == 3, done.stdout
    assert report[0].split() == ["Enh_method", "STOI", "SI-SDR"]
    assert report[1].split()[0] == "mine" and report[2].split()[0] == "Baseline"
    import pandas as pd

    scores = pd.read_csv(tmp_path / "scores.csv")
    assert list(scores["wave"]) == ["u0.wav", "u1.wav", "u2.wav"]
    assert scores[["Baseline-STOI", "Enhance-SI-SDR"]].notna().all().all()
    bad = run_vantor(
        "eval",
        "--clean",
        "clean",
        "--noisy",
        "noisy",
        "--method",
        "mine=enh.txt",
        "--metrics",
        "STOI,MOS",
        cwd=tmp_path,
    )
    assert bad.returncode == 2 and "argument --metrics: metrics: unknown metric 'MOS'" in bad.stderr
    (tmp_path / "two.txt").write_text(f"{tmp_path}/enh/u0.wav\n{tmp_path}/enh/u1.wav\n")
    for args, message in (
        (["--clean", "two.txt", "--noisy", "noisy", "--method", "m=enh"], "--clean and --noisy: 2 clean files for 3"),
        (["--clean", "clean", "--noisy", "noisy", "--method", "m=two.txt"], "--method m: 2 files for 3 noisy ones"),
        (["--clean", "clean", "--noisy", "noisy", "--method", "m=enh", "--dask", "sched"], "--dask: needs --metrics"),
    ):
        bad = run_vantor("eval", *args, cwd=tmp_path)
        assert bad.returncode == 2 and len(error_lines(bad.stderr)) == 1 and message in bad.stderr


def test_eval_scores_sets_written_as_flac(tmp_path, write_wave):
    import soundfile as sf

    for i in range(2):
        write_wave(f"clean/u{i}.wav", seconds=0.5, seed=i)
        write_wave(f"noisy/u{i}.flac", seconds=0.5, seed=10 + i)
        write_wave(f"enh/u{i}.flac", seconds=0.5, seed=20 + i)
    args = ["eval", "--clean", "clean", "--noisy", "noisy", "--method", "m=enh", "--metrics", "SI-SDR"]
    done = run_vantor(*args, "--scores", "s.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    import pandas as pd

    scores = pd.read_csv(tmp_path / "s.csv")
    clean, _ = sf.read(tmp_path / "clean/u1.wav")
    enh, _ = sf.read(tmp_path / "enh/u1.flac")
    clean, enh = clean - clean.mean(), enh - enh.mean()
    target = clean @ enh / (clean @ clean) * clean
    want = 10 * np.log10((target @ target) / ((enh - target) @ (enh - target)))
    assert scores["Enhance-SI-SDR"].iloc[1] == pytest.approx(want, abs=1e-3)
    # A list naming both kinds cannot keep its order: refused, not mispaired.
    (tmp_path / "mixed.txt").write_text(f"{tmp_path}/enh/u0.flac\n{tmp_path}/clean/u1.wav\n")
    bad = run_vantor("eval", "--clean", "clean", "--noisy", "mixed.txt", "--method", "m=enh", cwd=tmp_path)
    assert bad.returncode == 2 and "both wave and FLAC files" in bad.stderr
