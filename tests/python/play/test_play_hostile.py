"""The server of ``korvex play`` against clients that misbehave at the HTTP level: odd
headers, bodies that cannot be parsed, disconnects and requests never sent whole. Each
costs one line in the log and never a traceback, and no connection is held forever."""

import socket
import time

import pytest
from korvex.game.players import RandomPlayer
from test_play_server import TOKEN, Running, Session

DIM = 7


@pytest.fixture
def server():
    running = Running(Session(DIM, 0, [None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)]))
    yield running
    running.close()


def _connect(server) -> socket.socket:
    host, port = server.base.removeprefix("http://").split(":")
    return socket.create_connection((host, int(port)), timeout=10)


def _exchange(server, raw: bytes) -> bytes:
    """Sends ``raw`` whole and reads the answer until the server closes the connection."""
    with _connect(server) as s:
        s.sendall(raw)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        return answer


def _post(path: str, body: bytes, headers: bytes = b"") -> bytes:
    return (
        f"POST {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n".encode()
        + headers
        + f"Content-Length: {len(body)}\r\n\r\n".encode()
        + body
    )


def _token() -> bytes:
    return f"X-Korvex-Token: {TOKEN}\r\n".encode()


# (what, bytes sent, the status, what the log's one line says)
ODD = [
    (
        "a token that is not ASCII",
        _post("/api/move", b'{"tile": 0}', "X-Korvex-Token: é\r\n".encode()),
        403,
        "refused POST '/api/move' (403): wrong token",
    ),
    (
        "a token that is not UTF-8",
        _post("/api/move", b'{"tile": 0}', b"X-Korvex-Token: \xff\xfe\r\n"),
        403,
        "refused POST '/api/move' (403): wrong token",
    ),
    (
        "a body nested 3,000 deep",
        _post("/api/move", b"[" * 3000, _token()),
        400,
        "refused POST '/api/move' (400): the body is nested too deeply",
    ),
    (
        "a header line without a colon",
        b"GET /api/state HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n",
        400,
        "korvex play: Error handling request",
    ),
    (
        "not HTTP at all",
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
        400,
        "",
    ),
]


@pytest.mark.parametrize("what,raw,status,logged", ODD, ids=[o[0] for o in ODD])
def test_an_odd_request_is_answered_with_its_status_and_one_line_never_a_traceback(
    server, capfd, what, raw, status, logged
):
    before = server.state()
    assert _exchange(server, raw).split(b"\r\n")[0].split()[1] == str(status).encode()
    time.sleep(0.1)
    assert server.state() == before
    out, err = capfd.readouterr()
    assert "Traceback" not in out + err and "Traceback" not in "\n".join(server.log)
    assert all("\n" not in line for line in server.log)
    if logged:
        assert len(server.log) == 1 and logged in server.log[0], server.log


def test_a_client_that_disconnects_mid_body_costs_one_line(server, capfd):
    with _connect(server) as s:
        s.sendall(_post("/api/move", b'{"tile": 0}', _token())[:-4])
        time.sleep(0.2)
    deadline = time.monotonic() + 5
    while not server.log and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.2)
    assert server.log == [
        "korvex play: refused POST '/api/move' (400): the client disconnected before its "
        "request was whole"
    ]
    assert server.state()["moves"] == []
    out, err = capfd.readouterr()
    assert "Traceback" not in out + err


def test_requests_not_sent_whole_are_timed_out(server, monkeypatch):
    from korvex.play import server as module

    monkeypatch.setattr(module, "REQUEST_TIMEOUT", 0.4)
    # Part of the headers, and nothing more; a connection that sends nothing at all;
    # headers whole and part of the body.
    partial = [b"GET /api/state HTTP/1.1\r\nHost: x\r\nX-Korvex-To", b""] * 20
    sockets = [_connect(server) for _ in partial]
    for s, sent in zip(sockets, partial, strict=True):
        s.sendall(sent)
    body = _connect(server)
    body.sendall(_post("/api/move", b'{"tile": 0}', _token())[:-4])
    for s in [*sockets, body]:
        s.settimeout(5)
    started = time.monotonic()
    assert all(s.recv(100) == b"" for s in sockets)
    assert time.monotonic() - started < 3
    answer = body.recv(65536)
    assert answer.startswith(b"HTTP/1.1 408") and b"not sent whole within 0.4 seconds" in answer
    for s in [*sockets, body]:
        s.close()
    assert server.state()["moves"] == []
    # A long poll is a request being answered, not a connection left idle.
    version = server.state()["version"]
    with _connect(server) as s:
        s.settimeout(5)
        s.sendall(
            f"GET /api/state?since={version} HTTP/1.1\r\nHost: x\r\n".encode() + _token() + b"\r\n"
        )
        time.sleep(1.0)
        server.request("POST", "/api/move", {"tile": 0})
        assert s.recv(65536).startswith(b"HTTP/1.1 200")
