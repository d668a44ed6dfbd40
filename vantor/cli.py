"""The ``vantor`` command: whole data-set runs and scoring from a shell.

    vantor synth RUN.yaml [--shard I/N] [--resume] [--dask ADDRESS] [--workers N]
    vantor plan RUN.yaml -o plan.csv
    vantor render plan.csv [--shard I/N] [--resume] [--dask ADDRESS] [--workers N]
    vantor merge OUT_DIR
    vantor export OUT_DIR --webdataset DIR [--shard-size N] [--shard I/N] [--split NAME] [--skip-failed]
    vantor status OUT_DIR [--failed] [--json]
    vantor eval --clean LIST --noisy LIST --method NAME=LIST ... [--metrics ...]
    vantor eval --noisy LIST --method NAME=LIST ... --metrics DNSMOS-OVRL,...
    vantor eval --manifest manifest.csv --method NAME=LIST ... [--metrics ...]
    vantor --version

Exit codes: 0 done; 1 the work failed (the message names the file; merge
lists every problem); 2 bad input: arguments, run files, plans and paths (one
line naming the argument, file, key or row). Built on argparse: it ships
with Python, and the command needs nothing click adds.
"""

import argparse
import contextlib
import os
import re
import sys
import time
from pathlib import Path

from vantor.checks import DRAW, FAILED, LENGTH_MODES, METRICS, NO_REFERENCE, RANDOM, RECORD, WRITTEN
from vantor.records import MergeError, RecordError, manifest_rows, merge_manifests, read_plan, write_plan
from vantor.runfile import HELP as RUN_FILE_HELP
from vantor.runfile import PLAN_KEYS, RENDER_KEYS, RunFileError, read_run_file, run_inputs

__all__ = ["main", "RunFileError", "read_run_file", "merge_manifests", "summary_line"]

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


class _Usage(Exception):
    """Bad arguments: exit code 2."""


class _Failed(RuntimeError):
    """The work failed: exit code 1."""


# ------------------------------------------------------------------ summary


def _size_text(nbytes):
    # Decimal units, as file managers and df -H show them.
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if nbytes >= scale:
            value = nbytes / scale
            return f"{value:.0f} {unit}" if value >= 100 else f"{value:.3g} {unit}"
    return f"{int(nbytes)} B"


def _number_text(value):
    return f"{value:.0f}" if value >= 10 or value == 0 else f"{value:.2g}"


def summary_line(rows, written, skipped, failed, seconds, nbytes):
    """The line that ends a run of the command line, for example
    ``12 rows: 12 written, 0 skipped, 0 failed in 0.4 s, 30 files/s, 212 kB``:
    files/s counts the written ones, the size is what the run wrote. The
    commands print it to standard error, keeping standard output for data."""
    seconds = max(float(seconds), 0.0)
    rate = written / seconds if seconds > 0 else 0.0
    took = f"{seconds:.1f}" if seconds >= 1 or seconds == 0 else f"{seconds:.2g}"
    noun = "row" if rows == 1 else "rows"
    return (
        f"{rows} {noun}: {written} written, {skipped} skipped, {failed} failed "
        f"in {took} s, {_number_text(rate)} files/s, {_size_text(nbytes)}"
    )


def _parse_shard(text):
    m = re.fullmatch(r"\s*(\d+)\s*/\s*(\d+)\s*", text or "")
    if not m:
        raise argparse.ArgumentTypeError(f"expected I/N (for example 3/100), got {text!r}")
    i, n = int(m.group(1)), int(m.group(2))
    if n < 1 or i >= n:
        raise argparse.ArgumentTypeError(f"shard {i}/{n} is outside 0 <= I < N")
    return i, n


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


# ------------------------------------------------------------------ commands


def _cmd_merge(args):
    target = merge_manifests(args.out_dir)
    print(f"merged into {target}")
    # Every row of a merged set is written (merge refuses any other); the
    # merge itself writes the manifest alone.
    rows = manifest_rows(target)
    _summary(args, rows, rows, 0, 0, os.stat(target).st_size)


