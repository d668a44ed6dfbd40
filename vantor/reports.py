"""Statistics and documents from an evaluator's per-file scores: bootstrap
confidence intervals of the means, paired improvements over the baseline and
paired comparisons of two methods, as tables, Markdown and one self-contained
HTML page.

Everything is computed from ``get_scores()`` (and each row's file position,
from ``vantor.evaluator``); nothing here changes an evaluator.

The bootstrap draws, for every number of files n that occurs, one matrix of
resampling counts (how often each of the n files is drawn in each resample)
from a generator seeded by (seed, n); every mean over n files (any metric,
method or group) is that matrix times its values. A row's interval therefore
depends on its own files and the seed only, whatever else the table holds.
"""

import base64
import html
import io
import math
import numbers
from collections import Counter
from collections.abc import Mapping

import numpy as np

from vantor.checks import NO_REFERENCE
from vantor.scoring import BASE, ENH

BASELINE = "Baseline"
# Resampled file draws held at once: the count matrices are made in chunks of
# about this many cells.
_CHUNK = 1 << 20

# More distinct input SNRs than this (as a set drawn with one SNR a row has)
# are shown in bands of equal width, at most MAX_BANDS of them.
MANY_SNRS = 12
MAX_BANDS = 8

REPORT_COLUMNS = ("mean", "n", "left_out", "left_out_reasons", "ci_low", "ci_high")
IMPROVEMENT_COLUMNS = ("improvement", "improvement_low", "improvement_high")


# ------------------------------------------------------------------ arguments


def _check_bootstrap(ci, n_boot, seed):
    if isinstance(n_boot, bool) or not isinstance(n_boot, numbers.Integral):
        raise TypeError(f"n_boot: a whole number of resamples, got {type(n_boot).__name__} {n_boot!r}")
    if n_boot < 100:
        raise ValueError(f"n_boot: at least 100 resamples, got {n_boot}")
    if isinstance(ci, bool) or not isinstance(ci, numbers.Real):
        raise TypeError(f"ci: a confidence level between 0 and 1, got {type(ci).__name__} {ci!r}")
    if not 0.0 < float(ci) < 1.0:  # NaN fails too
        raise ValueError(f"ci: a confidence level between 0 and 1 (exclusive), got {ci!r}")
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or seed < 0):
        raise ValueError(f"seed: a non-negative integer or None, got {seed!r}")
    return float(ci), int(n_boot), None if seed is None else int(seed)


