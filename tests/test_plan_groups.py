"""Segments of joined clean files and held-out splits: the parts drawn, their
JSON text, the groups cut into splits, and the plans made with them."""

import json
import os

import numpy as np
import pytest

from vantor import segments, splits

from conftest import write_signal

# ------------------------------------------------------------ segments


def check_segment(lengths, first, counts, files, ends, length, gap, k):
    """The rules every drawn segment k keeps."""
    at = int(np.sum(counts[:k]))
    f, e = files[at : at + counts[k]], ends[at : at + counts[k]]
    if lengths[first[k]] > 0:
        assert f[0] == first[k]
    assert (e > 0).all() and (e <= lengths[f]).all()
    assert (e[:-1] == lengths[f[:-1]]).all(), "only the last part may be cut"
    used = int(e.sum()) + gap * (len(e) - 1)
    assert used <= length
    # Short only by what a gap (or less) fills: nothing more would fit.
    assert used == length or used + gap >= length


@pytest.mark.parametrize(
    "lengths, length, gap",
    [
        ([100, 30, 7, 250], 200, 0),  # joined, the last cut
        ([100, 30, 7, 250], 200, 15),  # with gaps
        ([100, 30, 7, 250], 80, 0),  # the first file alone, cut
        ([50, 30], 100, 60),  # a gap reaching past the end: nothing more
        ([0, 1, 1], 40, 0),  # an empty first file, one-sample files
        ([5, 5], 10, 0),  # filled exactly, nothing cut
    ],
)
def test_drawn_parts_fill_the_segment(lengths, length, gap):
    lengths = np.array(lengths)
    rng = np.random.default_rng(1)
    first = rng.integers(0, len(lengths), size=200)
    first[:2] = 0
    counts, files, ends = segments.draw_parts(first, lengths, length, gap, rng.integers)
    assert len(counts) == len(first) and counts.sum() == len(files) == len(ends)
    assert (counts > 0).all()
    for k in range(len(first)):
        check_segment(lengths, first, counts, files, ends, length, gap, k)
    # Joins come from the non-empty files only, and all of them are drawn.
    assert set(files[counts[0] :].tolist()) == set(np.flatnonzero(lengths).tolist())


def test_drawn_parts_follow_the_draws():
    lengths = np.array([10, 20, 30, 40])
    a = segments.draw_parts([0, 1, 2], lengths, 95, 1, np.random.default_rng(5).integers)
    b = segments.draw_parts([0, 1, 2], lengths, 95, 1, np.random.default_rng(5).integers)
    c = segments.draw_parts([0, 1, 2], lengths, 95, 1, np.random.default_rng(6).integers)
    assert all((x == y).all() for x, y in zip(a, b))
    assert not all(len(x) == len(y) and (x == y).all() for x, y in zip(a[1:], c[1:]))


def test_part_texts_are_the_json_of_the_parts():
    paths = ['/d/say "hi"\n.wav', "/d/é.wav", "/d/\udcff.wav", "/d/plain.wav"]
    lengths = np.array([100, 30, 7, 250])
    rng = np.random.default_rng(3)
    first = rng.integers(0, 4, size=50)
    counts, files, ends = segments.draw_parts(first, lengths, 160, 3, rng.integers)
    texts = segments.part_texts(counts, files, ends, paths, lengths)
    assert len(texts) == 50
    at = 0
    for k, text in enumerate(texts):
        want = [[paths[f], 0, int(e)] for f, e in zip(files[at : at + counts[k]], ends[at : at + counts[k]])]
        assert json.loads(text) == want
        at += counts[k]
    # One cut part: its end written alone, not from a table of ends.
    assert segments.part_texts([1], [3], [7], paths, lengths) == [json.dumps([[paths[3], 0, 7]])]
    # Segments without parts (made by hand) read as empty lists.
    assert segments.part_texts([1, 0, 1], [3, 0], [7, 4], paths, lengths) == [
        json.dumps([[paths[3], 0, 7]]),
        "[]",
        json.dumps([[paths[0], 0, 4]]),
    ]