def _cmd_export(args):
    from vantor.export import export_webdataset

    try:
        tars = export_webdataset(
            args.out_dir,
            args.webdataset,
            shard_size=args.shard_size,
            shard=args.shard,
            skip_failed=args.skip_failed,
            split=args.split,
        )
    except (ValueError, TypeError) as exc:
        raise _Usage(str(exc)) from None
    print(f"exported into {len(tars)} tar file(s) in {args.webdataset}")
    # Rows left out with --skip-failed count as skipped.
    _summary(args, tars.rows + tars.skipped, tars.rows, tars.skipped, 0, _sizes(tars))


def _cmd_status(args):
    from vantor.status import print_status, run_status

    try:
        report = run_status(args.out_dir)
    except (ValueError, TypeError) as exc:
        raise _Usage(str(exc)) from None
    print_status(report, as_json=args.json, all_failed=args.failed)
    # Like a render's: 1 until every planned row is written.
    return EXIT_OK if report["complete"] else EXIT_FAILED


def _cmd_synth(args):
    run = read_run_file(args.run)
    syn, plan = _plan(run, sharded=args.shard is not None)
    _render(syn, plan, run, args)


def _cmd_plan(args):
    run = read_run_file(args.run)
    _, plan = _plan(run, sharded=False)
    folder = Path(args.output).parent
    if folder and not folder.is_dir():
        raise _Usage(f"-o: no folder {folder}")
    write_plan(plan, run, args.output)
    print(f"{len(plan)} rows planned into {args.output}")


def _cmd_render(args):
    plan, run = read_plan(args.plan)
    syn = _synthesizer(run)
    _render(syn, plan, run, args)


def _synthesizer(run):
    from vantor.Mixara import Synthesizer

    clean = run_inputs(run, "clean")
    noise = run_inputs(run, "noise")
    # The constructor takes one folder each; lists of files and list files
    # are set on the instance afterwards, as its attributes allow.
    # A drawn SNR goes to the plan; the Synthesizer keeps a list.
    snr = run["snr"] if not isinstance(run["snr"], dict) else [0]
    syn = Synthesizer(str(clean[0].parent), str(noise[0].parent), run["output"], snr)
    syn.cleanWaves, syn.noiseWaves = clean, noise
    return syn


def _plan(run, sharded):
    drawn = [k for k in PLAN_KEYS if k in run] + (["snr"] if isinstance(run["snr"], dict) else [])
    if run["mode"] == DRAW:
        drawn.insert(0, "mode")
    if sharded and run["seed"] is None and (run["noise_offset"] == RANDOM or drawn):
        why = f"noise_offset is {RANDOM!r}" if run["noise_offset"] == RANDOM else f"the run draws ({drawn[0]!r})"
        raise _Usage(
            f"{run['source']}: key 'seed': needed with --shard when {why}, so that every shard plans the same rows"
        )
    from vantor import runs

    syn = _synthesizer(run)
    settings = {k: run[k] for k in ("seed", "noise_offset", "snr_level")}
    settings.update({k: run[k] for k in PLAN_KEYS if k in run})
    if "rir" in run:  # list files read from their own folder, as clean and noise
        settings["rir"] = [str(p) for p in run_inputs(run, "rir")]
    if isinstance(run["snr"], dict):
        settings["snr"] = run["snr"]
    try:
        plan = runs.plan(syn, run["mode"], run_rate=run["resample_rate"], **settings)
    except (ValueError, TypeError) as exc:  # an input the plan cannot use (an empty noise...)
        raise _Usage(f"{run['source']}: {exc}") from None
    return syn, plan


