"""Challenge-style renders against the plain way of doing the same work.

reverberation  render(targets=True) of rows with an RIR each (3 s of
               speech, 0.5 s RIRs, 16 kHz, early targets): mixture, early
               target, noise target and speech as mixed written, 2 threads,
               against the plain script of the same plan on a process pool
               of 2: soundfile reads of the row's files,
               scipy.signal.fftconvolve, numpy scaling, soundfile writes
degradations   render() of twice as many rows without RIRs (10,000 with
               --full), once plain and once with the degradations drawn as
               plan(clip={"p": 0.1, "dbfs": {"uniform": [-12, -1]}},
               bandwidth={"p": 0.2, "rate": {"choice": [4000, 8000,
               16000]}}, packet_loss={"p": 0.1, "rate": {"uniform": [0.05,
               0.25]}, "packet_ms": 20, "max_burst": 10}) draws them (the
               same columns, each row's own draw; a 16 kHz band on a 16 kHz
               row is no band limit): the overhead of the three on the
               same plan
codecs         render() of rows through mp3 / opus / vorbis / gsm (cycled),
               against numpy mixing + soundfile write and read of the same
               codec in memory + numpy FFT alignment + a soundfile write,
               on a process pool of 2

  python bench/bench_render_challenge.py               # 500 rows (1,000 degraded), 80 codec rows
  python bench/bench_render_challenge.py --full        # 5,000 rows (10,000 degraded), 400 codec rows
  python bench/bench_render_challenge.py --rows 200
"""

import argparse
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd
from bench_degrade import reference_round_trip

from timing import side_by_side

RATE = 16000
SECONDS = 3
EARLY_MS = 50
CLEANS, NOISES, RIRS = 100, 20, 20
# (codec, codec_param, soundfile format, subtype and settings for the same stream)
CODECS = [
    (
        "mp3",
        32.0,
        ("MP3", "MPEG_LAYER_III", {"compression_level": (160 - 32 - 0.25) / 152, "bitrate_mode": "CONSTANT"}),
    ),
    ("opus", 16.0, ("OGG", "OPUS", {"compression_level": 1 - (16000 - 6000 + 0.25) / 250000})),
    ("vorbis", 0.4, ("OGG", "VORBIS", {"compression_level": 0.6})),
    ("gsm", float("nan"), ("WAV", "GSM610", {})),
]
PLAN = {}  # the plan the reference workers read, set before the pool forks


def make_inputs(root):
    """Clean speech-like files of 3 s, 10 s noises and 0.5 s RIRs."""
    import soundfile as sf
    from scipy.signal import butter, lfilter

    rng = np.random.default_rng(0)
    b, a = butter(4, 3000 / (RATE / 2))
    n = RATE * SECONDS
    t = np.arange(n) / RATE
    env = np.maximum(np.sin(2 * np.pi * 2.3 * t), 0) ** 2 + 0.01
    for folder in ("clean", "noise", "rir"):
        (root / folder).mkdir()
    for i in range(CLEANS):
        x = lfilter(b, a, rng.standard_normal(n)) * env
        sf.write(root / "clean" / f"c{i:03d}.wav", 0.1 * x / np.std(x), RATE, subtype="PCM_16")
    for i in range(NOISES):
        sf.write(root / "noise" / f"n{i:02d}.wav", 0.1 * rng.standard_normal(10 * RATE), RATE, subtype="PCM_16")
    m = RATE // 2
    for i in range(RIRS):
        h = 0.03 * rng.standard_normal(m) * np.exp(-np.arange(m) / (0.08 * RATE))
        d = int(rng.integers(10, 200))
        h[:d] *= 0.05
        h[d] = 0.6
        sf.write(root / "rir" / f"r{i:02d}.wav", h.astype(np.float32), RATE, subtype="FLOAT")


