"""AudioDataManager as a collection: defaults, entries, lookups, setters."""

import copy
import pickle

import numpy as np
import pytest

from vantor.Wavora import AudioDataManager

from conftest import run_python

METHODS = [
    "__init__",
    "reset_defaults",
    "reset",
    "set_params",
    "__call__",
    "__getitem__",
    "get_item",
    "__len__",
    "get_wave",
    "get_sample",
    "add_local_file",
    "add_new_file",
    "add_name",
    "add_dir",
    "add_wave",
    "add_sr",
    "add_ch",
    "del_element",
    "get_names",
    "get_values",
    "save_",
    "save_all",
    "play_audio",
]


@pytest.fixture
def abc():
    m = AudioDataManager()
    for n in "abc":
        m.add_name(n)
        m.add_sr(n, 8000 + ord(n))
    return m


def test_new_manager_is_a_plain_object_with_the_defaults():
    m = AudioDataManager()
    assert AudioDataManager.__mro__ == (AudioDataManager, object)
    assert [k for k in vars(AudioDataManager) if callable(getattr(AudioDataManager, k)) and k in METHODS] == METHODS
    assert AudioDataManager.reset is AudioDataManager.reset_defaults
    assert vars(m) == {
        "suffix": ".wav",
        "rate_": None,
        "ch_": 1,
        "default_dict": {"dir": None, "wave": [], "sr": None, "ch": 1},
        "audios_": {},
    }
    assert list(m.default_dict) == ["dir", "wave", "sr", "ch"]
    assert len(m) == 0 and list(m.get_names()) == [] and list(m.get_values()) == []


def test_it_copies_pickles_and_subclasses_like_a_python_class(abc):
    abc.add_wave("a", np.arange(3.0))
    for clone in (pickle.loads(pickle.dumps(abc)), copy.deepcopy(abc)):
        assert list(clone.get_names()) == ["a", "b", "c"]
        np.testing.assert_array_equal(clone["a"]["wave"][0], [0, 1, 2])

    class Logged(AudioDataManager):  # methods reach each other through the instance
        seen = []

        def get_item(self, name):
            self.seen.append(name)
            return super().get_item(name)

    m = Logged()
    m.add_name("x")
    assert m[0] is m.audios_["x"] and m("x") is m.audios_["x"] and m.seen == ["x", "x"]


@pytest.mark.parametrize("ch, ch_", [(1, 1), (2, 2), (3, 1), (0, 1), (-1, 1)])
def test_set_params(ch, ch_):
    m = AudioDataManager()
    m.add_name("old")
    m.set_params(16000, ch)
    assert (m.ch_, m.rate_) == (ch_, 16000)
    assert m.default_dict == {"dir": None, "wave": [], "sr": 16000, "ch": ch_}
    assert m["old"] == {"dir": None, "wave": [], "sr": None, "ch": 1}  # existing entries stay


def test_set_params_asserts_a_positive_rate_unless_python_runs_with_O(tmp_path):
    m = AudioDataManager()
    with pytest.raises(AssertionError, match="^sr setting error$"):
        m.set_params(0, 2)
    assert (m.rate_, m.ch_) == (None, 1)
    code = """if True:
        from vantor.Wavora import AudioDataManager as M
        m = M(); m.set_params(-5, 2); print(m.rate_, m.ch_)
        try:
            m.add_local_file("missing.wav")
        except IndexError as e:  # no assertion: the loader finds nothing
            print(type(e).__name__, len(m))
    """
    out = run_python(code, tmp_path, flags=("-O",))
    assert out.returncode == 0 and out.stdout.splitlines()[-2:] == ["-5 2", "IndexError 0"]


def test_entries_are_independent_copies_of_the_template():
    m = AudioDataManager()
    m.default_dict["dir"] = "template.wav"
    m.add_name("a")
    m.add_name("b")
    m.add_wave("a", np.zeros(4))
    assert m["b"]["wave"] == [] and m.default_dict["wave"] == []
    assert m["a"]["dir"] == m["b"]["dir"] == "template.wav"
    m.add_name("a")  # replaces
    assert m["a"]["wave"] == []


def test_entries_are_returned_by_reference_and_views_are_live(abc):
    names, values = abc.get_names(), abc.get_values()
    abc.get_item("a")["sr"] = 1
    assert abc.get_sample("a") == 1 and abc("a") is abc.audios_["a"]
    abc.add_name("d")
    abc.del_element("b")
    assert list(names) == ["a", "c", "d"] and len(values) == 3 == len(abc)
    with pytest.raises(TypeError):
        names["x"] = 1  # read-only


def test_lookup_by_name_and_position(abc, capsys):
    assert abc[0] is abc.audios_["a"] and abc[-1] is abc.audios_["c"] and abc[True] is abc.audios_["b"]
    assert abc.get_wave(1) == [] and abc.get_sample(-1) == 8000 + ord("c")
    with pytest.raises(IndexError):
        abc[3]
    assert capsys.readouterr().out == ""
    assert abc(0) is None  # calling looks an integer up as a name
    assert abc[1:2] is None and abc[None] is None and abc[1.0] is None
    assert capsys.readouterr().out == "[AudioManager] 0\n"


def test_missing_names_print_and_give_none(abc, capsys):
    assert abc.get_item("x") is None and abc["x"] is None
    assert abc.get_wave("x") is None and abc.get_sample("x") is None
    assert abc.get_item(["unhashable"]) is None
    assert capsys.readouterr().out.splitlines() == ["[AudioManager] 'x'"] * 4 + [
        "[AudioManager] unhashable type: 'list'"
    ]
    abc.del_element("x")
    assert capsys.readouterr().out == "'x'\n" and len(abc) == 3


def test_setters(abc):
    abc.add_dir("a", "in/a.wav")
    abc.add_ch("a", 2)
    abc.add_wave("a", "anything")
    assert abc["a"] == {"dir": "in/a.wav", "wave": ["anything"], "sr": 8097, "ch": 2}
    for setter, args in [
        (abc.add_sr, ("x", 1)),
        (abc.add_ch, ("x", 1)),
        (abc.add_dir, ("x", None)),
        (abc.add_wave, ("x", 0)),
    ]:
        with pytest.raises(KeyError, match="'x'"):
            setter(*args)
    abc.add_name(None)  # None is a name like any other
    assert None in abc.audios_


def test_reset_keeps_the_defaults(abc):
    abc.set_params(22050, 2)
    abc.reset()
    assert len(abc) == 0 and (abc.rate_, abc.ch_, abc.suffix) == (22050, 2, ".wav")


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, arg, given",
    [
        (lambda m: m.add_name(1), "name", "int"),
        (lambda m: m.add_name(Text("a")), "name", "Text"),
        (lambda m: m.add_dir(b"a", "d"), "name", "bytes"),
        (lambda m: m.add_dir("a", 3.5), "dir", "float"),
        (lambda m: m.add_wave(("a",), None), "name", "tuple"),
        (lambda m: m.add_local_file("x.wav", name=7), "name", "int"),
        (lambda m: m.add_new_file(name=["a"]), "name", "list"),
    ],
)
def test_text_arguments_take_exactly_str_or_none(call, arg, given):
    m = AudioDataManager()
    m.add_name("a")
    with pytest.raises(TypeError, match=rf"argument '{arg}' must be str or None, not {given}$"):
        call(m)
    assert list(m.get_names()) == ["a"] and m["a"]["dir"] is None
