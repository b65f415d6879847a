"""``korvex play`` from the command line: its settings, its players, its address and Ctrl-C."""

import json
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pytest
from korvex.cli import play as cli_play
from korvex.game import Game
from korvex.play.players import build_players


@pytest.mark.parametrize(
    "argv,message",
    [
        (["--model", "random", "--vs", "greedy"], "korvex play: give --model or --vs, not both"),
        (["--vs", "random"] * 4, "korvex play: --vs is given 4 times; there are three other seats"),
        (
            ["--vs", "nothing.pt"],
            "korvex play: nothing.pt: no such checkpoint (players are random, greedy, mobility, "
            "greedy-mobility, uct:N, bundled, a checkpoint PATH or PATH@N)",
        ),
    ],
)
def test_settings_that_cannot_work_are_one_line(argv, message, capsys):
    from korvex.cli.main import main

    assert main(["play", *argv]) == 1
    assert capsys.readouterr().err.strip() == message


def test_the_players_default_to_the_loop_promoted_network_else_the_shipped_one(tmp_path):
    from korvex.cli.main import build_parser

    def players(*argv):
        return cli_play.opponents(build_parser().parse_args(["play", *argv]))

    assert players() == ["bundled"] * 3
    assert players("--vs", "random", "--vs", "greedy") == ["random", "greedy", "random"]
    (tmp_path / "nets").mkdir()
    (tmp_path / "nets" / "net-0003.pt").write_bytes(b"")
    (tmp_path / "loop.json").write_text(json.dumps({"current": "nets/net-0003.pt"}))
    assert players("--run", str(tmp_path)) == [str(tmp_path / "nets" / "net-0003.pt")] * 3
    assert players("--run", str(tmp_path), "--model", "random") == ["random"] * 3


def test_without_players_a_side_with_no_shipped_network_is_one_line(tmp_path, monkeypatch, capsys):
    from korvex import networks
    from korvex.cli.main import main

    monkeypatch.setattr(networks, "HERE", tmp_path)
    assert main(["play"]) == 1
    assert capsys.readouterr().err.strip() == (
        "korvex play: no network is shipped for a 20 x 20 board yet: give --model greedy (or "
        "any player)"
    )
    (tmp_path / "dim10.pt").write_bytes(b"")
    assert main(["play", "--dim", "12"]) == 1
    assert capsys.readouterr().err.strip() == (
        "korvex play: no network is shipped for a 12 x 12 board yet: give --dim 10 for its "
        "10 x 10 one, or --model greedy (or any player)"
    )


