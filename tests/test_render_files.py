"""What a render leaves on disk: targets that add up to their mixture under
every clipping policy, a manifest that says what clipped, failed rows that
take their files with them, and file names that are no UTF-8."""

import errno
import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import soundfile as sf

from vantor.Mixara import Synthesizer

RATE = 16000


def spiky_pair(root):
    """A clean file with a +0.99 spike and a quieter noise with a -0.99 spike
    at the same sample: at 0 dB the noise is scaled up past full scale while
    the mixture, where the two cancel, stays well inside it."""
    rng = np.random.default_rng(1)
    (root / "clean").mkdir()
    (root / "noise").mkdir()
    clean = 0.05 * np.sin(np.arange(8000) * 0.07)
    noise = 0.02 * rng.standard_normal(8000)
    clean[3000], noise[3000] = 0.99, -0.99
    sf.write(root / "clean" / "c.wav", clean, RATE, subtype="PCM_16")
    sf.write(root / "noise" / "n.wav", noise, RATE, subtype="PCM_16")


def synth(root, snrs=(0,), out="out"):
    return Synthesizer(root / "clean", root / "noise", root / out, snrs)


def pcm(path):
    return sf.read(path, dtype="int16")[0].astype(int)


@pytest.mark.parametrize("clipping", ["saturate", "rescale", "error"])
def test_targets_add_up_and_the_manifest_says_what_clipped(tmp_path, clipping):
    spiky_pair(tmp_path)
    s = synth(tmp_path)
    p = s.plan()
    m = s.render(p, clipping=clipping, targets=True, on_error="record")
    row = m.iloc[0]
    if clipping == "error":
        # Only the noise target would clip; the row fails naming it.
        assert row.status == "failed"
        assert "noise target clips" in row.error and row.noise_target in row.error
        assert not any(os.path.exists(f) for f in (row.output, row.clean_target, row.noise_target))
        return
    y, ct, nt = pcm(row.output), pcm(row.clean_target), pcm(row.noise_target)
    if clipping == "rescale":
        assert 0 < row.gain < 0.7 and row.clipped == 0
        assert np.abs(ct + nt - y).max() <= 1
        assert max(np.abs(f).max() for f in (y, ct, nt)) < 32767
        clean = sf.read(row.clean, dtype="float32")[0]
        assert np.abs(ct - np.trunc(clean * row.gain * 32767)).max() <= 1
    else:
        # Saturated noise target: the manifest counts it though the mixture
        # itself never reaches full scale.
        assert row.gain == 1 and np.abs(y).max() < 32767
        assert nt.min() == -32768 and row.clipped == np.sum(np.abs(nt) >= 32767) >= 1
    on_disk = pd.read_csv(tmp_path / "out" / "manifest.csv")
    assert on_disk.clipped.iat[0] == row.clipped and on_disk.gain.iat[0] == pytest.approx(row.gain)


def test_only_the_files_a_row_writes_set_the_rescale_gain(tmp_path):
    spiky_pair(tmp_path)
    s = synth(tmp_path)
    m = s.render(s.plan(), clipping="rescale")
    assert m.gain.iat[0] == 1 and m.clipped.iat[0] == 0


@pytest.mark.parametrize(
    "snr, silent, clipping, why",
    [
        (-1e308, False, "rescale", "not a finite number"),
        (-1e308, False, "saturate", "not a finite number"),
        (-1e308, True, "error", "not a finite number"),
        (400, True, "saturate", "only zeros"),
    ],
)
def test_rows_that_would_write_nothing_fail(tmp_path, snr, silent, clipping, why):
    spiky_pair(tmp_path)
    s = synth(tmp_path)
    p = s.plan().assign(snr=float(snr), silent=silent)
    m = s.render(p, clipping=clipping, targets=True, on_error="record")
    assert list(m.status) == ["failed"]
    assert why in m.error.iat[0] and m.output.iat[0] in m.error.iat[0]
    assert not any(os.path.exists(f) for f in (m.output.iat[0], m.clean_target.iat[0], m.noise_target.iat[0]))
    with pytest.raises(ValueError, match=why):
        s.render(p, clipping=clipping)


