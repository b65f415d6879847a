"""One writer per folder, what a killed writer leaves behind, and the syncs that make writes
durable."""

import os
import stat

import pytest
from korvex.cli import main as cli
from korvex.matches import evaluate
from korvex.matches import records as matches
from korvex.runtime import files, folders
from korvex.runtime.errors import describe_error
from korvex.training import loop
from processes import held_by_another_process

WRITERS = {
    "selfplay": ["selfplay", "--games", "1", "--dim", "5", "--sims", "1", "--out", "{dir}"],
    "eval": ["eval", "--model", "random", "--vs", "greedy", "--games", "1", "--dim", "5"]
    + ["--out", "{dir}"],
    "loop": ["loop", "{dir}", "--iterations", "1", "--dim", "5"],
}


@pytest.mark.parametrize("command", WRITERS)
@pytest.mark.parametrize("holder", ["selfplay", "loop"])
def test_a_second_writer_of_a_folder_is_refused_with_one_line(tmp_path, capsys, command, holder):
    directory = tmp_path / "run"
    directory.mkdir()
    argv = [a.format(dir=directory) for a in WRITERS[command]] + ["--no-progress"]
    with held_by_another_process(directory, holder) as pid:
        assert cli.main(argv) == 1
    assert capsys.readouterr() == (
        "",
        f"korvex {command}: {directory} is in use by another korvex {holder} (pid {pid})\n",
    )
    assert [p.name for p in directory.iterdir()] == [".lock"]  # nothing written


def test_a_writer_nested_in_another_of_the_same_process_goes_on(tmp_path):
    with folders.locked(tmp_path, "loop"), folders.locked(tmp_path, "eval"):
        pass
    with held_by_another_process(tmp_path, "eval"):
        pass  # the lock was given back whole


def test_a_folder_made_for_a_writer_that_wrote_nothing_goes_again(tmp_path):
    with folders.locked(tmp_path / "new", "selfplay"):
        pass
    with folders.locked(tmp_path / "kept", "selfplay"):
        (tmp_path / "kept" / "manifest.json").write_text("{}")
    assert sorted(p.name for p in tmp_path.rglob("*")) == [".lock", "kept", "manifest.json"]


def test_a_lock_that_is_no_regular_file_is_refused_without_blocking(tmp_path):
    os.mkfifo(tmp_path / ".lock")
    with pytest.raises(OSError) as e, folders.locked(tmp_path, "eval"):
        pass
    assert describe_error(e.value) == f"{tmp_path / '.lock'}: not a regular file"


# Temporaries as atomic_write names them, left by a writer killed mid-write, and files that
# merely look alike.
SELFPLAY_LEFT = [".manifest.json.k2j4x9aa.tmp", ".shard-000003.npz.0_ab12cd.tmp"]
LOOP_LEFT = [".loop.json.u8s1d3kq.tmp", "nets/.net-0002.pt.zz81mmq0.tmp", ".curve.png.a1.tmp"]
KEPT = ["notes.tmp", ".manifest.json", "nets/net-0002.pt.tmp", ".shard-000003.npz"]


def _leave(directory, names):
    for name in names:
        (directory / name).parent.mkdir(parents=True, exist_ok=True)
        (directory / name).write_bytes(b"half")


def _files(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*") if p.is_file())


@pytest.mark.slow
def test_a_resumed_self_play_run_removes_the_temporaries_of_a_killed_one(tmp_path, capsys):
    directory = tmp_path / "run"
    _leave(directory, SELFPLAY_LEFT + KEPT)
    argv = [a.format(dir=directory) for a in WRITERS["selfplay"]] + ["--no-progress"]
    assert cli.main(argv + ["--channels", "4", "--blocks", "0", "--processes", "1"]) == 0
    left = _files(directory)
    assert not set(SELFPLAY_LEFT) & set(left)
    assert set(KEPT) <= set(left)
    assert "shard-000000.npz" in left


def test_a_resumed_loop_removes_the_temporaries_of_a_killed_one(tmp_path):
    directory = tmp_path / "loop"
    _leave(directory, LOOP_LEFT + KEPT)
    settings = {"dim": 5, "channels": 4, "blocks": 0}
    assert loop.Loop(directory, settings, log=lambda line: None).run(loop.Budget(iterations=0))
    left = _files(directory)
    assert not set(LOOP_LEFT) & set(left)
    assert set(KEPT) <= set(left)
    assert {"loop.json", "nets/net-0000.pt"} <= set(left)


@pytest.fixture
def syncs(monkeypatch):
    """Every fsync and rename, in order: ("fsync", "dir" or the file's name) and ("rename",)."""
    events = []
    fsync, replace = os.fsync, os.replace

    def recording_fsync(fd):
        info = os.fstat(fd)
        kind = "dir" if stat.S_ISDIR(info.st_mode) else "file"
        events.append(("fsync", kind))
        fsync(fd)

    def recording_replace(*args, **kwargs):
        events.append(("rename",))
        replace(*args, **kwargs)

    monkeypatch.setattr(os, "fsync", recording_fsync)
    monkeypatch.setattr(os, "replace", recording_replace)
    return events


def test_an_atomic_write_syncs_the_folder_after_the_rename(tmp_path, syncs):
    files.write_json(tmp_path / "state.json", {"a": 1})
    assert syncs == [("fsync", "file"), ("rename",), ("fsync", "dir")]


def test_an_evaluation_syncs_its_records_before_it_returns(tmp_path, syncs):
    options = evaluate.EvalOptions(
        "random", ["greedy"], games=2, dim=5, out=str(tmp_path), workers=1, progress=False
    )
    evaluate.run_eval(options, log=lambda line: None)
    # The new file's entry in its folder, then the records as the match ends.
    assert syncs == [("fsync", "dir"), ("fsync", "file")]
    assert len(list(matches.read_matches(tmp_path / matches.FILE))) == 2
