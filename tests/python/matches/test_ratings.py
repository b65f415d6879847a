"""Ratings fitted to recorded four-player games, on the command line and as a picture."""

import json

import pytest
from korvex.matches import ratings
from processes import korvex


def game(seats, scores):
    return json.dumps({"format": "korvex-match/1", "seats": seats, "scores": scores})


UNSCORED = "scores must be four finite numbers"


def write_matches(directory, lines, cut_last=False):
    text = "\n".join(lines) + "\n"
    if cut_last:
        text += game(["x"] * 4, [0, 0, 0, 0])[:17]  # a write cut short by a kill
    (directory / "matches.jsonl").write_text(text)


@pytest.fixture
def played(tmp_path):
    strong, weak = "loop/nets/net-0002.pt", "loop/nets/net-0001.pt"
    lines = []
    for n in range(12):
        lines.append(game([strong, "random", "random", "random"], [-10, -40, -45, -50]))
        lines.append(game([weak, "greedy", "greedy", "greedy"], [-60, -20, -25 - n % 2, -20]))
        lines.append(game([strong, weak, "greedy", "random"], [-5, -30, -15, -50]))
    write_matches(tmp_path, lines, cut_last=True)
    return tmp_path, strong, weak


def test_ratings_order_the_players_by_their_results(played):
    directory, strong, weak = played
    games = ratings.read_matches(directory / "matches.jsonl")
    assert len(games) == 36  # the cut last line is skipped
    fitted = ratings.fit_ratings(games)
    order = sorted(fitted, key=lambda name: -fitted[name].mu)
    assert order == [strong, "greedy", weak, "random"]
    lines = ratings.table(fitted, games)
    assert lines[0].split() == ["player", "mu", "sigma", "mu-3sigma", "games"]
    assert [line.split()[0] for line in lines[1:]] == order
    # A player in three seats of a game counts that game once.
    assert [int(line.split()[-1]) for line in lines[1:]] == [24, 24, 24, 24]


def test_ratings_command_prints_the_table_and_draws_it(played):
    directory, strong, _ = played
    done = korvex("ratings", str(directory))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1].split()[0] == strong
    assert lines[-1] == f"wrote {directory / 'ratings.png'}"
    assert (directory / "ratings.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "lines,message",
    [
        (None, "{path}: no such file"),
        (["{not json", game(["a"] * 4, [0] * 4)], "{path}:1: not a JSON line"),
        ([json.dumps({"format": "other"})], "{path}:1: not a korvex-match/1 record"),
        ([game(["a", "b", "c"], [0, 0, 0])], "{path}:1: seats must be four player names"),
        ([game(["a"] * 4, [0] * 4), "[" * 10**5 + "]" * 10**5], "{path}:2: JSON nested too deeply"),
        *(
            (
                [game(["a", "b", "c", "d"], [0, score, 0, 0])],
                "{path}:1: scores must be four finite numbers",
            )
            for score in ("x", 10**400, float("nan"), float("-inf"), True)
        ),
    ],
)
def test_unreadable_matches_are_refused_naming_the_line(tmp_path, lines, message):
    if lines is not None:
        write_matches(tmp_path, lines)
    path = tmp_path / "matches.jsonl"
    with pytest.raises(ratings.MatchesError) as e:
        ratings.read_matches(path)
    assert str(e.value) == message.format(path=path)


def test_ratings_of_no_games_is_a_one_line_error(tmp_path):
    write_matches(tmp_path, [""])
    done = korvex("ratings", str(tmp_path))
    assert done.returncode == 1
    assert done.stderr == f"korvex ratings: {tmp_path}: no recorded games in matches.jsonl\n"


