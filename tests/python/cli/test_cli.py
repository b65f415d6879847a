"""The command line: every refusal is one line naming the flag, the value and the range."""

import json
import os
import resource
import signal
import struct
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import pytest
import recorded
import torch
from hostile_checkpoints import REASONS, write_hostile
from korvex.cli import main as cli
from korvex.network import model as net
from korvex.selfplay import shards as data
from korvex.viewing import show


@pytest.mark.parametrize(
    "argv,line",
    [
        (
            ["selfplay", "--games", "1", "--out", "o", "--noise-fraction", "2"],
            "korvex selfplay: argument --noise-fraction: must be a finite number between 0 and 1,"
            " got 2.0",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--noise-fraction", "-0.5"],
            "korvex selfplay: argument --noise-fraction: must be a finite number between 0 and 1,"
            " got -0.5",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--c-init", "-1"],
            "korvex selfplay: argument --c-init: must be a finite number at least 0, got -1.0",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--c-base", "0"],
            "korvex selfplay: argument --c-base: must be a finite number above 0, got 0.0",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--dirichlet-alpha", "nan"],
            "korvex selfplay: argument --dirichlet-alpha: must be a finite number above 0, got nan",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--dirichlet-alpha", "1e-50"],
            "korvex selfplay: argument --dirichlet-alpha: must be at least 1.4013e-45"
            " (a 32-bit float), got 1e-50",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--c-base", "1e39"],
            "korvex selfplay: argument --c-base: must be at most 3.40282e+38, got 1e+39",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--sample-moves", "4294967296"],
            "korvex selfplay: argument --sample-moves: must be at most 4294967295, got 4294967296",
        ),
        (
            ["selfplay", "--games", "0", "--out", "o"],
            "korvex selfplay: argument --games: must be a whole number at least 1, got 0",
        ),
        (
            ["selfplay", "--games", "1", "--out", "o", "--dim", "40"],
            "korvex selfplay: argument --dim: must be a whole number between 5 and 32, got 40",
        ),
        (
            ["loop", "runs", "--noise-fraction", "2"],
            "korvex loop: argument --noise-fraction: must be a finite number between 0 and 1,"
            " got 2.0",
        ),
        (
            ["loop", "runs", "--dirichlet-alpha", "1e-50"],
            "korvex loop: argument --dirichlet-alpha: must be at least 1.4013e-45"
            " (a 32-bit float), got 1e-50",
        ),
        (
            ["show", "runs", "--game", "abc"],
            "korvex show: argument --game: must be a whole number, got 'abc'",
        ),
        (
            ["selfplay", "--games", "1", "--no-progress"],
            "korvex selfplay: the following arguments are required: --out",
        ),
    ],
)
def test_usage_errors_are_one_line(capsys, argv, line):
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    assert e.value.code == 2
    command = argv[0]
    assert capsys.readouterr().err == f"{line} (see korvex {command} --help)\n"


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """A good checkpoint and files that are not one, by what is wrong with them."""
    root = tmp_path_factory.mktemp("checkpoints")
    good = root / "good.pt"
    net.save_checkpoint(net.default_network(dim=7, channels=4, blocks=0), good)
    (root / "text.pt").write_text("hello\n")
    (root / "truncated.pt").write_bytes(good.read_bytes()[:2000])
    torch.save({"format": 1, "settings": {"dim": 7, "x": 1}, "state_dict": {}}, root / "odd.pt")
    torch.save({"format": 1, "settings": {"dim": 7}, "state_dict": {}}, root / "empty.pt")
    torch.save({"format": 7}, root / "future.pt")
    torch.save(os.system, root / "foreign.pt")  # refers to a function: never called
    damaged = bytearray(good.read_bytes())
    with zipfile.ZipFile(good) as archive:
        member = archive.getinfo("archive/data/0")
    name, extra = struct.unpack(
        "<HH", damaged[member.header_offset + 26 : member.header_offset + 30]
    )
    damaged[member.header_offset + 30 + name + extra] ^= 0xFF  # the first tensor's first byte
    (root / "damaged.pt").write_bytes(bytes(damaged))
    (root / "folder.pt").mkdir()
    write_hostile(root, good)
    return root


