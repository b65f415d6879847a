"""The web server of ``korvex play``: the page, and a small JSON API for it (aiohttp).

Routes, every one refused without the session's token (a header
``X-Korvex-Token``, or ``?token=`` in the address):

    GET  /                the page
    GET  /api/state       the game as the page draws it; with ?since=VERSION it
                          waits (up to LONG_POLL seconds) for a newer version
    POST /api/move        {"tile": N}: lay one tile of the person's piece
    POST /api/place       {"tiles": [N, ...]}: lay a whole piece of the person's, all its
                          tiles or none
    POST /api/undo        take back the last tile of the person's unfinished piece, or
                          else the person's whole last move and the moves after it
    POST /api/new         start a new game
    POST /api/bye         the page is closing

Each page names itself in its requests (``X-Korvex-Page``, or ``?page=``), so
that the server knows whether a page is open: one heard from within a long
poll's time (an open page always has a state request waiting or about to be
made), and that has not said goodbye. A goodbye is final: a request of that
page arriving after it (an answer in flight) does not open it again; a reload
comes back as a new page. Closing the pages does not end the game: the
server keeps it, and stops only after IDLE seconds with no page open (or on
Ctrl-C), so that reopening the address finds the game where it was.

An error is ``{"error": "one line"}`` with its status: 400 for a request that
is wrong in itself, 401 without a token, 403 with a wrong one, 404/405 for
what is not served, 408 for a body not sent whole within REQUEST_TIMEOUT, 409
for a request the game's state refuses. A refused request changes nothing.
Whatever a client sends (any header, any body, a malformed request, a
disconnect in the middle) costs the log at most one line, never a traceback;
a connection that has not sent a whole request within REQUEST_TIMEOUT is
closed. No request names a file: the server reads none but its own page, and
writes only what its ``GameStore`` keeps (the game in progress after every
move, the run folder's match file), on a writer thread of its own.

The event loop serves the page while a player thinks in a thread of its own,
so the page stays responsive however long a player takes; a question whose
turn is gone (a new game, a take-back) has its search stopped at once.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import hmac
import json
import logging
import re
import signal
import threading
from collections.abc import Callable
from functools import cache
from importlib import resources

from aiohttp import web

from korvex.game.players import Stop
from korvex.matches.levels import LEVELS, level
from korvex.matches.player_names import PlayerError
from korvex.play.players import build_players
from korvex.play.session import Refused, Session, Turn
from korvex.play.store import GameStore
from korvex.runtime.errors import describe_error
from korvex.viewing.drawing import common_data, script, script_json, style

TOKEN_HEADER = "X-Korvex-Token"
PAGE_HEADER = "X-Korvex-Page"
LONG_POLL = 15.0  # seconds a state request waits for a change
IDLE = 30 * 60.0  # seconds with no page open after which the server stops
OPEN_WITHIN = LONG_POLL + 5.0  # seconds since a page was last heard from for it to count as open
GONE_KEPT = 1024  # page ids that said goodbye, remembered so that none comes back
MAX_BODY = 4096
INTERRUPTED = "interrupted"  # the stop reason of Ctrl-C and SIGTERM
STOP_WAIT = 5.0  # seconds a stopping server waits for a stopped search to end
REQUEST_TIMEOUT = 10.0  # seconds a client has to send a request's headers, and its body
# A field's value in the error messages' examples; else 0.
EXAMPLE: dict[str, object] = {"tiles": [0, 1], "level": LEVELS[0].player}


@cache
def _template() -> str:
    return resources.files(__package__).joinpath("page.html").read_text(encoding="utf-8")


def page(token: str) -> str:
    fields = {
        "STYLE": style(),
        "SCRIPT": script(),
        "BOOT": script_json(
            {
                "token": token,
                "levels": [{"player": v.player, "label": v.label} for v in LEVELS],
                **common_data(),
            }
        ),
    }
    return re.sub("@(STYLE|SCRIPT|BOOT)@", lambda m: fields[m.group(1)], _template())


def _error(status: int, message: str) -> web.Response:
    return web.json_response({"error": message}, status=status)


class _OneLine(logging.Handler):
    """The HTTP library's own reports (a malformed request, a connection lost) as one line
    each in the server's log, without their tracebacks."""

    def __init__(self, log: Callable[[str], None]) -> None:
        super().__init__(logging.WARNING)
        self._log = log

    def emit(self, record: logging.LogRecord) -> None:
        error = record.exc_info[1] if record.exc_info else None
        why = f": {type(error).__name__}: {error}" if error is not None else ""
        self._log(f"korvex play: {record.getMessage()}{why}".splitlines()[0])