def _render(syn, plan, run, args):
    from vantor import runs

    kw = dict(resume=args.resume, shard=args.shard, on_error=RECORD, clipping=run["clipping"], targets=run["targets"])
    # The run's settings go to this render alone, never into CoreConfig.
    kw.update(rate=run["resample_rate"], cpu_cores=args.workers)
    kw.update({k: run[k] for k in RENDER_KEYS if k in run})
    with _maybe_dask(args.dask) as ex:
        try:
            manifest = runs.render(syn, plan, executor=ex, **kw)
        except (ValueError, TypeError) as exc:
            # Refused before anything is written (a row outside the output
            # folder, a bad cell, a planted file): bad input, not failed work.
            raise _Usage(str(exc)) from None
    status = manifest["status"]
    # Rows taken from an earlier attempt are "written"; the summary says what this one did.
    resumed = manifest["resumed"].to_numpy()
    written = (status == WRITTEN) & ~resumed
    failed = manifest[status == FAILED]
    files = manifest.loc[written, "output"].tolist()
    for column in ("clean_target", "noise_target"):
        if column in manifest:
            files += [f for f in manifest.loc[written, column].tolist() if f]
    _summary(args, len(manifest), int(written.sum()), int(resumed.sum()), len(failed), _sizes(files))
    if len(failed):
        lines = [f"{row.output}: {row.error}" for row in failed.head(5).itertuples()]
        more = f"\n... and {len(failed) - 5} more" if len(failed) > 5 else ""
        raise _Failed(f"{len(failed)} row(s) failed (see the manifest):\n" + "\n".join(lines) + more)


def _sizes(files):
    total = 0
    for f in files:
        with contextlib.suppress(OSError):
            total += os.stat(f).st_size
    return total


def _summary(args, rows, written, skipped, failed, nbytes):
    seconds = time.monotonic() - args.started
    print(summary_line(rows, written, skipped, failed, seconds, nbytes), file=sys.stderr)


def _cmd_eval(args):
    import time
    from pathlib import Path as P

    from vantor.Scorena import AudioEvaluate

    started = time.perf_counter()
    metrics = None
    if args.metrics is not None:
        from vantor.checks import check_metrics

        try:
            metrics = list(check_metrics([m.strip() for m in args.metrics.split(",") if m.strip()]))
        except ValueError as exc:
            raise _Usage(f"argument --metrics: {exc}") from None
    if args.dask and not metrics:
        # The default report is measured here; a cluster scores chosen metrics.
        raise _Usage("argument --dask: needs --metrics (for example --metrics PESQ,STOI,SDR)")
    if args.length and not metrics:
        raise _Usage("argument --length: needs --metrics (the default report measures files of one length)")
    # Checked before scoring: a missing folder must not cost the scores.
    for option, target in (("--scores", args.scores), ("--plot", args.plot), ("--report", args.report)):
        if target is None:
            continue
        folder = P(target).parent
        if not folder.is_dir():
            raise _Usage(f"argument {option}: no folder {folder}")
        if P(target).is_dir():
            raise _Usage(f"argument {option}: {target} is a folder; give a file name")
    clean, noisy = _eval_inputs(args, metrics)
    methods = []
    for item in args.method:
        name, sep, lst = item.partition("=")
        if not sep or not name or not lst:
            raise _Usage(f"argument --method: expected NAME=LIST, got {item!r}")
        files = [P(p) for p in _files(lst, "--method " + name)]
        if noisy is not None and len(files) != len(noisy):
            raise _Usage(f"argument --method {name}: {len(files)} files for {len(noisy)} noisy ones")
        methods.append((name, files))
    kw = {}
    if metrics:
        kw["metrics"] = metrics
    if args.length:
        kw["length"] = args.length
    if args.dnsmos_personalized:
        if not any(m in NO_REFERENCE for m in metrics or ()):
            raise _Usage("argument --dnsmos-personalized: needs a DNSMOS metric in --metrics")
        kw["dnsmos_personalized"] = True
    # The scorer's own console lines (headings, means) go to stderr: standard
    # output holds the report table alone, for `vantor eval ... > table.txt`.
    with _maybe_dask(args.dask) as ex, contextlib.redirect_stdout(sys.stderr):
        if ex is not None:
            kw["executor"] = ex
        if args.manifest:
            try:
                ev = AudioEvaluate.from_manifest(args.manifest, **kw)
            except ValueError as exc:  # not a manifest of a rendered set
                raise _Usage(f"argument --manifest: {exc}") from None
            for name, files in methods:
                if len(files) != len(ev.noisy_list):
                    raise _Usage(
                        f"argument --method {name}: {len(files)} files for the manifest's {len(ev.noisy_list)} "
                        "scored rows"
                    )
        else:
            ev = AudioEvaluate(clean, noisy, **kw)
        for name, files in methods:
            ev.eval(name, files)
    # The report first: whatever happens to the files, it has been seen.
    report = ev.get_df()
    print(report.to_string(index=False) if hasattr(report, "to_string") else report)
    for line in getattr(report, "attrs", {}).get("left_out", []):
        print(line)
    from vantor.scoring import save_report

    scores = save_report(ev, scores=args.scores, plot=args.plot)
    if args.report:
        from vantor.reports import write_report

        write_report(ev, args.report)
    # In the other commands' words: a row is one method's enhanced file, written
    # when every score of it was measured, failed when any is NaN.
    enhanced = scores[[c for c in scores.columns if c.startswith("Enhance-")]]
    failed = int(enhanced.isna().any(axis=1).sum())
    nbytes = sum(os.path.getsize(p) for p in (args.scores, args.plot, args.report) if p and os.path.isfile(p))
    line = summary_line(len(scores), len(scores) - failed, 0, failed, time.perf_counter() - started, nbytes)
    print(line, file=sys.stderr)