# What every command says of each file that is not a checkpoint.
NOT_CHECKPOINTS = {
    "folder.pt": "it is a directory",
    "text.pt": "not a torch.save archive (truncated, or another kind of file)",
    "truncated.pt": "not a torch.save archive (truncated, or another kind of file)",
    "damaged.pt": "damaged (archive/data/0 fails its checksum)",
    "odd.pt": "bad settings (unknown network settings: x)",
    "empty.pt": "no weights",
    "future.pt": "format 7, expected 1",
    "foreign.pt": "unreadable network data (it refers to posix.system)",
    **REASONS,
}


# What `korvex selfplay --model` says of each file: the ones above, and one that is not there.
BAD_MODELS = {"missing.pt": "no such file", **NOT_CHECKPOINTS}


@pytest.fixture(scope="module")
def refused_without_torch(checkpoints, tmp_path_factory):
    """For each bad model: what `korvex selfplay --model` with it said, its status and whether
    torch was imported by then, all in one process that had not imported torch before."""
    out = tmp_path_factory.mktemp("refused") / "out"
    script = textwrap.dedent(
        f"""
        import contextlib, io, json, sys
        from korvex.cli import main as cli
        said = {{}}
        for name in {sorted(BAD_MODELS)!r}:
            argv = ["selfplay", "--games", "1", "--out", {str(out)!r},
                    "--model", {str(checkpoints)!r} + "/" + name]
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                code = cli.main(argv)
            said[name] = [err.getvalue(), code, "torch" in sys.modules]
        print(json.dumps(said))
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert (run.returncode, run.stderr) == (0, "")
    return json.loads(run.stdout), out


@pytest.mark.parametrize("name", sorted(BAD_MODELS))
def test_selfplay_refuses_a_bad_model_in_the_parent_without_torch(
    checkpoints, refused_without_torch, name
):
    """One line, nothing written, decided before torch (seconds to import) is loaded."""
    said, out = refused_without_torch
    model = checkpoints / name
    line = f"korvex selfplay: {model} is not a korvex checkpoint: {BAD_MODELS[name]}\n"
    assert said[name] == [line, 1, False]
    assert not out.exists()


CHECKPOINT_READERS = {
    "eval": ["eval", "--model", "{net}", "--vs", "random", "--games", "1", "--no-progress"],
    "show": ["show", "{run}", "--game", "0", "--html", "{tmp}/game.html", "--model", "{net}"],
    "play": ["play", "--model", "{net}"],
    "loop": ["loop", "{tmp}/loop", "--init", "{net}", "--iterations", "1", "--no-progress"],
    "train": ["train", "{run}", "--init", "{net}", "--out", "{tmp}/o.pt", "--no-progress"],
}


@pytest.mark.parametrize("command", sorted(CHECKPOINT_READERS))
def test_every_command_that_reads_a_checkpoint_refuses_each_bad_one_in_the_same_line(
    checkpoints, run, tmp_path, capsys, command
):
    for name, reason in NOT_CHECKPOINTS.items():
        model = checkpoints / name
        values = {"net": model, "run": run, "tmp": tmp_path}
        assert cli.main([a.format(**values) for a in CHECKPOINT_READERS[command]]) == 1, name
        assert capsys.readouterr() == (
            "",
            f"korvex {command}: {model} is not a korvex checkpoint: {reason}\n",
        )
        assert os.listdir(tmp_path) == []


def test_selfplay_refusals_before_anything_starts(checkpoints, tmp_path, capsys):
    regular = tmp_path / "file"
    regular.write_text("")
    good = str(checkpoints / "good.pt")
    for argv, line in [
        (["--out", str(regular)], f"--out {regular}: exists and is not a directory"),
        (
            ["--out", str(tmp_path / "o"), "--model", good, "--channels", "8"],
            f"--channels is for a fresh network only; --model {good} has its own shape",
        ),
        (
            ["--out", str(tmp_path / "o"), "--model", good, "--channels", "8", "--blocks", "0"],
            f"--channels and --blocks are for a fresh network only; --model {good} has its own"
            " shape",
        ),
        (["--out", str(regular / "sub")], f"{regular / 'sub'}: Not a directory"),
    ]:
        assert cli.main(["selfplay", "--games", "1", *argv]) == 1
        assert capsys.readouterr().err == f"korvex selfplay: {line}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return recorded.write_run(tmp_path_factory.mktemp("run"), games=3)


def test_show_errors_name_the_file_and_the_cause(run, tmp_path, capsys):
    text = tmp_path / "notes.npz"
    text.write_text("not a shard\n")
    array = tmp_path / "array.npy"
    np.save(array, np.zeros(3))
    for argv, line in [
        ([str(text), "--game", "0"], f"{text}: not a korvex shard"),
        ([str(array), "--game", "0"], f"{array}: not a korvex shard"),
        (
            [str(tmp_path / "none"), "--game", "0"],
            f"{tmp_path / 'none'}: no such file or directory",
        ),
        ([str(run), "--game", "9"], f"no game 9 in {run}"),
        (
            [str(run), "--game", "0", "--png", str(tmp_path / "missing" / "g.png")],
            f"--png {tmp_path / 'missing' / 'g.png'}: no such directory {tmp_path / 'missing'}",
        ),
    ]:
        assert cli.main(["show", *argv]) == 1
        assert capsys.readouterr().err == f"korvex show: {line}\n"
    assert not (tmp_path / "missing").exists()


def test_a_reader_that_leaves_ends_show_quietly(run):
    """``korvex show ... | head``: the pipe is closed before show writes a line."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        child = subprocess.run(
            [sys.executable, "-m", "korvex", "show", str(run), "--game", "0"],
            stdout=write_end,
            stderr=subprocess.PIPE,
            text=True,
        )
    finally:
        os.close(write_end)
    assert (child.returncode, child.stderr) == (141, "")


