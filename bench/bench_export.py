"""Exporting a rendered set as tar shards for training: vantor.export_webdataset
(the files' bytes copied as written) against the webdataset package's own
ShardWriter fed from soundfile reads (each file decoded, encoded again as
WAV of its own subtype, the row's manifest fields as JSON), side by side,
alternating, fastest of three runs each.

    python bench/bench_export.py            # 2,000 rows
    python bench/bench_export.py --full     # 10,000 rows

The set is rendered first (0.2 s clean files, targets on: three files a
row) into a temporary folder; both ways write 1,000 rows a tar. The load
average is printed before and after: the machine may be shared.
"""

import argparse
import io
import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile as sf

sys.path.insert(0, str(Path(__file__).resolve().parent))

from timing import side_by_side  # noqa: E402

SHARD_SIZE = 1000


def render_set(root, rows):
    """A rendered set of ``rows`` rows with targets; returns its output folder."""
    from vantor import runs
    from vantor.Mixara import Synthesizer

    n_clean, n_noise = rows // 100, 10
    rng = np.random.default_rng(0)
    for folder, count, seconds in (("clean", n_clean, 0.2), ("noise", n_noise, 0.5)):
        (root / folder).mkdir()
        for i in range(count):
            x = 0.1 * rng.standard_normal(int(16000 * seconds))
            sf.write(root / folder / f"{folder[0]}{i}.wav", x, 16000, subtype="PCM_16")
    out = root / "out"
    syn = Synthesizer(str(root / "clean"), str(root / "noise"), str(out), list(range(-5, 15, 2)))
    plan = runs.plan(syn, "increment", rate=16000, seed=1)
    assert len(plan) == rows, len(plan)
    runs.render(syn, plan, targets=True, rate=16000)
    return out


def reference(out, dest):
    """webdataset's ShardWriter, each file read by soundfile and written back as WAV bytes."""
    import pandas as pd
    import webdataset as wds

    table = pd.read_csv(out / "manifest.csv", keep_default_na=False)
    records = table.to_dict("records")
    with wds.ShardWriter(str(dest / "ref-%06d.tar"), maxcount=SHARD_SIZE, verbose=0) as sink:
        for i, row in enumerate(records):
            sample = {"__key__": f"{row['row']:06d}", "json": row}
            for name, column in (("mix", "output"), ("clean", "clean_target"), ("noise", "noise_target")):
                path = row[column]
                info = sf.info(path)
                data, rate = sf.read(path, dtype="int16")
                buf = io.BytesIO()
                sf.write(buf, data, rate, subtype=info.subtype, format="WAV")
                sample[f"{name}.wav"] = buf.getvalue()
            sink.write(sample)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    args = ap.parse_args()
    from vantor import export_webdataset

    rows = 10_000 if args.full else 2_000
    with tempfile.TemporaryDirectory(prefix="vantor-bench-export-") as tmp:
        root = Path(tmp)
        print(f"rendering {rows:,} rows (three files each) ...", flush=True)
        out = render_set(root, rows)
        ref_dest, our_dest = root / "ref", root / "ours"

        def fresh():
            for d in (ref_dest, our_dest):
                shutil.rmtree(d, ignore_errors=True)
                d.mkdir()

        print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        ref_s, our_s = side_by_side(
            lambda: reference(out, ref_dest),
            lambda: export_webdataset(out, our_dest, shard_size=SHARD_SIZE),
            repeat=3,
            prepare=fresh,
        )
        print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
        size = sum(p.stat().st_size for p in our_dest.iterdir())
        print(f"export of {rows:,} rows into {rows // SHARD_SIZE} tars ({size / 1e6:.0f} MB), fastest of 3, seconds")
        print(f"{'way':42s} {'seconds':>8s} {'rows/s':>8s}")
        print(f"{'webdataset ShardWriter + soundfile':42s} {ref_s:8.3f} {rows / ref_s:8.0f}")
        print(f"{'vantor.export_webdataset':42s} {our_s:8.3f} {rows / our_s:8.0f}")
        print(f"ratio (reference / vantor): {ref_s / our_s:.1f}x")


if __name__ == "__main__":
    main()
