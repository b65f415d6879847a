"""The loop's evaluation on cores of its own, beside the next iteration.

With ``eval_cores`` K above 0 an iteration's matches are played by a child
process pinned to the last K usable cores, while the loop goes on with the
next iteration's self-play and training on the others; the loop waits for
them only when the next evaluation is due, when the next iteration ends (its
metrics line follows this one's), or when the budget is spent. The state
keeps the job (``background``: the iteration, its candidate and previous
network, where its games begin in ``matches.jsonl`` and their mark, and the
iteration's metrics line without the matches), and the child writes the
results atomically to ``evaluation-NNNN.json`` once all its games are
recorded, so a loop stopped anywhere (Ctrl-C, SIGTERM, a kill) finds either
the results or a job to play again: its marked games are taken back first,
as for an evaluation in turn. The child dies with the loop (the parent-death
signal), and so do its match workers.
"""

from __future__ import annotations

import json
import multiprocessing
import os
from pathlib import Path

from korvex.runtime.files import write_json

RESULT = "evaluation-{:04d}.json"
RESULTS = "evaluation-*.json"


class EvaluationFailed(RuntimeError):
    """The evaluation's process ended without its results."""


def result_path(directory: Path, iteration: int) -> Path:
    return directory / RESULT.format(iteration)


def cores_for(share: int) -> list[int]:
    """The evaluation's cores: the last ``share`` of those this process may use."""
    return sorted(os.sched_getaffinity(0))[-share:]


def job(iteration: int, state: dict, settings) -> dict:
    """The state's record of iteration ``iteration``'s matches, as its evaluation phase
    (``state``) and the loop's settings have them."""
    return {
        "iteration": iteration,
        "candidate": state["candidate"],
        "previous": state["current"],
        "matches_offset": state["matches_offset"],
        "matches_writer": state.get("matches_writer"),
        "options": {
            "dim": settings.dim,
            "games": settings.eval_games,
            "temperature": settings.eval_temperature,
            "search_sims": settings.eval_sims,
        },
        "cores": settings.eval_cores,
    }


def _play(parent: int, cores: list[int], result: str, options: dict) -> None:
    from korvex.runtime import child
    from korvex.runtime.folders import lent
    from korvex.training import loop_eval

    child.setup(parent)
    os.sched_setaffinity(0, cores)
    # The loop holds its folder for as long as this process lives.
    with lent(options["out"]):
        results = loop_eval.evaluate(**options, workers=len(cores), progress=False, log=None)
    if results is not None:
        write_json(Path(result), results)


class Background:
    """The evaluation running beside the loop, if one is."""

    def __init__(self, directory: Path) -> None:
        self.dir = directory
        self.process: multiprocessing.process.BaseProcess | None = None
        self.iteration = 0

    def start(self, iteration: int, options: dict, share: int) -> None:
        """Plays iteration ``iteration``'s matches (``loop_eval.evaluate``'s options) on
        ``share`` cores of their own."""
        from korvex.runtime.child import spawning

        result = result_path(self.dir, iteration)
        result.unlink(missing_ok=True)
        context = multiprocessing.get_context("spawn")
        process = context.Process(
            target=_play,
            args=(os.getpid(), cores_for(share), str(result), options),
            name=f"korvex-loop-eval-{iteration}",
            daemon=False,
        )
        with spawning():
            process.start()
        self.process, self.iteration = process, iteration

    def start_job(self, job: dict) -> None:
        """Plays the matches of ``job`` (a record of ``job``)."""
        self.start(
            job["iteration"],
            {
                **job["options"],
                "candidate": str(self.dir / job["candidate"]),
                "previous": str(self.dir / job["previous"]),
                "out": str(self.dir),
                "writer": job["matches_writer"],
            },
            job["cores"],
        )

    def results(self, iteration: int) -> dict | None:
        """Iteration ``iteration``'s results if its process wrote them, else None."""
        path = result_path(self.dir, iteration)
        return json.loads(path.read_text()) if path.exists() else None

    def wait(self, iteration: int) -> dict:
        """Iteration ``iteration``'s results, once its process has written them."""
        from korvex.runtime.child import describe_exit
        from korvex.runtime.signals import interruptible

        if self.process is not None and self.iteration == iteration:
            with interruptible():
                self.process.join()
            code = self.process.exitcode
            self.process = None
            done = self.results(iteration)
            if done is None:
                raise EvaluationFailed(
                    f"the evaluation of iteration {iteration} ended without its results "
                    f"({describe_exit(code)}); run again to play it again"
                )
            return done
        done = self.results(iteration)
        if done is None:
            raise EvaluationFailed(f"the evaluation of iteration {iteration} is not running")
        return done

    def stop(self) -> None:
        """Ends a running evaluation (its games are taken back when it is played again)."""
        if self.process is None:
            return
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(30)
            if self.process.is_alive():
                self.process.kill()
                self.process.join()
        self.process = None

    def forget(self, iteration: int) -> None:
        result_path(self.dir, iteration).unlink(missing_ok=True)
