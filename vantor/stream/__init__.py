"""Audio playback for vantor.

``play_audio(wav=..., rate=...)`` plays a one-dimensional sample array: as an
inline player when running inside a Jupyter kernel, otherwise on the default
output device through PortAudio (the optional ``sounddevice`` package,
``pip install vantor[play]``; on Debian PortAudio is ``libportaudio2``).
It blocks until the sound has finished.
"""

import sys

__all__ = ["play_audio"]


class NoAudioOutputError(RuntimeError):
    """No way to sound audio on this machine."""


def _in_jupyter_kernel():
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return False
    shell = ipython.get_ipython()
    return shell is not None and getattr(shell, "kernel", None) is not None


def _as_samples(wav, rate):
    import numpy as np

    samples = np.asarray(wav)
    if samples.ndim != 1:
        raise ValueError(f"play_audio: wav must be one-dimensional, got shape {samples.shape}")
    if samples.dtype.kind not in "iuf":
        raise TypeError(f"play_audio: wav must hold numbers, got dtype {samples.dtype}")
    if isinstance(rate, bool) or int(rate) != rate or int(rate) <= 0:
        raise ValueError(f"play_audio: rate must be a positive integer, got {rate!r}")
    if samples.dtype.kind == "f" and samples.dtype != np.float32:
        samples = samples.astype(np.float32)
    elif samples.dtype.kind in "iu" and samples.dtype != np.int16:
        samples = samples.astype(np.float32) / float(np.iinfo(samples.dtype).max)
    return samples, int(rate)


def _load_sounddevice():
    try:
        import sounddevice
    except ImportError as exc:  # missing package, or PortAudio missing below it
        raise NoAudioOutputError(
            "play_audio: no audio output available: install the 'sounddevice' package "
            "(pip install vantor[play]) and PortAudio (Debian: libportaudio2)"
        ) from exc
    except OSError as exc:
        raise NoAudioOutputError(f"play_audio: PortAudio could not be loaded: {exc}") from exc
    return sounddevice


def play_audio(wav, rate):
    """Play ``wav`` (one-dimensional samples) at ``rate`` Hz.

    Inside a Jupyter kernel an inline player is displayed; elsewhere the
    samples go to the default output device and the call returns when they
    have been played. Raises NoAudioOutputError (a RuntimeError) when there is
    no output device.
    """
    samples, rate = _as_samples(wav, rate)
    if _in_jupyter_kernel():
        from IPython.display import Audio, display

        display(Audio(samples, rate=rate))
        return None
    sd = _load_sounddevice()
    try:
        sd.query_devices(kind="output")
    except Exception as exc:
        raise NoAudioOutputError(f"play_audio: no default audio output device ({exc})") from exc
    sd.play(samples, samplerate=rate, blocking=True)
    return None