@pytest.mark.parametrize(
    "segment_s, gap_s, error, key",
    [
        (0.05, 0, ValueError, "segment_s"),
        (-1, 0, ValueError, "segment_s"),
        (float("nan"), 0, ValueError, "segment_s"),
        ("2", 0, TypeError, "segment_s"),
        (True, 0, TypeError, "segment_s"),
        (2, -0.5, ValueError, "gap_s"),
        (2, float("inf"), ValueError, "gap_s"),
        (2, None, TypeError, "gap_s"),
    ],
)
def test_segment_check_refuses(segment_s, gap_s, error, key):
    with pytest.raises(error, match=key) as e:
        segments.check(segment_s, gap_s)
    assert "\n" not in str(e.value)


def test_segment_columns(tmp_path):
    a = str(write_signal(tmp_path / "a.wav", 0.5, rate=8000))
    b = str(write_signal(tmp_path / "b.wav", 0.25, rate=16000))  # 2000 samples at 8 kHz
    empty = str(write_signal(tmp_path / "e.wav", 0.0))
    gen = np.random.default_rng(0).integers
    cols = segments.segment_columns([a, b, empty, a], [0, 1, 3, 3, -1], 1.0, 0.01, 8000, gen, per_file=True)
    assert cols["segment_s"].tolist() == [1.0] * 5 and cols["gap_s"].tolist() == [0.01] * 5
    texts = cols["clean_parts"].tolist()
    assert texts[4] == ""  # no speech in the row: no parts
    assert texts[2] == texts[3]  # one draw per clean file (a twice in the list)
    for text, first in zip(texts[:4], [a, b, a, a]):
        parts = json.loads(text)
        assert parts[0][0] == first and all(p[0] in (a, b) for p in parts)
        used = sum(e - s for _, s, e in parts) + 80 * (len(parts) - 1)
        assert used == 8000 or used + 80 >= 8000
        assert all(e == {a: 4000, b: 2000}[p] for p, _, e in parts[:-1])
    with pytest.raises(ValueError, match="segment_s: the clean files hold no samples"):
        segments.segment_columns([empty], [0], 1.0, 0, 8000, gen)


# ------------------------------------------------------------ splits


def speaker_files(n_speakers=10, per=3):
    return [f"/corpus/spk{s:02d}/utt{u}.wav" for s in range(n_speakers) for u in range(per)]


def test_splits_by_speaker_hold_speakers_apart():
    cleans = speaker_files()
    noises = ["/n/x.wav", "/n/y.wav"]
    fractions = {"train": 0.8, "valid": 0.1, "test": 0.1}
    got = splits.split_inputs(cleans, noises, fractions, "speaker", None, np.random.default_rng(0).permutation)
    assert [name for name, _, _ in got] == ["train", "valid", "test"]
    spk = [{c.split("/")[2] for c in cs} for _, cs, _ in got]
    assert [len(s) for s in spk] == [8, 1, 1]
    assert set.union(*spk) == {f"spk{s:02d}" for s in range(10)} and sum(map(len, spk)) == 10
    assert sorted(c for _, cs, _ in got for c in cs) == sorted(cleans)
    assert all(ns == noises for _, _, ns in got)  # noises are not split by speaker
    # The seed decides, and decides alone.
    again = splits.split_inputs(cleans, noises, fractions, "speaker", None, np.random.default_rng(0).permutation)
    other = splits.split_inputs(cleans, noises, fractions, "speaker", None, np.random.default_rng(1).permutation)
    assert again == got and other != got
    # The listing order does not matter.
    backwards = splits.split_inputs(
        cleans[::-1], noises, fractions, "speaker", None, np.random.default_rng(0).permutation
    )
    assert [sorted(cs) for _, cs, _ in backwards] == [sorted(cs) for _, cs, _ in got]


def test_splits_by_file_noise_and_pattern():
    cleans = [f"/c/take{t}-{s}.wav" for s in "abcd" for t in range(2)]
    noises = [f"/n/{i}.wav" for i in range(4)]
    perm = np.random.default_rng(2).permutation
    got = splits.split_inputs(cleans, noises, {"a": 0.5, "b": 0.5}, ["file", "noise"], None, perm)
    (_, c0, n0), (_, c1, n1) = got
    assert len(c0) == len(c1) == 4 and not set(c0) & set(c1)
    assert len(n0) == len(n1) == 2 and not set(n0) & set(n1)
    # By a speaker pattern: the letter after the dash.
    got = splits.split_inputs(cleans, noises, {"a": 0.5, "b": 0.5}, "speaker", r"-(\w)\.wav$", perm)
    letters = [{c[-5] for c in cs} for _, cs, _ in got]
    assert not letters[0] & letters[1] and len(letters[0]) == 2
    assert all(len(cs) == 4 for _, cs, _ in got)