def _http_logger(log: Callable[[str], None]) -> logging.Logger:
    logger = logging.Logger("korvex.play.http")  # not registered: one per server
    logger.addHandler(_OneLine(log))
    return logger


def idle_text() -> str:
    """IDLE as the person reads it: ``30 minutes``."""
    if IDLE >= 120:
        return f"{IDLE / 60:g} minutes"
    return f"{IDLE:g} seconds"


def think(player, game, stop: Stop) -> tuple[int, dict | None]:
    """A player's tile for ``game`` and, if it tells, what it thinks of the position. A
    searching player's ``decide`` gives both from one search, so the shares shown are the
    ones its tile was chosen from; ``stop`` drops that search (SearchStopped)."""
    decide = getattr(player, "decide", None)
    if callable(decide):
        tile, estimates = decide(game, stop=stop)
    else:
        estimate = getattr(player, "estimates", None)
        estimates = estimate(game) if callable(estimate) else None
        tiles = player.choose([game])
        if len(tiles) != 1:
            raise ValueError(f"it answered {len(tiles)} tiles for one game")
        tile = tiles[0]
    if hasattr(tile, "__index__") and not isinstance(tile, bool):
        tile = int(tile)
    return tile, estimates


class PlayServer:
    """Serves one ``Session``; ``run`` returns once stopped: Ctrl-C or SIGTERM, IDLE seconds
    with no page open, or ``stop``."""

    def __init__(
        self,
        session: Session,
        token: str,
        think: Callable = think,
        log=print,
        store: GameStore | None = None,
        served: Callable[[], None] | None = None,
    ) -> None:
        self.session = session
        self._served = served  # called once, when the page is first served
        self._store = store
        # Files are written on a thread of their own, one write at a time in the order the
        # game changed, so that the event loop never waits for a disk.
        self._writer = concurrent.futures.ThreadPoolExecutor(1, "korvex-play-writer")
        self._kept: tuple | None = None  # (game number, Saved) last handed to the writer
        self.token = token
        self._think = think
        self._log = log
        self._changed = asyncio.Event()
        self._stopped = asyncio.Event()
        self._pages: dict[str, float] = {}  # page id -> when it was last heard from
        self._gone: dict[str, None] = {}  # the pages that said goodbye, oldest first
        self._alone_since = 0.0  # when the last page was last heard from, or the start
        self._driver: asyncio.Task | None = None
        self._asked: tuple[Turn, Stop] | None = None  # the question a player thinks about
        self._thinker: threading.Thread | None = None  # the thread that thinks about it
        # Per connection: requests being answered, and when it was last done answering one.
        # (kept for the connections open at the last sweep)
        self._busy: dict = {}
        self._idle: dict = {}
        self.stop_reason = ""
        self.app = web.Application(middlewares=[self._guard], client_max_size=MAX_BODY)
        self.app.router.add_get("/", self._page)
        self.app.router.add_get("/api/state", self._state)
        self.app.router.add_post("/api/move", self._move)
        self.app.router.add_post("/api/place", self._place)
        self.app.router.add_post("/api/undo", self._undo)
        self.app.router.add_post("/api/new", self._new)
        self.app.router.add_post("/api/bye", self._bye)

    # -- requests -------------------------------------------------------------

    @web.middleware
    async def _guard(self, request: web.Request, handler):
        self._busy[request.protocol] = self._busy.get(request.protocol, 0) + 1
        try:
            response = await self._checked(request, handler)
        finally:
            self._busy[request.protocol] = self._busy.get(request.protocol, 1) - 1
            self._idle[request.protocol] = asyncio.get_running_loop().time()
        return response

    def _refused(self, request: web.Request, status: int, message: str) -> web.Response:
        """The error answer; one line in the log for any but the game's own refusals
        (409), which are the person's play."""
        if status != 409:
            where = f"{request.method} {request.path[:80]!r}"
            self._log(f"korvex play: refused {where} ({status}): {message}")
        return _error(status, message)

    async def _checked(self, request: web.Request, handler) -> web.StreamResponse:
        given = request.headers.get(TOKEN_HEADER) or request.query.get("token")
        if not given:
            return self._refused(
                request, 401, "no token: open the address that korvex play printed"
            )
        # A header's bytes that are not UTF-8 come as surrogates: compared, never refused
        # for their form, so a wrong token of any bytes is only wrong.
        if not hmac.compare_digest(given.encode("utf-8", "surrogateescape"), self.token.encode()):
            return self._refused(
                request, 403, "wrong token: open the address that korvex play printed"
            )
        page = request.headers.get(PAGE_HEADER) or request.query.get("page")
        if page:
            if len(page) > 64:
                return self._refused(request, 400, "a page id is at most 64 characters")
            if request.path != "/api/bye" and page not in self._gone:
                self._pages[page] = asyncio.get_running_loop().time()
        try:
            return await handler(request)
        except Refused as e:
            return self._refused(request, e.status, str(e))
        except ConnectionError:
            # Nobody is left to answer; the status is only what the log says.
            return self._refused(
                request, 400, "the client disconnected before its request was whole"
            )
        except web.HTTPRequestEntityTooLarge:
            return self._refused(request, 413, f"the request body is larger than {MAX_BODY} bytes")
        except web.HTTPNotFound:
            return self._refused(request, 404, f"nothing is served at {request.path}")
        except web.HTTPMethodNotAllowed as e:
            allowed = ", ".join(sorted(e.allowed_methods))
            return self._refused(
                request, 405, f"{request.method} is not allowed at {request.path}; use {allowed}"
            )
        except web.HTTPException as e:
            if e.status >= 400:
                return self._refused(request, e.status, e.reason)
            raise

    async def _body(
        self, request: web.Request, fields: tuple[str, ...], optional: tuple[str, ...] = ()
    ) -> dict:
        """The request's JSON object, holding exactly ``fields`` and any of ``optional``;
        Refused (400) otherwise."""
        raw = await self._read(request)
        example = json.dumps({f: EXAMPLE.get(f, 0) for f in fields}) if fields else "{}"
        if optional:
            example += " or " + json.dumps({f: EXAMPLE.get(f, 0) for f in fields + optional})
        try:
            body = json.loads(raw) if raw.strip() else {}
        except (ValueError, UnicodeDecodeError):
            raise Refused(400, f"the body is not JSON: send {example}") from None
        except RecursionError:
            raise Refused(400, f"the body is nested too deeply: send {example}") from None
        if not isinstance(body, dict):
            raise Refused(400, f"the body must be a JSON object: send {example}")
        unknown = sorted(set(body) - set(fields) - set(optional))
        if unknown:
            raise Refused(400, f"unknown field {unknown[0]!r}: send {example}")
        missing = [f for f in fields if f not in body]
        if missing:
            raise Refused(400, f"missing field {missing[0]!r}: send {example}")
        return body

    async def _read(self, request: web.Request) -> bytes:
        try:
            return await asyncio.wait_for(request.read(), REQUEST_TIMEOUT)
        except TimeoutError:
            raise Refused(
                408, f"the request body was not sent whole within {REQUEST_TIMEOUT:g} seconds"
            ) from None

    def _answer(self) -> web.Response:
        return web.json_response(self.session.state())

    async def _page(self, request: web.Request) -> web.Response:
        response = web.Response(text=page(self.token), content_type="text/html")
        response.headers["Cache-Control"] = "no-store"
        served, self._served = self._served, None
        if served is not None:
            served()
        return response

    async def _state(self, request: web.Request) -> web.Response:
        given = request.query.get("since")
        if given is not None:
            try:
                since = int(given)
            except ValueError:
                raise Refused(400, f"since must be a version number, got {given!r}") from None
            deadline = asyncio.get_running_loop().time() + LONG_POLL
            while self.session.version == since and not self._stopped.is_set():
                left = deadline - asyncio.get_running_loop().time()
                if left <= 0:
                    break
                changed = self._changed
                try:
                    await asyncio.wait_for(changed.wait(), left)
                except TimeoutError:
                    break
        return self._answer()

    async def _move(self, request: web.Request) -> web.Response:
        body = await self._body(request, ("tile",))
        self.session.move(body["tile"])
        return self._after_change()

    async def _place(self, request: web.Request) -> web.Response:
        body = await self._body(request, ("tiles",))
        self.session.place(body["tiles"])
        return self._after_change()

    async def _undo(self, request: web.Request) -> web.Response:
        await self._body(request, ())
        self.session.take_back()
        return self._after_change()

    async def _new(self, request: web.Request) -> web.Response:
        body = await self._body(request, (), ("level",))
        if "level" in body:
            await self._play_level(body["level"])
        self.session.new_game()
        return self._after_change()

    async def _play_level(self, name) -> None:
        """Seats the players of level ``name`` in the three other seats, for the next game."""
        if not isinstance(name, str):
            raise Refused(400, f"level must be a level's name, got {type(name).__name__}")
        try:
            chosen = level(name)
        except ValueError as e:
            raise Refused(400, str(e)) from None
        session = self.session
        if all(n == chosen.player for k, n in enumerate(session.names) if k != session.seat):
            return
        names = [chosen.player] * 3
        try:
            # A network takes a while to load: the page is served meanwhile.
            players = await asyncio.to_thread(
                build_players, names, session.seat, session.temperature, session.dim
            )
        except (PlayerError, ValueError, OSError) as e:
            raise Refused(409, f"level {name}: {e}") from None
        session.seat_players(players)

    async def _bye(self, request: web.Request) -> web.Response:
        await self._read(request)  # a beacon's body, whatever it holds
        page = request.headers.get(PAGE_HEADER) or request.query.get("page")
        if page:
            self._gone[page] = None
            while len(self._gone) > GONE_KEPT:
                del self._gone[next(iter(self._gone))]
            if self._pages.pop(page, None) is not None and not self._open_pages():
                self._alone_since = asyncio.get_running_loop().time()
        return web.json_response({"ok": True})

    def _open_pages(self) -> list[str]:
        since = asyncio.get_running_loop().time() - OPEN_WITHIN
        return [page for page, seen in self._pages.items() if seen > since]

    async def _stop_when_idle(self) -> None:
        """Stops the server once no page has been open for IDLE seconds."""
        loop = asyncio.get_running_loop()
        self._alone_since = loop.time()
        while True:
            await asyncio.sleep(min(1.0, IDLE / 4))
            open_pages = self._open_pages()
            if open_pages:
                self._alone_since = max(self._pages[page] for page in open_pages)
            self._pages = {page: self._pages[page] for page in open_pages}
            if not open_pages and loop.time() - self._alone_since >= IDLE:
                self.stop(f"no page was open for {idle_text()}")
                return

    # -- the other players ------------------------------------------------------

    def _after_change(self) -> web.Response:
        self._game_changed()
        self._drive()
        return self._answer()

    def _game_changed(self) -> None:
        self._drop_stale_question()
        self._keep()
        self._notify()

    def _drop_stale_question(self) -> None:
        """Stops the search of a turn that is gone (a new game, a move taken back), so that
        the core is free and the next question is asked at once."""
        if self._asked is not None and not self.session.asks(self._asked[0]):
            self._asked[1].set()

    def _notify(self) -> None:
        self._changed.set()
        self._changed = asyncio.Event()

    def _drive(self) -> None:
        """Lets the players to move think, one at a time, while the loop serves the page."""
        if self._driver is None or self._driver.done():
            self._driver = asyncio.get_running_loop().create_task(self._players())

    async def _players(self) -> None:
        while not self._stopped.is_set():
            turn = self.session.machine_turn()
            if turn is None:
                return
            player, game = self.session.begin_thinking(turn)
            stop = Stop()
            self._asked = (turn, stop)
            self._notify()
            try:
                tile, estimates = await self._in_thread(player, game, stop)
            except Exception as e:  # a player's failure ends its game, not the server
                self.session.failed(turn, e)
            else:
                self.session.answered(turn, tile, estimates)
            finally:
                self._asked = None
            self._game_changed()

    def _in_thread(self, player, game, stop: Stop) -> asyncio.Future:
        """The player's answer, computed on a daemon thread: a player still thinking when
        the server stops does not keep the process alive."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()

        def settle(result, error) -> None:
            if future.done():
                return
            if error is not None:
                future.set_exception(error)
            else:
                future.set_result(result)

        def work() -> None:
            try:
                result, error = self._think(player, game, stop), None
            except BaseException as e:  # handed to the loop, which reports it
                result, error = None, e
            try:
                loop.call_soon_threadsafe(settle, result, error)
            except RuntimeError:
                pass  # the loop is closed: the server has stopped

        self._thinker = threading.Thread(target=work, name="korvex-play-player", daemon=True)
        self._thinker.start()
        return future

    # -- what is kept on disk -------------------------------------------------------

    def _keep(self) -> None:
        """Hands the writer what changed: the game in progress after each move, or the
        finished game's record (then the save goes), or nothing to keep any more."""
        session, store = self.session, self._store
        if store is None:
            return
        saved = session.saved()
        if (session.number, saved) == self._kept:
            return
        self._kept = (session.number, saved)
        if session.result is not None and store.run_dir is not None:
            session.recording()
            self._write(self._record, session.number, session.record())
        elif session.result is not None or not saved.tiles:
            self._write(store.forget)
        else:
            self._write(store.save, saved)

    def _write(self, work: Callable, *args) -> None:
        def reported(done: asyncio.Future) -> None:
            error = None if done.cancelled() else done.exception()
            if error is not None:
                self._log(f"korvex play: the game was not saved: {describe_error(error)}")

        future = asyncio.get_running_loop().run_in_executor(self._writer, work, *args)
        future.add_done_callback(reported)

    def _record(self, number: int, record: dict) -> None:
        """On the writer: appends the record, then forgets the save; the outcome goes to
        the session on the loop."""
        assert self._store is not None
        where: dict | None = None
        error: str | None = None
        try:
            file, game = self._store.record(record)
        except Exception as e:  # the game stays saved, and the page says why
            error = f"the game was not recorded: {describe_error(e)}"
        else:
            where = {"file": file, "game": game}
            self._store.forget()
        self._loop.call_soon_threadsafe(self._recorded, number, where, error)

    def _recorded(self, number: int, where: dict | None, error: str | None) -> None:
        self.session.recorded(number, where, error)
        self._notify()

    # -- running ------------------------------------------------------------------

    def stop(self, reason: str = "stopped") -> None:
        if not self._stopped.is_set():
            self.stop_reason = reason
            self._stopped.set()
            self._notify()

    async def run(self, host: str, port: int, ready: Callable[[str, int], None]) -> None:
        """Serves until stopped; ``ready(host, port)`` once listening (port 0: a free one)."""
        self._loop = asyncio.get_running_loop()
        runner = web.AppRunner(
            self.app,
            handle_signals=False,
            access_log=None,
            logger=_http_logger(self._log),
            keepalive_timeout=REQUEST_TIMEOUT,
        )
        await runner.setup()
        loop = asyncio.get_running_loop()
        handled = []
        try:
            site = web.TCPSite(runner, host, port, reuse_address=True)
            await site.start()
            bound = runner.addresses[0][1]  # the port, when 0 asked the system for one
            for sig in (signal.SIGINT, signal.SIGTERM):
                try:
                    loop.add_signal_handler(sig, self.stop, INTERRUPTED)
                    handled.append(sig)
                except (NotImplementedError, RuntimeError, ValueError):
                    pass  # not the main thread (tests): the caller stops the server
            ready(host, bound)
            self._drive()
            watchers = [
                loop.create_task(self._sweep(runner)),
                loop.create_task(self._stop_when_idle()),
            ]
            await self._stopped.wait()
            for watcher in watchers:
                watcher.cancel()
        finally:
            for sig in handled:
                loop.remove_signal_handler(sig)
            if self._asked is not None:
                self._asked[1].set()
                # A search still running in native code when the interpreter ends is torn
                # down mid-call (the process aborts); stopped, it ends within a batch.
                if self._thinker is not None:
                    await loop.run_in_executor(None, self._thinker.join, STOP_WAIT)
            if self._driver is not None:
                self._driver.cancel()
            await runner.cleanup()
            # What the game's last changes handed the writer is written before the end.
            await loop.run_in_executor(None, self._writer.shutdown)

    async def _sweep(self, runner: web.AppRunner) -> None:
        """Closes each connection that has not sent a whole request within REQUEST_TIMEOUT
        of opening or of its last answer: a client that sends part of its headers and
        then nothing would hold its connection, and a descriptor, forever. A request
        being answered (a long poll) is left alone; its body has a timeout of its own."""
        server = runner.server
        assert server is not None
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(REQUEST_TIMEOUT / 4)
            now = loop.time()
            connections = set(server.connections)
            self._busy = {c: n for c, n in self._busy.items() if n and c in connections}
            self._idle = {c: t for c, t in self._idle.items() if c in connections}
            for connection in connections:
                if self._busy.get(connection, 0):
                    continue
                since = self._idle.setdefault(connection, now)
                if now - since > REQUEST_TIMEOUT:
                    connection.force_close()