def _eval_inputs(args, metrics):
    """(clean files or None, noisy files) of eval's --clean and --noisy, or
    (None, None) with --manifest, which is read by the evaluator."""
    from pathlib import Path as P

    if args.manifest:
        given = [o for o, v in (("--clean", args.clean), ("--noisy", args.noisy)) if v]
        if given:
            raise _Usage(f"argument --manifest: not allowed with {' and '.join(given)} (the manifest names both)")
        if not os.path.isfile(args.manifest):
            raise _Usage(f"argument --manifest: no file {args.manifest}")
        return None, None
    if not args.noisy:
        raise _Usage("argument --noisy: required, unless --manifest is given")
    if not args.clean:
        need = [m for m in metrics or () if m not in NO_REFERENCE]
        if not metrics:
            raise _Usage(
                "argument --clean: required by the default report; without references "
                f"choose --metrics from {','.join(NO_REFERENCE)}"
            )
        if need:
            raise _Usage(
                f"argument --clean: required by {', '.join(need)}; without references "
                f"choose --metrics from {','.join(NO_REFERENCE)}"
            )
    clean = _files(args.clean, "--clean") if args.clean else None
    noisy = [P(p) for p in _files(args.noisy, "--noisy")]
    if clean is not None and len(clean) != len(noisy):
        raise _Usage(
            f"arguments --clean and --noisy: {len(clean)} clean files for {len(noisy)} noisy ones; "
            "give one clean file per noisy file"
        )
    return clean, noisy


def _files(value, arg):
    """The wave files of a LIST argument; a folder's in name order, so that
    folders of the same names pair up by position."""
    from vantor.Wavora import check_input

    found, wrong = check_input(value)
    # Sets rendered as FLAC are scored as they were written.
    flac = [w for w in wrong if str(w).endswith(".flac") and os.path.isfile(w)]
    wrong = [w for w in wrong if w not in flac]
    if os.path.isdir(value):
        flac = [p for p in Path(value).rglob("*.flac") if p.is_file()]
        found = sorted([*found, *flac])
    elif found and flac:
        # check_input keeps the order of its wave files only: pairs by
        # position would come apart.
        raise _Usage(f"argument {arg}: {value!r} names both wave and FLAC files; list one kind")
    else:
        found = found or flac
    if wrong:
        raise _Usage(f"argument {arg}: not a wave file or folder: {wrong[0]}")
    if not found:
        raise _Usage(f"argument {arg}: no wave files found in {value!r}")
    return [str(p) for p in found]