def _check_by(by, columns):
    if by is None:
        return []
    names = [by] if isinstance(by, str) else by
    try:
        names = list(names)
    except TypeError:
        raise TypeError(f"by: a column name or a list of them, got {type(by).__name__}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"by: column names are texts, got {type(name).__name__} {name!r}")
        if name == "method":
            raise ValueError("by: 'method' is a column of the report already; group by another column")
        if name not in columns:
            raise ValueError(f"by: no column {name!r} in the scores (they have {', '.join(columns)})")
    if len(set(names)) != len(names):
        raise ValueError(f"by: a column named twice in {names}")
    return names


def _check_bins(bins, by, table):
    """``{column: width or rising edges}`` of ``bins`` for the ``by`` columns."""
    if bins is None:
        return {}
    if not isinstance(bins, Mapping):
        raise TypeError(f"bins: a dict of by columns to a band width or a list of edges, got {type(bins).__name__}")
    from pandas.api.types import is_bool_dtype, is_numeric_dtype

    out = {}
    for name, spec in bins.items():
        if name not in by:
            raise ValueError(f"bins: {name!r} is not a by column (by: {', '.join(map(repr, by)) or 'none'})")
        if is_bool_dtype(table[name]) or not is_numeric_dtype(table[name]):
            raise ValueError(f"bins: the column {name!r} holds no numbers to band")
        if isinstance(spec, numbers.Real) and not isinstance(spec, bool):
            if not 0.0 < float(spec) < math.inf:
                raise ValueError(f"bins: the band width of {name!r} must be a positive number, got {spec!r}")
            out[name] = float(spec)
            continue
        try:
            if isinstance(spec, (str, bytes)):
                raise TypeError
            edges = [float(e) + 0.0 for e in spec if not isinstance(e, bool)]
            if len(edges) != len(spec):
                raise TypeError
        except (TypeError, ValueError):
            raise TypeError(f"bins: {name!r} takes a band width or a list of edges, got {spec!r}") from None
        if len(edges) < 2 or not all(math.isfinite(e) for e in edges):
            raise ValueError(f"bins: the edges of {name!r} must be two or more finite numbers, got {spec!r}")
        if any(b <= a for a, b in zip(edges, edges[1:])):
            raise ValueError(f"bins: the edges of {name!r} must rise, got {spec!r}")
        out[name] = edges
    return out


# ---------------------------------------------------------------------- bands


def _edge_text(x):
    return format(round(x, 9) + 0.0, ".12g")


def bands(values, spec):
    """(band numbers, {band: (label, low, high)}) of ``values`` for a width
    (bands [k·width, (k+1)·width) on its multiples) or a list of rising edges
    (below the first: "< e", from the last on: ">= e"); NaN stays NaN."""
    values = np.asarray(values, dtype=np.float64)
    known = ~np.isnan(values)
    keys = np.full(values.shape, np.nan)
    found = {}
    if isinstance(spec, float):
        # A hair above: a value on an edge that float division puts just
        # below it still opens its band.
        keys[known] = np.floor(values[known] / spec + 1e-9)
        for k in np.unique(keys[known]):
            found[k] = (k * spec, (k + 1) * spec)
    else:
        keys[known] = np.searchsorted(spec, values[known], side="right") - 1
        for k in np.unique(keys[known]):
            j = int(k)
            found[k] = (spec[j] if j >= 0 else -math.inf, spec[j + 1] if j + 1 < len(spec) else math.inf)
    out = {}
    for k, (low, high) in found.items():
        if low == -math.inf:
            label = f"< {_edge_text(high)}"
        elif high == math.inf:
            label = f">= {_edge_text(low)}"
        else:
            label = f"[{_edge_text(low)}, {_edge_text(high)})"
        out[float(k)] = (label, float(low), float(high))
    return keys, out


def snr_band_width(values):
    """The band width (dB) for showing these input SNRs in bands, or None
    when they hold at most MANY_SNRS distinct values: the smallest of 1, 2,
    2.5 or 5 times a power of ten giving at most MAX_BANDS bands."""
    values = np.asarray(values, dtype=np.float64)
    values = np.unique(values[np.isfinite(values)])
    if len(values) <= MANY_SNRS:
        return None
    for power in range(-3, 10):
        for step in (1.0, 2.0, 2.5, 5.0):
            width = step * 10.0**power
            keys, _ = bands(values[[0, -1]], width)
            if keys[1] - keys[0] + 1 <= MAX_BANDS:
                return width
    return None


# -------------------------------------------------------------- the bootstrap


def resampled_means(values, n_boot, seed):
    """Bootstrap means, ``n_boot`` × k, of the k columns of ``values`` (n × k,
    finite): every column is resampled with the same draws of its n rows."""
    values = np.ascontiguousarray(values, dtype=np.float64)
    n, k = values.shape
    rng = np.random.default_rng(None if seed is None else [seed, n])
    out = np.empty((n_boot, k))
    rows = max(1, _CHUNK // n)
    for start in range(0, n_boot, rows):
        b = min(rows, n_boot - start)
        drawn = rng.integers(0, n, size=(b, n))
        drawn += np.arange(0, b * n, n)[:, None]
        counts = np.bincount(drawn.ravel(), minlength=b * n).reshape(b, n).astype(np.float64)
        np.matmul(counts, values, out=out[start : start + b])
    out /= n
    return out


class _Pool:
    """Value vectors waiting for their intervals, gathered by length so that
    vectors of one length share one set of draws."""

    def __init__(self):
        self.by_n = {}

    def add(self, values, where):
        """Queues ``values``; ``where(resampled)`` gets their resampled means.
        A vector holding inf (or none at all) has no interval: not queued."""
        if len(values) and np.isfinite(values).all():
            self.by_n.setdefault(len(values), []).append((values, where))

    def run(self, n_boot, seed):
        for n in sorted(self.by_n):
            queued = self.by_n[n]
            means = resampled_means(np.column_stack([v for v, _ in queued]), n_boot, seed)
            for j, (_, where) in enumerate(queued):
                where(means[:, j])


def _interval(resampled, ci):
    low, high = np.quantile(resampled, [(1.0 - ci) / 2.0, (1.0 + ci) / 2.0])
    return float(low), float(high)


# ------------------------------------------------------------- per-file data


def _files(ev):
    """get_scores() with ``_file`` (the row's position in the evaluator's
    lists) and ``_subject`` (the method's position in eval order)."""
    from vantor.evaluator import file_positions, get_scores

    table = get_scores(ev)
    table["_file"] = file_positions(ev)
    order = {}
    table["_subject"] = [order.setdefault(m, len(order)) + 1 for m in table["method"]]
    return table, list(order)


def _metrics(table):
    return [c[len(ENH) :] for c in table.columns if c.startswith(ENH)]


def _reason_columns(ev, metric):
    """The names the error texts give a metric's baseline and enhanced side."""
    if getattr(ev, "metrics", None) is None:
        return metric, metric  # the default report: one reason a triple
    if metric in NO_REFERENCE:
        metric = "DNSMOS"  # the DNSMOS scores of a file share one reason
    return BASE + metric, ENH + metric


def _reason_kind(error, column):
    """``column: kind`` for the reason ``error`` (a get_scores() error text)
    gives the column, the kind without the files and figures it names."""
    at = 0
    head = column + ": "
    while True:
        at = error.find(head, at)
        if at < 0:
            return f"{column}: no score"
        if at == 0 or error[at - 2 : at] == "; ":
            break
        at += 1
    rest = error[at + len(head) :]
    ends = [i for i in (rest.find(": "), rest.find("; ")) if i >= 0]
    return f"{column}: {rest[: min(ends)] if ends else rest}"


def _latest(rows):
    """A method's rows of its latest eval: one per file."""
    return rows.drop_duplicates("_file", keep="last").sort_values("_file", kind="stable")


def _subjects(ev, table, methods, metric):
    """Per subject (0: the Baseline, then each method) its files' rows with
    ``_value``, ``_diff`` (method − its own baseline), ``_kept`` and
    ``_why`` (the left-out reason)."""
    import pandas as pd

    base_col, enh_col = BASE + metric, ENH + metric
    base_why, enh_why = _reason_columns(ev, metric)
    has_base = base_col in table.columns
    parts = []
    if has_base:
        base = _latest(table).copy()
        base["_subject"] = 0
        base["_value"] = base[base_col]
        base["_diff"] = math.nan
        base["_kept"] = base["_value"].notna()
        base["_why"] = ["" if kept else _reason_kind(e, base_why) for kept, e in zip(base["_kept"], base["error"])]
        parts.append(base)
    for k in range(1, len(methods) + 1):
        rows = _latest(table[table["_subject"] == k]).copy()
        rows["_value"] = rows[enh_col]
        if has_base:
            rows["_diff"] = rows[enh_col] - rows[base_col]
            rows["_kept"] = rows[enh_col].notna() & rows[base_col].notna()
        else:
            rows["_diff"] = math.nan
            rows["_kept"] = rows[enh_col].notna()
        rows["_why"] = [
            ""
            if kept
            else _reason_kind(e, enh_why if math.isnan(v) else (base_why if base_why != enh_why else base_col))
            for kept, e, v in zip(rows["_kept"], rows["error"], rows[enh_col])
        ]
        parts.append(rows)
    return pd.concat(parts, ignore_index=True)


def _reasons_text(reasons):
    return "; ".join(f"{why} ({count})" for why, count in Counter(reasons).most_common())


# --------------------------------------------------------------------- tables


def report_table(ev, by=None, ci=0.95, n_boot=10000, seed=0, *, bins=None, _subject=False):
    """``AudioEvaluate.report``: one row per method (the Baseline first),
    metric and group of ``by``, with the mean, its bootstrap percentile
    interval and the paired improvement over the Baseline with its own.
    ``bins``: ``{column: width or edges}`` groups a numeric ``by`` column
    into bands, labelled "[low, high)", in their order."""
    import pandas as pd

    ci, n_boot, seed = _check_bootstrap(ci, n_boot, seed)
    table, methods = _files(ev)
    by = _check_by(by, [c for c in table.columns if not c.startswith("_")])
    bins = _check_bins(bins, by, table)
    if table.empty:
        raise ValueError("report: nothing scored yet; call eval first")
    labels_of = {}
    for name, spec in bins.items():
        # Grouped by band number, so that the bands keep their order.
        table[name], found = bands(table[name], spec)
        labels_of[name] = {k: label for k, (label, _, _) in found.items()}
    labels = [BASELINE, *methods]
    rows, pool = [], _Pool()
    for metric in _metrics(table):
        files = _subjects(ev, table, methods, metric)
        for key, group in files.groupby([*by, "_subject"], sort=True, dropna=False):
            key = key if isinstance(key, tuple) else (key,)
            subject = int(key[-1])
            kept = group[group["_kept"]]
            values = kept["_value"].to_numpy(dtype=np.float64)
            row = {"method": labels[subject], "metric": metric}
            row.update((c, labels_of[c].get(k, math.nan) if c in labels_of else k) for c, k in zip(by, key[:-1]))
            row.update(
                mean=float(values.mean()) if len(values) else math.nan,
                n=len(values),
                left_out=len(group) - len(values),
                left_out_reasons=_reasons_text(group.loc[~group["_kept"], "_why"]),
                ci_low=math.nan,
                ci_high=math.nan,
                improvement=math.nan,
                improvement_low=math.nan,
                improvement_high=math.nan,
                _subject=subject,
            )
            pool.add(values, _setter(row, ("ci_low", "ci_high"), ci))
            if subject and len(values):
                diffs = kept["_diff"].to_numpy(dtype=np.float64)
                if not np.isnan(diffs).all():
                    row["improvement"] = float(diffs.mean())
                    pool.add(diffs, _setter(row, ("improvement_low", "improvement_high"), ci))
            rows.append(row)
    pool.run(n_boot, seed)
    columns = ["method", "metric", *by, *REPORT_COLUMNS, *IMPROVEMENT_COLUMNS]
    # Metric by metric, groups in order (missing keys last), the Baseline
    # before the methods: the order the rows were made in.
    out = pd.DataFrame(rows, columns=[*columns, "_subject"])
    out["n"] = out["n"].astype("int64")
    out["left_out"] = out["left_out"].astype("int64")
    return out if _subject else out.drop(columns="_subject")


def _setter(row, names, ci):
    def where(resampled):
        row[names[0]], row[names[1]] = _interval(resampled, ci)

    return where


def compare_table(ev, method_a, method_b, n_boot=10000, seed=0, *, ci=0.95):
    """``AudioEvaluate.compare``: per metric, the mean of b − a over the files
    both scored, its bootstrap interval and a two-sided p-value."""
    import pandas as pd

    ci, n_boot, seed = _check_bootstrap(ci, n_boot, seed)
    table, methods = _files(ev)
    known = [*methods, BASELINE]
    missing = [(arg, name) for arg, name in (("method_a", method_a), ("method_b", method_b)) if name not in known]
    if missing:
        said = "; ".join(f"{arg}: no method {name!r}" for arg, name in missing)
        raise ValueError(f"{said} (evaluated: {', '.join(map(str, known))})")

    def side(name, metric):
        if name == BASELINE and BASELINE not in methods:
            column, rows = BASE + metric, _latest(table)
        else:
            column, rows = ENH + metric, _latest(table[table["_subject"] == methods.index(name) + 1])
        if column not in rows.columns:
            return None
        return rows.set_index("_file")[column]

    out, pool = [], _Pool()
    for metric in _metrics(table):
        a, b = side(method_a, metric), side(method_b, metric)
        row = {"metric": metric, "difference": math.nan, "ci_low": math.nan, "ci_high": math.nan, "p_value": math.nan}
        if a is not None and b is not None:
            both = (b - a).dropna().to_numpy(dtype=np.float64)
            if len(both):
                row["difference"] = float(both.mean())
                pool.add(both, _compare_setter(row, ci))
        out.append(row)
    pool.run(n_boot, seed)
    return pd.DataFrame(out, columns=["metric", "difference", "ci_low", "ci_high", "p_value"])


def _compare_setter(row, ci):
    def where(resampled):
        row["ci_low"], row["ci_high"] = _interval(resampled, ci)
        observed = row["difference"]
        if observed == 0.0:
            row["p_value"] = 1.0
            return
        # Resamples at zero or beyond it count against the difference.
        other = np.mean(resampled <= 0.0) if observed > 0.0 else np.mean(resampled >= 0.0)
        row["p_value"] = float(min(1.0, 2.0 * other))

    return where


# ---------------------------------------------------------------- formatting


def _number(v, signed=False):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return ""
    if math.isinf(v):
        return ("+" if signed and v > 0 else "") + ("inf" if v > 0 else "-inf")
    return f"{v:+.3f}" if signed else f"{v:.3f}"


def _span(low, high, signed=False):
    if math.isnan(low) or math.isnan(high):
        return ""
    return f"[{_number(low, signed)}, {_number(high, signed)}]"


def _key_text(v):
    if isinstance(v, float):
        if math.isnan(v):
            return ""
        if v.is_integer():
            return str(int(v))
    return str(v)


def _tables(report, by, ci):
    """(metric, headers, right-aligned flags, rows of cell texts) per metric."""
    level = f"{ci * 100:g}% CI"
    headers = ["method", *by, "mean", level, "improvement", level, "n", "left out"]
    right = [False, *[False] * len(by), True, False, True, False, True, False]
    out = []
    for metric, rows in report.groupby("metric", sort=False):
        cells = []
        for r in rows.to_dict("records"):
            left = str(r["left_out"]) + (f": {r['left_out_reasons']}" if r["left_out_reasons"] else "")
            cells.append(
                [
                    str(r["method"]),
                    *[_key_text(r[c]) for c in by],
                    _number(r["mean"]),
                    _span(r["ci_low"], r["ci_high"]),
                    _number(r["improvement"], True),
                    _span(r["improvement_low"], r["improvement_high"], True),
                    str(r["n"]),
                    left if r["left_out"] else "",
                ]
            )
        out.append((metric, headers, right, cells))
    return out


def _md_cell(text):
    return " ".join(str(text).split()).replace("\\", "\\\\").replace("|", "\\|")


def _md_table(headers, right, rows):
    lines = ["| " + " | ".join(_md_cell(h) for h in headers) + " |"]
    lines.append("|" + "|".join("---:" if r else "---" for r in right) + "|")
    lines += ["| " + " | ".join(_md_cell(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def _caption(ci, n_boot, seed):
    return (
        f"Means with {ci * 100:g}% bootstrap percentile intervals ({n_boot} resamples of the files, "
        f"seed {seed}); improvement: the mean of method − Baseline over the files both scored, "
        "with its own interval."
    )


def markdown(ev, by=None, ci=0.95, n_boot=10000, seed=0, *, bins=None):
    """``AudioEvaluate.to_markdown``: the report as Markdown, a table per metric."""
    report = report_table(ev, by, ci, n_boot, seed, bins=bins)
    by = [c for c in report.columns if c not in ("method", "metric", *REPORT_COLUMNS, *IMPROVEMENT_COLUMNS)]
    parts = [_caption(ci, n_boot, seed)]
    for metric, headers, right, rows in _tables(report, by, ci):
        parts.append(f"### {metric}\n\n{_md_table(headers, right, rows)}")
    return "\n\n".join(parts) + "\n"


# ---------------------------------------------------------------------- HTML

_STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 62em; color: #222; padding: 0 1em; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; } h3 { font-size: 1.05em; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 0.92em; }
th, td { padding: 0.25em 0.7em; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top; }
th { border-bottom: 2px solid #888; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
p.note { color: #555; } img { max-width: 100%; }
"""


def _html_table(headers, right, rows):
    def cell(tag, text, r):
        return f"<{tag}{' class=num' if r else ''}>{html.escape(str(text))}</{tag}>"

    head = "<tr>" + "".join(cell("th", h, r) for h, r in zip(headers, right)) + "</tr>"
    body = "".join("<tr>" + "".join(cell("td", c, r) for c, r in zip(row, right)) + "</tr>" for row in rows)
    return f"<table><thead>{head}</thead><tbody>{body}</tbody></table>"


def _report_html(ev, by, ci, n_boot, seed, bins=None):
    report = report_table(ev, by, ci, n_boot, seed, bins=bins)
    return "".join(
        f"<h3>{html.escape(metric)}</h3>{_html_table(h, r, rows)}"
        for metric, h, r, rows in _tables(report, list(by or []), ci)
    )


def _plot_png(ev):
    """The evaluator's plot as a data: URL, or None without matplotlib."""
    try:
        import matplotlib.figure  # noqa: F401
    except ImportError:
        return None
    from vantor.scoring import plot

    buffer = io.BytesIO()
    plot(ev).savefig(buffer, format="png", dpi=150, bbox_inches="tight")
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def html_page(ev, ci=0.95, n_boot=10000, seed=0, title="vantor evaluation report"):
    """One self-contained HTML page: the report's tables (also per input SNR
    when the scores have one, in bands as the plot has them when the SNRs
    are many), the paired comparisons of the methods and the
    plot as an embedded PNG; without matplotlib, a note where the plot would be."""
    table, methods = _files(ev)
    parts = [
        "<!DOCTYPE html>\n<html lang=en>\n<head>\n<meta charset=utf-8>\n",
        f"<title>{html.escape(title)}</title>\n<style>{_STYLE}</style>\n</head>\n<body>\n",
        f"<h1>{html.escape(title)}</h1>\n",
        f"<p class=note>{html.escape(str(len(table['_file'].unique())))} files, "
        f"{len(methods)} method{'s' if len(methods) != 1 else ''}. {html.escape(_caption(ci, n_boot, seed))}</p>\n",
        "<h2>Means</h2>\n",
        _report_html(ev, None, ci, n_boot, seed),
    ]
    if "snr" in table.columns and table["snr"].notna().any():
        width = snr_band_width(table["snr"])
        if width is None:
            parts += ["\n<h2>Means per input SNR (dB)</h2>\n", _report_html(ev, ["snr"], ci, n_boot, seed)]
        else:
            parts += [
                f"\n<h2>Means per input SNR band of {width:g} dB</h2>\n",
                _report_html(ev, ["snr"], ci, n_boot, seed, {"snr": width}),
            ]
    if len(methods) > 1:
        parts.append(
            "\n<h2>Paired comparisons</h2>\n<p class=note>Difference: the mean of the second method − "
            "the first over the files both scored; p: two-sided bootstrap p-value.</p>\n"
        )
        level = f"{ci * 100:g}% CI"
        for i, a in enumerate(methods):
            for b in methods[i + 1 :]:
                cmp = compare_table(ev, a, b, n_boot, seed, ci=ci)
                rows = [
                    [r.metric, _number(r.difference, True), _span(r.ci_low, r.ci_high, True), _p_text(r.p_value)]
                    for r in cmp.itertuples(index=False)
                ]
                parts.append(f"<h3>{html.escape(str(b))} − {html.escape(str(a))}</h3>")
                parts.append(_html_table(["metric", "difference", level, "p"], [False, True, False, True], rows))
    parts.append("\n<h2>Plots</h2>\n")
    png = _plot_png(ev)
    if png is None:
        parts.append(
            "<p class=note>No plots: matplotlib is missing; install the extra with pip install vantor[plot].</p>\n"
        )
    else:
        parts.append(f'<img alt="per-file scores and improvements" src="{png}">\n')
    parts.append("</body>\n</html>\n")
    return "".join(parts)


def _p_text(p):
    if math.isnan(p):
        return ""
    return "< 0.001" if p < 0.001 else f"{p:.3f}"


def write_report(ev, path, **kw):
    """Writes the HTML page (or, for a ``.md`` name, the Markdown text)."""
    text = markdown(ev, **kw) if str(path).lower().endswith(".md") else html_page(ev, **kw)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