def make_plan(root, rows, out):
    rng = np.random.default_rng(1)
    p = pd.DataFrame(
        {
            "output": [str(root / out / f"{i:06d}.wav") for i in range(rows)],
            "clean": [str(root / "clean" / f"c{i % CLEANS:03d}.wav") for i in range(rows)],
            "noise": [str(root / "noise" / f"n{k:02d}.wav") for k in rng.integers(0, NOISES, rows)],
            "snr": rng.choice([-5.0, 0.0, 5.0, 10.0], rows),
            "silent": False,
            "noise_offset": rng.integers(0, 7 * RATE, rows),
            "seed": rng.integers(0, 2**62, rows),
            "snr_level": "power",
        }
    )
    p.attrs["output_folder"] = str(root / out)
    return p


def with_rirs(p, root):
    rng = np.random.default_rng(2)
    p = p.copy()
    p["rir"] = [str(root / "rir" / f"r{k:02d}.wav") for k in rng.integers(0, RIRS, len(p))]
    p["target"] = "early"
    p["early_ms"] = float(EARLY_MS)
    return p


def with_degradations(p):
    """The plan with the degradation columns plan() writes for
    clip={"p": 0.1, "dbfs": {"uniform": [-12, -1]}}, bandwidth={"p": 0.2,
    "rate": {"choice": [4000, 8000, 16000]}} and packet_loss={"p": 0.1,
    "rate": {"uniform": [0.05, 0.25]}, "packet_ms": 20, "max_burst": 10}:
    each row drawn on or off with its probability, off rows holding the
    columns' "off" values."""
    rng = np.random.default_rng(3)
    n = len(p)
    clip, band, loss = (rng.random(n) < q for q in (0.1, 0.2, 0.1))
    return p.assign(
        clip_dbfs=np.where(clip, rng.uniform(-12, -1, n), np.nan),
        bandwidth_rate=np.where(band, rng.choice([4000, 8000, 16000], n), 0),
        loss_rate=np.where(loss, rng.uniform(0.05, 0.25, n), np.nan),
        loss_packet_ms=np.where(loss, 20.0, np.nan),
        loss_max_burst=np.where(loss, 10, 0),
        loss_fill=np.where(loss, "zeros", "").astype(object),
    )


# ------------------------------------------------------------------ the plain way


def read(path):
    import soundfile as sf

    return sf.read(path, dtype="float32")[0].astype(np.float64)