@pytest.mark.parametrize(
    "argv,line",
    [
        (["{tmp}/none"], "{tmp}/none/matches.jsonl: no such file"),
        (["{tmp}/file"], "{tmp}/file/matches.jsonl: unreadable (Not a directory)"),
        (["{tmp}/odd"], "{tmp}/odd/matches.jsonl: unreadable (Is a directory)"),
        (["{tmp}/run", "--png", "{tmp}/none/r.png"], "{tmp}/none: no such directory"),
        (["{tmp}/run", "--png", "{tmp}/file/r.png"], "{tmp}/file: Not a directory"),
        (["{tmp}/run", "--png", "{tmp}/run"], "{tmp}/run: Is a directory"),
    ],
)
def test_paths_that_cannot_be_used_are_one_line_and_nothing_is_printed(
    tmp_path, capsys, argv, line
):
    from korvex.cli import main as cli

    (tmp_path / "file").write_text("")
    (tmp_path / "odd" / "matches.jsonl").mkdir(parents=True)
    (tmp_path / "run").mkdir()
    write_matches(tmp_path / "run", [game(["a", "b", "c", "d"], [1, 2, 3, 4])])
    before = sorted(tmp_path.rglob("*"))
    assert cli.main(["ratings", *(a.format(tmp=tmp_path) for a in argv)]) == 1
    assert capsys.readouterr() == ("", f"korvex ratings: {line.format(tmp=tmp_path)}\n")
    assert sorted(tmp_path.rglob("*")) == before


@pytest.fixture
def loop_folder(tmp_path, monkeypatch):
    """A loop folder ``k3`` with a network in it, seen from its parent."""
    from korvex.network import model as net

    folder = tmp_path / "k3"
    (folder / "nets").mkdir(parents=True)
    network = net.PolicyValueNet(net.NetSettings(dim=5, channels=4, blocks=0)).eval()
    net.save_checkpoint(network, folder / "nets" / "net-0001.pt")
    monkeypatch.chdir(tmp_path)
    return folder


# The one network, typed as a user or a resumed loop may type it.
TYPED = ["k3/nets/net-0001.pt", "{tmp}/k3/nets/net-0001.pt", "./k3/nets/../nets/net-0001.pt"]
OUT = ["k3", "{tmp}/k3", "k3/"]


@pytest.mark.slow
def test_a_network_is_one_player_however_its_path_and_folder_were_typed(loop_folder, tmp_path):
    from korvex.matches import evaluate
    from korvex.matches import records as matches

    for model, out in zip(TYPED, OUT, strict=True):
        options = evaluate.EvalOptions(
            model.format(tmp=tmp_path), ["random"], games=2, dim=5, out=out.format(tmp=tmp_path),
            workers=1, progress=False,
        )  # fmt: skip
        evaluate.run_eval(options, log=lambda line: None)
    records = list(matches.read_matches(loop_folder / matches.FILE))
    assert len(records) == 6
    assert {r["model"] for r in records} | {s for r in records for s in r["seats"]} == {
        "nets/net-0001.pt",
        "random",
    }
    fitted = ratings.fit_ratings(ratings.read_matches(loop_folder / matches.FILE))
    assert sorted(fitted) == ["nets/net-0001.pt", "random"]


def test_records_that_name_a_network_as_it_was_typed_keep_one_player(loop_folder, tmp_path):
    # As earlier versions wrote them: the path as given, from wherever the command ran.
    names = TYPED + [f"{name}@8" for name in TYPED]  # also with the tree search
    seats = [[name.format(tmp=tmp_path), "random", "random", "random"] for name in names]
    write_matches(loop_folder, [game(s, [3, 1, 1, 0]) for s in seats] + [
        game(["gone/net-9.pt", "greedy", "uct:4", "greedy"], [0, 1, 1, 1])
    ])  # fmt: skip
    fitted = ratings.fit_ratings(ratings.read_matches(loop_folder / "matches.jsonl"))
    assert sorted(fitted) == [
        "gone/net-9.pt", "greedy", "nets/net-0001.pt", "nets/net-0001.pt@8", "random", "uct:4"
    ]  # fmt: skip