@contextlib.contextmanager
def _maybe_dask(address):
    """An executor on the Dask scheduler at ``address``, or None without one.
    A malformed address is a usage error; an unreachable one fails the work."""
    if not address:
        yield None
        return
    from vantor.executors import dask_executor

    with contextlib.ExitStack() as stack:
        try:
            ex = stack.enter_context(dask_executor(address))
        except ValueError as exc:
            raise _Usage(f"argument --dask: {exc}") from None
        yield ex


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, naming the argument; --help shows the rest.
        raise _Usage(f"{message} (see '{self.prog} --help')")


def _import_config():
    """Imports vantor.Setora with its "[Config]" line on standard error:
    standard output holds the commands' data (eval's table)."""
    if "vantor.Setora" not in sys.modules:
        with contextlib.redirect_stdout(sys.stderr):
            import vantor.Setora  # noqa: F401


def build_parser():
    from vantor import __version__

    _import_config()
    from vantor.Setora import CoreConfig

    cores = CoreConfig.device["cpu_cores"]

    p = _Parser(prog="vantor", description="Noisy speech data sets and their scores, from a shell.")
    p.add_argument("--version", action="version", version=f"vantor {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    def add(name, help_text, func, epilog=None):
        s = sub.add_parser(
            name,
            help=help_text,
            description=help_text,
            epilog=epilog,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        s.set_defaults(func=func)
        return s

    def executor_options(s):
        s.add_argument(
            "--shard",
            type=_parse_shard,
            metavar="I/N",
            help="render only the I-th of N contiguous blocks of rows (I from 0)",
        )
        s.add_argument("--resume", action="store_true", help="skip rows already written completely; redo the rest")
        s.add_argument("--dask", metavar="ADDRESS", help="send the work in chunks to the Dask scheduler at ADDRESS")
        s.add_argument(
            "--workers",
            type=_positive_int,
            metavar="N",
            help=f"threads per process (default {cores}: CoreConfig cpu_cores)",
        )

    s = add("synth", "plan a run file, render it and write its manifest", _cmd_synth, RUN_FILE_HELP)
    s.add_argument("run", metavar="RUN.yaml", help="run file (keys: clean, noise, output, snr, ...)")
    executor_options(s)

    s = add("plan", "write the plan of a run file as CSV", _cmd_plan, RUN_FILE_HELP)
    s.add_argument("run", metavar="RUN.yaml")
    s.add_argument("-o", "--output", required=True, metavar="plan.csv", help="where to write the plan")

    s = add("render", "render a plan written by 'vantor plan'", _cmd_render)
    s.add_argument("plan", metavar="plan.csv")
    executor_options(s)

    s = add("merge", "join shard manifests into manifest.csv, checking every row was written once", _cmd_merge)
    s.add_argument("out_dir", metavar="OUT_DIR")

    s = add("export", "write a rendered set as tar shards for training (webdataset layout)", _cmd_export)
    s.add_argument("out_dir", metavar="OUT_DIR", help="the output folder of a render")
    s.add_argument(
        "--webdataset", required=True, metavar="DIR", help="folder for the tars (made if missing; not in OUT_DIR)"
    )
    s.add_argument("--shard-size", type=_positive_int, default=1000, metavar="N", help="rows per tar (default 1000)")
    s.add_argument(
        "--shard", type=_parse_shard, metavar="I/N", help="export the rows of render shard I/N (manifest-I-of-N.csv)"
    )
    s.add_argument(
        "--split", metavar="NAME", help="export the rows of this held-out split alone, into tars named NAME-..."
    )
    s.add_argument("--skip-failed", action="store_true", help="leave out the rows that were not written")

    s = add("status", "rows planned, written, failed and left of a render, running or done", _cmd_status)
    s.add_argument("out_dir", metavar="OUT_DIR")
    s.add_argument("--failed", action="store_true", help="list every failed row (default: the first few)")
    s.add_argument("--json", action="store_true", help="print one JSON object instead of the table")

    s = add("eval", "score enhancement methods and print the report table", _cmd_eval)
    s.add_argument(
        "--clean",
        metavar="LIST",
        help="clean references: a folder, a wave file or a .txt list (not needed when every metric is a DNSMOS score)",
    )
    s.add_argument(
        "--noisy",
        metavar="LIST",
        help="the noisy files, paired with the clean ones by position (folders in name order)",
    )
    s.add_argument(
        "--manifest",
        metavar="manifest.csv",
        help="instead of --clean and --noisy: a rendered set's mixtures against their clean targets, "
        "with per-SNR scores and plots",
    )
    s.add_argument(
        "--method",
        action="append",
        required=True,
        metavar="NAME=LIST",
        help="a method's enhanced files, paired with the noisy ones by name (repeatable)",
    )
    s.add_argument(
        "--metrics",
        metavar="M,M,...",
        help=f"{', '.join(METRICS)} (default: the standard report). CSIG, CBAK and COVL use wideband "
        "PESQ with their parts at 16 kHz; LSD is the log-spectral distance of the URGENT challenge, "
        "at the file's own rate; DNSMOS-SIG, DNSMOS-BAK, DNSMOS-OVRL and DNSMOS-P808 (vantor[dnsmos]) "
        "score each file alone",
    )
    s.add_argument(
        "--dnsmos-personalized",
        action="store_true",
        help="with DNSMOS metrics: the personalised P.835 model",
    )
    s.add_argument(
        "--length",
        choices=LENGTH_MODES,
        help="with --metrics: a file of another length than its clean one is NaN with the reason "
        "(error, the default), cut with it to the shorter (trim) or the shorter extended with zeros (pad)",
    )
    s.add_argument("--scores", metavar="scores.csv", help="write the per-file scores")
    s.add_argument("--plot", metavar="report.png", help="save the score plot")
    s.add_argument(
        "--report",
        metavar="report.html",
        help="write the means with 95%% bootstrap intervals, the improvements and the plots as one "
        "self-contained HTML page (a .md name: the tables as Markdown)",
    )
    s.add_argument("--dask", metavar="ADDRESS", help="score in chunks on the Dask scheduler at ADDRESS")
    return p


def main(argv=None):
    """Runs the command line; returns the exit code (0, 1 or 2)."""
    started = time.monotonic()
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
        args.started = started
        if not getattr(args, "func", None):
            parser.print_help()
            return EXIT_USAGE
        code = args.func(args)
    except SystemExit as exc:  # --help and --version
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    except (_Usage, RunFileError, RecordError) as exc:
        _say(parser, args_command(argv), exc)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print("vantor: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # the work failed: its message names the file
        _say(parser, args_command(argv), exc)
        return EXIT_FAILED
    return code or EXIT_OK


def args_command(argv):
    argv = sys.argv[1:] if argv is None else argv
    return next((a for a in argv if not a.startswith("-")), None)


def _cut(line, most=400):
    # A message may quote a value of the user's: a run file's megabyte-long
    # string stays out of the terminal and the job logs.
    return line if len(line) <= most else f"{line[: most - 100]} ... {line[-80:]}"


def _say(parser, command, exc):
    prog = (
        f"vantor {command}" if command in ("synth", "plan", "render", "merge", "export", "status", "eval") else "vantor"
    )
    from vantor.render_lock import RenderBusyError

    text = "\n".join(map(_cut, (str(exc) or type(exc).__name__).split("\n")))
    if not isinstance(exc, (_Usage, _Failed, MergeError, OSError, ValueError, ConnectionError, RenderBusyError)):
        text = f"{type(exc).__name__}: {text}"
    print(f"{prog}: error: {text}", file=sys.stderr)


def _entry():
    sys.exit(main())


if __name__ == "__main__":
    _entry()