def test_show_list_names_each_game_with_its_length_scores_and_winner(run, capsys):
    assert cli.main(["show", str(run), "--list"]) == 0
    header, *rows = capsys.readouterr().out.splitlines()
    assert header.split() == [
        "game",
        "moves",
        "scores",
        "(red",
        "blue",
        "yellow",
        "green)",
        "winner",
    ]
    assert len(rows) == 3
    for game_id, row in enumerate(rows):
        game = show.find_game(run, game_id)
        fields = row.split(maxsplit=6)
        assert [int(f) for f in fields[:6]] == [game_id, len(game.moves), *game.scores]
        best = max(game.payoff)
        won = [show.NAMES[p] for p in range(4) if game.payoff[p] == best]
        assert fields[6] == ", ".join(won) + (" (shared)" if len(won) > 1 else "")


@pytest.mark.parametrize(
    "argv,line",
    [
        (["--list", "--png", "g.png"], "--png needs --game, not --list"),
        (["--game", "0", "--model", "x.pt"], "--model is only used with --html"),
        (
            ["--game", "0", "--html", "g.html", "--model", "x.pt"],
            "x.pt is not a korvex checkpoint: no such file",
        ),
    ],
)
def test_show_refuses_flags_that_do_not_go_together(run, tmp_path, monkeypatch, capsys, argv, line):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["show", str(run), *argv]) == 1
    assert capsys.readouterr().err == f"korvex show: {line}\n"
    assert list(tmp_path.iterdir()) == []


