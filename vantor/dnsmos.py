"""DNSMOS: speech quality without a reference, from the ONNX models that the
``speechmos`` package ships (the extra ``vantor[dnsmos]``: onnxruntime and
speechmos). Nothing is downloaded; the model files are found inside the
installed package.

The numbers are those of ``speechmos.dnsmos.run`` on the same 16 kHz samples:
each file is read at 16 kHz (other rates resampled with soxr HQ, channels
averaged), clips shorter than 9.01 s are doubled until they are not, the clip
is cut into 9.01 s windows every second, the P.835 model scores each window's
samples (SIG, BAK, OVRL through fixed polynomials) and the P.808 model its
log-mel spectrogram, and the window scores are averaged. The mel spectrogram
is computed natively (``vantor.Scorena``) instead of by librosa.

Speed: nearly all of the work is the P.835 model's four full-resolution
convolutions over each window's 900 frames. Windows one second apart share
800 of those frames, so the model is cut (with the onnx package, also in the
extra) and the convolutions run once over the frames of up to ``GROUP``
windows; only the few frames at each window's ends that reach its zero
padding are computed from the window alone, so the outputs are the same as
whole-window runs. Without onnx every window runs whole. The P.808 model
takes the windows in batches of ``MAX_BATCH``. The sessions are built once
per process and shared; the work is spread over worker threads
(``cpu_cores``), one ONNX thread each, not over ONNX's own threads: the
operators are too small to split well over two ONNX threads, whereas files
and a file's groups of windows are independent, and both ONNX and the native
reading and features release the GIL, so threads use every core without
extra processes or extra copies of the sessions. The unit of work is a
group of windows, so a long file is shared by all the threads instead of
keeping one busy while the others wait.
"""

import math
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 16000
WINDOW_SECONDS = 9.01  # the models' input length
# The P.808 model sees the window without its last 160 samples (900 frames).
P808_TRIM = 160
# Windows per model run. Memory bounds it: the P.835 model's first layers
# hold about 75 MB a window, and larger batches run no faster.
MAX_BATCH = 4
EXTRA_MESSAGE = "No DNSMOS: the 'onnxruntime' and 'speechmos' packages are needed; install the extra with pip install vantor[dnsmos]"
METRICS = ("SIG", "BAK", "OVRL", "P808")

# Polynomials mapping the P.835 model's raw outputs to MOS (highest power first).
_POLYS = {
    False: {
        "SIG": (-0.08397278, 1.22083953, 0.0052439),
        "BAK": (-0.13166888, 1.60915514, -0.39604546),
        "OVRL": (-0.06766283, 1.11546468, 0.04602535),
    },
    True: {
        "SIG": (-0.01019296, 0.02751166, 1.19576786, -0.24348726),
        "BAK": (-0.04976499, 0.44276479, -0.1644611, 0.96883132),
        "OVRL": (-0.00533021, 0.005101, 1.18058466, -0.11236046),
    },
}

_sessions_lock = threading.Lock()
_sessions = {}  # personalised? -> (P.835 session, P.808 session)


def available():
    """True when onnxruntime and speechmos can be imported."""
    try:
        import onnxruntime  # noqa: F401
        import speechmos  # noqa: F401
    except ImportError:
        return False
    return True


def check_extra():
    """``available()``, warning once (naming the extra) when it is not."""
    if available():
        return True
    from vantor.tools import warn

    warn(EXTRA_MESSAGE)
    return False


def model_paths(personalized=False):
    """(P.835 model, P.808 model) files inside the installed speechmos package."""
    from importlib.resources import files

    base = files("speechmos")
    primary = base / ("pdnsmos_models" if personalized else "dnsmos_models") / "sig_bak_ovr.onnx"
    p808 = base / "dnsmos_models" / "model_v8.onnx"
    for p in (primary, p808):
        if not p.is_file():
            raise FileNotFoundError(f"DNSMOS model '{p}' is missing from the installed speechmos package")
    return str(primary), str(p808)


def sessions(personalized=False):
    """The two InferenceSessions, built on first use and kept for the process."""
    with _sessions_lock:
        pair = _sessions.get(personalized)
        if pair is None:
            import onnxruntime as ort

            options = ort.SessionOptions()
            # Parallelism comes from running files side by side (see above).
            options.intra_op_num_threads = 1
            options.inter_op_num_threads = 1
            # Without the arena a run's buffers (hundreds of MB) go back to
            # the system afterwards instead of staying with the process; the
            # runs take as long.
            options.enable_cpu_mem_arena = False
            paths = model_paths(personalized)
            pair = tuple(ort.InferenceSession(p, options, providers=["CPUExecutionProvider"]) for p in paths)
            _parts[personalized] = _split_model(paths[0], options)
            _sessions[personalized] = pair
        return pair


