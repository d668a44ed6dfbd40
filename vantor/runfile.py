"""Run files: the YAML that names a whole data-set run (inputs, output
folder, SNRs and the run options), read and checked key by key, and the wave
files its inputs name.

Every refusal is a RunFileError naming the file and the key at fault; the
values are checked by the rules of vantor.checks, as the Python API checks
them. The keys past the first ones are keywords of vantor.runs.plan (and
``format`` of render): absent from a run file, they are absent from its run
and the plan takes its own default, so a run file without them plans and
renders exactly as before. Their distributions (YAML mappings such as
``{uniform: [-5, 20]}``) are checked by vantor.draws' parser; what depends on
several keys (``n_rows`` with mode draw, ``p_reverb`` with ``rir``) the plan
checks, naming the keyword.
"""

import difflib
import os
import stat
from pathlib import Path

from vantor.checks import (
    CLIPPING,
    DRAW,
    INCREMENT,
    LEVEL_UNITS,
    MAX_RATE,
    MIN_RATE,
    NOISE_FILLS,
    NOISE_OFFSETS,
    REGULAR,
    SNR_LEVELS,
    SNR_REFS,
    TARGETS,
    flag,
    mode_names,
    seed,
    snr_values,
)
from vantor.records import read_regular

__all__ = ["RunFileError", "read_run_file", "run_inputs", "RUN_KEYS", "DEFAULTS", "HELP"]

RUN_KEYS = (
    "clean",
    "noise",
    "output",
    "snr",
    "mode",
    "seed",
    "noise_offset",
    "snr_level",
    "clipping",
    "targets",
    "resample_rate",
)
# Keywords of vantor.runs.plan, passed on when the run file gives them.
PLAN_KEYS = (
    "n_rows",
    "level",
    "level_unit",
    "segment_s",
    "gap_s",
    "splits",
    "split_by",
    "speaker_pattern",
    "rir",
    "p_reverb",
    "rir_channel",
    "target",
    "early_ms",
    "snr_ref",
    "reverb_noise",
    "n_noises",
    "noise_fill",
    "rate",
    "clip",
    "bandwidth",
    "codec",
    "packet_loss",
)
# Keywords of render, kept beside a plan file for `vantor render`.
RENDER_KEYS = ("format",)
RUN_KEYS += PLAN_KEYS + RENDER_KEYS
REQUIRED_KEYS = ("clean", "noise", "output", "snr")


class RunFileError(ValueError):
    """A run file that cannot be used; the message names the file and the key."""


class _RunFileTypeError(RunFileError, TypeError):
    """A run file value of the wrong type (a text where a number belongs)."""


def _shown(value):
    """A value for a message, cut short: a run file may hold huge lists."""
    import reprlib

    r = reprlib.Repr()
    r.maxlevel, r.maxlist, r.maxdict, r.maxstring, r.maxother = 3, 6, 6, 80, 80
    return r.repr(value)


def _check_events(text, path):
    """Walks the YAML events of a run file before anything is built from them:
    aliases are refused (a few lines of them can expand to billions of values,
    or to a value holding itself) and so is a key given twice."""
    import yaml

    stack, key, seen = [], None, set()  # stack: [is mapping, next node is a key]
    for event in yaml.parse(text, Loader=yaml.SafeLoader):
        if isinstance(event, yaml.AliasEvent):
            where = f"key {_shown(key)}: " if key is not None else ""
            raise RunFileError(
                f"{path}: {where}YAML aliases (*{event.anchor}) are not allowed in a run file "
                f"(line {event.start_mark.line + 1}); write the value out"
            )
        if isinstance(event, (yaml.ScalarEvent, yaml.MappingStartEvent, yaml.SequenceStartEvent)):
            is_key = bool(stack) and stack[-1][0] and stack[-1][1]
            if stack and stack[-1][0]:
                stack[-1][1] = not is_key
            if is_key and len(stack) == 1:
                key = event.value if isinstance(event, yaml.ScalarEvent) else None
                if key is not None and key in seen:
                    raise RunFileError(f"{path}: key {_shown(key)} is given twice (line {event.start_mark.line + 1})")
                seen.add(key)
            if not isinstance(event, yaml.ScalarEvent):
                stack.append([isinstance(event, yaml.MappingStartEvent), True])
        elif isinstance(event, (yaml.MappingEndEvent, yaml.SequenceEndEvent)):
            stack.pop()


