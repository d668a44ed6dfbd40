"""Beyond one process: the same plan rendered (and pairs scored) in-process,
on a 2-process Dask LocalCluster and as two shard processes, side by side.

    python bench/bench_cluster.py            # 10,000-job plan, 200 triples
    python bench/bench_cluster.py --full     # 100,000-job plan, 2,000 triples

Rendering: one seeded increment plan (clean clips of 0.5 s at 16 kHz, noises
of 5 s at 48 kHz, 5 SNRs) written by `vantor plan`, then rendered three ways,
each by the `vantor` command as a user runs it (process start, imports and
reading the plan included): `vantor render plan.csv --workers 2`;
`vantor render plan.csv --dask ADDRESS --workers 1` on a LocalCluster of 2
worker processes of 1 thread each (started before the clock, as a user's
cluster is); and `vantor render plan.csv --shard I/2 --workers 1` for I = 0, 1
at once, followed by `vantor merge`. Every form's manifest.csv must be
byte-identical to the in-process one. Scoring: AudioEvaluate with PESQ, STOI
and SDR over N triples in-process (its own PESQ process pool of 2) and on the
LocalCluster, alternating as the renders do.

Besides wall time, each form's CPU seconds are counted in every process that
took part (the commands, the PESQ pool, the Dask workers), and the load
average is printed: on a machine other work shares, a form with fewer
runnable threads gets a smaller share of the cores, which the CPU seconds
tell apart from work done twice.
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import soundfile as sf

from timing import timed_with_cpu

HERE = Path(__file__).resolve().parent
VANTOR = str(Path(sys.executable).parent / "vantor")
SNRS = (-5, 0, 5, 10, 15)


def speechlike(n, rate, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    env = np.maximum(np.sin(2 * np.pi * 2.3 * t), 0) ** 2 + 0.01
    return 0.3 * env * np.convolve(rng.standard_normal(n), [1.0, -0.7, 0.25], "same")


def make_inputs(root, n_clean, n_noise):
    stamp = root / f".made-{n_clean}-{n_noise}"
    if stamp.exists():
        return
    shutil.rmtree(root, ignore_errors=True)
    (root / "clean").mkdir(parents=True)
    (root / "noise").mkdir(parents=True)
    for i in range(n_clean):
        sf.write(root / "clean" / f"sp{i:04d}.wav", speechlike(8000, 16000, i), 16000, subtype="PCM_16")
    rng = np.random.default_rng(0)
    for i in range(n_noise):
        x = np.convolve(rng.standard_normal(240000) * 0.1, np.ones(1 + i % 7) / (1 + i % 7), "same")
        sf.write(root / "noise" / f"noise{i:02d}.wav", x, 48000, subtype="PCM_16")
    stamp.touch()


def run(*args, **kw):
    env = dict(os.environ, TQDM_DISABLE="1")
    r = subprocess.run([VANTOR, *map(str, args)], capture_output=True, text=True, env=env, **kw)
    if r.returncode != 0:
        sys.exit(f"vantor {' '.join(map(str, args))} failed:\n{r.stderr[-3000:]}")
    return r


def clear(out):
    shutil.rmtree(out, ignore_errors=True)
    os.sync()  # the previous form's write-back happens now, not in the next measurement


def worker_cpu(client):
    """CPU seconds used so far by the Dask workers."""
    import resource

    def own():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    return sum(client.run(own).values())


def timed_everywhere(fn, client):
    """(wall seconds, CPU seconds here, in waited-for children and on the workers)."""
    before = worker_cpu(client)
    seconds, cpu, _ = timed_with_cpu(fn)
    return seconds, cpu + worker_cpu(client) - before


def render_forms(work, client, repeat):
    address = client.scheduler.address
    plan, out = work / "plan.csv", work / "out"

    def in_process():
        run("render", plan, "--workers", "2")

    def on_dask():
        run("render", plan, "--dask", address, "--workers", "1")

    def two_shards():
        env = dict(os.environ, TQDM_DISABLE="1")
        procs = [
            subprocess.Popen(
                [VANTOR, "render", str(plan), "--shard", f"{i}/2", "--workers", "1"],
                env=env,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
            )
            for i in range(2)
        ]
        for p in procs:
            _, err = p.communicate()
            if p.returncode != 0:
                sys.exit(f"shard failed:\n{err[-3000:]}")
        run("merge", out)

    forms = {
        "in-process, 2 threads": in_process,
        "Dask LocalCluster, 2 processes": on_dask,
        "2 shard processes + merge": two_shards,
    }
    best = {name: (float("inf"), 0.0) for name in forms}
    manifests = {}
    for _ in range(repeat):  # alternating, so that the machine's load falls on every form
        for name, fn in forms.items():
            clear(out)
            best[name] = min(best[name], timed_everywhere(fn, client))
            manifests[name] = (out / "manifest.csv").read_bytes()
    return best, manifests


def make_triples(root, count, secs=2, rate=16000):
    lists = ([], [], [])
    if not (root / f".made-{count}").exists():
        shutil.rmtree(root, ignore_errors=True)
        for i in range(count):
            x = speechlike(secs * rate, rate, 100 + i)
            rng = np.random.default_rng(i)
            for folder, level in (("clean", 0), ("noisy", 0.1), ("enh", 0.03)):
                p = root / folder / f"u{i:04d}.wav"
                p.parent.mkdir(parents=True, exist_ok=True)
                sf.write(p, np.clip(x + level * rng.standard_normal(x.size), -1, 1), rate, subtype="PCM_16")
        (root / f".made-{count}").touch()
    for i in range(count):
        for folder, out in zip(("clean", "noisy", "enh"), lists):
            out.append(root / folder / f"u{i:04d}.wav")
    return lists


def score_forms(root, count, client, repeat):
    from vantor.Scorena import AudioEvaluate
    from vantor.Setora import CoreConfig

    CoreConfig.device["cpu_cores"] = 2
    clean, noisy, enh = make_triples(root, count)
    metrics = ["PESQ", "STOI", "SDR"]

    def evaluate(**kw):
        ev = AudioEvaluate(clean, noisy, metrics=metrics, **kw)
        ev.eval("enh", enh)
        return ev.get_scores()

    best = {"here": (float("inf"), 0.0), "dask": (float("inf"), 0.0)}
    scores = {}
    for _ in range(repeat):  # alternating, as the renders
        for name, kw in (("here", {}), ("dask", {"executor": client.get_executor()})):
            best[name] = min(best[name], timed_everywhere(lambda: scores.__setitem__(name, evaluate(**kw)), client))
    return best["here"], best["dask"], scores["here"].equals(scores["dask"])


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="100,000 jobs and 2,000 triples")
    ap.add_argument("--data", default=str(HERE / "data" / "cluster"), help="where inputs and outputs go")
    ap.add_argument("--repeat", type=int, default=2, help="runs per form, fastest kept (default 2)")
    ap.add_argument("--skip-scoring", action="store_true")
    args = ap.parse_args()
    n_clean, n_noise = (1000, 20) if args.full else (100, 20)
    triples = 2000 if args.full else 200
    data = Path(args.data)
    make_inputs(data / "inputs", n_clean, n_noise)
    work = data / "render"
    work.mkdir(parents=True, exist_ok=True)
    (work / "run.yaml").write_text(
        f"clean: {data / 'inputs' / 'clean'}\nnoise: {data / 'inputs' / 'noise'}\noutput: out\n"
        f"snr: {list(SNRS)}\nmode: increment\nseed: 1\nnoise_offset: random\nresample_rate: 16000\n"
    )
    run("plan", work / "run.yaml", "-o", work / "plan.csv")
    jobs = n_clean * n_noise * len(SNRS)
    print(
        f"{jobs:,}-job increment plan ({n_clean} clean of 0.5 s x {n_noise} noises x {len(SNRS)} SNRs); "
        f"{os.cpu_count()} cores; fastest of {args.repeat} runs per form"
    )

    from distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0"
        ) as cluster,
        Client(cluster) as client,
    ):
        client.run(__import__, "vantor.runs")  # workers import vantor before the clock, as a warm cluster has
        client.run(__import__, "vantor.scoring")
        print(f"load average before: {load()}")
        best, manifests = render_forms(work, client, args.repeat)
        base = best["in-process, 2 threads"][0]
        ref = manifests["in-process, 2 threads"]
        for name, (seconds, cpu) in best.items():
            same = "identical manifest" if manifests[name] == ref else "MANIFEST DIFFERS"
            print(
                f"  {name:32s} {seconds:7.2f} s  {jobs / seconds:9.0f} jobs/s  "
                f"{base / seconds:5.2f}x in-process  CPU {cpu:6.2f} s  {same}"
            )
        print(f"load average after: {load()}")
        if not args.skip_scoring:
            print(f"\nScoring {triples:,} triples of 2 s with PESQ + STOI + SDR, fastest of {args.repeat}")
            here, there, same = score_forms(data / "triples", triples, client, args.repeat)
            print(f"  in-process (PESQ pool of 2)      {here[0]:7.2f} s                       CPU {here[1]:6.2f} s")
            print(
                f"  Dask LocalCluster, 2 processes   {there[0]:7.2f} s  {here[0] / there[0]:5.2f}x in-process  "
                f"CPU {there[1]:6.2f} s  {'same scores' if same else 'SCORES DIFFER'}"
            )
            print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
