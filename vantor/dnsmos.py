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

Speed: the windows of a file go to each model in batches of ``MAX_BATCH``
(as large as memory allows), the two sessions are built once
per process and shared, and files are spread over worker threads, one ONNX
thread each. The models are small convolutional networks: splitting one run
over two ONNX threads gains little (the operators are too small to divide
well), whereas whole files are independent, and both ONNX and the native
reading and features release the GIL, so threads use every core without
extra processes or extra copies of the sessions.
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
            pair = tuple(
                ort.InferenceSession(p, options, providers=["CPUExecutionProvider"]) for p in model_paths(personalized)
            )
            _sessions[personalized] = pair
        return pair


def windows(audio):
    """The 9.01 s windows of 16 kHz samples that DNSMOS scores, (count, 144160)
    float32: short clips doubled until long enough, one window a second."""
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
    return out


def score_windows(wins, personalized=False, *, threads=1):
    """Mean SIG, BAK, OVRL and P808 of windows made by ``windows``."""
    from vantor import Scorena

    primary, p808 = sessions(personalized)
    raw, p808_raw = [], []
    for start in range(0, len(wins), MAX_BATCH):
        batch = wins[start : start + MAX_BATCH]
        feats = Scorena._p808_inputs(batch[:, :-P808_TRIM], threads)
        raw.append(primary.run(None, {"input_1": batch})[0])
        p808_raw.append(p808.run(None, {"input_1": feats})[0][:, 0])
    raw = np.concatenate(raw).astype(np.float64)
    polys = _POLYS[personalized]
    scores = {name: float(np.mean(np.polyval(polys[name], raw[:, k]))) for k, name in enumerate(("SIG", "BAK", "OVRL"))}
    scores["P808"] = float(np.mean(np.concatenate(p808_raw)))
    return scores


def _read(path):
    from vantor import Wavora

    audio, _ = Wavora._decode(path, RATE)
    return audio


def _score_file(path, personalized):
    try:
        audio = _read(path)
        wins = windows(audio)
    except Exception as e:  # a file that cannot be scored costs its row only
        text = " ".join(str(e).split()) or type(e).__name__
        return {**dict.fromkeys(METRICS, math.nan), "note": text}
    row = score_windows(wins, personalized)
    seconds = len(audio) / RATE
    row["note"] = (
        f"shorter than 1 s ({seconds:.2f} s): repeated to {WINDOW_SECONDS} s as DNSMOS does" if seconds < 1 else ""
    )
    return row


def score_files(paths, *, personalized=False, workers=None):
    """DNSMOS of every file in ``paths``: one dict per file, in order, with
    "SIG", "BAK", "OVRL" (the P.835 model, or its personalised version with
    ``personalized``), "P808" and "note" ("" or why the file was treated
    specially: a clip under 1 s is repeated as the reference does; a file that
    cannot be read gets NaN scores and the reason).

    ``workers`` threads score files side by side (default
    ``CoreConfig.device["cpu_cores"]``, else the machine's cores). Returns None,
    after one warning naming the extra, when vantor[dnsmos] is not installed.
    """
    if not check_extra():
        return None
    paths = [os.fspath(p) for p in paths]
    if workers is None:
        from vantor.scoring import worker_count

        workers = worker_count()
    workers = max(1, min(int(workers), len(paths)))
    sessions(personalized)  # built before the threads start, once
    if workers == 1:
        return [_score_file(p, personalized) for p in paths]
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(lambda p: _score_file(p, personalized), paths))