def _wave_list(value, base, key):
    """A wave list input from the run file, its relative paths made absolute
    against the run file's folder."""
    if isinstance(value, str):
        if not value:
            raise RunFileError(f"key {key!r}: empty path")
        return str(base / Path(value).expanduser()) if not os.path.isabs(value) else value
    if isinstance(value, list) and value:
        return [_wave_list(v, base, key) for v in value]
    raise RunFileError(f"key {key!r}: expected a path or a non-empty list of paths, got {_shown(value)}")


def _choice(options):
    def check(value, base, key):
        if value not in options:
            raise RunFileError(f"key {key!r}: expected one of {', '.join(map(repr, options))}, got {_shown(value)}")
        return value

    return check


def _snr(value, base, key):
    if isinstance(value, dict):  # a distribution, drawn per row
        return _drawn()(value, base, key)
    values = value if isinstance(value, list) else [value]
    if not values:
        raise RunFileError(f"key {key!r}: expected a number or a list of numbers, got {_shown(value)}")
    try:
        snr_values(values, f"key {key!r}")
    except TypeError as exc:
        raise _RunFileTypeError(str(exc)) from None
    except (ValueError, OverflowError) as exc:
        raise RunFileError(str(exc)) from None
    return values


def _output(value, base, key):
    if not isinstance(value, str) or not value:
        raise RunFileError(f"key {key!r}: expected a folder path, got {_shown(value)}")
    return os.path.normpath(base / Path(value).expanduser())


def _seed(value, base, key):
    try:
        return seed(value)
    except (TypeError, ValueError):
        raise RunFileError(f"key {key!r}: expected a non-negative integer, got {_shown(value)}") from None


def _flag(value, base, key):
    try:
        return flag(key, value)
    except TypeError:
        raise RunFileError(f"key {key!r}: expected true or false, got {_shown(value)}") from None


def _rate(value, base, key):
    if not isinstance(value, int) or isinstance(value, bool) or not MIN_RATE <= value <= MAX_RATE:
        raise RunFileError(
            f"key {key!r}: expected a whole number of Hz from {MIN_RATE} to {MAX_RATE}, got {_shown(value)}"
        )
    return value


def _drawn(kind="real"):
    """A number, a list or a distribution mapping, checked by vantor.draws'
    parser and kept as written (the plan parses it again)."""

    def check(value, base, key):
        from vantor import draws

        if not isinstance(value, (int, float, list, dict)) or isinstance(value, bool):
            raise _RunFileTypeError(
                f"key {key!r}: expected a number, a list or a distribution such as {{uniform: [lo, hi]}}, "
                f"got {_shown(value)}"
            )
        try:
            draws.parse(f"key {key!r}", value, kind)
        except TypeError as exc:
            raise _RunFileTypeError(str(exc)) from None
        except ValueError as exc:
            raise RunFileError(str(exc)) from None
        return value

    return check


def _whole(low):
    def check(value, base, key):
        if not isinstance(value, int) or isinstance(value, bool) or value < low:
            raise RunFileError(f"key {key!r}: expected a whole number >= {low}, got {_shown(value)}")
        return value

    return check


def _seconds(value, base, key):
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise _RunFileTypeError(f"key {key!r}: expected a number of seconds, got {_shown(value)}")
    from vantor import segments

    try:
        segments.check(value) if key == "segment_s" else segments.check(10.0, value)
    except ValueError as exc:
        raise RunFileError(f"key {key!r}: {exc}") from None
    return value


def _splits(value, base, key):
    from vantor.splits import check_splits

    if not isinstance(value, dict):
        raise _RunFileTypeError(f"key {key!r}: expected a mapping of split names to fractions, got {_shown(value)}")
    try:
        check_splits(value)
    except (TypeError, ValueError) as exc:
        raise RunFileError(f"key {key!r}: {exc}") from None
    return value


def _split_by(value, base, key):
    from vantor.splits import check_split_by

    if not isinstance(value, (str, list)):
        raise _RunFileTypeError(f"key {key!r}: expected a word or a list of words, got {_shown(value)}")
    try:
        check_split_by(value)
    except (TypeError, ValueError) as exc:
        raise RunFileError(f"key {key!r}: {exc}") from None
    return value


def _pattern(value, base, key):
    import re

    if not isinstance(value, str):
        raise _RunFileTypeError(f"key {key!r}: expected a regular expression (text), got {_shown(value)}")
    try:
        groups = re.compile(value).groups
    except re.error as exc:
        raise RunFileError(f"key {key!r}: not a regular expression ({exc})") from None
    if groups < 1:
        raise RunFileError(f"key {key!r}: {value!r} has no group: put the speaker in parentheses")
    return value


