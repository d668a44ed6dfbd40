"""Files at the limits: headers that lie about their length, names as long as
the file system allows, a full disk, and more worker threads than can start."""

import errno
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf

from vantor.Wavora import save_wave, wav2spec

from conftest import last_line

REAL_SAMPLES = 50_000


def flac_claiming(path, claimed):
    """A FLAC file (named .wav: libsndfile reads by content) holding
    REAL_SAMPLES samples whose header claims `claimed`."""
    y = (np.sin(np.arange(REAL_SAMPLES) * 0.01) * 0.5).astype(np.float32)
    sf.write(path, y, 16000, format="FLAC", subtype="PCM_16")
    raw = bytearray(path.read_bytes())
    # STREAMINFO follows "fLaC" and a 4-byte block header; its bytes 10..17
    # end with the 36-bit total sample count.
    (packed,) = struct.unpack(">Q", raw[18:26])
    packed = (packed & ~((1 << 36) - 1)) | claimed
    raw[18:26] = struct.pack(">Q", packed)
    path.write_bytes(bytes(raw))
    return path


@pytest.mark.parametrize("claimed", [2**28, 2**33])
def test_headers_do_not_decide_memory(tmp_path, claimed):
    f = flac_claiming(tmp_path / "x.wav", claimed)
    # A child, so that its peak memory is its own.
    code = f"""
        from vantor.Wavora import _decode, load_waves
        from vantor.Scorena import _read_stored
        n = [len(_decode({str(f)!r})[0]), len(load_waves([{str(f)!r}])[0][0]),
             len(_read_stored({str(f)!r})[1])]
        # VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.
        hwm = next(line for line in open("/proc/self/status") if line.startswith("VmHWM:"))
        print(n, int(hwm.split()[1]) // 1024)
    """
    counts, peak_mb = last_line(code).rsplit(" ", 1)
    assert counts == str([REAL_SAMPLES] * 3)
    assert int(peak_mb) < 400


def damaged(path, kind):
    """A file whose decoding fails midway, or a plain wave cut short (which
    decodes what it holds)."""
    y = (np.sin(np.arange(REAL_SAMPLES) * 0.01) * 0.5).astype(np.float32)
    if kind == "cut wave":
        sf.write(path, y, 16000, subtype="PCM_16")
        path.write_bytes(path.read_bytes()[: 44 + REAL_SAMPLES])
        return path
    sf.write(path, y, 16000, format="FLAC", subtype="PCM_16" if kind != "flac 24 bit, bytes flipped" else "PCM_24")
    raw = bytearray(path.read_bytes())
    if kind == "flac cut short":
        raw = raw[:3000]
    else:
        for i in range(2000, len(raw) - 100, 7):
            raw[i] ^= 0x5A
    path.write_bytes(bytes(raw))
    return path


@pytest.mark.parametrize("kind", ["flac, bytes flipped", "flac 24 bit, bytes flipped", "flac cut short", "cut wave"])
def test_decoding_errors_midway_are_reported_not_cut_short(tmp_path, kind):
    from vantor.Scorena import _read_stored
    from vantor.Wavora import _decode, load_waves

    f = damaged(tmp_path / "x.wav", kind)
    try:
        expected = len(sf.read(f)[0])  # what libsndfile's own reader makes of it
    except sf.LibsndfileError as e:
        expected = e.error_string
    readers = {
        "decode": lambda: len(_decode(str(f))[0]),
        "load_waves": lambda: len(load_waves([f])[0][0]),
        "scorer's reader": lambda: len(_read_stored(str(f))[1]),
    }
    for name, read in readers.items():
        if isinstance(expected, int):
            assert read() == expected, name
        else:
            with pytest.raises((RuntimeError, ValueError), match=f"^Error reading '{f}': {expected}$"):
                read()


@pytest.mark.parametrize("length", [243, 250, 255])
def test_output_names_up_to_the_limit(tmp_path, length):
    name = "a" * (length - 4) + ".wav"
    y = np.full(100, 0.25, np.float32)
    save_wave(tmp_path / name, y, 16000)
    spec = wav2spec(tmp_path / name)
    assert spec.shape[1] == 257
    assert os.listdir(tmp_path) == [name]


def test_name_beyond_the_limit_names_the_file(tmp_path):
    name = "a" * 252 + ".wav"
    with pytest.raises(OSError, match="File name too long") as e:
        save_wave(tmp_path / name, np.zeros(10, np.float32), 16000)
    assert name in str(e.value) and e.value.errno == errno.ENAMETOOLONG
    assert os.listdir(tmp_path) == []


def test_full_disk_reports_enospc_and_leaves_nothing(small_disk):
    save_wave(small_disk / "fits.wav", np.zeros(8000, np.float32), 16000)  # 16 KB
    with pytest.raises(OSError, match="No space left on device") as e:
        save_wave(small_disk / "big.wav", np.zeros(160000, np.float32), 16000)  # 320 KB
    assert e.value.errno == errno.ENOSPC and "big.wav" in str(e.value)
    assert os.listdir(small_disk) == ["fits.wav"]


def test_full_disk_names_the_manifest_and_keeps_the_old_one(small_disk):
    import pandas as pd

    from vantor.records import write_csv

    path = small_disk / "manifest.csv"
    path.write_text("an earlier manifest\n")
    rows = pd.DataFrame({"output": [f"/sets/{'x' * 200}{i}.wav" for i in range(1000)], "status": "written"})
    with pytest.raises(OSError, match="No space left on device") as e:
        write_csv(rows, str(path))  # 210 KB
    assert e.value.errno == errno.ENOSPC and str(path) in str(e.value)
    assert os.listdir(small_disk) == ["manifest.csv"] and path.read_text() == "an earlier manifest\n"


def test_threads_that_cannot_start(tmp_path):
    for i in range(64):
        sf.write(tmp_path / f"{i}.wav", np.zeros(100, np.float32), 16000, subtype="PCM_16")
    # Little address space to spare: only a few 8 MB thread stacks fit.
    code = """
        import resource
        from vantor.Setora import CoreConfig
        from vantor.Wavora import load_waves
        CoreConfig.device['pool_max'] = 0
        CoreConfig.device['cpu_cores'] = 64
        vm = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + 48 * 2**20, resource.RLIM_INFINITY))
        try:
            load_waves('.', is_pool=True)
            print('loaded')
        except RuntimeError as e:
            print(e)
    """
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert r.returncode == 0, r.stderr
    last = r.stdout.strip().splitlines()[-1]
    assert last.startswith("cannot start worker thread ")
    assert "of the 64 asked for (CoreConfig.device['cpu_cores'] sets the number)" in last
    assert "Resource temporarily unavailable" in last
