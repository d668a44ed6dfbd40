"""vantor demo: the typical run, from a clean corpus to the score table.

1. a clean speech corpus (espeak-ng) and generated noises become noisy data
   sets (vantor.Mixara);
2. the corpus is found and loaded back (vantor.Wavora);
3. the noisy files become spectrogram and MFCC features, and back;
4. a stand-in "enhancement model" (a spectral gate on the log-power
   spectrogram, resynthesised with the noisy phase) is scored against the
   noisy baseline with PESQ, PESQ-NB, STOI, ESTOI, SDR and SI-SDR, the
   per-file scores written to demo_out/scores.csv (vantor.Scorena);
5. a small challenge-style training set from a run file: speakers, two
   noises a row, synthetic rooms, drawn SNRs and levels, 10 s segments and
   speaker-held-out splits, then its status and its tar shards (vantor synth,
   status, export).

Run with `make demo`. Everything is written under demo_out/ in the
repository (recreated on each run).
"""

import shutil
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import challenge_demo  # noqa: E402
import eval_demo  # noqa: E402
import features_demo  # noqa: E402
import synth_demo  # noqa: E402

OUT = Path(__file__).resolve().parent.parent / "demo_out"


def heading(text):
    print(f"\n######## {text} ########")


def show_loaded(folders):
    from vantor.Wavora import check_input, load_waves

    files, rejected = check_input(folders + ["no-such-file.wav"])
    waves = load_waves(files)
    print(f"{len(files)} wave files found, rejected: {rejected}")
    print(f"{'file':<34}{'rate':>8}{'seconds':>10}{'rms':>9}")
    for path, (y, rate) in zip(files, waves):
        rms = float(np.sqrt(np.mean(y.astype(np.float64) ** 2))) if len(y) else 0.0
        print(f"{str(Path(path).relative_to(OUT)):<34}{rate:>8}{len(y) / rate:>10.2f}{rms:>9.4f}")


def references(clean_files, folder):
    """The clean files at the mixtures' 16 kHz, sample for sample as the
    synthesizer read them, for scoring."""
    from vantor.Wavora import load_waves, save_wave

    out = [Path(folder) / Path(path).name for path in clean_files]
    for (y, rate), target in zip(load_waves(clean_files), out):
        save_wave(target, y, rate, down_sample=16000)
    return out


def enhance(noisy_files, folder):
    """The stand-in model: gate each noisy file's log-power spectrogram and
    resynthesise it with the noisy phase, under the noisy file's name."""
    from vantor.Wavora import spec2wav, wav2spec

    out = []
    for noisy in noisy_files:
        spec = wav2spec(noisy, resample_rate=16000)
        target = Path(folder) / Path(noisy).name
        spec2wav(target, noisy, features_demo._gate(spec))
        out.append(target)
    return out


def main():
    if OUT.exists():
        shutil.rmtree(OUT)
    heading("1. Noisy data sets (vantor.Mixara)")
    sets = synth_demo.run(OUT)

    heading("2. The corpus, loaded back (vantor.Wavora)")
    show_loaded([OUT / "clean", OUT / "noise"])

    jobs = sets["regular"]
    noisy = [Path(job[0]) for job in jobs]
    clean = references([job[1] for job in jobs], OUT / "clean16k")

    heading("3. Features and resynthesis (vantor.Wavora)")
    features_demo.run(noisy, OUT / "features")

    heading("4. Scores (vantor.Scorena)")
    enhanced = enhance(noisy, OUT / "enhanced")
    eval_demo.run(clean, noisy, enhanced, "spectral gate", scores_csv=OUT / "scores.csv")

    heading("5. A challenge-style training set (vantor synth, status, export)")
    challenge_demo.run(OUT / "challenge")


if __name__ == "__main__":
    sys.exit(main())
