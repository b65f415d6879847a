"""``korvex play``: a person against three players, in the browser."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import ipaddress
import os
import secrets
import sys
from pathlib import Path

from korvex.cli.options import fail
from korvex.matches.levels import DEFAULT as DEFAULT_LEVEL
from korvex.runtime.errors import reason
from korvex.runtime.files import parse_json
from korvex.runtime.folders import read_regular
from korvex.settings import SETTINGS
from korvex.settings import ranges as argtypes

LOOPBACK = "127.0.0.1"


def add_parser(commands) -> None:
    p = commands.add_parser(
        "play",
        help="play a game against three players in the browser",
        description="Starts a local web server and prints its address; the page is the game. "
        "Players are what matches take: random, greedy, mobility, greedy-mobility, uct:N, "
        "bundled or bundled@N (the network korvex ships for the board's side), a checkpoint "
        "PATH (its policy) or PATH@N (the checkpoint with the tree search at N simulations a "
        "move).",
    )
    p.add_argument(
        "--model",
        metavar="PLAYER",
        help="the player in all three other seats (default: the network the --run folder's "
        f"loop promoted last, else {DEFAULT_LEVEL}, the network korvex ships for the board's "
        "side)",
    )
    p.add_argument(
        "--vs",
        action="append",
        metavar="PLAYER",
        default=[],
        help="a player for the next other seat, up to three times; fewer are repeated in order",
    )
    SETTINGS["dim"].add(p, shown=f"the first network's, else {SETTINGS['dim'].default}")
    p.add_argument(
        "--seat",
        type=argtypes.of(argtypes.Range(0, 3, integer=True)),
        default=None,
        help="your seat, 0 (red, moves first) to 3 (default: 0)",
    )
    p.add_argument(
        "--temperature",
        type=argtypes.temperature,
        default=None,
        help="network seats sample softmax(logits / T) over the legal tiles; 0 plays the "
        "best tile (default: 0)",
    )
    p.add_argument(
        "--run",
        dest="run_dir",
        metavar="DIR",
        help="a run folder: its loop's promoted network is the default player, the finished "
        "games are appended to DIR/matches.jsonl and the game in progress is kept in "
        "DIR/play.json",
    )
    kept = p.add_mutually_exclusive_group()
    kept.add_argument(
        "--resume",
        action="store_true",
        help="take up the game in progress that korvex play kept (in the --run folder, else "
        "in ~/.local/state/korvex/play), with its players, seat and board",
    )
    kept.add_argument(
        "--new",
        action="store_true",
        help="start a new game although one in progress is kept (it is not recorded)",
    )
    p.add_argument(
        "--port",
        type=argtypes.of(argtypes.Range(0, 65535, integer=True)),
        default=0,
        help="the port to listen on (default: 0, a free one)",
    )
    p.add_argument(
        "--host",
        default=LOOPBACK,
        help="the loopback address to listen on (default: 127.0.0.1); the game is served "
        "to this machine only",
    )
    p.add_argument("--open", action="store_true", help="open the page in the web browser")
    p.set_defaults(run=run)


class PlayError(ValueError):
    """A setting of ``korvex play`` that cannot work."""


def promoted_network(run_dir: str) -> str | None:
    """The network a loop folder's loop promoted last, if it is one."""
    state = Path(run_dir) / "loop.json"
    if not state.is_file():
        return None
    try:
        current = parse_json(read_regular(state)).get("current")
    except (OSError, ValueError, AttributeError) as e:
        raise PlayError(f"{state}: unreadable loop state ({reason(e)})") from None
    if not isinstance(current, str) or not current:
        return None
    path = Path(run_dir) / current
    return str(path) if path.is_file() else None


def opponents(args) -> list[str]:
    """The players of the three other seats, in seat order."""
    if args.model and args.vs:
        raise PlayError("give --model or --vs, not both")
    if len(args.vs) > 3:
        raise PlayError(f"--vs is given {len(args.vs)} times; there are three other seats")
    if args.vs:
        return [args.vs[k % len(args.vs)] for k in range(3)]
    promoted = promoted_network(args.run_dir) if args.run_dir else None
    return [args.model or promoted or DEFAULT_LEVEL] * 3


def unshipped(names: list[str], dim: int | None) -> PlayError | None:
    """The one line for the default level on a side korvex ships no network for yet."""
    from korvex.networks import DEFAULT_SIDE, bundled_network, bundled_sides

    if names != [DEFAULT_LEVEL] * 3 or bundled_network(dim) is not None:
        return None
    side = dim or DEFAULT_SIDE
    sides = bundled_sides()
    other = f"--dim {sides[-1]} for its {sides[-1]} x {sides[-1]} one, or " if sides else ""
    return PlayError(
        f"no network is shipped for a {side} x {side} board yet: give {other}"
        "--model greedy (or any player)"
    )


def board_side(players: list, dim: int | None) -> int:
    sides = {getattr(p, "name", "?"): p.dim for p in players if getattr(p, "dim", None)}
    if dim is None:
        return next(iter(sides.values()), SETTINGS["dim"].default)
    for name, side in sides.items():
        if side != dim:
            raise PlayError(f"{name} plays on a {side}x{side} board, not {dim}x{dim}")
    return dim


