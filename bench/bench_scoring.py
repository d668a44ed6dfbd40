"""Scoring, side by side with the pystoi / mir_eval way, in one run.

    python bench/bench_scoring.py          # small: fewer repeats, 40 triples
    python bench/bench_scoring.py --full   # 200 triples, more repeats

Per pair (serial): classic STOI against pystoi.stoi(..., extended=False) and
SDR against mir_eval.separation.bss_eval_sources on 3 s and 10 s pairs at
16 kHz. Pool: the evaluator's STOI pass with cpu_cores = 2 against 1. End to
end: AudioEvaluate.eval over N (clean, noisy, enhanced) triples of 3 s
against a script reading the same files with scipy and scoring them with
pystoi and mir_eval.

Chosen metrics: ESTOI against pystoi.stoi(..., extended=True) and SI-SDR
against the usual numpy formula, per pair; PESQ of N triples (2N pairs) on
the evaluator's 2 helper processes against the pesq package called
serially on the same samples (--full: 100 triples, 200 pairs), and of one
triple with a fresh evaluator per call; and the second
eval of an evaluator (the baselines cached) against its first, all six
metrics. The machine may be shared: the load average is printed beside the
figures.
"""

import argparse
import os
import tempfile
import warnings
from pathlib import Path

import numpy as np
import soundfile as sf

from timing import best_of, timed, timed_with_cpu


