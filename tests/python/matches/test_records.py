"""The match file with several writers at once: unique ids, whole lines, and taking back
one writer's lines without touching another's."""

import fcntl
import json
import os
import subprocess
import sys

import pytest
from korvex.matches import records as matches

RECORD = matches.match_record(0, 5, "mooo", [(0, 1)], [1, 0, 0, 0], [1, 0, 0, 0], 1.0, "o", "m")

# Each process appends its records one by one, reopening the file each time as a play
# session does, or through one writer as an evaluation does.
APPENDER = """
import sys
from korvex.matches import records as matches
directory, name, count, reopen = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
record = {**matches.match_record(0, 5, "mooo", [(0, 1)], [1, 0, 0, 0], [1, 0, 0, 0], 1.0, "o", "m"),
          "model": name}
writer = matches.MatchWriter(directory, name)
for _ in range(count):
    if reopen:
        writer.close()
        writer = matches.MatchWriter(directory)
    print(writer.write(record), flush=True)
writer.close()
"""


def games(path):
    return [r["game"] for r in matches.read_matches(path)]


def test_writers_in_several_processes_at_once_give_out_each_id_once(tmp_path):
    count = 60
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", APPENDER, str(tmp_path), f"w{k}", str(count), str(k % 2)],
            stdout=subprocess.PIPE,
            text=True,
        )
        for k in range(3)
    ]
    told = []
    for process in processes:
        out, _ = process.communicate(timeout=120)
        assert process.returncode == 0
        told += [int(line) for line in out.split()]
    path = tmp_path / matches.FILE
    lines = path.read_bytes().split(b"\n")
    assert lines.pop() == b"" and all(json.loads(line) for line in lines)
    assert sorted(told) == sorted(games(path)) == list(range(3 * count))


def test_taking_back_a_writers_lines_keeps_every_other_line_and_id(tmp_path):
    path = tmp_path / matches.FILE
    before = matches.MatchWriter(tmp_path)
    before.write(RECORD)  # game 0, before the offset
    offset = path.stat().st_size
    evaluation = matches.MatchWriter(tmp_path, "eval-1")
    person = matches.MatchWriter(tmp_path)
    written = [(w, w.write(RECORD)) for w in (evaluation, person, evaluation, person, before)]
    with open(path, "ab") as f:
        f.write(b'{"format":"korvex-match/1","game":99,"dim"')  # a writer killed mid-line
    taken = matches.retract(tmp_path, offset, lambda r: r.get("writer") == "eval-1")
    assert taken == 2
    kept = [g for w, g in written if w is not evaluation]
    assert games(path) == [0, *kept] == [0, 2, 4, 5]
    assert path.read_bytes().endswith(b"}\n")  # the unfinished line went with them
    # Writers that held the file before it was rewritten append to the new one, after the
    # largest id there; an id taken back is given out again only when it is the largest.
    assert (person.write(RECORD), evaluation.write(RECORD)) == (6, 7)
    assert games(path) == [0, 2, 4, 5, 6, 7]
    assert matches.retract(tmp_path, offset, lambda r: r.get("writer") == "none") == 0
    for writer in (before, evaluation, person):
        writer.close()


def test_lines_that_hold_no_record_are_skipped_counted_and_never_take_an_id(tmp_path):
    path = tmp_path / matches.FILE
    path.write_bytes(
        b"[" * 100_000 + b"]" * 100_000 + b"\n"  # deeper than the parser goes
        + b'{"format":"korvex-match/1","game":3,"scores":[1,0,0,0]}\n'
        + b"\xff\xfe not text\n"
        + b'{"format":"korvex-match/1","scores":[1,0,0,0],"game":10000000000000000000000}\n'
        + b'{"format":"other","game":50}\n'
        + b'{"scores":[1,0,0,0],"format":"korvex-match/1","game":4}\n'
    )  # fmt: skip
    writer = matches.MatchWriter(tmp_path)
    assert writer.unreadable == [1, 3, 5]
    assert writer.write(RECORD) == 5
    writer.close()
    assert games(path) == [3, 10**22, 4, 5]


def test_an_append_waits_for_the_files_lock_and_gives_up_with_one_line(tmp_path, monkeypatch):
    writer = matches.MatchWriter(tmp_path)
    writer.write(RECORD)
    before = (tmp_path / matches.FILE).read_bytes()
    monkeypatch.setattr(matches, "LOCK_WAIT", 0.2)
    holder = os.open(tmp_path / matches.LOCK, os.O_RDWR)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        with pytest.raises(BlockingIOError) as refused:
            writer.write(RECORD)
    finally:
        os.close(holder)
    assert str(refused.value) == (
        f"[Errno 11] another writer has held it for over 0.2 s: '{tmp_path / matches.FILE}'"
    )
    assert (tmp_path / matches.FILE).read_bytes() == before
    assert writer.write(RECORD) == 1  # the refused one took no id
    writer.close()