def test_rounding_leaves_no_split_empty():
    cleans = speaker_files(n_speakers=10, per=1)
    got = splits.split_inputs(
        cleans, ["/n.wav"], {"a": 0.98, "b": 0.01, "c": 0.01}, "speaker", None, np.random.default_rng(0).permutation
    )
    assert [len(cs) for _, cs, _ in got] == [8, 1, 1]
    assert splits.row_counts(1000, [0.8, 0.1, 0.1]) == [800, 100, 100]
    assert splits.row_counts(7, [1 / 3, 1 / 3, 1 / 3]) == [2, 3, 2]
    assert splits.row_counts(0, [0.5, 0.5]) == [0, 0]


@pytest.mark.parametrize(
    "kw, error, words",
    [
        (dict(splits={"train": 0.8, "test": 0.3}), ValueError, "splits: the fractions sum to"),
        (dict(splits={"train": 1.1, "test": -0.1}), ValueError, "splits: 'test' has the negative"),
        (dict(splits={"train": "all"}), TypeError, "splits: 'train' has the fraction"),
        (dict(splits={"a/b": 1.0}), ValueError, "splits: 'a/b' is not a split name"),
        (dict(splits=[("train", 1.0)]), TypeError, "splits must be a dict"),
        (dict(splits={}), TypeError, "splits must be a dict"),
        (dict(split_by="voice"), ValueError, "split_by: unknown word 'voice'"),
        (dict(split_by=["file", 3]), ValueError, "split_by: unknown word 3"),
        (dict(split_by=[]), ValueError, "split_by is empty"),
        (dict(speaker_pattern=r"spk\d+"), ValueError, "speaker_pattern .* has no group"),
        (dict(speaker_pattern=r"(talker\d+)"), ValueError, "speaker_pattern .* finds no speaker in the clean file"),
        (dict(speaker_pattern=r"(spk"), ValueError, "speaker_pattern .* is not a regular expression"),
        (dict(speaker_pattern=r"(x)?"), ValueError, "finds no speaker"),
        (dict(speaker_pattern=r"(spk)", split_by="file"), ValueError, "speaker_pattern is given but split_by"),
        (dict(splits={"a": 0.5, "b": 0.5, "c": 0.0}), ValueError, "split 'c' is left empty: 2 speakers for 3"),
        (dict(splits={"a": 0.4, "b": 0.3, "c": 0.3}), ValueError, "split 'b' is left empty: 2 speakers for 3"),
        (dict(split_by="noise", splits={"a": 0.5, "b": 0.5}), ValueError, "left empty: 1 noise files for 2"),
    ],
)
def test_split_refusals(kw, error, words):
    args = dict(splits={"train": 0.5, "test": 0.5}, split_by="speaker", speaker_pattern=None) | kw
    with pytest.raises(error, match=words) as e:
        splits.split_inputs(speaker_files(2), ["/n.wav"], permutation=np.random.permutation, **args)
    assert "\n" not in str(e.value)


def test_concat_fills_columns_a_split_lacks():
    import pandas as pd

    a = pd.DataFrame({"output": ["/o/a/1.wav"], "noise_2": ["/n/x.wav"], "snr_2": [3.0], "noise_offset_2": [7]})
    b = pd.DataFrame({"output": ["/o/b/1.wav", "/o/b/2.wav"]})
    empty = a.iloc[:0]
    df = splits.concat([a, b, empty], ["a", "b", "c"])
    assert df.columns.tolist() == ["output", "noise_2", "snr_2", "noise_offset_2", "split"]
    assert df["split"].tolist() == ["a", "b", "b"]
    assert df["noise_2"].tolist() == ["/n/x.wav", "", ""]
    assert df["noise_offset_2"].tolist() == [7, 0, 0] and df["noise_offset_2"].dtype == np.int64
    assert df["snr_2"].iloc[0] == 3.0 and df["snr_2"].iloc[1:].isna().all()


# ------------------------------------------------------------ plans

RATE = 16000