def speechlike(n, rate, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    env = np.maximum(np.sin(2 * np.pi * 2.3 * t), 0) ** 2 + 0.01
    return 0.3 * env * np.convolve(rng.standard_normal(n), [1.0, -0.7, 0.25], "same")


def bench_pairs(repeat_ours, repeat_ref):
    from mir_eval import separation
    from pystoi import stoi

    from vantor import Scorena

    rate = 16000
    print("Per pair, serial, 16 kHz (best of runs):")
    for secs in (3, 10):
        n = secs * rate
        x = speechlike(n, rate, secs)
        y = x + 0.1 * np.random.default_rng(1).standard_normal(n)
        Scorena._stoi(x, y, rate)
        ref = best_of(lambda: stoi(x, y, rate, extended=False), repeat_ref)
        ours = best_of(lambda: Scorena._stoi(x, y, rate), repeat_ours)
        diff = abs(stoi(x, y, rate, extended=False) - Scorena._stoi(x, y, rate))
        print(
            f"  STOI {secs:2d} s   pystoi {ref * 1e3:8.2f} ms   ours {ours * 1e3:7.3f} ms   "
            f"{ref / ours:6.1f}x   |diff| {diff:.1e}"
        )
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Scorena._sdr(x, y)
            ref = best_of(lambda: separation.bss_eval_sources(x[None], y[None]), max(1, repeat_ref // 3))
            ours = best_of(lambda: Scorena._sdr(x, y), repeat_ours)
            diff = abs(separation.bss_eval_sources(x[None], y[None])[0][0] - Scorena._sdr(x, y))
        print(
            f"  SDR  {secs:2d} s   mir_eval {ref * 1e3:6.1f} ms   ours {ours * 1e3:7.3f} ms   "
            f"{ref / ours:6.1f}x   |diff| {diff:.1e} dB"
        )


def numpy_si_sdr(reference, estimate):
    """SI-SDR the way numpy code usually writes it (zero-mean, projection)."""
    reference = reference - np.mean(reference, axis=-1, keepdims=True)
    estimate = estimate - np.mean(estimate, axis=-1, keepdims=True)
    reference_energy = np.sum(reference**2, axis=-1, keepdims=True)
    scale = np.sum(reference * estimate, axis=-1, keepdims=True) / reference_energy
    projection = scale * reference
    noise = estimate - projection
    return 10 * np.log10(np.sum(projection**2, axis=-1) / np.sum(noise**2, axis=-1))


def bench_new_pairs(repeat_ours, repeat_ref):
    from pystoi import stoi

    from vantor import Scorena

    rate = 16000
    # numpy at its best: freeing one large block raises glibc's mmap
    # threshold, so the temporaries below come from the heap instead of
    # fresh zeroed pages on every call (2 to 3 times slower: the ratio would
    # then depend on what this process ran before).
    np.ones(1 << 21).sum()
    print("Chosen metrics per pair, serial, 16 kHz (best of runs):")
    for secs in (3, 10):
        n = secs * rate
        x = speechlike(n, rate, secs)
        y = x + 0.1 * np.random.default_rng(1).standard_normal(n)
        Scorena._stoi(x, y, rate, extended=True)
        ref = best_of(lambda: stoi(x, y, rate, extended=True), repeat_ref)
        ours = best_of(lambda: Scorena._stoi(x, y, rate, extended=True), repeat_ours)
        diff = abs(stoi(x, y, rate, extended=True) - Scorena._stoi(x, y, rate, extended=True))
        print(
            f"  ESTOI  {secs:2d} s   pystoi {ref * 1e3:8.2f} ms   ours {ours * 1e3:7.3f} ms   "
            f"{ref / ours:6.1f}x   |diff| {diff:.1e}"
        )
        numpy_si_sdr(x, y)
        ref = best_of(lambda: numpy_si_sdr(x, y), repeat_ref * 10)
        ours = best_of(lambda: Scorena._si_sdr(x, y), repeat_ours * 10)
        diff = abs(numpy_si_sdr(x, y) - Scorena._si_sdr(x, y))
        print(
            f"  SI-SDR {secs:2d} s   numpy  {ref * 1e3:8.3f} ms   ours {ours * 1e3:7.3f} ms   "
            f"{ref / ours:6.1f}x   |diff| {diff:.1e} dB"
        )


def helper_cpu():
    """CPU seconds so far of the evaluator's PESQ helper processes: they live
    on between calls, so the children's rusage never counts them."""
    from vantor import scoring

    helpers = scoring._HELPERS.idle if scoring._HELPERS is not None else []
    total = 0
    for h in helpers:
        with open(f"/proc/{h.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def timed_with_helpers(fn):
    """timed_with_cpu, the helpers' CPU time added."""
    before = helper_cpu()
    t, c, result = timed_with_cpu(fn)
    return t, c + helper_cpu() - before, result


def bench_pesq_and_cache(count, repeat):
    import pesq

    from vantor import Scorena
    from vantor.Scorena import AudioEvaluate
    from vantor.Setora import CoreConfig

    with tempfile.TemporaryDirectory() as tmp:
        clean, noisy, enhanced = make_triples(Path(tmp), count)

        def serial_package():
            out = []
            for c, n, e in zip(clean, noisy, enhanced):
                ref = Scorena._pesq_input(c, 16000)[0]
                for d in (n, e):
                    out.append(pesq.pesq(16000, ref, Scorena._pesq_input(d, 16000)[0], "wb"))
            return out

        CoreConfig.device["cpu_cores"] = 2

        def ours():
            ev = quiet(lambda: AudioEvaluate(clean, noisy, metrics=["PESQ"]))
            quiet(lambda: ev.eval("m", enhanced))
            return ev

        # The two ways alternate, the best wall time of each kept; the CPU
        # seconds (workers included) show what the pool costs beyond the
        # package's own work, whatever else the machine runs.
        ref = mine = float("inf")
        for _ in range(repeat):
            t, ref_cpu, want = timed_with_cpu(serial_package)
            ref = min(ref, t)
            t, our_cpu, ev = timed_with_helpers(ours)
            mine = min(mine, t)
        s = ev.get_scores()
        got = [v for pair in zip(s["Baseline-PESQ"], s["Enhance-PESQ"]) for v in pair]
        worst = max(abs(a - b) for a, b in zip(got, want))
        print(f"PESQ of {count} triples of 3 s ({2 * count} pairs), best of {repeat}, load average {load()}:")
        print(f"  pesq package, serial        {ref:7.2f} s   CPU {ref_cpu:6.2f} s")
        print(
            f"  AudioEvaluate, 2 processes  {mine:7.2f} s   CPU {our_cpu:6.2f} s   {ref / mine:4.2f}x   "
            f"max |diff| {worst:.1e}"
        )

        # A fresh evaluator per round (its cache empty), the best of each kept.
        first = second = float("inf")
        cpu = [0.0, 0.0]
        for _ in range(repeat):
            ev = quiet(
                lambda: AudioEvaluate(clean, noisy, metrics=["PESQ", "PESQ-NB", "STOI", "ESTOI", "SDR", "SI-SDR"])
            )
            t, c1, _ = timed_with_helpers(lambda: quiet(lambda: ev.eval("first", enhanced)))
            first = min(first, t)
            t, c2, _ = timed_with_helpers(lambda: quiet(lambda: ev.eval("second", noisy)))
            second = min(second, t)
            cpu = [cpu[0] + c1, cpu[1] + c2]
        print(f"eval of {count} triples, all six metrics, 2 workers, best of {repeat}, load average {load()}:")
        print(f"  first method   {first:6.2f} s   CPU {cpu[0] / repeat:6.2f} s")
        print(
            f"  second method  {second:6.2f} s   CPU {cpu[1] / repeat:6.2f} s   "
            f"{second / first:4.2f}x the first (baselines cached)"
        )


def bench_pesq_single(repeat):
    """PESQ of one triple, a fresh evaluator per call (the way a notebook
    scores one file at a time), against the package called in this process."""
    import pesq

    from vantor import Scorena
    from vantor.Scorena import AudioEvaluate

    with tempfile.TemporaryDirectory() as tmp:
        clean, noisy, enhanced = make_triples(Path(tmp), 1)

        def package():
            ref = Scorena._pesq_input(clean[0], 16000)[0]
            return [pesq.pesq(16000, ref, Scorena._pesq_input(d, 16000)[0], "wb") for d in (noisy[0], enhanced[0])]

        def ours():
            ev = quiet(lambda: AudioEvaluate(clean, noisy, metrics=["PESQ"]))
            quiet(lambda: ev.eval("m", enhanced))

        ours()  # anything started once per process is started here
        ref = mine = float("inf")
        for _ in range(repeat):
            ref = min(ref, best_of(package))
            mine = min(mine, best_of(ours))
        print(f"PESQ of one triple of 3 s (2 pairs), best of {repeat}, load average {load()}:")
        print(f"  pesq package, in process  {ref * 1e3:7.1f} ms")
        print(f"  AudioEvaluate             {mine * 1e3:7.1f} ms   {ref / mine:4.2f}x")


def make_triples(root, count, secs=3, rate=16000):
    lists = ([], [], [])
    for i in range(count):
        x = speechlike(secs * rate, rate, 100 + i)
        rng = np.random.default_rng(i)
        for folder, level, out in (("clean", 0, lists[0]), ("noisy", 0.1, lists[1]), ("enh", 0.03, lists[2])):
            p = root / folder / f"u{i:04d}.wav"
            p.parent.mkdir(exist_ok=True)
            sf.write(p, np.clip(x + level * rng.standard_normal(x.size), -1, 1), rate, subtype="PCM_16")
            out.append(p)
    return lists


def reference_script(clean, noisy, enhanced):
    """The usual way: scipy reads, pystoi and mir_eval per pair, pandas means."""
    import pandas as pd
    from mir_eval import separation
    from pystoi import stoi
    from scipy.io import wavfile

    rows_stoi, rows_sdr = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for c, n, e in zip(clean, noisy, enhanced):
            fs, xc = wavfile.read(c)
            xn, xe = wavfile.read(n)[1], wavfile.read(e)[1]
            rows_stoi.append((stoi(xc, xn, fs, extended=False), stoi(xc, xe, fs, extended=False)))
            r = xc.reshape(1, -1)
            rows_sdr.append(
                (
                    separation.bss_eval_sources(r, xn.reshape(1, -1))[0][0],
                    separation.bss_eval_sources(r, xe.reshape(1, -1))[0][0],
                )
            )
    return pd.DataFrame(rows_stoi).mean(), pd.DataFrame(rows_sdr).mean()


def load():
    """The 1-minute load average: the machine is shared, so say how busy it was."""
    return f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def quiet(fn):
    """Runs fn with the evaluator's console lines and progress bars silenced."""
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return fn()


def bench_eval(count, repeat):
    from vantor.Scorena import AudioEvaluate
    from vantor.Setora import CoreConfig

    with tempfile.TemporaryDirectory() as tmp:
        clean, noisy, enhanced = make_triples(Path(tmp), count)
        ev = quiet(lambda: AudioEvaluate(clean, noisy))
        ev.enhanced_list = enhanced
        cores = min(2, os.cpu_count() or 1)
        CoreConfig.device["cpu_cores"] = 1
        quiet(ev._AudioEvaluate__stoi_score)
        serial = best_of(lambda: quiet(ev._AudioEvaluate__stoi_score), repeat)
        CoreConfig.device["cpu_cores"] = cores
        pooled = best_of(lambda: quiet(ev._AudioEvaluate__stoi_score), repeat)
        print(
            f"STOI pass over {count} triples of 3 s: serial {serial:6.3f} s, pool of {cores} "
            f"{pooled:6.3f} s   {serial / pooled:4.2f}x serial"
        )

        ours = best_of(lambda: quiet(lambda: ev.eval("m", enhanced)), repeat)
        ref, (ref_stoi, ref_sdr) = timed(lambda: reference_script(clean, noisy, enhanced))
        same = abs(ev.base_stoi - ref_stoi[0]) < 1e-5 and abs(ev.base_sdr - ref_sdr[0]) < 1e-6
        print(f"eval of {count} triples of 3 s (STOI + SDR), pool of {cores}:")
        print(f"  pystoi + mir_eval script {ref:8.2f} s")
        print(f"  AudioEvaluate.eval       {ours:8.2f} s   {ref / ours:6.1f}x   same means: {same}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="200 triples and more repeats")
    args = ap.parse_args()
    if args.full:
        bench_pairs(repeat_ours=30, repeat_ref=9)
        bench_new_pairs(repeat_ours=30, repeat_ref=9)
        bench_eval(200, 3)
        bench_pesq_and_cache(100, 2)  # 200 pairs
        bench_pesq_single(10)
    else:
        bench_pairs(repeat_ours=10, repeat_ref=3)
        bench_new_pairs(repeat_ours=10, repeat_ref=3)
        bench_eval(40, 2)
        bench_pesq_and_cache(20, 1)
        bench_pesq_single(5)


if __name__ == "__main__":
    main()
