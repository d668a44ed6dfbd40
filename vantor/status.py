"""How far a render of an output folder has come: per shard (or for the
unsharded run) the rows planned, written, failed and left, from the
manifests a finished render writes and the journals a running one appends
to, and the failed rows with their reasons.

Nothing here takes the render lock or writes: a render running meanwhile
goes on undisturbed, and its journal is read as it stands (a last line cut
short is left for the next look).
"""

import io
import json
import os
import re
from pathlib import Path

from vantor.checks import DONE, FAILED
from vantor.records import RecordError, journal_digest, journal_path, manifest_path, read_own

__all__ = ["run_status", "print_status", "FAILED_SHOWN"]

# Failed rows listed without --failed.
FAILED_SHOWN = 5
_MANIFEST = re.compile(r"manifest(?:-(\d+)-of-(\d+))?\.csv")
_JOURNAL = re.compile(r"\.vantor-journal(?:-(\d+)-of-(\d+))?\.jsonl")
# A whole journal line of a written row, as the renderer writes it.
_JOURNAL_ROW = re.compile(rb'^\{"row": (\d+), [^\n]*\}$', re.M)


def run_status(out_dir, all_failed=True):
    """The state of the renders of ``out_dir`` as a dict: ``shards``, one
    {"shard": "I-of-N" or "all", "planned", "written", "failed", "left"} per
    render (planned and left None when a journal of an older vantor does not
    say), and ``failed``, the failed rows' {"output", "error"} (the first
    FAILED_SHOWN unless ``all_failed``), and ``complete``: every planned row
    written. A RecordError when ``out_dir`` holds no render's records."""
    out_dir = Path(out_dir)
    if not out_dir.is_dir():
        raise RecordError(f"{out_dir}: not a folder (give the output folder of a render)")
    found = {}  # None (the unsharded run) or (i, n) -> {"manifest": path, "journal": path}
    for name in sorted(os.listdir(out_dir)):
        for kind, pattern, spelled in (("manifest", _MANIFEST, manifest_path), ("journal", _JOURNAL, journal_path)):
            m = pattern.fullmatch(name)
            if not m:
                continue
            unit = None
            if m.group(1) is not None:
                i, n = int(m.group(1)), int(m.group(2))
                # Only canonical names are shards (as merge reads them): not manifest-01-of-2.csv.
                if not i < n or name != spelled("", f"-{i}-of-{n}"):
                    continue
                unit = (i, n)
            found.setdefault(unit, {})[kind] = out_dir / name
    if not found:
        raise RecordError(f"{out_dir}: no render records here (manifest*.csv or .vantor-journal*.jsonl)")

    units = {key: _unit(**paths) for key, paths in found.items()}
    # Shards not begun yet: their blocks, once another shard of the run says how many rows it has.
    for n in sorted({key[1] for key in units if key is not None}):
        total = next((u["plan_rows"] for k, u in units.items() if k and k[1] == n and u["plan_rows"] is not None), None)
        if total is None:
            continue
        for i in range(n):
            if (i, n) not in units:
                planned = (i + 1) * total // n - i * total // n
                units[(i, n)] = dict(_empty(), planned=planned)
    # manifest.csv beside the shards of the same plan is their merge.
    whole = units.get(None)
    if whole is not None and "journal" not in found[None] and whole["plan"] is not None:
        if any(u["plan"] == whole["plan"] for k, u in units.items() if k is not None):
            del units[None]

    shards, failed = [], []
    for key in sorted(units, key=lambda k: (-1, -1) if k is None else (k[1], k[0])):
        u = units[key]
        planned = u["planned"]
        left = None if planned is None else planned - u["written"] - len(u["failed"])
        label = "all" if key is None else f"{key[0]}-of-{key[1]}"
        shards.append(
            {"shard": label, "planned": planned, "written": u["written"], "failed": len(u["failed"]), "left": left}
        )
        failed += u["failed"]
    complete = all(s["planned"] is not None and s["written"] == s["planned"] for s in shards)
    return {
        "shards": shards,
        "failed": failed if all_failed else failed[:FAILED_SHOWN],
        "failed_total": len(failed),
        "complete": complete,
    }


def _empty():
    return {"planned": 0, "written": 0, "failed": [], "plan": None, "plan_rows": None}