@pytest.fixture
def corpus(tmp_path):
    """Six speakers of two clean files each (0.3..0.85 s, one of speaker
    s5 empty) and four noises; the Synthesizer of them."""
    from vantor.Mixara import Synthesizer

    for s in range(6):
        for u in range(2):
            seconds = 0.0 if (s, u) == (5, 1) else 0.3 + 0.05 * (2 * s + u)
            write_signal(tmp_path / "clean" / f"s{s}" / f"u{u}.wav", seconds, rate=RATE, seed=s * 2 + u)
    for i in range(4):
        write_signal(tmp_path / "noise" / f"n{i}.wav", 0.2, rate=RATE, seed=50 + i)
    syn = Synthesizer(tmp_path / "clean", tmp_path / "noise", tmp_path / "out")
    syn.cleanWaves, syn.noiseWaves = sorted(map(str, syn.cleanWaves)), sorted(map(str, syn.noiseWaves))
    syn.snrRatio = (0, 5)
    return syn


def make_plan(syn, mode="draw", **kw):
    from vantor import runs

    kw.setdefault("seed", 3)
    kw.setdefault("run_rate", RATE)
    if mode == "draw":
        kw.setdefault("n_rows", 300)
    return runs.plan(syn, mode, **kw)


def frames(path):
    import soundfile as sf

    return sf.info(path).frames


def check_parts(df, segment_s, gap_s):
    """Every row's parts: its clean file first (unless empty), whole files
    but the last, filling round(segment_s * rate) samples with the gaps."""
    length, gap = round(segment_s * RATE), round(gap_s * RATE)
    sizes = {}
    for clean, text in zip(df["clean"], df["clean_parts"]):
        parts = json.loads(text)
        for p, _, _ in parts:
            sizes.setdefault(p, frames(p))
        if sizes.setdefault(clean, frames(clean)):
            assert parts[0][0] == clean
        assert all(s == 0 and 0 < e <= sizes[p] for p, s, e in parts)
        assert all(e == sizes[p] for p, _, e in parts[:-1])
        used = sum(e for _, _, e in parts) + gap * (len(parts) - 1)
        assert used == length or length - gap <= used < length
    return sizes


def test_segmented_plans(corpus):
    plain = make_plan(corpus, "increment", add_clean=True)
    seg = make_plan(corpus, "increment", add_clean=True, segment_s=1.5, gap_s=0.1)
    # Today's rows and names, three columns more.
    assert seg.columns.tolist() == plain.columns.tolist() + ["clean_parts", "segment_s", "gap_s"]
    pd_testing = pytest.importorskip("pandas.testing")
    pd_testing.assert_frame_equal(seg[plain.columns], plain)
    assert (seg["segment_s"] == 1.5).all() and (seg["gap_s"] == 0.1).all()
    sizes = check_parts(seg, 1.5, 0.1)
    assert not any(p.endswith("s5/u1.wav") for t in seg["clean_parts"] for p, _, _ in json.loads(t))
    # The rows of one clean file (its copy too) hold one segment.
    assert (seg.groupby("clean")["clean_parts"].nunique() == 1).all()
    # Drawn rows draw their own joins, by the seed alone.
    drawn = make_plan(corpus, segment_s=2.0)
    check_parts(drawn, 2.0, 0)
    assert drawn.groupby("clean")["clean_parts"].nunique().max() > 1
    assert drawn.equals(make_plan(corpus, segment_s=2.0))
    assert not drawn["clean_parts"].equals(make_plan(corpus, segment_s=2.0, seed=4)["clean_parts"])
    # A segment shorter than a file cuts it; the lengths are the run rate's.
    short = make_plan(corpus, "regular", segment_s=0.1, run_rate=8000)
    assert all(json.loads(t) == [[c, 0, 800]] for c, t in zip(short["clean"], short["clean_parts"]) if sizes[c])


