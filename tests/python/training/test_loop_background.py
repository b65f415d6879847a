"""The loop's evaluation beside the next iteration: its lines in order, its games once,
whatever stops the loop."""

import json
import os
import signal
import subprocess
import sys
import time
from collections import Counter

import pytest
from korvex.matches import records as matches
from korvex.selfplay import run as selfplay_run
from korvex.training import loop, loop_background
from loop_fakes import TINY, Fakes, Killed, Records, quick_loop
from processes import foreground, session_processes

BESIDE = {"eval_cores": 1, "eval_every": 2}


@pytest.fixture(scope="module")
def records():
    return Records()


class Beside:
    """Stands for the evaluation's process: it plays its games when it is waited for,
    and a stop leaves one marked game behind, as a process killed mid-match does."""

    def __init__(self, fakes, monkeypatch):
        self.fakes = fakes
        self.log = []  # ("start" | "wait" | "stop", iteration), in order
        self.kill_at_wait = False
        for name in ("start", "wait", "stop"):  # functions, so that they bind as methods
            method = getattr(self, name)
            monkeypatch.setattr(
                loop_background.Background, name, lambda bg, *a, m=method: m(bg, *a)
            )

    def start(self, background, iteration, options, share):
        assert share == 1
        self.log.append(("start", iteration))
        background.process, background.iteration = options, iteration

    def wait(self, background, iteration):
        self.log.append(("wait", iteration))
        options = background.process
        if options is None:  # played by a run stopped after its results
            done = background.results(iteration)
            assert done is not None
            return done
        assert background.iteration == iteration
        if self.kill_at_wait:
            self.kill_at_wait = False
            raise Killed
        results = self.fakes.evaluate(
            options["candidate"], options["previous"], options["out"], options["games"],
            options["dim"], options["writer"],
        )  # fmt: skip
        path = loop_background.result_path(background.dir, iteration)
        path.write_text(json.dumps(results))
        background.process = None
        return results

    def stop(self, background):
        options = background.process
        if options is None:
            return
        self.log.append(("stop", background.iteration))
        model = matches.player_name(options["candidate"], options["out"])
        record = matches.match_record(
            0, options["dim"], [model, *["random"] * 3], [], [1, 0, 0, 0], [1, 0, 0, 0], 0.0,
            "random", model,
        )  # fmt: skip
        writer = matches.MatchWriter(options["out"], options["writer"])
        writer.write(record)
        writer.close()
        background.process = None


def games_by_network(directory):
    lines = (directory / "matches.jsonl").read_text().splitlines()
    return Counter(json.loads(line)["model"] for line in lines)


def test_the_matches_run_beside_the_next_iteration_and_their_line_keeps_its_place(
    tmp_path, monkeypatch, records
):
    fakes = Fakes(records, monkeypatch)
    beside = Beside(fakes, monkeypatch)
    selfplay = fakes.selfplay

    def played(options, log=None):
        beside.log.append(("selfplay", int(options.out[-4:])))
        return selfplay(options, log)

    monkeypatch.setattr(selfplay_run, "run_selfplay", played)
    directory = tmp_path / "loop"
    assert quick_loop(directory, **BESIDE).run(loop.Budget(iterations=5))
    # Iteration 2's and 4's matches run during the next iteration's self-play; the
    # last iteration's are played in turn.
    assert beside.log == [
        ("selfplay", 1), ("selfplay", 2), ("start", 2), ("selfplay", 3), ("wait", 2),
        ("selfplay", 4), ("start", 4), ("selfplay", 5), ("wait", 4),
    ]  # fmt: skip
    rows = loop.read_metrics(directory / "metrics.jsonl")
    assert [r["iteration"] for r in rows] == [1, 2, 3, 4, 5]
    assert [bool(r["eval"]) for r in rows] == [False, True, False, True, True]
    assert rows[1]["ratings"] and "nets/net-0002.pt" in rows[1]["ratings"]
    assert games_by_network(directory) == {f"nets/net-000{i}.pt": 2 for i in (2, 4, 5)}
    state = json.loads((directory / "loop.json").read_text())
    assert "background" not in state and not list(directory.glob("evaluation-*.json"))


