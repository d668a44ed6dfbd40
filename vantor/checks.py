"""Checks of the values the synthesizer, plans, renders and run files share.

One rule per value, so that every way into a data set accepts and refuses
the same values with the same words. The native synthesizer calls these too.
"""

import math
import operator


def snr_values(snrs, name):
    """SNRs as one homogeneous list: all ints when every value is an integer,
    else all floats. ``name`` says where they came from, for the messages.

    Text is refused (float("5") would pass it as a number, and "10" read as a
    list would be the SNRs 1 and 0), so is anything that is not a number
    (None, a complex, a list: TypeError) and a NaN or infinite number, which
    cannot scale a noise (ValueError)."""
    items = list(snrs)
    for x in items:
        if isinstance(x, (str, bytes, bytearray)):
            raise TypeError(_not_a_number(name, x))
    number = operator.index if all(hasattr(type(x), "__index__") for x in items) else float
    values = []
    for x in items:
        try:
            v = number(x)
        except TypeError:
            raise TypeError(_not_a_number(name, x)) from None
        if not math.isfinite(float(v)):
            raise ValueError(_not_finite(name, x))
        values.append(v)
    return values


def snr_value(x, name):
    """One SNR by the rule of ``snr_values``, as a float."""
    if isinstance(x, (str, bytes, bytearray)):
        raise TypeError(_not_a_number(name, x))
    try:
        v = float(operator.index(x) if hasattr(type(x), "__index__") else x)
    except TypeError:
        raise TypeError(_not_a_number(name, x)) from None
    if not math.isfinite(v):
        raise ValueError(_not_finite(name, x))
    return v


def _not_a_number(name, x):
    return f"{name} holds {x!r}: SNR values must be numbers"


def _not_finite(name, x):
    return f"{name} holds {x!r}: an SNR must be a finite number of dB"