def test_show_list_and_html_cover_match_games(tmp_path, capsys):
    from korvex.game import Game
    from korvex.matches.records import MatchWriter, match_record

    out = recorded.write_run(tmp_path / "run", games=1)
    game = Game(7)
    while not game.is_terminal():
        game.apply(game.legal_tiles()[0])
    writer = MatchWriter(out)
    record = match_record(
        0, 7, ["a", "b", "c", "d"], game.history, game.scores(), game.payoff(), 1.0, "b", "a"
    )
    writer.write(record)
    writer.close()
    assert cli.main(["show", str(out), "--list"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "self-play games:" and lines[4] == f"match games ({out / 'matches.jsonl'}):"
    assert lines[6].split()[:6] == ["0", str(len(game.history)), *map(str, game.scores())]
    assert lines[5].endswith("players (red, blue, yellow, green)")
    assert lines[6].endswith("  a, b, c, d")
    assert cli.main(["show", str(out / "matches.jsonl"), "--game", "0"]) == 0
    assert "player 1 (blue, B): b," in capsys.readouterr().out
    page = tmp_path / "match.html"
    assert cli.main(["show", str(out / "matches.jsonl"), "--game", "0", "--html", str(page)]) == 0
    assert '"policy":null' in page.read_text()
    assert '"seats":["a","b","c","d"]' in page.read_text()


def test_show_lists_a_loop_folder_self_play_games_by_iteration(tmp_path, capsys):
    loop = tmp_path / "loop"
    for i, games in ((1, 2), (2, 1)):
        recorded.write_run(loop / "selfplay" / f"iter-{i:04d}", games=games)
    first, second = (loop / "selfplay" / f"iter-{i:04d}" for i in (1, 2))
    for target in (loop, loop / "selfplay"):
        assert cli.main(["show", str(target), "--list"]) == 0
        lines = capsys.readouterr().out.splitlines()
        assert lines[0] == f"self-play games ({first}):" and len(lines) == 8
        assert lines[5] == f"self-play games ({second}):"
        assert cli.main(["show", str(target), "--game", "0"]) == 1
        assert capsys.readouterr().err == (
            f"korvex show: {target} holds the self-play games of 2 iteration(s), each "
            f"numbered from 0: name one, e.g. {second}\n"
        )


# A command started with SIGTERM sent to itself at one point of its work (the place
# patched), as a service manager stops it there.
_TERMINATED_AT = """
import signal, sys
import {module} as where
owner = where
for name in {path!r}.split(".")[:-1]:
    owner = getattr(owner, name)
real = getattr(owner, {path!r}.split(".")[-1])
def hit(*args, **kwargs):
    signal.raise_signal(signal.SIGTERM)
    return real(*args, **kwargs)
setattr(owner, {path!r}.split(".")[-1], hit)
from korvex.cli.main import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.slow
@pytest.mark.parametrize(
    "module,path,argv,output",
    [
        (
            "korvex.training.train",
            "load_window",
            ["train", "{run}", "--out", "{tmp}/o.pt", "--no-progress"],
            ("", "korvex train: interrupted while reading the data, before the first step; "
             "{tmp}/o.pt was not written\n"),
        ),
        (
            "korvex.network.checkpoint",
            "inspect_checkpoint",
            ["selfplay", "--games", "1", "--model", "{net}", "--out", "{tmp}/sp",
             "--no-progress"],
            ("", "korvex selfplay: interrupted before any game began\n"),
        ),
        (
            "korvex.network.checkpoint",
            "inspect_checkpoint",
            ["eval", "--model", "{net}", "--vs", "random", "--games", "1", "--no-progress"],
            ("", "korvex eval: interrupted before any game finished\n"),
        ),
        (
            "korvex.training.loop",
            "LoopSettings.check",
            ["loop", "{tmp}/loop", "--iterations", "1", "--no-progress"],
            ("korvex loop: {tmp}/loop: interrupted; run again to go on\n", ""),
        ),
        # Commands that leave nothing half done: one line all the same.
        ("korvex.viewing.show", "list_games", ["show", "{run}", "--list"],
         ("", "korvex show: interrupted\n")),
        ("korvex.matches.ratings", "read_matches", ["ratings", "{tmp}"],
         ("", "korvex ratings: interrupted\n")),
    ],
)  # fmt: skip
def test_sigterm_ends_a_command_as_ctrl_c_does_in_any_phase(
    checkpoints, run, tmp_path, module, path, argv, output
):
    values = {"run": run, "tmp": tmp_path, "net": checkpoints / "good.pt"}
    argv = [a.format(**values) for a in argv]
    code = _TERMINATED_AT.format(module=module, path=path)
    done = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (
        130,
        *(text.format(**values) for text in output),
    )


NESTED = "[" * 100_000 + "]" * 100_000  # deeper than the parser goes


def _match(scores):
    return json.dumps({"format": "korvex-match/1", "seats": ["a", "b", "c", "d"], "scores": scores})


# Files others could leave in a folder, read by the commands that read them: one line each.
@pytest.mark.parametrize(
    "name,text,argv,line",
    [
        ("loop.json", NESTED, ["play", "--run", "{dir}"],
         "korvex play: {dir}/loop.json: unreadable loop state (nested too deeply)"),
        ("loop.json", NESTED, ["loop", "{dir}", "--iterations", "1", "--no-progress"],
         "korvex loop: {dir}/loop.json: unreadable loop state (nested too deeply)"),
        ("matches.jsonl", _match([1, 0, 0, 0]) + "\n" + NESTED + "\n", ["ratings", "{dir}"],
         "korvex ratings: {dir}/matches.jsonl:2: JSON nested too deeply"),
        ("matches.jsonl", _match([10**400, 0, 0, 0]) + "\n", ["ratings", "{dir}"],
         "korvex ratings: {dir}/matches.jsonl:1: scores must be four finite numbers"),
        ("matches.jsonl", _match([float("nan"), 0, 0, 0]) + "\n", ["ratings", "{dir}"],
         "korvex ratings: {dir}/matches.jsonl:1: scores must be four finite numbers"),
        ("matches.jsonl", _match([0, float("inf"), 0, 0]) + "\n", ["ratings", "{dir}"],
         "korvex ratings: {dir}/matches.jsonl:1: scores must be four finite numbers"),
    ],
)  # fmt: skip
def test_a_hostile_file_in_a_folder_is_one_line_for_each_command_that_reads_it(
    tmp_path, capsys, name, text, argv, line
):
    (tmp_path / name).write_text(text)
    assert cli.main([a.format(dir=tmp_path) for a in argv]) == 1
    assert capsys.readouterr() == ("", line.format(dir=tmp_path) + "\n")


def _fifo(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    return path


# A FIFO where a command expects a file: opened the plain way, it blocks forever.
@pytest.mark.slow
@pytest.mark.parametrize(
    "fifo,argv,line",
    [
        ("net.pt", ["selfplay", "--games", "1", "--model", "{fifo}", "--out", "{tmp}/o",
                    "--no-progress"],
         "korvex selfplay: {fifo} is not a korvex checkpoint: not a regular file"),
        ("net.pt", ["train", "{run}", "--init", "{fifo}", "--out", "{tmp}/o.pt", "--no-progress"],
         "korvex train: {fifo} is not a korvex checkpoint: not a regular file"),
        ("net.pt", ["eval", "--model", "{fifo}", "--vs", "random", "--games", "1", "--no-progress"],
         "korvex eval: {fifo} is not a korvex checkpoint: not a regular file"),
        ("run/manifest.json", ["show", "{tmp}/run", "--list"],
         "korvex show: {fifo}: unreadable manifest (not a regular file)"),
        ("loop/loop.json", ["loop", "{tmp}/loop", "--iterations", "1", "--no-progress"],
         "korvex loop: {fifo}: unreadable loop state (not a regular file)"),
        ("m/matches.jsonl", ["ratings", "{tmp}/m"],
         "korvex ratings: {fifo}: unreadable (not a regular file)"),
    ],
)  # fmt: skip
def test_a_fifo_in_place_of_a_file_is_refused_without_blocking(run, tmp_path, fifo, argv, line):
    values = {"run": run, "tmp": tmp_path, "fifo": _fifo(tmp_path / fifo)}
    done = subprocess.run(
        [sys.executable, "-m", "korvex", *(a.format(**values) for a in argv)],
        capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert (done.returncode, done.stdout, done.stderr) == (1, "", line.format(**values) + "\n")


def _file_size_limit(limit):
    """A child's files may grow to ``limit`` bytes: a write past it fails as on a full disk."""

    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # else the write kills the process
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return set_limit


@pytest.mark.slow
def test_a_full_disk_in_self_play_is_one_line_and_keeps_the_games_written(checkpoints, tmp_path):
    out = tmp_path / "out"
    argv = [sys.executable, "-m", "korvex", "selfplay", "--games", "16", "--shard-games", "8",
            "--sims", "2", "--model", str(checkpoints / "good.pt"), "--out", str(out),
            "--no-progress"]  # fmt: skip
    subprocess.run(argv, capture_output=True, check=True)
    before = data.read_manifest(out)
    assert [s["file"] for s in before["shards"]] == ["shard-000000.npz", "shard-000001.npz"]
    # A shard of eight games takes about 10 kB; the manifest with two runs under 3 kB.
    done = subprocess.run(
        argv, capture_output=True, text=True, timeout=120, preexec_fn=_file_size_limit(4000)
    )
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", f"korvex selfplay: {out / 'shard-000002.npz'}: File too large\n"
    )  # fmt: skip
    after = data.read_manifest(out)
    assert after["shards"] == before["shards"] and after["games"] == 16
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [".lock", data.MANIFEST] + [s["file"] for s in before["shards"]]
    )
    assert (
        sum(len(data.load_shard(out / s["file"])["player"]) for s in after["shards"])
        == (after["positions"])
    )