@pytest.mark.parametrize(
    "content,why",
    [("{" + '"current": ' + "[" * 5000, "nested too deeply"), ("[1]", "'list' object has no")],
)
def test_an_unreadable_loop_state_is_one_line(tmp_path, content, why, capsys):
    from korvex.cli.main import main

    (tmp_path / "loop.json").write_text(content)
    assert main(["play", "--run", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"korvex play: {tmp_path / 'loop.json'}: unreadable loop state (")
    assert why in err and err.count("\n") == 1


def test_a_network_decides_the_board_side_and_refuses_another(tmp_path):
    from korvex.network import model

    path = tmp_path / "net.pt"
    model.save_checkpoint(model.default_network(dim=9, channels=4, blocks=1), path)
    players = build_players([str(path), "uct:4", str(path)], 1, 0.0)
    assert players[1] is None and players[0] is players[3]
    assert cli_play.board_side(players, None) == 9
    searching = build_players(["mobility", f"{path}@2", "random"], 0, 0.0)
    assert [getattr(p, "name", None) for p in searching] == [
        None,
        "mobility",
        f"{path}@2",
        "random",
    ]
    assert cli_play.board_side(searching, None) == 9
    with pytest.raises(cli_play.PlayError, match=r"plays on a 9x9 board, not 7x7"):
        cli_play.board_side(players, 7)
    estimate = players[0].estimates(Game(9))
    assert estimate["kind"] == "network" and abs(sum(estimate["value"]) - 1) < 1e-5
    assert set(estimate["policy"]) == set(Game(9).legal_tiles())


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_and_sigterm_stop_the_command_cleanly_with_130(sig):
    process = subprocess.Popen(
        [sys.executable, "-m", "korvex", "play", "--vs", "random", "--dim", "5"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        for line in process.stdout:
            if line.startswith("korvex play: open http://"):
                address = line.split()[-1]
                break
        assert address.startswith("http://127.0.0.1:")
        with urllib.request.urlopen(address, timeout=10) as page:
            assert page.status == 200 and b"korvex play" in page.read()
        process.send_signal(sig)
        out, err = process.communicate(timeout=15)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, err) == (130, "")
    assert out.endswith("korvex play: interrupted; stopped\n")


@pytest.mark.parametrize("host", ["192.0.2.1", "0.0.0.0", "::", "example.org"])
def test_an_address_other_than_loopback_is_refused(host, capsys):
    from korvex.cli.main import main

    assert main(["play", "--vs", "random", "--dim", "5", "--host", host]) == 1
    assert capsys.readouterr().err == (
        f"korvex play: --host {host}: not a loopback address; the game is served to this "
        "machine only (127.0.0.1, ::1)\n"
    )


def test_a_failed_bind_is_one_line(capsys):
    import socket

    from korvex.cli.main import main

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        assert main(["play", "--vs", "random", "--dim", "5", "--port", str(port)]) == 1
    assert capsys.readouterr().err == (
        f"korvex play: cannot listen on 127.0.0.1:{port}: address already in use\n"
    )


class Play:
    """``korvex play`` in a process of its own, and the API of the address it printed."""

    def __init__(self, *argv, env=None) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "korvex", "play", *argv],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.lines = []
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith("korvex play: open http://"):
                self.address = line.split()[-1]
                self.base, self.token = self.address.split("/?token=")
                return
        raise AssertionError(
            f"korvex play did not start: {self.lines} {self.process.stderr.read()}"
        )

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            self.base + path, data=data, method=method, headers={"X-Korvex-Token": self.token}
        )
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def your_turn(self):
        for _ in range(1000):
            state = self.call("GET", "/api/state")
            if state["your_turn"]:
                return state
            time.sleep(0.01)
        raise AssertionError(f"never the person's turn: {state}")

    def stop(self, sig=signal.SIGINT):
        self.process.send_signal(sig)
        out, err = self.process.communicate(timeout=15)
        return self.process.returncode, "".join(self.lines) + out, err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def _kept(path, moves, timeout=10.0):
    """The saved game's tiles once they are ``moves``' (saves are written on a thread)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            saved = json.loads(path.read_text())
            if saved["tiles"] == [t for _, t in moves]:
                return saved
        time.sleep(0.02)
    raise AssertionError(f"{path} never held {moves}")


def test_a_game_kept_after_every_move_is_taken_up_by_resume_after_a_restart(tmp_path, capsys):
    from korvex.cli.main import main

    run = tmp_path / "run"
    first = Play("--run", str(run), "--vs", "random", "--vs", "uct:4", "--dim", "20", "--seat", "1")
    try:
        state = first.your_turn()
        while True:  # the person lays a whole piece
            state = first.call("POST", "/api/move", {"tile": state["legal"][0]})
            if not state["turn_tiles"]:
                break
        state = first.your_turn()
        saved = _kept(run / "play.json", state["moves"])
        assert saved["players"] == ["random", None, "uct:4", "random"] and saved["seat"] == 1
        # Another server on the same folder would overwrite the game: refused.
        assert main(["play", "--run", str(run), "--resume"]) == 1
        pid = first.process.pid
        assert capsys.readouterr().err == (
            f"korvex play: {run} is in use by another korvex play (pid {pid})\n"
        )
        status, out, err = first.stop(signal.SIGTERM)
    finally:
        first.kill()
    assert (status, err) == (130, "")
    assert f"kept in {run / 'play.json'} after every move" in out
    # Started again without --resume, the begun game is not thrown away unasked.
    for argv, message in [
        (
            ["--vs", "greedy"],
            f"{run / 'play.json'} keeps a game in progress ({len(state['moves'])} tiles laid): "
            "--resume takes it up, --new starts another and lets it go",
        ),
        (
            ["--resume", "--seat", "2"],
            "--resume plays on with the kept game's players, seat and board: give it without "
            "--seat",
        ),
    ]:
        done = subprocess.run(
            [sys.executable, "-m", "korvex", "play", "--run", str(run), *argv],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (done.returncode, done.stderr) == (1, f"korvex play: {message}\n")
    again = Play("--run", str(run), "--resume")
    try:
        assert again.call("GET", "/api/state")["moves"] == state["moves"]
        assert again.your_turn()["names"] == ["random", "person", "uct:4", "random"]
        status, out, err = again.stop()
    finally:
        again.kill()
    assert (status, err) == (130, "")
    assert f"the game kept in {run / 'play.json'} goes on after {len(state['moves'])} tiles" in out


def test_without_a_run_folder_the_game_is_kept_in_the_user_state_folder(tmp_path):
    import os

    env = {**os.environ, "XDG_STATE_HOME": str(tmp_path / "state")}
    play = Play("--vs", "random", "--dim", "5", env=env)
    try:
        state = play.call("POST", "/api/move", {"tile": play.your_turn()["legal"][0]})
        folder = tmp_path / "state" / "korvex" / "play"
        _kept(folder / "play.json", state["moves"])
        assert (folder.stat().st_mode & 0o777) == 0o700
        # A second game at once is played, and said not to be kept.
        second = Play("--vs", "random", "--dim", "5", env=env)
        try:
            assert "the game in progress is not kept" in "".join(second.lines)
            _, _, err = second.stop()
        finally:
            second.kill()
        pid = play.process.pid
        assert (
            err == f"korvex play: warning: {folder} is in use by another korvex play (pid {pid})\n"
        )
        status, _, _ = play.stop()
    finally:
        play.kill()
    assert status == 130
    other = {**env, "XDG_STATE_HOME": str(tmp_path / "other")}
    done = subprocess.run(
        [sys.executable, "-m", "korvex", "play", "--resume"],
        capture_output=True,
        text=True,
        timeout=60,
        env=other,
    )
    empty = tmp_path / "other" / "korvex" / "play" / "play.json"
    assert (done.returncode, done.stderr) == (
        1,
        f"korvex play: no game in progress to resume: {empty} holds none\n",
    )
    resumed = Play("--resume", env=env)
    try:
        assert resumed.call("GET", "/api/state")["moves"] == state["moves"]
    finally:
        resumed.kill()


FAKE_BROWSER = """
import pathlib, re, sys, urllib.parse, urllib.request
out = pathlib.Path(sys.argv[1])
url = sys.argv[2]
opener = pathlib.Path(urllib.parse.urlparse(url).path)
mode = oct(opener.stat().st_mode & 0o777), oct(opener.parent.stat().st_mode & 0o777)
address = re.search(r'url=([^"]+)"', opener.read_text()).group(1).replace("&amp;", "&")
with urllib.request.urlopen(address, timeout=10) as page:
    status = page.status
