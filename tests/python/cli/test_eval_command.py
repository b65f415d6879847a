"""The eval command with real worker processes on a 7x7 board, its records, errors and Ctrl-C."""

import json
import sys

import pytest
from faults import FullDisk
from korvex.cli import main as cli
from korvex.game import Game
from korvex.matches import records as matches
from korvex.network import model as net
from processes import interrupt, korvex

TINY = {"dim": 7, "channels": 8, "blocks": 1}


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    """Two tiny fresh networks saved as checkpoints."""
    directory = tmp_path_factory.mktemp("nets")
    paths = []
    for name in ("a.pt", "b.pt"):
        net.save_checkpoint(net.PolicyValueNet(net.NetSettings(**TINY)).eval(), directory / name)
        paths.append(str(directory / name))
    return paths


def _korvex(*args):
    return korvex(*args, timeout=180)


@pytest.mark.slow
def test_matches_write_records_that_show_replays(nets, tmp_path):
    a, b = nets
    out = tmp_path / "m"
    done = _korvex(
        "eval", "--model", a, "--vs", b, "--vs", a, "--games", "6", "--workers", "2",
        "--max-batch", "2", "--json", "--out", str(out),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert document["model"] == a and document["dim"] == 7
    assert [r["opponent"] for r in document["results"]] == [b, a]
    for result in document["results"]:
        assert result["games"] == 6 == result["wins"] + result["shared"] + result["losses"]
        assert 0 <= result["ci95"][0] <= result["win_rate"] <= result["ci95"][1] <= 1
    assert "6 games do not divide over 4 seats: seat(s) 0, 1 play one game more" in done.stderr
    records = list(matches.read_matches(out / matches.FILE))
    assert sorted(r["game"] for r in records) == list(range(12))
    seatings = sorted(r["seats"].index(a) for r in records if r["opponent"] == b)
    assert seatings == [0, 0, 1, 1, 2, 3]
    for record in records:
        game = Game.replay(7, [tile for _, tile in record["history"]])
        assert [list(m) for m in game.history] == record["history"]
        assert list(game.scores()) == record["scores"]
        assert record["temperature"] == 1.0 and record["model"] == a and record["dim"] == 7
    shown = _korvex("show", str(out), "--game", "11")
    assert shown.returncode == 0, shown.stderr
    moves = len(next(r for r in records if r["game"] == 11)["history"])
    assert shown.stdout.splitlines()[0] == (
        f"game 11 from {out / matches.FILE}: {moves} moves on a 7x7 board"
    )
    missing = _korvex("show", str(out), "--game", "12")
    assert missing.returncode == 1 and missing.stderr == f"korvex show: no game 12 in {out}\n"


@pytest.mark.slow
def test_temperature_zero_plays_each_distinct_seating_once(nets):
    a, b = nets
    done = _korvex(
        "eval", "--model", a, "--vs", a, "--vs", b, "--vs", "greedy", "--vs", b, "--games", "8",
        "--temperature", "0", "--workers", "2", "--json",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    itself, other, greedy, again = json.loads(done.stdout)["results"]
    # An opponent named twice: two whole matches, reported apart.
    assert (again["opponent"], again["games"], again["ci95"]) == (b, 4, None)
    assert (itself["games"], itself["distinct_games"], itself["ci95"]) == (1, 1, None)
    assert itself["win_rate"] in (0.0, 1.0) or 0 < itself["shared"]
    assert (other["games"], other["ci95"]) == (4, None)
    assert greedy["games"] == 8 and greedy["ci95"] is not None  # greedy breaks ties at random
    assert f"vs {b}: every seat plays deterministically at temperature 0: 4 distinct" in (
        done.stderr
    )


@pytest.mark.slow
def test_search_uct_and_mobility_players_play_in_worker_processes(nets, tmp_path):
    a, b = nets
    out = tmp_path / "m"
    done = _korvex(
        "eval", "--model", f"{a}@4", "--vs", "uct:8", "--vs", "mobility", "--vs", f"{b}@3",
        "--vs", f"{a}@4", "--games", "6", "--workers", "2", "--max-batch", "3", "--json",
        "--out", str(out),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert document["model"] == f"{a}@4" and document["dim"] == 7
    uct, mobility, other, itself = document["results"]
    assert [r["opponent"] for r in document["results"]] == ["uct:8", "mobility", f"{b}@3", f"{a}@4"]
    # uct and mobility draw at random: samples with intervals; two searching networks
    # play one fixed game per seating.
    assert (uct["games"], mobility["games"]) == (6, 6)
    assert uct["ci95"] is not None and mobility["ci95"] is not None
    assert (other["games"], other["ci95"]) == (4, None)
    assert (itself["games"], itself["ci95"]) == (1, None)
    records = list(matches.read_matches(out / matches.FILE))
    assert len(records) == 6 + 6 + 4 + 1
    names = {seat for record in records for seat in record["seats"]}
    assert names == {f"{a}@4", "uct:8", "mobility", f"{b}@3"}
    for record in records:
        game = Game(7)
        for player, tile in record["history"]:
            assert player == game.current_player
            game.apply(tile)
        assert game.is_terminal() and list(game.scores()) == record["scores"]


NO_CHECKPOINT = (
    "no such checkpoint (players are random, greedy, mobility, greedy-mobility, uct:N, bundled, "
    "a checkpoint "
)
SIMS = "needs N, the simulations a move, a whole number from 1 to 100000"


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--model", "nosuch.pt", "--vs", "random"], f"korvex eval: nosuch.pt: {NO_CHECKPOINT}"),
        (["--model", "{a}", "--vs", "randon"], f"korvex eval: randon: {NO_CHECKPOINT}"),
        (["--model", "nosuch.pt@8", "--vs", "random"], f"korvex eval: nosuch.pt: {NO_CHECKPOINT}"),
        (["--model", "{a}", "--vs", "uct:0"], f"korvex eval: uct:0: uct:N {SIMS}"),
        (["--model", "{a}", "--vs", "uct:x"], f"korvex eval: uct:x: uct:N {SIMS}"),
        (["--model", "uct", "--vs", "random"], f"korvex eval: uct: uct:N {SIMS}"),
        (["--model", "{a}@0", "--vs", "random"], "korvex eval: {a}@0: PATH@N " + SIMS),
        (["--model", "{a}@1000001", "--vs", "random"], "korvex eval: {a}@1000001: PATH@N " + SIMS),
        (
            ["--model", "{a}", "--vs", "{junk}"],
            "korvex eval: {junk} is not a korvex checkpoint: not a torch.save archive",
        ),
        (["--model", "{a}", "--vs", "{a}", "--out", "{junk}"], "korvex eval: --out {junk}"),
    ],
)
def test_bad_players_and_settings_get_one_line_before_anything_starts(
    argv, message, nets, tmp_path, capsys
):
    junk = tmp_path / "junk.pt"
    junk.write_bytes(b"not a checkpoint")
    argv = [arg.replace("{junk}", str(junk)).replace("{a}", nets[0]) for arg in argv]
    assert cli.main(["eval", *argv, "--games", "4"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith(message.replace("{junk}", str(junk)).replace("{a}", nets[0]))
    assert captured.err.count("\n") == 1
    assert not (tmp_path / matches.FILE).exists()


@pytest.mark.parametrize("value", ["nan", "-0.5", "inf"])
def test_a_bad_temperature_is_refused_by_the_parser(value, capsys):
    with pytest.raises(SystemExit) as caught:
        cli.main(["eval", "--model", "random", "--vs", "random", "--games", "4",
                  "--temperature", value])  # fmt: skip
    assert caught.value.code == 2
    assert capsys.readouterr().err == (
        f"korvex eval: argument --temperature: must be a finite number at least 0, "
        f"got {value} (see korvex eval --help)\n"
    )


@pytest.mark.slow
def test_ctrl_c_reports_the_games_finished(nets, tmp_path):
    a, b = nets
    out = tmp_path / "m"

    def two_games():
        path = out / matches.FILE
        return path.exists() and len(list(matches.read_matches(path))) >= 2

    stdout, stderr = interrupt(
        [sys.executable, "-m", "korvex", "eval", "--model", a, "--vs", b, "--games", "100000",
         "--workers", "2", "--max-batch", "1", "--out", str(out)],
        two_games,
        processes=3,  # parent and two workers
        # multiprocessing's resource tracker leaves a moment after the parent: it ends
        # when it sees the parent's end of its pipe close.
        settle=10,
    )  # fmt: skip
    written = len(list(matches.read_matches(out / matches.FILE)))
    lines = stdout.splitlines()
    assert lines[0].endswith("(interrupted: results over the games finished)")
    assert lines[1].startswith(f"vs {b}: win rate ")
    assert f" over {written} games: " in lines[1]
    assert stderr.endswith(f"korvex eval: interrupted after {written} finished game(s)\n")


@pytest.mark.parametrize(
    "room",
    [0, 1500],  # full before the first record; in the middle of a later one
)
def test_a_full_disk_is_the_match_files_error_and_leaves_it_whole(
    tmp_path, monkeypatch, capsys, room
):
    disk = FullDisk(monkeypatch, matches.FILE, room=room)
    argv = ["eval", "--model", "random", "--vs", "greedy", "--games", "8", "--dim", "5"]
    argv += ["--workers", "2", "--out", str(tmp_path), "--no-progress"]
    assert cli.main(argv) == 1
    # The writer's error, naming the file; no worker was taken for dead.
    path = tmp_path / matches.FILE
    assert capsys.readouterr() == ("", f"korvex eval: {path}: No space left on device\n")
    assert disk.refused == 1
    raw = path.read_bytes()
    assert raw == b"" or raw.endswith(b"\n")
    kept = [r["game"] for r in matches.read_matches(path)]
    assert kept == list(range(len(kept))) and len(kept) < 8
    disk.free()  # space comes back: a new run goes on after the games kept, ids unique
    assert cli.main(argv) == 0
    assert [r["game"] for r in matches.read_matches(path)] == list(range(len(kept) + 8))


def test_a_seed_plays_the_same_games_on_any_number_of_workers(nets, tmp_path):
    a, b = nets

    def games(seed, workers, batch):
        out = tmp_path / f"s{seed}-{workers}-{batch}"
        done = _korvex(
            "eval", "--model", a, "--vs", b, "--vs", "greedy", "--vs", "uct:3", "--games", "6",
            "--seed", str(seed), "--workers", str(workers), "--max-batch", str(batch),
            "--json", "--out", str(out),
        )  # fmt: skip
        assert done.returncode == 0, done.stderr
        timed = json.loads(done.stdout)["results"][0]["seconds_per_decision"]
        assert set(timed) == {a, b} and timed[a]["decisions"] > 0 < timed[a]["median"]
        records = matches.read_matches(out / matches.FILE)
        return sorted((r["opponent"], r["seats"], r["history"]) for r in records)

    first = games(5, 1, 6)
    assert games(5, 3, 2) == first
    assert games(6, 1, 6) != first