@pytest.mark.parametrize(
    "kw, error, words",
    [
        (dict(segment_s=0.05), ValueError, "segment_s must be at least 0.1 s"),
        (dict(segment_s=1, gap_s=-0.1), ValueError, "gap_s must not be negative"),
        (dict(gap_s=0.1), ValueError, "gap_s goes with segment_s"),
        (dict(splits={"a": 0.5, "b": 0.6}), ValueError, "splits: the fractions sum to"),
        (dict(splits={"a": 1.0}, split_by="room"), ValueError, "split_by: unknown word 'room'"),
        (dict(split_by="file"), ValueError, "split_by and speaker_pattern go with splits"),
        (dict(speaker_pattern="(s\\d)"), ValueError, "split_by and speaker_pattern go with splits"),
        (dict(splits={"a": 0.5, "b": 0.5}, speaker_pattern="(x\\d)"), ValueError, "finds no speaker"),
        (dict(splits={f"p{i}": 1 / 7 for i in range(7)}), ValueError, "left empty: 6 speakers for 7 splits"),
    ],
)
def test_plan_refusals(corpus, kw, error, words):
    with pytest.raises(error, match=words) as e:
        make_plan(corpus, **kw)
    assert "\n" not in str(e.value)


def test_segments_of_empty_files_are_refused(corpus):
    corpus.cleanWaves = [c for c in corpus.cleanWaves if c.endswith("s5/u1.wav")]
    with pytest.raises(ValueError, match="segment_s: the clean files hold no samples"):
        make_plan(corpus, segment_s=1.0)


def test_split_plans(corpus, capsys):
    fractions = {"train": 0.5, "valid": 0.25, "test": 0.25}
    df = make_plan(corpus, n_rows=400, splits=fractions, segment_s=1.0, noise_offset="random")
    assert capsys.readouterr().out.splitlines() == ["train: 200", "valid: 100", "test: 100"]
    assert df["split"].tolist() == ["train"] * 200 + ["valid"] * 100 + ["test"] * 100
    out = str(corpus.noisyPath)
    assert all(
        o.startswith(f"{out}/{s}/") and "/" not in o[len(out) + len(s) + 2 :] for o, s in zip(df["output"], df["split"])
    )
    assert df.attrs["output_folder"] == out
    # Drawn rows are numbered across the splits: a name is the row's, and no
    # two files share one, whichever folder they are in.
    names = df["output"].map(os.path.basename)
    assert names.str.slice(0, 6).tolist() == [f"{i:06d}" for i in range(400)] and names.is_unique
    # No speaker in two splits, in the first files nor in the joined ones.
    speaker = {}
    for s, clean, text in zip(df["split"], df["clean"], df["clean_parts"]):
        for p in [clean] + [p for p, _, _ in json.loads(text)]:
            assert speaker.setdefault(p.split("/")[-2], s) == s
    assert sorted(map(len, [set(v for v, t in speaker.items() if t == s) for s in fractions])) == [1, 2, 3]
    check_parts(df, 1.0, 0)
    # Each split draws from streams of its own: its seeds are not another's.
    assert df["seed"].nunique() == 400
    again = make_plan(corpus, n_rows=400, splits=fractions, segment_s=1.0, noise_offset="random")
    assert again.equals(df)


def test_split_plans_by_noise_and_file(corpus, capsys):
    df = make_plan(corpus, "increment", splits={"a": 0.5, "b": 0.5}, split_by=["file", "noise"])
    a, b = df[df["split"] == "a"], df[df["split"] == "b"]
    assert not set(a["clean"]) & set(b["clean"]) and not set(a["noise"]) & set(b["noise"])
    assert set(a["noise"]) | set(b["noise"]) == set(df["noise"]) and df["noise"].nunique() == 4
    # Every pair of a split's files at every SNR, as an increment plan makes.
    assert len(a) == a["clean"].nunique() * 2 * 2 and len(b) == b["clean"].nunique() * 2 * 2
    assert capsys.readouterr().out.splitlines() == [f"a: {len(a)}", f"b: {len(b)}"]
    # Names as today's, in the split's folder.
    names = make_plan(corpus, "increment")["output"].map(os.path.basename)
    assert set(df["output"].map(os.path.basename)) <= set(names)


