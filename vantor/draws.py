"""Values a plan draws per row: numbers, lists and distributions.

A value is given as

- a number (or, for a text value, one text): every row gets it;
- a list: in a planned mode (regular, increment) every value in order, row
  after row (``snr`` keeps its own rule: each pair at every SNR); in
  mode="draw" a uniform choice per row;
- a dict naming one distribution:
  ``{"uniform": [lo, hi]}`` (for whole-number values: every integer from lo
  to hi alike), ``{"normal": [mean, std], "range": [lo, hi]}`` (the range
  is optional; a value drawn outside it is drawn again, so the values follow
  the normal distribution cut to the range), or ``{"choice": [values],
  "weights": [...]}`` (weights optional, any positive scale).

``parse`` checks a value once and returns a ``Dist``; ``Dist.draw`` draws n
values at once from a numpy Generator (no loop per row). Bad input is a
one-line ValueError or TypeError naming the key.
"""

import math
import numbers

import numpy as np

__all__ = ["Dist", "distinct", "parse"]

# Value kinds: real numbers, whole numbers and texts.
REAL, WHOLE, TEXT = "real", "whole", "text"
KINDS = (REAL, WHOLE, TEXT)
DISTRIBUTIONS = ("uniform", "normal", "choice")
# Rounds of redrawing values outside a normal's range before giving up: a
# range far out in the tail cannot be met this way.
MAX_REDRAWS = 200


def _is_number(x):
    return isinstance(x, numbers.Real) and not isinstance(x, (bool, np.bool_))


def _number(name, x, kind):
    if not _is_number(x):
        raise TypeError(f"{name} holds {x!r}: a number is needed")
    v = float(x)
    if not math.isfinite(v):
        raise ValueError(f"{name} holds {x!r}: a finite number is needed")
    if kind == WHOLE:
        if v != int(v):
            raise ValueError(f"{name} holds {x!r}: a whole number is needed")
        return int(v)
    return v


def _value(name, x, kind):
    if kind == TEXT:
        if not isinstance(x, str):
            raise TypeError(f"{name} holds {x!r}: a text is needed")
        return x
    return _number(name, x, kind)


def _pair(name, key, x, kind):
    if not isinstance(x, (list, tuple)) or len(x) != 2:
        raise ValueError(f"{name}: {key!r} takes a pair [a, b], got {x!r}")
    return tuple(_number(f"{name}[{key!r}]", v, kind) for v in x)


class Dist:
    """A checked value: ``kind`` (REAL, WHOLE, TEXT), ``form`` ("fixed",
    "list", "uniform", "normal", "choice") and its parameters."""

    def __init__(self, name, kind, form, values=(), weights=None, lo=None, hi=None, mean=None, std=None):
        self.name, self.kind, self.form = name, kind, form
        self.values = list(values)
        self.weights = weights
        self.lo, self.hi, self.mean, self.std = lo, hi, mean, std

    def __repr__(self):
        return f"Dist({self.name!r}, {self.form!r})"

    @property
    def fixed(self):
        """The one value every row gets, or None."""
        return self.values[0] if self.form == "fixed" else None

    def support(self):
        """(smallest, largest) value a draw can give; texts: None."""
        if self.kind == TEXT:
            return None
        if self.form in ("fixed", "list", "choice"):
            return min(self.values), max(self.values)
        return self.lo, self.hi

    def possible(self):
        """Every value a draw can give, for a list or choice (or fixed);
        None for a continuous or integer range."""
        if self.form in ("fixed", "list", "choice"):
            return list(dict.fromkeys(self.values))
        if self.form == "uniform" and self.kind == WHOLE and self.hi - self.lo < 64:
            return list(range(self.lo, self.hi + 1))
        return None

    def check(self, lo=None, hi=None, *, low_open=False, high_open=False, why=""):
        """Refuses a distribution that can give a value outside [lo, hi]
        (an end open when said); an unbounded normal needs a range within."""
        if self.kind == TEXT:
            return self
        a, b = self.support()
        if a is None or b is None:
            raise ValueError(f"{self.name}: a normal distribution here needs a 'range' within {_span(lo, hi)}{why}")
        bad = (lo is not None and (a < lo or (low_open and a == lo))) or (
            hi is not None and (b > hi or (high_open and b == hi))
        )
        if bad:
            shown = f"{a:g}" if a == b else f"{a:g}..{b:g}"
            ends = ("(" if low_open else "[") + _span(lo, hi) + (")" if high_open else "]")
            raise ValueError(f"{self.name} must lie in {ends}{why}, got {shown}")
        return self

    def draw(self, rng, n, *, cycle=False):
        """n values (a numpy array: float64, int64 or object for texts) drawn
        from ``rng``; a list cycles through its values in order when
        ``cycle`` (the planned modes), else it is a uniform choice. A fixed
        value draws nothing from ``rng``."""
        dtype = {REAL: np.float64, WHOLE: np.int64, TEXT: object}[self.kind]
        if self.form == "fixed":
            return np.full(n, self.values[0], dtype=dtype)
        if self.form in ("list", "choice"):
            values = np.array(self.values, dtype=dtype)
            if self.form == "list" and cycle:
                return values[np.arange(n) % len(values)]
            p = None if self.weights is None else self.weights
            return values[rng.choice(len(values), size=n, p=p)]
        if self.form == "uniform":
            if self.kind == WHOLE:
                return rng.integers(self.lo, self.hi, size=n, endpoint=True, dtype=np.int64)
            return rng.uniform(self.lo, self.hi, size=n)
        x = rng.normal(self.mean, self.std, size=n)
        if self.kind == WHOLE:
            x = np.rint(x)
        if self.lo is not None:
            out = (x < self.lo) | (x > self.hi)
            for _ in range(MAX_REDRAWS):
                k = int(np.count_nonzero(out))
                if not k:
                    break
                y = rng.normal(self.mean, self.std, size=k)
                if self.kind == WHOLE:
                    y = np.rint(y)
                x[out] = y
                out[out] = (y < self.lo) | (y > self.hi)
            else:
                raise ValueError(
                    f"{self.name}: the range {self.lo:g}..{self.hi:g} lies too far out in the normal distribution "
                    "to draw from it"
                )
        return x.astype(dtype)