def fitted_noise(noise, offset, n):
    offset %= len(noise)
    reps = -(-(n + offset) // len(noise))
    return np.tile(noise, reps)[offset : offset + n]


def scaled(speech, noise, snr):
    noise = noise - noise.mean()
    return noise / noise.std() * np.sqrt(np.mean(speech**2) / 10 ** (snr / 10))


def reference_reverb(i):
    """One row the plain way: wet speech, the early target, the noise fitted
    and scaled, the four files written."""
    import soundfile as sf
    from scipy.signal import fftconvolve

    row = PLAN["rows"][i]
    x, h = read(row["clean"]), read(row["rir"])
    n = len(x)
    wet = fftconvolve(x, h)[:n]
    d = int(np.argmax(np.abs(h)))
    early = fftconvolve(x, h[: d + round(EARLY_MS * RATE / 1000) + 1])[:n]
    noise = scaled(wet, fitted_noise(read(row["noise"]), row["noise_offset"], n), row["snr"])
    out = row["output"]
    for folder, y in (("_clean_target", early), ("_noise_target", noise), ("_speech", wet), ("", wet + noise)):
        sf.write(out.replace("/ref/", f"/ref{folder}/"), y, RATE, subtype="PCM_16")


def reference_codec(i):
    import soundfile as sf

    row = PLAN["rows"][i]
    x = read(row["clean"])
    n = len(x)
    y = (x + scaled(x, fitted_noise(read(row["noise"]), row["noise_offset"], n), row["snr"])).astype(np.float32)
    out, _ = reference_round_trip(y, CODECS[i % len(CODECS)][2])
    sf.write(row["output"], out, RATE, subtype="PCM_16")


# ------------------------------------------------------------------ runs


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--rows", type=int)
    ap.add_argument("--codec-rows", type=int)
    ap.add_argument("--repeats", type=int, default=2)
    args = ap.parse_args(argv)
    rows = args.rows or (5000 if args.full else 500)
    codec_rows = args.codec_rows or (400 if args.full else 80)
    from vantor.Mixara import Synthesizer

    def uptime():
        return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()

    print(f"load at start: {uptime()}")
    root = Path(tempfile.mkdtemp(prefix="vantor-bench-challenge-"))
    try:
        make_inputs(root)
        syn = Synthesizer(root / "clean", root / "noise", root / "ours", [0])
        plain = make_plan(root, rows, "ours")
        reverb = with_rirs(plain, root)

        def ours(plan, **kw):
            return lambda: syn.render(plan, rate=RATE, cpu_cores=2, pool_max=-1, **kw)

        def clear():
            for d in root.iterdir():
                if d.name.startswith(("ours", "ref")):
                    shutil.rmtree(d)
            for d in ("ref", "ref_clean_target", "ref_noise_target", "ref_speech"):
                (root / d).mkdir()

        ref_plan = make_plan(root, rows, "ref")
        ref_rev = with_rirs(ref_plan, root)
        PLAN["rows"] = ref_rev.to_dict("records")
        ctx = multiprocessing.get_context("fork")
        clear()
        with ProcessPoolExecutor(2, mp_context=ctx) as pool:
            list(pool.map(reference_reverb, range(2)))  # workers started
            ref, us = side_by_side(
                lambda: list(pool.map(reference_reverb, range(rows), chunksize=50)),
                ours(reverb, targets=True),
                repeat=args.repeats,
                prepare=clear,
            )
        m = syn.render(reverb, rate=RATE, cpu_cores=2, pool_max=-1, resume=True, targets=True)
        assert (m.status == "written").all() and m.resumed.all()
        print(f"reverberation, {rows} rows of {SECONDS} s with 0.5 s RIRs at {RATE} Hz (2 workers each way)")
        print(f"  fftconvolve + numpy + soundfile {ref:8.2f} s   render {us:6.2f} s   {ref / us:5.1f}x")

        plain2 = make_plan(root, 2 * rows, "ours")
        degraded = with_degradations(plain2)
        base, deg = side_by_side(ours(plain2), ours(degraded), repeat=args.repeats, prepare=clear)
        share = {
            k: f"{degraded[c].notna().mean() if c != 'bandwidth_rate' else (degraded[c] > 0).mean():.0%}"
            for k, c in (("clip", "clip_dbfs"), ("band", "bandwidth_rate"), ("loss", "loss_rate"))
        }
        print(
            f"clipping (p 0.1, -12..-1 dBFS) + band limit (p 0.2, 4/8/16 kHz) + packet loss (p 0.1, 5-25 %), "
            f"{2 * rows} rows; drawn on {share}"
        )
        print(f"  plain render {base:6.2f} s   degraded render {deg:6.2f} s   overhead {100 * (deg / base - 1):5.1f} %")

        codec_plan = plain.iloc[:codec_rows].copy()
        codec_plan["codec"] = [CODECS[i % len(CODECS)][0] for i in range(codec_rows)]
        codec_plan["codec_param"] = [CODECS[i % len(CODECS)][1] for i in range(codec_rows)]
        PLAN["rows"] = make_plan(root, rows, "ref").iloc[:codec_rows].to_dict("records")
        clear()
        with ProcessPoolExecutor(2, mp_context=ctx) as pool:
            list(pool.map(reference_codec, range(4)))
            ref, us = side_by_side(
                lambda: list(pool.map(reference_codec, range(codec_rows), chunksize=4)),
                ours(codec_plan),
                repeat=args.repeats,
                prepare=clear,
            )
        print(f"codec rows, {codec_rows} rows (mp3/opus/vorbis/gsm cycled, 2 workers each way)")
        print(f"  soundfile codec + numpy alignment {ref:7.2f} s   render {us:6.2f} s   {ref / us:5.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"load at end: {uptime()}")
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main(sys.argv[1:]))