def _address(host: str, port: int, token: str) -> str:
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}/?token={token}"


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def run(args: argparse.Namespace) -> int:
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        return fail("play", ImportError("needs aiohttp: pip install 'korvex[play]'"))
    from korvex.matches.network_player import PlayerError
    from korvex.play.store import GameStore, StoreError, default_folder
    from korvex.runtime.errors import describe_error
    from korvex.runtime.folders import FolderInUse

    try:
        check_settings(args)
        with contextlib.ExitStack() as held:
            own = GameStore(args.run_dir or default_folder(), args.run_dir)
            store: GameStore | None = own
            try:
                held.enter_context(own.held())
            except (StoreError, FolderInUse, OSError) as e:
                if args.run_dir or args.resume:
                    raise
                # The user's own folder is a convenience: without it the game is only not
                # kept, and the person is told so.
                print(f"korvex play: warning: {describe_error(e)}", file=sys.stderr)
                store = None
            saved = kept_game(args, store) if store is not None else None
            return serve(args, store, saved)
    except (PlayError, PlayerError, StoreError, FolderInUse, ValueError, OSError) as e:
        return fail("play", e)


def check_settings(args: argparse.Namespace) -> None:
    if not _is_loopback(args.host):
        raise PlayError(
            f"--host {args.host}: not a loopback address; the game is served to this "
            "machine only (127.0.0.1, ::1)"
        )
    if args.run_dir and os.path.exists(args.run_dir) and not os.path.isdir(args.run_dir):
        raise PlayError(f"--run {args.run_dir}: not a directory")
    given = [
        flag
        for flag, value in (
            ("--model", args.model),
            ("--vs", args.vs),
            ("--seat", args.seat),
            ("--dim", args.dim),
            ("--temperature", args.temperature),
        )
        if value not in (None, [])
    ]
    if args.resume and given:
        raise PlayError(
            f"--resume plays on with the kept game's players, seat and board: give it "
            f"without {given[0]}"
        )


def kept_game(args: argparse.Namespace, store):
    """The game to take up (with --resume), or None for a new game; a kept game that the
    person has begun is never replaced unless --new says so."""
    saved = store.load()
    if args.resume:
        if saved is None:
            raise PlayError(f"no game in progress to resume: {store.path} holds none")
        return saved
    if saved is not None and saved.person_moves() > 0 and not args.new:
        raise PlayError(
            f"{store.path} keeps a game in progress ({len(saved.tiles)} tiles laid): "
            "--resume takes it up, --new starts another and lets it go"
        )
    return None


def serve(args: argparse.Namespace, store, saved) -> int:
    """Builds the players and the session (a new game, or the saved one) and serves it
    until stopped; the command's status."""
    from korvex.play.players import build_players
    from korvex.play.server import INTERRUPTED, PlayServer
    from korvex.play.session import Session

    if saved is not None:
        seat, temperature = saved.seat, saved.temperature
        names = [name for name in saved.players if name is not None]
        players = build_players(names, seat, temperature, saved.dim)
        dim = board_side(players, saved.dim)
    else:
        seat = 0 if args.seat is None else args.seat
        temperature = 0.0 if args.temperature is None else args.temperature
        names = opponents(args)
        missing = None if args.model else unshipped(names, args.dim)
        if missing is not None:
            raise missing
        players = build_players(names, seat, temperature, args.dim)
        dim = board_side(players, args.dim)
    session = Session(dim, seat, players, temperature, saved.tiles if saved else ())
    token = secrets.token_urlsafe(24)
    log = lambda line: print(line, file=sys.stderr, flush=True)  # noqa: E731
    openers: list = []  # the file that leads the browser to the page, once there is one

    def served() -> None:
        for opener in openers:
            opener.remove()

    server = PlayServer(session, token, log=log, store=store, served=served)
    ready = _announcer(args, session, store, token, saved is not None, openers)
    try:
        asyncio.run(server.run(args.host, args.port, ready))
    except OSError as e:
        # aiohttp words a failed bind as "error while attempting to bind on address (...): why".
        why = str(e.strerror or e).rsplit("): ", 1)[-1]
        raise PlayError(f"cannot listen on {args.host}:{args.port}: {why}") from None
    except KeyboardInterrupt:
        server.stop_reason = INTERRUPTED
    finally:
        served()
    print(f"korvex play: {server.stop_reason}; stopped", flush=True)
    return 130 if server.stop_reason == INTERRUPTED else 0


def _announcer(args, session, store, token: str, resumed: bool, openers: list):
    """What the command prints once the server listens, and the browser it opens (through
    a private file, kept in ``openers``: never with the token on its command line)."""
    from korvex.play.server import idle_text
    from korvex.viewing.pictures import NAMES

    def ready(host: str, port: int) -> None:
        seat, dim = session.seat, session.dim
        seats = ", ".join(f"{NAMES[k]} {session.names[k]}" for k in range(4) if k != seat)
        print(f"korvex play: you are {NAMES[seat]} on a {dim}x{dim} board against {seats}")
        if resumed:
            moves = len(session.game.history)
            print(f"korvex play: the game kept in {store.path} goes on after {moves} tiles")
        if store is not None and store.run_dir is not None:
            print(f"korvex play: the games are appended to {store.run_dir / 'matches.jsonl'}")
        else:
            print("korvex play: the games are not recorded (give --run DIR to keep them)")
        if store is not None:
            print(f"korvex play: the game in progress is kept in {store.path} after every move")
        else:
            print("korvex play: the game in progress is not kept (give --run DIR to keep it)")
        address = _address(host, port, token)
        print(f"korvex play: open {address}", flush=True)
        print(
            f"korvex play: closing the page keeps the game; Ctrl-C stops the server, and so "
            f"do {idle_text()} with no page open",
            flush=True,
        )
        if args.open:
            from korvex.play.opener import Opener
            from korvex.runtime.errors import describe_error

            try:
                openers.append(Opener(address))
            except OSError as e:  # the address printed above still works
                print(
                    f"korvex play: warning: no browser opened: {describe_error(e)}", file=sys.stderr
                )
            else:
                openers[-1].open()

    return ready