def _number(low, high=None):
    def check(value, base, key):
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise _RunFileTypeError(f"key {key!r}: expected a number, got {_shown(value)}")
        if not low <= value <= (float("inf") if high is None else high):
            span = f"from {low:g} to {high:g}" if high is not None else f">= {low:g}"
            raise RunFileError(f"key {key!r}: expected a number {span}, got {_shown(value)}")
        return value

    return check


def _degradation(value, base, key):
    """A mapping of the degradation's settings, each a number, list, text or
    distribution; what they must hold together the plan checks."""
    from vantor import draws
    from vantor.plan_features import DEGRADATION_KEYS

    allowed = DEGRADATION_KEYS[key]
    if not isinstance(value, dict):
        raise _RunFileTypeError(
            f"key {key!r}: expected a mapping of its settings ({', '.join(allowed)}), got {_shown(value)}"
        )
    for k, v in value.items():
        if k not in allowed:
            raise RunFileError(f"key {key!r}: unknown setting {_shown(k)}; it takes {', '.join(allowed)}")
        text = k in ("name", "fill")
        try:
            draws.parse(f"key {key!r}[{k!r}]", v, draws.TEXT if text else draws.REAL)
        except TypeError as exc:
            raise _RunFileTypeError(str(exc)) from None
        except ValueError as exc:
            raise RunFileError(str(exc)) from None
    return value


def _format(value, base, key):
    from vantor.runs import FORMATS

    return _choice(FORMATS)(value, base, key)


CHECKS = {
    "clean": _wave_list,
    "noise": _wave_list,
    "output": _output,
    "snr": _snr,
    "mode": _choice((*mode_names(), DRAW)),
    "seed": _seed,
    "noise_offset": _choice(NOISE_OFFSETS),
    "snr_level": _choice(SNR_LEVELS),
    "clipping": _choice(CLIPPING),
    "targets": _flag,
    "resample_rate": _rate,
    "n_rows": _whole(0),
    "level": _drawn(),
    "level_unit": _choice(LEVEL_UNITS),
    "segment_s": _seconds,
    "gap_s": _seconds,
    "splits": _splits,
    "split_by": _split_by,
    "speaker_pattern": _pattern,
    "rir": _wave_list,
    "p_reverb": _number(0, 1),
    "rir_channel": _whole(0),
    "target": _choice(TARGETS),
    "early_ms": _number(0),
    "snr_ref": _choice(SNR_REFS),
    "reverb_noise": _flag,
    "n_noises": _drawn("whole"),
    "noise_fill": _choice(NOISE_FILLS),
    "rate": _drawn("whole"),
    "clip": _degradation,
    "bandwidth": _degradation,
    "codec": _degradation,
    "packet_loss": _degradation,
    "format": _format,
}
DEFAULTS = {
    "mode": REGULAR,
    "seed": None,
    "noise_offset": NOISE_OFFSETS[0],
    "snr_level": SNR_LEVELS[0],
    "clipping": CLIPPING[0],
    "targets": False,
    "resample_rate": None,
}


def read_run_file(path):
    """Reads and checks a run file (a YAML mapping); returns a dict with every
    key of ``RUN_KEYS`` (defaults filled in, paths absolute) and ``source``,
    the run file's name for messages.

    Raises RunFileError naming the file and the first key at fault.
    """
    import yaml

    path = Path(path)
    raw = read_regular(path, "run file", RunFileError)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise RunFileError(f"{path}: not a UTF-8 text file") from None
    try:
        _check_events(text, path)
        data = yaml.safe_load(text)
    except yaml.YAMLError as exc:
        where = getattr(exc, "problem_mark", None)
        at = f" (line {where.line + 1})" if where is not None else ""
        raise RunFileError(f"{path}: not valid YAML{at}") from None
    if not isinstance(data, dict):
        raise RunFileError(f"{path}: expected a mapping of keys ({', '.join(REQUIRED_KEYS)}, ...)")
    for key in data:
        if key not in RUN_KEYS:
            near = difflib.get_close_matches(str(key), RUN_KEYS, n=1)
            hint = f" (did you mean {near[0]!r}?)" if near else ""
            raise RunFileError(f"{path}: unknown key {_shown(key)}{hint}")
    for key in REQUIRED_KEYS:
        if key not in data:
            raise RunFileError(f"{path}: missing key {key!r}")
    base = path.resolve().parent
    run = dict(DEFAULTS, source=str(path))
    for key, value in data.items():
        if value is None and key in DEFAULTS:
            continue  # an empty entry means the default
        try:
            run[key] = CHECKS[key](value, base, key)
        except RunFileError as exc:
            raise type(exc)(f"{path}: {exc}") from None
    return run


