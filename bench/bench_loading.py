"""Wave loading and configuration search, side by side with the librosa way.

    python bench/bench_loading.py [--files 500] [--tree 20000]

Loading: N wave files of 3 s, half 16 kHz mono and half 48 kHz stereo, read
with a loop of librosa.load(path, sr=None) and with load_waves (serial, then
with the thread pool). Configuration: importing vantor.Setora from a folder
tree of --tree files, against pathlib's rglob over the same tree.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile as sf

from timing import best_of, timed


def make_files(root, n):
    rng = np.random.default_rng(1)
    paths = []
    for i in range(n):
        rate, ch = (16000, 1) if i % 2 == 0 else (48000, 2)
        x = np.clip(rng.standard_normal((3 * rate, ch)) * 0.2, -1, 1)
        p = root / f"w{i:04d}.wav"
        sf.write(p, x if ch > 1 else x[:, 0], rate, subtype="PCM_16")
        paths.append(str(p))
    return paths


def bench_loading(n, repeat):
    import librosa

    from vantor.Setora import CoreConfig
    from vantor.Wavora import load_waves

    with tempfile.TemporaryDirectory() as tmp:
        paths = make_files(Path(tmp), n)
        # Warm the page cache and both code paths once.
        [librosa.load(p, sr=None) for p in paths[:4]]
        load_waves(paths[:4])

        ref = best_of(lambda: [librosa.load(p, sr=None) for p in paths], repeat)
        serial = best_of(lambda: load_waves(paths), repeat)
        CoreConfig.device["pool_max"] = min(200, n - 1)
        CoreConfig.device["cpu_cores"] = os.cpu_count() or 2
        pooled = best_of(lambda: load_waves(paths, is_pool=True), repeat)

        a = [librosa.load(p, sr=None) for p in paths[:20]]
        b = load_waves(paths[:20])
        same = all(np.array_equal(x, y) and r == s for (x, r), (y, s) in zip(a, b))

    print(f"load_waves, {n} files of 3 s (half 16 kHz mono, half 48 kHz stereo), best of {repeat}:")
    print(f"  librosa.load loop        {ref:8.3f} s")
    print(f"  load_waves serial        {serial:8.3f} s   {ref / serial:5.1f}x librosa")
    print(
        f"  load_waves pool ({CoreConfig.device['cpu_cores']} thr) {pooled:8.3f} s   "
        f"{serial / pooled:5.2f}x serial, {ref / pooled:5.1f}x librosa"
    )
    print(f"  identical samples: {same}")


def bench_config_search(n_files):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        per_dir = 50
        for i in range(n_files):
            d = root / f"d{i // (per_dir * 20):03d}" / f"s{(i // per_dir) % 20:02d}"
            if i % per_dir == 0:
                d.mkdir(parents=True, exist_ok=True)
            (d / f"f{i:05d}.txt").touch()
        folders = sum(1 for _ in root.rglob("*") if _.is_dir()) + 1
        code = "import time; t = time.perf_counter(); import vantor.Setora; print('T', time.perf_counter() - t)"
        ours = min(
            float(
                subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True).stdout.split(
                    "T "
                )[1]
            )
            for _ in range(3)
        )
        rglob, _ = timed(lambda: list(root.rglob("CoreConfig.yaml")))
    print(f"import vantor.Setora in a tree of {n_files} files, {folders} folders:")
    print(f"  import (search + record)  {ours * 1000:8.1f} ms")
    print(f"  pathlib rglob, same tree  {rglob * 1000:8.1f} ms   ({rglob / ours:4.1f}x our import)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--tree", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    bench_loading(args.files, args.repeat)
    bench_config_search(args.tree)


if __name__ == "__main__":
    main()