def _span(lo, hi):
    return f"{'-inf' if lo is None else f'{lo:g}'}, {'inf' if hi is None else f'{hi:g}'}"


def parse(name, value, kind=REAL):
    """The checked ``Dist`` of ``value`` (see the module's text); ``name``
    names the key in messages ("snr", "clip['dbfs']")."""
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {KINDS}")
    if isinstance(value, dict):
        return _parse_dict(name, value, kind)
    if isinstance(value, (list, tuple)):
        if not value:
            raise ValueError(f"{name} is an empty list: give at least one value")
        return Dist(name, kind, "list", [_value(name, x, kind) for x in value])
    if isinstance(value, np.ndarray):
        return parse(name, value.tolist(), kind)
    return Dist(name, kind, "fixed", [_value(name, value, kind)])


def _parse_dict(name, d, kind):
    named = [k for k in d if k in DISTRIBUTIONS]
    unknown = [k for k in d if k not in DISTRIBUTIONS + ("range", "weights")]
    if unknown:
        raise ValueError(
            f"{name}: unknown key {unknown[0]!r}; a distribution is one of "
            f"{', '.join(map(repr, DISTRIBUTIONS))} (with 'range' for normal, 'weights' for choice)"
        )
    if len(named) != 1:
        raise ValueError(f"{name}: name exactly one of {', '.join(map(repr, DISTRIBUTIONS))}, got {sorted(d)!r}")
    form = named[0]
    extra = [k for k in d if k != form and k != {"normal": "range", "choice": "weights"}.get(form)]
    if extra:
        raise ValueError(f"{name}: {extra[0]!r} does not go with {form!r}")
    if kind == TEXT and form != "choice":
        raise ValueError(f"{name}: texts are drawn with 'choice', not {form!r}")
    if form == "uniform":
        lo, hi = _pair(name, "uniform", d["uniform"], kind)
        if lo > hi:
            raise ValueError(f"{name}: uniform [lo, hi] needs lo <= hi, got {lo:g} > {hi:g}")
        return Dist(name, kind, "uniform", lo=lo, hi=hi)
    if form == "normal":
        mean, std = _pair(name, "normal", d["normal"], REAL)
        if std < 0:
            raise ValueError(f"{name}: normal [mean, std] needs std >= 0, got {std:g}")
        lo = hi = None
        if "range" in d:
            lo, hi = _pair(name, "range", d["range"], REAL)
            if lo > hi:
                raise ValueError(f"{name}: range [lo, hi] needs lo <= hi, got {lo:g} > {hi:g}")
            if kind == WHOLE and math.floor(hi) < math.ceil(lo):
                raise ValueError(f"{name}: range [{lo:g}, {hi:g}] holds no whole number")
            if std == 0 and not lo <= (round(mean) if kind == WHOLE else mean) <= hi:
                raise ValueError(f"{name}: normal with std 0 gives {mean:g}, outside its range [{lo:g}, {hi:g}]")
        return Dist(name, kind, "normal", lo=lo, hi=hi, mean=mean, std=std)
    values = d["choice"]
    if not isinstance(values, (list, tuple)) or not values:
        raise ValueError(f"{name}: 'choice' takes a non-empty list of values, got {values!r}")
    values = [_value(f"{name}['choice']", x, kind) for x in values]
    weights = None
    if "weights" in d:
        w = d["weights"]
        if not isinstance(w, (list, tuple)) or len(w) != len(values):
            raise ValueError(f"{name}: 'weights' needs one number per value ({len(values)}), got {w!r}")
        w = np.array([_number(f"{name}['weights']", x, REAL) for x in w])
        if (w < 0).any():
            raise ValueError(f"{name}: 'weights' must not be negative, got {d['weights']!r}")
        if w.sum() <= 0:
            raise ValueError(f"{name}: 'weights' are all zero")
        weights = w / w.sum()
    return Dist(name, kind, "choice", values, weights)


def distinct(rng, n_values, n, k, first=None):
    """k distinct indices below n_values for each of n rows (an n x k int64
    array), uniformly drawn without a loop per row: the j-th index of a row
    is drawn below n_values - j and moved past the indices the row already
    holds. ``first`` (n indices) fixes column 0 instead of drawing it."""
    out = np.empty((n, k), dtype=np.int64)
    taken = np.empty((n, 0), dtype=np.int64)
    for j in range(k):
        if j == 0 and first is not None:
            r = np.asarray(first, dtype=np.int64)
        else:
            r = rng.integers(0, n_values - j, size=n) if n else np.zeros(0, dtype=np.int64)
            for c in range(taken.shape[1]):  # ascending, so that every shift is counted
                r = r + (r >= taken[:, c])
        out[:, j] = r
        if j + 1 < k:
            taken = np.sort(np.column_stack([taken, r]), axis=1)
    return out
