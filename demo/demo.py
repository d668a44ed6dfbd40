"""vantor demo: from a clean corpus to noisy data sets, loaded back.

Run with `make demo`. Everything is written under demo_out/ in the
repository (recreated on each run).
"""

import shutil
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import synth_demo  # noqa: E402

OUT = Path(__file__).resolve().parent.parent / "demo_out"


def heading(text):
    print(f"\n==== {text} ====")


def show_loaded(folders):
    from vantor.Wavora import check_input, load_waves

    files, rejected = check_input(folders + ["no-such-file.wav"])
    waves = load_waves(files)
    print(f"{len(files)} wave files found, rejected: {rejected}")
    print(f"{'file':<34}{'rate':>8}{'seconds':>10}{'rms':>9}")
    for path, (y, rate) in zip(files, waves):
        rms = float(np.sqrt(np.mean(y.astype(np.float64) ** 2))) if len(y) else 0.0
        print(f"{str(Path(path).relative_to(OUT)):<34}{rate:>8}{len(y) / rate:>10.2f}{rms:>9.4f}")


def main():
    if OUT.exists():
        shutil.rmtree(OUT)
    heading("1. Noisy data sets (vantor.Mixara)")
    synth_demo.run(OUT)

    heading("2. The corpus, loaded back (vantor.Wavora)")
    show_loaded([OUT / "clean", OUT / "noise"])


if __name__ == "__main__":
    sys.exit(main())