def _unit(manifest=None, journal=None):
    """One render's counts from its manifest and its journal."""
    m = _read_manifest(manifest) if manifest is not None else None
    j = _read_journal(journal) if journal is not None else None
    if m is None and j is None:
        return _empty()
    same = (
        m is not None
        and j is not None
        and m["plan"] is not None
        and j["head"].get("plan") == journal_digest(m["plan"], m["start"], m["start"] + m["planned"])
    )
    if m is not None and (j is None or same):
        # A finished render, or one resuming it: rows the journal adds count as written.
        rows = j["rows"] if j is not None else set()
        done = m["done"] | {r for r in rows if m["start"] <= r < m["start"] + m["planned"]}
        failed = [f for r, f in m["failed"] if r not in rows]
        return {
            "planned": m["planned"],
            "written": len(done),
            "failed": failed,
            "plan": m["plan"],
            "plan_rows": m["plan_rows"],
        }
    # A render (of another plan than the manifest's, if any) still running, or stopped.
    head = j["head"]
    start, stop = head.get("start"), head.get("stop")
    known = type(start) is int and type(stop) is int and 0 <= start <= stop
    rows = {r for r in j["rows"] if start <= r < stop} if known else j["rows"]
    total = head.get("plan_rows")
    return {
        "planned": stop - start if known else None,
        "written": len(rows),
        "failed": [],
        "plan": head.get("plan_digest") if isinstance(head.get("plan_digest"), str) else None,
        "plan_rows": total if type(total) is int else None,
    }


def _read_manifest(path):
    import pandas as pd

    data = read_own(path)
    if data is None:
        return None
    try:
        table = pd.read_csv(io.BytesIO(data), dtype=str, keep_default_na=False, encoding_errors="surrogateescape")
    except Exception as exc:
        raise RecordError(f"{path}: not a manifest CSV ({exc})") from None
    missing = [c for c in ("output", "status") if c not in table.columns]
    if missing:
        raise RecordError(f"{path}: not a manifest (no column {missing[0]!r})")
    n = len(table)
    try:
        rows = table["row"].astype("int64").tolist() if "row" in table else list(range(n))
        plan_rows = int(table["plan_rows"].iloc[0]) if "plan_rows" in table and n else None
    except ValueError:
        raise RecordError(f"{path}: the columns 'row' and 'plan_rows' must hold whole numbers") from None
    status = table["status"].tolist()
    error = table["error"].tolist() if "error" in table else [""] * n
    output = table["output"].tolist()
    digests = set(table["plan_digest"]) if "plan_digest" in table else set()
    return {
        "planned": n,
        "start": rows[0] if rows else 0,
        "done": {r for r, s in zip(rows, status) if s in DONE},
        "failed": [(r, {"output": o, "error": e}) for r, s, o, e in zip(rows, status, output, error) if s == FAILED],
        "plan": digests.pop() if len(digests) == 1 and "row" in table else None,
        "plan_rows": plan_rows,
    }


def _read_journal(path):
    data = read_own(path)
    if data is None:
        return None
    first, _, body = data.partition(b"\n")
    try:
        head = json.loads(first)
    except ValueError:
        head = None
    if not isinstance(head, dict):
        head = {}
    return {"head": head, "rows": {int(r) for r in _JOURNAL_ROW.findall(body)}}


def print_status(report, as_json=False, all_failed=False):
    """Prints ``report`` (of run_status) as a table with the failed rows
    below it, or as one JSON object {"shards": [...], "failed": [...]}."""
    failed = report["failed"] if all_failed else report["failed"][:FAILED_SHOWN]
    if as_json:
        print(json.dumps({"shards": report["shards"], "failed": failed}))
        return
    lines = [("shard", "planned", "written", "failed", "left")]
    for s in report["shards"]:
        lines.append(
            (s["shard"], *("?" if s[k] is None else str(s[k]) for k in ("planned", "written", "failed", "left")))
        )
    if len(report["shards"]) > 1:
        total = [
            sum(s[k] for s in report["shards"]) if all(s[k] is not None for s in report["shards"]) else None
            for k in ("planned", "written", "failed", "left")
        ]
        lines.append(("total", *("?" if v is None else str(v) for v in total)))
    width = [max(len(line[k]) for line in lines) for k in range(5)]
    for line in lines:
        print("  ".join([line[0].ljust(width[0])] + [v.rjust(w) for v, w in zip(line[1:], width[1:])]))
    n = report["failed_total"]
    if n:
        print(f"{n} failed row(s):")
        for f in failed:
            print(f"  {f['output']}: {f['error']}")
        if n > len(failed):
            print(f"  ... and {n - len(failed)} more (--failed lists them all)")