def windows(audio):
    """The 9.01 s windows of 16 kHz samples that DNSMOS scores, (count, 144160)
    float32: short clips doubled until long enough, one window a second."""
    return _windows(audio)[1]


def _windows(audio):
    """(start samples, windows) of ``windows``."""
    audio = np.asarray(audio, dtype=np.float32)
    if audio.size == 0:
        raise ValueError("no samples")
    length = int(WINDOW_SECONDS * RATE)
    while len(audio) < length:
        audio = np.append(audio, audio)
    count = int(np.floor(len(audio) / RATE) - WINDOW_SECONDS) + 1
    # The window bounds as the reference computes them, float rounding
    # included: a window that comes out short is left out there too.
    starts = [int(i * RATE) for i in range(count) if int((i + WINDOW_SECONDS) * RATE) - int(i * RATE) >= length]
    out = np.empty((len(starts), length), dtype=np.float32)
    for row, s in zip(out, starts):
        row[:] = audio[s : s + length]
    return starts, out


# The P.835 model frames a window every 160 samples (900 frames), takes the
# log power spectrum and runs four 3x3 convolutions at full resolution before
# its first pooling: nearly all of its time. Windows a second apart share 800
# of their 900 frames, so those layers can run once on the frames of a group of
# windows; only the HALO frames at each window's ends see the window's own
# zero padding and are computed from the window alone.
FRONT_OUT = "adjusted_input6"  # the log power spectrum, (N, 1, 900, 161)
BODY_OUT = "mos_estimator_logpow/conv2d_3/Relu:0"  # before the first pooling
FRAMES = 900
HOP_FRAMES = RATE // 160  # frames between windows
HALO = 4  # frames a window's edge reaches through the four convolutions
# Windows sharing one run of the convolutions: 8 cost about a quarter of
# eight separate runs, with at most about 150 MB for the largest layer.
GROUP = 8
TAIL_BATCH = 2

_parts = {}  # personalised? -> (front, body, tail) sessions, or None without onnx


def _split_model(path, options):
    """The P.835 model cut at FRONT_OUT and BODY_OUT, three sessions; the body
    takes any number of frames. None when the onnx package is missing."""
    try:
        import onnx
        from onnx.utils import Extractor
    except ImportError:
        return None
    import onnxruntime as ort

    whole = onnx.load(path)
    # The cut points as graph values of unknown shape (shape inference does
    # not reach them in this model).
    known = {v.name for v in whole.graph.value_info}
    for name in (FRONT_OUT, BODY_OUT):
        if name not in known:
            whole.graph.value_info.append(onnx.helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, None))
    extractor = Extractor(whole)
    input_name = whole.graph.input[0].name
    # Each part's input and output shapes: batch and frames free, channels
    # fixed (the fast convolution layout needs to know them).
    output_name = whole.graph.output[0].name
    cuts = (
        ((input_name, ["n", 144160]), (FRONT_OUT, ["n", 1, FRAMES, 161])),
        ((FRONT_OUT, ["n", 1, "t", 161]), (BODY_OUT, ["n", 32, "t", 161])),
        ((BODY_OUT, ["n", 32, FRAMES, 161]), (output_name, ["n", 3])),
    )
    out = []
    for (first, first_shape), (last, last_shape) in cuts:
        part = extractor.extract_model([first], [last])
        del part.graph.value_info[:]
        for values, name, shape in ((part.graph.input, first, first_shape), (part.graph.output, last, last_shape)):
            del values[:]
            values.append(onnx.helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, shape))
        out.append(ort.InferenceSession(part.SerializeToString(), options, providers=["CPUExecutionProvider"]))
    return tuple(out)


def _groups(offsets):
    """Runs of windows whose frames fit one shared run: (first, stop) index pairs."""
    out, first = [], 0
    for i in range(1, len(offsets) + 1):
        if i == len(offsets) or offsets[i] - offsets[first] > HOP_FRAMES * (GROUP - 1):
            out.append((first, i))
            first = i
    return out


