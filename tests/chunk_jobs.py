"""Module-level chunk functions for the executor tests: workers in other
processes import them by name."""

import os


def scaled(rows, factor):
    """Each row times ``factor``; a negative row fails its whole chunk."""
    bad = [r for r in rows if r < 0]
    if bad:
        raise ValueError(f"negative row {bad[0]}")
    return [r * factor for r in rows]


def where(rows):
    """(row, process id) for each row."""
    return [(r, os.getpid()) for r in rows]


def render_then_die(rows, options, keep):
    """Renders the first ``keep`` rows, then ends this worker process as a
    killed one ends: no result, no clean-up."""
    from vantor.runs import render_rows

    render_rows(rows.iloc[:keep], options)
    os._exit(1)