@pytest.mark.parametrize("where", ["running", "waited", "results-written"])
def test_a_stop_with_the_matches_beside_loses_and_duplicates_nothing(
    tmp_path, monkeypatch, records, where
):
    """Stopped while the matches run beside the next iteration, while the loop waits for
    them, or after their results but before the state drops the job: the rerun plays
    them once more only when they had not finished."""
    fakes = Fakes(records, monkeypatch)
    beside = Beside(fakes, monkeypatch)
    directory = tmp_path / "loop"
    real_save = loop.Loop._save
    if where == "running":
        real_selfplay = fakes.selfplay

        def selfplay(options, log=None):
            if options.out.endswith("iter-0003"):
                raise Killed
            return real_selfplay(options, log)

        monkeypatch.setattr(selfplay_run, "run_selfplay", selfplay)
    elif where == "waited":
        beside.kill_at_wait = True
    else:

        def save(self):
            if "background" in self.state or not (directory / "evaluation-0002.json").exists():
                return real_save(self)
            raise Killed

        monkeypatch.setattr(loop.Loop, "_save", save)
    with pytest.raises(Killed):
        quick_loop(directory, **BESIDE).run(loop.Budget(iterations=4))
    monkeypatch.setattr(loop.Loop, "_save", real_save)
    fakes = Fakes(records, monkeypatch)
    Beside(fakes, monkeypatch)
    assert quick_loop(directory, **BESIDE).run(loop.Budget(iterations=4))
    rows = loop.read_metrics(directory / "metrics.jsonl")
    assert [r["iteration"] for r in rows] == [1, 2, 3, 4]
    assert [bool(r["eval"]) for r in rows] == [False, True, False, True]
    assert games_by_network(directory) == {"nets/net-0002.pt": 2, "nets/net-0004.pt": 2}


def test_the_matches_beside_are_refused_with_a_gate(tmp_path):
    with pytest.raises(loop.LoopError) as e:
        quick_loop(tmp_path / "loop", eval_cores=1, gate=0.5).run(loop.Budget(iterations=1))
    assert str(e.value) == "--eval-cores applies without --gate only: a gate waits for its match"


@pytest.mark.slow
@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT])
def test_a_stopped_loop_takes_its_matches_process_with_it_and_the_rerun_plays_them_once(
    tmp_path, stop
):
    """Real processes: the loop is killed outright, or Ctrl-C reaches its whole group,
    while its matches run beside the next iteration; nothing of the matches' process is
    left, and the rerun plays them again."""
    directory = tmp_path / "loop"
    command = [sys.executable, "-m", "korvex", "loop", str(directory), "--no-progress"]
    settings = {**TINY, **BESIDE, "eval_every": 1, "eval_sims": 0, "workers": 1, "games": 6}
    for name, value in settings.items():
        command += [f"--{name.replace('_', '-')}", str(value)]
    state = directory / "loop.json"
    process = subprocess.Popen(
        foreground([*command, "--iterations", "3"]),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        if state.exists() and "background" in json.loads(state.read_text()):
            break
        time.sleep(0.02)
    if process.poll() is not None:
        pytest.skip("the loop finished before its matches ran beside it")
    assert len(session_processes(process.pid)) >= 2  # the loop and its matches' process
    if stop == signal.SIGKILL:
        os.kill(process.pid, stop)
    else:  # as a terminal sends it
        os.killpg(process.pid, stop)
    code = process.wait(timeout=60)
    assert code == (-9 if stop == signal.SIGKILL else 130), process.stderr.read()
    deadline = time.monotonic() + 30
    while session_processes(process.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert session_processes(process.pid) == []
    done = subprocess.run([*command, "--iterations", "3"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    rows = loop.read_metrics(directory / "metrics.jsonl")
    assert [r["iteration"] for r in rows] == [1, 2, 3]
    assert all(set(r["eval"]) == {"random", "greedy", "previous"} for r in rows)
    # Two games against each of the three opponents, once.
    assert games_by_network(directory) == {f"nets/net-000{i}.pt": 6 for i in (1, 2, 3)}