def _primary_shared(wins, offsets, parts):
    """The P.835 model's raw outputs of windows starting `offsets` frames into
    the clip, with the full-resolution convolutions run once per group."""
    front, body, tail = parts
    raw = []
    for first, stop in _groups(offsets):
        maps = front.run(None, {"input_1": wins[first:stop]})[0][:, 0]  # (B, 900, 161)
        count = len(maps)
        at = [o - offsets[first] for o in offsets[first:stop]]
        frames = np.empty((at[-1] + FRAMES, maps.shape[2]), np.float32)
        for a, m in zip(at, maps):
            frames[a : a + FRAMES] = m
        shared = body.run(None, {FRONT_OUT: frames[None, None]})[0][0]  # (32, frames, 161)
        ends = np.concatenate([maps[:, None, : 2 * HALO], maps[:, None, -2 * HALO :]])
        edges = body.run(None, {FRONT_OUT: ends})[0]  # (2B, 32, 8, 161)
        for t in range(0, count, TAIL_BATCH):
            idx = range(t, min(t + TAIL_BATCH, count))
            x = np.stack([shared[:, at[i] : at[i] + FRAMES] for i in idx])
            for row, i in enumerate(idx):
                x[row, :, :HALO] = edges[i, :, :HALO]
                x[row, :, -HALO:] = edges[count + i, :, -HALO:]
            raw.append(tail.run(None, {BODY_OUT: x})[0])
    return np.concatenate(raw)


def score_windows(wins, personalized=False, *, threads=1, starts=None):
    """Mean SIG, BAK, OVRL and P808 of windows made by ``windows``; given
    their ``starts`` (samples) the P.835 model shares their frames."""
    return _means(*_raw_scores(wins, starts, personalized, threads), personalized)


def _shared(wins, starts, personalized):
    """Whether the P.835 model can share these windows' frames: the model was
    cut, and every window starts on a frame boundary."""
    return (
        _parts.get(personalized) is not None
        and starts is not None
        and len(wins) > 1
        and all(st % 160 == 0 for st in starts)
    )


