"""Challenge-style training set demo: speakers, noises and synthetic room
responses become a reverberant set with drawn SNRs and levels, two noises a
row, 10 s segments and speaker-held-out splits, written by ``vantor synth``
from a run file, watched with ``vantor status`` and exported as tar shards.

    python demo/challenge_demo.py [workdir]

Speech comes from espeak-ng's voices (one voice a speaker) when it is
installed, else from generated tones of one pitch a speaker. The room
responses are exponentially decaying noise after a direct path.
"""

import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from synth_demo import SENTENCES, _tone_speech, write_pcm16  # noqa: E402

RATE = 16000
# espeak-ng voice variants, one a speaker.
VOICES = ("en+m1", "en+f2", "en+m3", "en+f4", "en-us+m2", "en-us+f3")
# The demo's run file: the README's, fewer rows.
RUN_FILE = """\
clean: clean            # one folder per speaker: clean/<speaker>/*.wav
noise: noise
output: sets/challenge
mode: draw
n_rows: 24
seed: 2024
snr: {uniform: [-5, 20]}
level: {normal: [-26, 4], range: [-35, -15]}
rir: rirs
p_reverb: 0.8
target: early
n_noises: 2
noise_fill: concat
segment_s: 10
gap_s: 0.3
splits: {train: 0.67, test: 0.33}
split_by: speaker
targets: true
resample_rate: 16000
format: flac
"""


def make_rirs(folder, rt60s=(0.25, 0.45, 0.7), seed=5):
    """Room responses at RATE: a direct path after a few ms, then Gaussian
    noise under an exponential decay of 60 dB per ``rt60`` seconds."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    paths = []
    for k, rt60 in enumerate(rt60s):
        n = int(RATE * min(1.5 * rt60, 1.0))
        t = np.arange(n) / RATE
        h = 0.3 * rng.standard_normal(n) * 10 ** (-3 * t / rt60)
        delay = int(RATE * (0.002 + 0.001 * k))
        h[:delay] = 0.0
        h[delay] = 1.0
        path = folder / f"room{k}_rt{int(rt60 * 1000)}ms.wav"
        write_pcm16(path, 0.9 * h / np.max(np.abs(h)), RATE)
        paths.append(path)
    return paths


def make_speakers(folder, per_speaker=2):
    """clean/<speaker>/*.wav: each voice reads ``per_speaker`` sentences."""
    folder = Path(folder)
    espeak = shutil.which("espeak-ng") is not None
    for s, voice in enumerate(VOICES):
        spk = folder / f"spk{s}"
        spk.mkdir(parents=True, exist_ok=True)
        for u in range(per_speaker):
            path = spk / f"utt{u}.wav"
            text = SENTENCES[(s + u) % len(SENTENCES)]
            if espeak:
                try:
                    _espeak_voice(text, voice, path)
                    continue
                except (OSError, subprocess.SubprocessError):
                    pass
            write_pcm16(path, _tone_speech(s + u * 0.3), RATE)
    return "espeak-ng voices" if espeak else "generated tones"


def _espeak_voice(text, voice, path):
    import wave

    tmp = path.with_suffix(".tmp.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(tmp), text], capture_output=True, check=True, timeout=60)
    with wave.open(str(tmp)) as r:
        rate, frames = r.getframerate(), r.readframes(r.getnframes())
    tmp.unlink()
    write_pcm16(path, np.frombuffer(frames, "<i2") / 32768.0, rate)


def make_noises(folder, seed=11):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    n = RATE * 6
    t = np.arange(n) / RATE
    white = rng.standard_normal(n)
    hum = sum(np.sin(2 * np.pi * 50 * k * t) / k for k in (1, 2, 3, 5))
    babble = sum(
        np.sin(2 * np.pi * f * t + rng.random() * 6) * (1 + np.sin(2 * np.pi * m * t))
        for f, m in zip(rng.uniform(150, 900, 12), rng.uniform(2, 6, 12))
    )
    for name, x in (("white", white), ("hum", hum), ("babble", babble)):
        write_pcm16(folder / f"{name}.wav", 0.3 * x / np.max(np.abs(x)), RATE)


def run(workdir):
    """Builds the inputs and the set in ``workdir``; returns the set's folder."""
    from vantor.cli import main
    from vantor.status import print_status, run_status

    workdir = Path(workdir)
    source = make_speakers(workdir / "clean")
    make_noises(workdir / "noise")
    rirs = make_rirs(workdir / "rirs")
    run_file = workdir / "run.yaml"
    run_file.write_text(RUN_FILE)
    print(f"Speech from {source}: {len(VOICES)} speakers; {len(rirs)} synthetic rooms; run file {run_file}")
    if main(["synth", str(run_file)]) != 0:
        raise SystemExit("vantor synth failed")
    out = workdir / "sets" / "challenge"
    print_status(run_status(out))
    import pandas as pd

    m = pd.read_csv(out / "manifest.csv", keep_default_na=False)
    speakers = m["clean"].str.extract(r"/(spk\d)/")[0]
    for split, rows in m.groupby("split"):
        print(
            f"  {split}: {len(rows)} rows of {rows['samples'].iloc[0] / RATE:g} s, speakers "
            f"{', '.join(sorted(set(speakers[rows.index])))}; reverberant {int((rows['rir'] != '').sum())}, "
            f"SNR {rows['snr'].min():.1f}..{rows['snr'].max():.1f} dB, level {rows['level_measured'].min():.1f}.."
            f"{rows['level_measured'].max():.1f} dBFS"
        )
    if main(["export", str(out), "--webdataset", str(workdir / "shards"), "--shard-size", "10"]) != 0:
        raise SystemExit("vantor export failed")
    print(f"  tar shards: {', '.join(sorted(p.name for p in (workdir / 'shards').iterdir()))}")
    return out


if __name__ == "__main__":
    run(sys.argv[1] if len(sys.argv) > 1 else "demo_out/challenge")