def _expand_lists(value, where, open_lists=()):
    """``value`` with each ".txt" list file replaced by its entries, relative
    ones taken from the list's own folder, as the run file's own paths are
    (check_input, for the Python API, takes them from the working folder)."""
    if isinstance(value, list):
        return [_expand_lists(v, where, open_lists) for v in value]
    try:
        st = os.stat(value)
    except (OSError, ValueError):
        return value
    if not stat.S_ISREG(st.st_mode) or Path(value).suffix != ".txt":
        return value
    if (st.st_dev, st.st_ino) in open_lists:
        raise RunFileError(f"{where}: the list file {value} names itself (through the lists it names)")
    import locale

    try:
        text = read_regular(value, "list file", RunFileError).decode(locale.getpreferredencoding(False))
    except UnicodeDecodeError as exc:
        raise RunFileError(f"{where}: the list file {value} is not text ({exc.reason})") from None
    base = os.path.dirname(value)
    inner = open_lists + ((st.st_dev, st.st_ino),)
    lines = [line.strip() for line in text.strip().splitlines()]
    return [_expand_lists(os.path.join(base, line), where, inner) for line in lines if line]


def run_inputs(run, key):
    """The wave files a run file's input ``key`` names; a RunFileError naming
    the file and the key when some are missing or none is found."""
    from vantor.Wavora import check_input

    value = run[key]
    where = f"{run.get('source', 'run file')}: key {key!r}"
    found, wrong = check_input(_expand_lists(value, where))
    if wrong:
        raise RunFileError(f"{where}: not a wave file or folder: {wrong[0]}")
    if not found:
        raise RunFileError(f"{where}: no wave files found in {_shown(value)}")
    return found


HELP = f"""\
run file (YAML; relative paths are relative to its folder):
  clean, noise    a folder, a wave file, a .txt list of files (its relative
                  paths from its own folder), or a list of these
  output          the folder to write into
  snr             a number or a list of numbers (dB), or a distribution drawn
                  per row: {{uniform: [lo, hi]}}, {{normal: [mean, std], range:
                  [lo, hi]}} or {{choice: [values], weights: [w, ...]}}
  mode            {REGULAR} (default), {INCREMENT} or {DRAW} (n_rows rows, each
                  drawing its files and values; a list is a uniform choice)
  seed            a non-negative integer: the same plan on every machine
  noise_offset    {NOISE_OFFSETS[0]} (default) or {NOISE_OFFSETS[1]}
  snr_level       {SNR_LEVELS[0]} (default) or {SNR_LEVELS[1]} (speech level, ITU-T P.56)
  clipping        {CLIPPING[0]} (default), {CLIPPING[1]} or {CLIPPING[2]}
  targets         true to write the clean and noise targets too (default false)
  resample_rate   output rate in Hz (default: the configured one)
  n_rows          with mode {DRAW}: the number of rows
  level           the mixture's level: a number, list or distribution
  level_unit      {LEVEL_UNITS[0]} (dBFS, default) or {LEVEL_UNITS[1]} (BS.1770 loudness)
  segment_s       seconds of every output, clean files joined to fill it
  gap_s           with segment_s: seconds of zeros between joined files (default 0)
  splits          {{name: fraction, ...}}: held-out splits in <output>/<name>/
  split_by        what no two splits share: speaker (default), file, noise or a list
  speaker_pattern a regular expression whose first group, found in a clean
                  path, is the speaker (default: the clean file's folder)
  rir             room responses (as clean and noise): rows in a room are
                  convolved with one drawn response
  p_reverb        the share of rows in a room (default 1)
  rir_channel     the channel of the response files, from 0 (default 0)
  target          the clean target of a reverberant row: {TARGETS[0]} (default),
                  {TARGETS[1]} (direct path and early_ms of reflections) or {TARGETS[2]}
  early_ms        milliseconds of early reflections (default 50)
  snr_ref         the SNR is set against the {SNR_REFS[0]}'s speech (default) or the {SNR_REFS[1]}
  reverb_noise    true: the noises are convolved with a second response of the room
  n_noises        noises a row, each at its own SNR: a number, list or distribution
  noise_fill      a short noise {NOISE_FILLS[0]}s (default) or continues with further
                  noise files ({NOISE_FILLS[1]})
  rate            each row's rate in Hz: a number, list or distribution
  clip            {{p, dbfs | quantile}}: clip the mixture (p: the share of rows)
  bandwidth       {{p, rate}}: down to that rate and back up
  codec           {{p, name, bitrate | quality}}: mp3, opus, vorbis or gsm round trip
  packet_loss     {{p, rate, packet_ms, max_burst, fill}}: lost packets as zeros or repeats
  format          the files written: wav16 (default), wav24, float, flac or flac24
"""