def test_segmented_split_plan_renders(corpus, tmp_path):
    import csv

    import pandas as pd
    import soundfile as sf

    df = make_plan(corpus, n_rows=6, splits={"train": 0.5, "test": 0.5}, segment_s=1.2, gap_s=0.05)
    df.to_csv(tmp_path / "plan.csv", index=False, quoting=csv.QUOTE_NONNUMERIC)
    back = pd.read_csv(tmp_path / "plan.csv")
    man = corpus.render(back, rate=RATE, targets=True)
    assert (man["status"] == "written").all() and (man["samples"] == round(1.2 * RATE)).all()
    out = str(corpus.noisyPath)
    for row, target in zip(df.itertuples(), man["clean_target"]):
        assert target.startswith(f"{out}_clean_target/{row.split}/")
        # The clean target is the parts joined with 800 zeros between them.
        want = []
        for k, (path, start, end) in enumerate(json.loads(row.clean_parts)):
            want += [np.zeros(800 if k else 0), sf.read(path)[0][start:end]]
        want = np.concatenate(want)
        got = sf.read(target)[0]
        assert len(got) == round(1.2 * RATE)
        assert np.abs(got[: len(want)] - want).max() < 1e-4 and not got[len(want) :].any()


def test_clean_copies_of_segments_are_the_segments(corpus):
    import soundfile as sf

    corpus.cleanWaves = corpus.cleanWaves[:2]  # u0 and u1 of s0: two names
    df = make_plan(corpus, "regular", add_clean=True, segment_s=0.9, gap_s=0.02)
    man = corpus.render(df, rate=RATE, targets=True)
    assert (man["status"] == "written").all() and (man["samples"] == round(0.9 * RATE)).all()
    copies = man[man["noise"] == ""]
    assert len(copies) == 2
    for copy, clean in zip(copies["output"], copies["clean"]):
        mixed = man[(man["noise"] != "") & (man["clean"] == clean)]
        assert (
            sf.read(copy, dtype="int16")[0].tolist()
            == sf.read(mixed["clean_target"].iloc[0], dtype="int16")[0].tolist()
        )


@pytest.mark.parametrize("rate", [RATE, 0])
def test_joined_files_are_decoded_once(corpus, monkeypatch, rate):
    """A segmented render decodes each file once, however many rows (and
    clean copies) join it, and its noises' joined files too: at the run
    rate, and at the files' own (rate 0)."""
    from vantor import Mixara, runs

    corpus.cleanWaves = corpus.cleanWaves[:2]  # s0: one output name each
    caches = []

    class Spy:
        def __getattr__(self, name):
            return getattr(Mixara, name)

        def _RenderCache(self, *a, **kw):
            caches.append(Mixara._RenderCache(*a, **kw))
            return caches[-1]

    monkeypatch.setattr(runs, "_mixara", Spy)
    df = make_plan(corpus, "increment", add_clean=True, segment_s=1.2, gap_s=0.05, noise_fill="concat")
    man = corpus.render(df, rate=rate)
    assert (man["status"] == "written").all() and (man["noise"] == "").sum() == 2
    files = {p for t in df["clean_parts"] for p, _, _ in json.loads(t)}
    files |= {x for x in df["noise"] if isinstance(x, str) and x}
    files |= {p for t in df["noise_parts"] if t for p in json.loads(t)}
    assert len(caches) == 1 and caches[0].decodes == len(files)


@pytest.mark.parametrize("kw", [{}, dict(segment_s=0.9, gap_s=0.02), dict(rate=8000)])
def test_resume_keeps_written_copies(corpus, kw):
    """Clean copies written anew (a segment, a rate of their own) count as
    whole on resume, by what was written, as plain copies do."""
    corpus.cleanWaves = corpus.cleanWaves[:2]
    df = make_plan(corpus, "regular", add_clean=True, **kw)
    man = corpus.render(df, rate=RATE)
    assert (man["status"] == "written").all() and (man["noise"] == "").sum() == 2
    stats = {p: os.stat(p) for p in man["output"]}
    again = corpus.render(df, rate=RATE, resume=True)
    assert again["resumed"].all()
    assert all(os.stat(p).st_mtime_ns == s.st_mtime_ns and os.stat(p).st_ino == s.st_ino for p, s in stats.items())
    # A copy cut short is not whole: written again, the same bytes.
    copy = man.loc[man["noise"] == "", "output"].iloc[0]
    with open(copy, "rb") as f:
        text = f.read()
    with open(copy, "r+b") as f:
        f.truncate(len(text) - 2)
    again = corpus.render(df, rate=RATE, resume=True)
    assert again.loc[again["output"] == copy, "resumed"].tolist() == [False]
    assert again["resumed"].sum() == len(df) - 1
    with open(copy, "rb") as f:
        assert f.read() == text
