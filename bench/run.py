"""Runs every benchmark, each in its own interpreter, at the sizes the README
quotes (pass --quick for the small default sizes).

    python bench/run.py [--quick] [name ...]     # names: loading manager spectral synthesis scoring quality runs plan-checks segments plan-draw cluster reverb degrade dnsmos export render-challenge report
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
# (script, arguments for the README's sizes)
BENCHES = {
    "loading": ("bench_loading.py", []),
    "manager": ("bench_manager.py", ["--full"]),
    "spectral": ("bench_spectral.py", ["--full"]),
    "synthesis": ("bench_synthesis.py", ["--full"]),
    "scoring": ("bench_scoring.py", ["--full"]),
    "quality": ("bench_quality.py", ["--full"]),
    "runs": ("bench_runs.py", ["--full"]),
    "plan-checks": ("bench_plan_checks.py", ["--full"]),
    "segments": ("bench_segments.py", ["--full"]),
    "plan-draw": ("bench_plan_draw.py", ["--full"]),
    "cluster": ("bench_cluster.py", ["--full"]),
    "reverb": ("bench_reverb.py", ["--full"]),
    "degrade": ("bench_degrade.py", ["--full"]),
    "dnsmos": ("bench_dnsmos.py", ["--full"]),
    "export": ("bench_export.py", ["--full"]),
    "render-challenge": ("bench_render_challenge.py", ["--full"]),
    "report": ("bench_report.py", ["--full"]),
}


def main(argv):
    quick = "--quick" in argv
    names = [a for a in argv if not a.startswith("--")] or list(BENCHES)
    unknown = [n for n in names if n not in BENCHES]
    if unknown:
        sys.exit(f"unknown benchmark(s) {unknown}; choose from {list(BENCHES)}")
    failed = []
    for name in names:
        script, full_args = BENCHES[name]
        cmd = [sys.executable, str(HERE / script)] + ([] if quick else full_args)
        print(f"\n######## {name}: {' '.join(cmd[1:])}", flush=True)
        if subprocess.run(cmd).returncode != 0:
            failed.append(name)
    if failed:
        sys.exit(f"failed: {failed}")


if __name__ == "__main__":
    main(sys.argv[1:])
