import json
import os

import pytest

from vantor.Setora import AuConfig, load_config

SHOW = """
import json, vantor.Setora as S
c = S.CoreConfig
print("JSON" + json.dumps({k: v for k, v in vars(c).items()}))
print("WAVE" + json.dumps(c.waveform) + " DEV" + json.dumps(c.device))
"""


def _result(proc):
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    own = json.loads(next(l for l in lines if l.startswith("JSON"))[4:])
    return lines, own


def test_no_file_builds_database_description_from_defaults(tmp_path, run_py):
    lines, own = _result(run_py(SHOW, tmp_path))
    assert lines[0] == "[Config] File Not Found"
    assert list(own) == ["connections", "apps", "use_tz", "timezone"]
    base = own["connections"]["base"]
    assert base["engine"] == "tortoise.backends.mysql"
    assert base["credentials"] == {
        "host": "127.0.0.1",
        "user": "root",
        "password": "864209",
        "port": 3306,
        "database": "base",
    }
    assert own["apps"] == {"base": {"models": ["models.base"], "default_connection": "base"}}
    assert own["use_tz"] is False and own["timezone"] == "Asia/Shanghai"


def test_environment_variables_fill_credentials(tmp_path, run_py):
    env = {"BASE_HOST": "db.example", "BASE_USER": "u", "BASE_PASSWORD": "", "BASE_PORT": "3307", "BASE_DB": "d"}
    _, own = _result(run_py(SHOW, tmp_path, env=env))
    assert own["connections"]["base"]["credentials"] == {
        "host": "db.example",
        "user": "u",
        "password": "",
        "port": 3307,
        "database": "d",
    }


def test_bad_port_fails_the_import(tmp_path, run_py):
    proc = run_py("import vantor.Setora", tmp_path, env={"BASE_PORT": "33o6"})
    assert proc.returncode != 0 and "ValueError" in proc.stderr


def test_unique_file_deep_below_is_loaded_and_hides_class_mappings(tmp_path, run_py):
    deep = tmp_path / "a" / "b"
    deep.mkdir(parents=True)
    (deep / "CoreConfig.yaml").write_text("name: 测试\nwaveform:\n  type: .flac\nn: 3\n", encoding="utf-8")
    proc = run_py(
        SHOW + "\nprint('RR' in dir(c), hasattr(c, 'connections'))\n"
        "try:\n    c.waveform['resample_rate']\nexcept KeyError:\n    print('KEYERROR')\n",
        tmp_path,
    )
    lines, own = _result(proc)
    assert lines[0] == "[Config] File Exist \u2192 " + str((deep / "CoreConfig.yaml").resolve())
    assert own == {"name": "测试", "waveform": {"type": ".flac"}, "n": 3}
    assert "KEYERROR" in lines  # the file's mapping replaces the default whole


def test_file_without_audio_settings_keeps_class_defaults(tmp_path, run_py):
    (tmp_path / "CoreConfig.yaml").write_text("x: 1\n")
    lines, own = _result(run_py(SHOW, tmp_path))
    wave_line = next(l for l in lines if l.startswith("WAVE"))
    assert own == {"x": 1}
    assert '"resample_rate": 16000' in wave_line and '"cpu_cores": 8' in wave_line


def test_two_files_count_as_not_found(tmp_path, run_py):
    for d in ("one", ".hidden"):
        (tmp_path / d).mkdir()
        (tmp_path / d / "CoreConfig.yaml").write_text("x: 1\n")
    lines, own = _result(run_py(SHOW, tmp_path))
    assert lines[0] == "[Config] File Not Found" and "connections" in own


