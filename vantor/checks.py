"""Checks and choices of the values the synthesizer, plans, renders, run
files, the command line and the scorer share.

One rule per value, so that every way into a data set accepts and refuses
the same values with the same words; the words of each choice are written
here only, the other modules import them. The native synthesizer calls
these too.
"""

import math
import operator
import os
import sys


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


# ------------------------------------------------------------------ choices

# Each tuple lists a value's choices, the default first.

# Synthesis modes, each under its full and its short name.
MODES = {"reg": "regular", "regular": "regular", "inc": "increment", "increment": "increment"}
REGULAR, INCREMENT = MODES["reg"], MODES["inc"]
# A plan's rows drawn from its inputs, n_rows of them (plans only: syn has
# no such mode).
DRAW = "draw"
# What a row's level is set in: RMS in dBFS, or BS.1770 loudness in LUFS.
LEVEL_UNITS = RMS, LUFS = ("rms", "lufs")
# The speech a reverberant row's clean target holds, and what its SNR is
# set against: the speech as mixed, or that target.
TARGETS = DRY, EARLY, REVERBERANT = ("dry", "early", "reverberant")
SNR_REFS = MIXTURE, TARGET = ("mixture", "target")
# A noise shorter than its speech: looped, or joined with further noise files.
NOISE_FILLS = LOOP, CONCAT = ("loop", "concat")
# The codecs a mixture may go through, and what fills a lost packet.
CODECS = ("mp3", "opus", "vorbis", "gsm")
LOSS_FILLS = ("zeros", "repeat")
# Where a row's noise starts: its first sample, or a drawn one.
NOISE_OFFSETS = START, RANDOM = ("start", "random")
# What an SNR is set against: the clean signal's mean power, or its ITU-T
# P.56 active speech level.
SNR_LEVELS = POWER, ACTIVE = ("power", "active")
# What a render does with samples past full scale.
CLIPPING = SATURATE, RESCALE, ERROR = ("saturate", "rescale", "error")
# A failing row stops the render, or is recorded in the manifest.
ON_ERROR = RAISE, RECORD = ("raise", "record")
# What a scored pair of another length than its reference gets: NaN with
# the reason (an error), cut to the shorter, or the shorter padded with zeros.
LENGTH_MODES = (ERROR, TRIM, PAD) = (ERROR, "trim", "pad")
# The measures a scorer can be asked for.
METRICS = (
    "PESQ",
    "PESQ-NB",
    "STOI",
    "ESTOI",
    "SDR",
    "SI-SDR",
    "CSIG",
    "CBAK",
    "COVL",
    "SSNR",
    "LSD",
    "DNSMOS-SIG",
    "DNSMOS-BAK",
    "DNSMOS-OVRL",
    "DNSMOS-P808",
)
# The metrics that score a file alone, without a clean reference.
NO_REFERENCE = ("DNSMOS-SIG", "DNSMOS-BAK", "DNSMOS-OVRL", "DNSMOS-P808")
# A manifest row's status: its files written by this or an earlier attempt,
# skipped by an older vantor's resume, or failed (with the reason).
STATUSES = WRITTEN, SKIPPED, FAILED = ("written", "skipped", "failed")
# The statuses of a row whose files are on disk.
DONE = (WRITTEN, SKIPPED)
# The run rate in Hz: above the highest rate audio interfaces use, a rate only
# multiplies the memory a row takes (a 1 s clip at 4 GHz is 16 GB).
MIN_RATE, MAX_RATE = 1, 768_000


def mode_names():
    """The mode names, each full name before its short one."""
    return tuple(dict.fromkeys(n for short, full in MODES.items() for n in (full, short)))


def choice(name, value, allowed):
    """``value`` when it is one of ``allowed``; a ValueError naming ``name`` otherwise."""
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}; got {value!r}")
    return value


def _is_bool(value):
    import numpy as np

    return isinstance(value, (bool, np.bool_))


def flag(name, value):
    """A True or False given as such (numpy's too); a TypeError otherwise."""
    if not _is_bool(value):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def seed(value):
    """A seed: None (numpy's global generator) or a non-negative integer."""
    if value is None:
        return None
    if _is_bool(value) or not hasattr(type(value), "__index__"):
        raise TypeError(f"seed must be an integer or None, got {value!r}")
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"seed must not be negative, got {value}")
    return value


def resample_rate(rate, name="CoreConfig.waveform['resample_rate']"):
    """A run rate in whole Hz, 0 for none (each file at its own rate)."""
    if not rate:
        return 0
    if float(rate) != int(rate) or int(rate) < 1:
        raise ValueError(f"{name} must be a positive whole number of Hz, got {rate!r}")
    return int(rate)


def cpu_cores(cores, name="CoreConfig.device['cpu_cores']"):
    """A worker count: an integer (numpy's too), at least 1."""
    if _is_bool(cores) or not hasattr(type(cores), "__index__"):
        raise TypeError(f"{name} must be an integer, not {type(cores).__name__}")
    cores = operator.index(cores)
    if cores < 1:
        raise ValueError(f"{name} must be at least 1")
    return cores


def worker_count():
    """CoreConfig.device["cpu_cores"] when the configuration is loaded (it is
    not loaded for it: loading prints), else the machine's cores."""
    setora = sys.modules.get("vantor.Setora")
    if setora is None:
        return os.cpu_count() or 1
    return cpu_cores(setora.CoreConfig.device["cpu_cores"])


def check_metrics(metrics):
    """The metric names as a tuple; a one-line error for anything else."""
    if isinstance(metrics, (str, bytes)):
        raise TypeError(f"metrics: give a sequence of names such as ['PESQ', 'STOI'], not the text {metrics!r}")
    try:
        names = tuple(metrics)
    except TypeError:
        raise TypeError(f"metrics: give a sequence of names, not {type(metrics).__name__}") from None
    if not names:
        raise ValueError(f"metrics: name at least one of {', '.join(METRICS)}")
    for name in names:
        if name not in METRICS:
            raise ValueError(f"metrics: unknown metric {name!r}; choose from {', '.join(METRICS)}")
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise ValueError(f"metrics: {', '.join(repeated)} named twice")
    return names


def check_length(length):
    """A length mode: one of LENGTH_MODES."""
    if not isinstance(length, str) or length not in LENGTH_MODES:
        raise ValueError(
            f"length: expected {', '.join(map(repr, LENGTH_MODES[:-1]))} or {LENGTH_MODES[-1]!r}, got {length!r}"
        )
    return length