out.write_text(repr((url, mode, address, status)))
"""


def test_open_starts_the_browser_without_the_token_on_its_command_line(tmp_path):
    import ast
    import os

    browser = tmp_path / "browser.py"
    browser.write_text(FAKE_BROWSER)
    seen = tmp_path / "seen"
    env = {**os.environ, "BROWSER": f"{sys.executable} {browser} {seen} %s"}
    play = Play("--vs", "random", "--dim", "5", "--open", env=env)
    try:
        for _ in range(1000):
            if seen.exists() and seen.read_text():
                break
            time.sleep(0.01)
        url, modes, address, status = ast.literal_eval(seen.read_text())
        # The browser's one argument is a private file's address, which names no token.
        assert url.startswith("file:///") and play.token not in url
        assert modes == ("0o600", "0o700") and address == play.address and status == 200
        opener = urllib.parse.urlparse(url).path
        for _ in range(500):  # the file goes once the page has been served
            if not os.path.exists(os.path.dirname(opener)):
                break
            time.sleep(0.01)
        assert not os.path.exists(os.path.dirname(opener))
        assert play.stop()[0] == 130
    finally:
        play.kill()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stopping_while_a_search_thinks_ends_with_130_and_no_abort(tmp_path, sig):
    from korvex.network import model

    path = tmp_path / "net.pt"
    model.save_checkpoint(model.default_network(dim=9, channels=4, blocks=1), path)
    # The most simulations a move: the search is in native code when the signal comes.
    play = Play("--run", str(tmp_path), "--vs", f"{path}@100000", "--seat", "1")
    try:
        for _ in range(500):
            if play.call("GET", "/api/state")["thinking"]:
                break
            time.sleep(0.02)
        time.sleep(0.5)
        status, out, err = play.stop(sig)
    finally:
        play.kill()
    assert (status, err) == (130, "")
    assert out.endswith("korvex play: interrupted; stopped\n")