@pytest.mark.parametrize(
    "content, error",
    [
        ("", "TypeError"),  # empty document
        ("just text\n", "TypeError"),  # scalar top level
        ("1: a\n", "TypeError"),  # key that is not a text
        ("a: [1\n", "yaml"),  # parser error
        ("a: 1\n---\nb: 2\n", "yaml"),  # two documents
        ("a: !!python/object:os.system {}\n", "yaml"),  # no program objects from tags
    ],
)
def test_bad_file_fails_the_import(tmp_path, run_py, content, error):
    (tmp_path / "CoreConfig.yaml").write_text(content)
    proc = run_py("import vantor.Wavora", tmp_path)
    assert proc.returncode != 0
    assert error in proc.stderr


def test_invalid_utf8_and_directory_match_fail(tmp_path, run_py):
    (tmp_path / "CoreConfig.yaml").write_bytes(b"a: \xff\xfe\n")
    assert "UnicodeDecodeError" in run_py("import vantor.Setora", tmp_path).stderr
    (tmp_path / "CoreConfig.yaml").unlink()
    (tmp_path / "CoreConfig.yaml").mkdir()
    assert "IsADirectoryError" in run_py("import vantor.Setora", tmp_path).stderr


def test_importing_every_module_builds_config_once(tmp_path, run_py):
    proc = run_py("import vantor.Scorena, vantor.Mixara, vantor.Wavora, vantor.Setora", tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("[Config] ") == 1


def test_load_config_searches_with_wildcards(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".dot" / "x").mkdir(parents=True)
    (tmp_path / ".dot" / "x" / "only.yaml").write_text("k: v\n")
    (tmp_path / "notes.yml").write_text("k: other\n")
    cfg = load_config("*.yaml")
    assert capsys.readouterr().out.startswith("[Config] File Exist \u2192 ")
    assert cfg.k == "v" and vars(cfg) == {"k": "v"}
    assert load_config("o?ly.[xy]aml").k == "v"
    assert load_config("x/only.yaml").k == "v"  # a relative path matches at any depth


def test_load_config_does_not_follow_folder_links(tmp_path, monkeypatch, capsys):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "CoreConfig.yaml").write_text("k: 1\n")
    work = tmp_path / "work"
    work.mkdir()
    (work / "link").symlink_to(outside, target_is_directory=True)
    monkeypatch.chdir(work)
    cfg = load_config()
    assert capsys.readouterr().out == "[Config] File Not Found\n"
    assert hasattr(cfg, "connections")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every folder")
def test_load_config_skips_unreadable_folders(tmp_path, monkeypatch, capsys):
    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "CoreConfig.yaml").write_text("k: 1\n")
    (tmp_path / "open").mkdir()
    (tmp_path / "open" / "CoreConfig.yaml").write_text("k: 2\n")
    locked.chmod(0)
    try:
        monkeypatch.chdir(tmp_path)
        assert load_config().k == 2
    finally:
        locked.chmod(0o755)


@pytest.mark.parametrize(
    "arg, error", [(3, TypeError), (None, TypeError), ("/abs/CoreConfig.yaml", NotImplementedError)]
)
def test_load_config_rejects_bad_patterns(arg, error):
    with pytest.raises(error, match="config_file_dir|Non-relative"):
        load_config(arg)


def test_record_is_open_and_class_mappings_are_shared():
    rec = AuConfig(a=1, b=[2])
    assert (rec.a, rec.b) == (1, [2])
    rec.c = "new"
    assert rec.c == "new"
    with pytest.raises(AttributeError):
        rec.missing
    with pytest.raises(TypeError):
        AuConfig(1)
    assert list(AuConfig.waveform) == ["type", "default_rate", "common_rate", "resample_rate", "channels", "format"]
    assert AuConfig.waveform["common_rate"] == [
        192000,
        96000,
        88200,
        64000,
        48000,
        44100,
        32000,
        22050,
        16000,
        11025,
        8000,
        6000,
    ]
    other = AuConfig()
    assert other.waveform is rec.waveform is AuConfig.waveform
    hidden = AuConfig(device={"pool_max": 1})
    assert hidden.device == {"pool_max": 1} and AuConfig.device["cpu_cores"] == 8