def test_a_failed_row_takes_its_targets_with_it(tmp_path):
    spiky_pair(tmp_path)
    s = synth(tmp_path, snrs=(10, 20))
    p = s.plan("increment")
    # The second row's output folder cannot be made: a file holds its name.
    blocked = tmp_path / "out" / "sub"
    blocked.parent.mkdir()
    blocked.write_text("")
    p.loc[1, "output"] = str(blocked / "x.wav")
    m = s.render(p, targets=True, on_error="record")
    assert list(m.status) == ["written", "failed"] and str(blocked) in m.error.iat[1]
    assert os.path.exists(m.clean_target.iat[0]) and os.path.exists(m.noise_target.iat[0])
    assert not os.path.exists(m.clean_target.iat[1]) and not os.path.exists(m.noise_target.iat[1])


def test_a_full_disk_fails_the_row_naming_the_file(tmp_path, small_disk):
    # Three files of 0.7 s (six 4 KiB pages each) and the journal do not fit
    # into sixteen pages: the targets are written, the mixture is not.
    rng = np.random.default_rng(2)
    (tmp_path / "clean").mkdir()
    (tmp_path / "noise").mkdir()
    sf.write(tmp_path / "clean" / "c.wav", 0.1 * rng.standard_normal(11200), RATE, subtype="PCM_16")
    sf.write(tmp_path / "noise" / "n.wav", 0.1 * rng.standard_normal(11200), RATE, subtype="PCM_16")
    s = Synthesizer(tmp_path / "clean", tmp_path / "noise", small_disk / "out", [5])
    m = s.render(s.plan(), targets=True, on_error="record")
    assert list(m.status) == ["failed"]
    assert os.strerror(errno.ENOSPC) in m.error.iat[0] and m.output.iat[0] in m.error.iat[0]
    assert not os.path.exists(m.clean_target.iat[0]) and not os.path.exists(m.noise_target.iat[0])
    assert not any(n.endswith(".wav") or ".vantor-tmp" in n for _, _, f in os.walk(small_disk) for n in f)


def test_names_that_are_no_utf8_render_and_resume(tmp_path):
    rng = np.random.default_rng(3)
    (tmp_path / "clean").mkdir()
    (tmp_path / "noise").mkdir()
    y = 0.1 * rng.standard_normal(4000)
    clean_dir = os.fsencode(tmp_path / "clean")
    for name in (b"caf\xe9.wav", b"plain.wav"):
        with open(clean_dir + b"/" + name, "wb") as f:
            sf.write(f, y, RATE, subtype="PCM_16", format="WAV")
    sf.write(tmp_path / "noise" / "n.wav", 0.1 * rng.standard_normal(4000), RATE, subtype="PCM_16")
    s = synth(tmp_path)
    p = s.plan()
    assert any("\udce9" in c for c in p.clean)
    m = s.render(p, targets=True)
    assert list(m.status) == ["written", "written"]
    odd, plain = sorted(m.output, key=lambda o: "plain" in o)
    assert Path(odd).read_bytes() == Path(plain).read_bytes()
    for d in ("out", "out_clean_target", "out_noise_target"):
        assert b"caf\xe9_n_0dB.wav" in os.listdir(os.fsencode(tmp_path / d))
    # The manifest holds the names' own bytes, and a resume knows them again.
    assert b"caf\xe9_n_0dB.wav" in (tmp_path / "out" / "manifest.csv").read_bytes()
    before = os.stat(odd).st_mtime_ns
    again = s.render(p, targets=True, resume=True)
    assert os.stat(odd).st_mtime_ns == before and (again.status != "failed").all()


@pytest.mark.parametrize("column", ["output", "clean", "noise"])
def test_a_name_no_bytes_can_spell_is_refused_naming_its_row(tmp_path, column):
    spiky_pair(tmp_path)
    s = synth(tmp_path, snrs=(0, 5))
    p = s.plan("increment")
    p.loc[1, column] = p.loc[1, column][:-4] + "\ud800.wav"
    with pytest.raises(ValueError, match=f"^plan row 1: {column} path .*encoding") as e:
        s.render(p, on_error="record")
    assert "\n" not in str(e.value)
    assert not (tmp_path / "out").exists()