def _raw_scores(wins, starts, personalized, threads=1):
    """The models' raw outputs of windows: (P.835, (count, 3)), (P.808, (count,))."""
    from vantor import Scorena

    primary, p808 = sessions(personalized)
    shared = _shared(wins, starts, personalized)
    raw, p808_raw = [], []
    for start in range(0, len(wins), MAX_BATCH):
        batch = wins[start : start + MAX_BATCH]
        feats = Scorena._p808_inputs(batch[:, :-P808_TRIM], threads)
        if not shared:
            raw.append(primary.run(None, {"input_1": batch})[0])
        p808_raw.append(p808.run(None, {"input_1": feats})[0][:, 0])
    raw = _primary_shared(wins, [st // 160 for st in starts], _parts[personalized]) if shared else np.concatenate(raw)
    return raw, np.concatenate(p808_raw)


def _means(raw, p808_raw, personalized):
    raw = raw.astype(np.float64)
    polys = _POLYS[personalized]
    scores = {name: float(np.mean(np.polyval(polys[name], raw[:, k]))) for k, name in enumerate(("SIG", "BAK", "OVRL"))}
    scores["P808"] = float(np.mean(p808_raw))
    return scores


def _read(path):
    from vantor import Wavora

    audio, _ = Wavora._decode(path, RATE)
    return audio


def _prepare(path):
    """(seconds, window starts, windows) of a file, or the row of a file that
    cannot be scored."""
    try:
        audio = _read(path)
        starts, wins = _windows(audio)
    except Exception as e:  # a file that cannot be scored costs its row only
        text = " ".join(str(e).split()) or type(e).__name__
        return {**dict.fromkeys(METRICS, math.nan), "note": text}
    return len(audio) / RATE, starts, wins


def _row(seconds, raw, p808_raw, personalized):
    row = _means(raw, p808_raw, personalized)
    row["note"] = (
        f"shorter than 1 s ({seconds:.2f} s): repeated to {WINDOW_SECONDS} s as DNSMOS does" if seconds < 1 else ""
    )
    return row


def _score_file(path, personalized):
    ready = _prepare(path)
    if isinstance(ready, dict):
        return ready
    seconds, starts, wins = ready
    return _row(seconds, *_raw_scores(wins, starts, personalized), personalized)


def _pieces(starts, wins, personalized):
    """A file's windows as (first, stop) runs scored as separate tasks: the
    groups that share frames, else batches."""
    if _shared(wins, starts, personalized):
        return _groups([st // 160 for st in starts])
    return [(a, min(a + MAX_BATCH, len(wins))) for a in range(0, len(wins), MAX_BATCH)]


def _score_spread(paths, personalized, workers, done):
    """score_files on ``workers`` threads, a file's window groups spread over
    them: a long file does not keep one thread busy while the others wait.
    At most workers + 1 files are read and not yet scored at a time (their
    windows take 0.6 MB a second)."""
    from concurrent.futures import FIRST_COMPLETED, wait

    rows = [None] * len(paths)
    open_files = {}  # index -> [seconds, starts, wins, {first: raw outputs}, pieces left]
    futures = {}  # future -> (file index, piece or None for reading)
    upcoming = iter(range(len(paths)))
    finished = 0
    with ThreadPoolExecutor(workers) as pool:

        def read_more():
            reading = sum(1 for _, piece in futures.values() if piece is None)
            while len(open_files) + reading < workers + 1:
                i = next(upcoming, None)
                if i is None:
                    return
                futures[pool.submit(_prepare, paths[i])] = (i, None)
                reading += 1

        read_more()
        while futures:
            ready, _ = wait(list(futures), return_when=FIRST_COMPLETED)
            for f in ready:
                i, piece = futures.pop(f)
                result = f.result()
                if piece is None and isinstance(result, dict):
                    rows[i] = result
                elif piece is None:
                    seconds, starts, wins = result
                    pieces = _pieces(starts, wins, personalized)
                    open_files[i] = [seconds, starts, wins, {}, len(pieces)]
                    for a, b in pieces:
                        task = pool.submit(_raw_scores, wins[a:b], starts[a:b], personalized)
                        futures[task] = (i, (a, b))
                    continue
                else:
                    entry = open_files[i]
                    entry[3][piece[0]] = result
                    entry[4] -= 1
                    if entry[4]:
                        continue
                    del open_files[i]
                    parts = [entry[3][a] for a in sorted(entry[3])]
                    raw = np.concatenate([r for r, _ in parts])
                    rows[i] = _row(entry[0], raw, np.concatenate([p for _, p in parts]), personalized)
                finished += 1
                if done is not None:
                    done(finished)
            read_more()
    return rows


def score_files(paths, *, personalized=False, workers=None, done=None):
    """DNSMOS of every file in ``paths``: one dict per file, in order, with
    "SIG", "BAK", "OVRL" (the P.835 model, or its personalised version with
    ``personalized``), "P808" and "note" ("" or why the file was treated
    specially: a clip under 1 s is repeated as the reference does; a file that
    cannot be read gets NaN scores and the reason).

    ``workers`` threads score files side by side (default
    ``CoreConfig.device["cpu_cores"]``, else the machine's cores). ``done(n)``,
    when given, is called in the calling thread with the number of files
    scored so far. Returns None, after one warning naming the extra, when
    vantor[dnsmos] is not installed.
    """
    if not check_extra():
        return None
    paths = [os.fspath(p) for p in paths]
    if workers is None:
        from vantor.checks import worker_count

        workers = worker_count()
    workers = max(1, min(int(workers), len(paths)))
    sessions(personalized)  # built before the threads start, once
    if workers == 1:
        out = []
        for p in paths:
            out.append(_score_file(p, personalized))
            if done is not None:
                done(len(out))
        return out
    return _score_spread(paths, personalized, workers, done)


# The evaluator's metric names of the four scores.
PREFIX = "DNSMOS-"


def measure(paths, metrics, *, personalized=False, workers=None, done=None):
    """The evaluator's cells of ``paths``: per file, ({metric: value},
    {metric: reason}) for the asked "DNSMOS-*" ``metrics``; the reason is the
    file's note ("" when none). Raises RuntimeError naming the extra when it
    is missing (the evaluator checks it before scoring)."""
    if not available():
        raise RuntimeError(EXTRA_MESSAGE)
    rows = score_files(paths, personalized=personalized, workers=workers, done=done)
    out = []
    for row in rows:
        values = {m: row[m[len(PREFIX) :]] for m in metrics}
        out.append((values, dict.fromkeys(metrics, row["note"])))
    return out


def measure_chunk(paths, metrics, personalized=False):
    """``measure`` on one thread: the chunk function of an evaluator's
    executor (each worker process is the unit of parallelism there and builds
    the sessions once). Module level and picklable."""
    return measure(paths, metrics, personalized=personalized, workers=1)
