"""The training loop: self-play, train, evaluate, promote, over and over, in one directory.

Layout of a loop directory::

    loop.json            the state: settings, iteration, phase, current network
    nets/net-0000.pt     the fresh network; net-NNNN.pt trained in iteration NNNN
                         (net-NNNN-DxD.pt: that network carried to the next stage's side)
    selfplay/iter-NNNN/  the shards and manifest of iteration NNNN's self-play
    matches.jsonl        every evaluation game
    metrics.jsonl        one line per finished iteration
    curve.png            the learning curve

Each phase leaves a record on disk that says how far it got, and the state
names the phase in progress, so a loop stopped anywhere (Ctrl-C, a kill, a
reboot) continues where it was: self-play plays only the games its manifest
lacks; training resumes from its own checkpoint up to the step fixed when the
phase began (it goes on from the network trained last, promoted or not, while
self-play uses the network promoted last); evaluation takes its own games back out of
``matches.jsonl`` (those after where the phase began that it marked, leaving
any that ``korvex play --run`` recorded meanwhile) and plays again (its games
are not training data); a metrics line is written once per iteration. The state is written
atomically after each phase.
"""

from __future__ import annotations

import contextlib
import json
import os
import time
from collections.abc import Callable
from dataclasses import asdict
from pathlib import Path

from korvex.runtime.cores import usable_cores
from korvex.runtime.errors import reason
from korvex.runtime.files import read_stored, utc_now, write_json
from korvex.runtime.folders import locked, temporary_pattern
from korvex.runtime.signals import signals_held
from korvex.selfplay.shards import read_manifest
from korvex.training import loop_background, stages
from korvex.training.loop_settings import Budget, LoopError, LoopSettings

STATE = "loop.json"
FORMAT = "korvex-loop/1"
METRICS = "metrics.jsonl"
MATCHES = "matches.jsonl"
CURVE = "curve.png"
PHASES = ("selfplay", "train", "eval", "promote")


def win_rates(results: dict) -> str:
    """The evaluation's win rates on one line: each opponent's, its 95% interval and games."""
    parts = []
    for name, r in results.items():
        interval = "" if r["low"] == r["high"] else f" [{r['low']:.2f}, {r['high']:.2f}]"
        parts.append(f"vs {name} {r['win_rate']:.2f}{interval} ({r['games']} games)")
    return "win rates " + ", ".join(parts)


# What a kill in the middle of an atomic write leaves in a loop directory.
TEMPORARIES = (
    temporary_pattern(STATE),
    temporary_pattern(MATCHES),
    temporary_pattern(CURVE),
    temporary_pattern(loop_background.RESULTS),
    "nets/" + temporary_pattern("net-*.pt"),
)


class Loop:
    """One loop directory; ``run`` goes on from the state it finds."""

    def __init__(
        self,
        directory: str | os.PathLike,
        settings: dict,
        log: Callable[[str], None] = print,
        progress: bool | None = None,
        ray: str | None = None,  # self-play on this Ray cluster (not a setting: not saved)
        init: str | None = None,  # a new loop's first network: this checkpoint's weights
    ) -> None:
        self.dir = Path(directory)
        self.log = log
        self.progress = progress
        self.ray = ray
        self.init = init
        self.given = settings
        self._budget = Budget()
        self.state: dict = {}
        self.next_settings: LoopSettings | None = None  # the next stage's
        self.background = loop_background.Background(self.dir)
        self._clock = 0.0  # time.monotonic() at the last tick

    # -- state ---------------------------------------------------------------

    def _load(self) -> None:
        stored = read_stored(self.dir / STATE, FORMAT, "loop state", error=LoopError)
        if stored is None:
            self.settings, self.next_settings = stages.planned(
                self.given, LoopSettings.merged, self.init
            )
            self._start_fresh()
        elif self.init is not None:
            raise LoopError(f"--init applies to a new loop only; {self.dir} has begun")
        else:
            self.settings, self.next_settings = stages.resumed(
                stored, self.given, LoopSettings.merged
            )
            self._check_heads(stored)
            self.state = stored
            self.state["settings"] = asdict(self.settings)
            if self.next_settings is not None:
                self.state["next_stage"] = stages.pending(self.next_settings)
            self._save()

    def _check_heads(self, stored: dict) -> None:
        """Refuses a weight for a head this loop's network was made without."""
        from korvex.network.checkpoint import inspect_checkpoint

        settings = inspect_checkpoint(self._path(stored["latest"]))
        for name, head in (("owner_weight", "owner_head"), ("score_weight", "score_head")):
            if getattr(self.settings, name) > 0 and not getattr(settings, head):
                raise LoopError(
                    f"--{name.replace('_', '-')} {getattr(self.settings, name):g}: this loop's "
                    f"network has no {head.replace('_', ' ')} (fixed when the loop began)"
                )

    def _start_fresh(self) -> None:
        from korvex.network.model import PolicyValueNet, save_checkpoint

        fresh = self.dir / "nets" / "net-0000.pt"
        if self.init is None:
            net = PolicyValueNet(self.settings.net_settings())
        else:
            net = self._network_from(self.init, self.settings.heads())
        fresh.parent.mkdir(parents=True, exist_ok=True)
        save_checkpoint(net.eval(), fresh, step=0)
        self.state = {
            "format": FORMAT,
            "created": utc_now(),
            "settings": asdict(self.settings),
            "iteration": 1,
            "phase": "selfplay",
            "current": "nets/net-0000.pt",  # the best so far: plays self-play
            "latest": "nets/net-0000.pt",  # trained last: training goes on from it
            "seconds": 0.0,
            "last_iteration_seconds": 0.0,
            **stages.new_state(self.settings, self.next_settings),
        }
        if self.init is not None:
            self.state["init"] = self.init
        self._save()
        later = self.next_settings
        self.log(
            f"new loop in {self.dir}: "
            + (f"network {fresh} from {self.init}" if self.init else f"fresh network {fresh}")
            + (
                ""
                if later is None
                else f"; {self.settings.curriculum_iterations} iteration(s) on "
                f"{self.settings.dim} x {self.settings.dim}, then {later.dim} x {later.dim}"
            )
        )

    def _network_from(self, init: str, heads: dict):
        """The first network of a loop begun from ``init``: its trunk and heads on this
        loop's board (every layer is convolutional or pooled, so any side fits), a
        fresh head where this loop trains one that ``init`` lacks."""
        from korvex.network.model import load_checkpoint

        start = load_checkpoint(init)
        s = self.settings
        for name in ("channels", "blocks"):
            have = getattr(start.settings, name)
            if self.given.get(name) not in (None, have):
                raise LoopError(
                    f"--init {init} has {name} {have}; it cannot change to {self.given[name]}"
                )
            setattr(s, name, have)
        for name, what in (
            ("derived_planes", "derived planes"),
            ("remaining_pieces", "piece inputs"),
        ):
            have = bool(getattr(start.settings, name))
            if self.given.get(name) not in (None, have):
                raise LoopError(
                    f"--init {init} has {'' if have else 'no '}{what}; "
                    f"it cannot {'lose' if have else 'gain'} them"
                )
            setattr(s, name, have)
        return stages.network_on(start, s.dim, heads)

    def _save(self) -> None:
        write_json(self.dir / STATE, self.state)
        self._saved = json.loads(json.dumps(self.state))

    def _path(self, relative: str) -> str:
        return str(self.dir / relative)

    def _selfplay_dir(self, iteration: int) -> Path:
        return self.dir / "selfplay" / f"iter-{iteration:04d}"

    @staticmethod
    def _net_name(iteration: int) -> str:
        return f"nets/net-{iteration:04d}.pt"

    def _tick(self) -> None:
        """Adds the time since the last tick to the loop's clock."""
        now = time.monotonic()
        self.state["seconds"] += now - self._clock
        self._clock = now

    # -- the loop ------------------------------------------------------------

    def run(self, budget: Budget) -> bool:
        """Runs iterations until the budget is spent; False when interrupted."""
        with locked(self.dir, "loop", TEMPORARIES):
            self._load()
            self._budget = budget
            self.iterations_had = self.state["iteration"] - 1
            self.iterations_run = 0
            self._clock = time.monotonic()
            try:
                self._resume_background()
                while not self._spent(budget):
                    if not self._iteration():
                        return False
                    self.iterations_run += 1
                self._finish_background()
            finally:
                self.background.stop()
                # The state as last saved, whatever a phase changed since, with the time.
                with contextlib.suppress(Exception), signals_held():
                    self._tick()
                    self.state = {**self._saved, "seconds": self.state["seconds"]}
                    self._save()
        return True

    def _spent(self, budget: Budget) -> bool:
        done = self.state["iteration"] - 1
        if self.state["phase"] != "selfplay":  # the time counts before an iteration only
            return budget.iterations is not None and done >= budget.iterations
        return self._none_after(budget, done, self.state["last_iteration_seconds"])

    def _none_after(self, budget: Budget, done: int, iteration_seconds: float) -> bool:
        """Whether the budget lets no iteration begin after ``done`` of them, at the loop's
        clock now and iterations of ``iteration_seconds``."""
        if budget.iterations is not None and done >= budget.iterations:
            return True
        if budget.hours is not None:
            left = budget.hours * 3600 - self.state["seconds"]
            # An iteration that would end well past the budget is not begun.
            return left <= 0.5 * iteration_seconds
        return False

    def _iteration(self) -> bool:
        i = self.state["iteration"]
        if stages.due(self.state, self.settings, self._selfplay_dir(i).exists()):
            self._next_stage(i)
        self.state.setdefault("iteration_started", self.state["seconds"])
        steps = {
            "selfplay": self._selfplay,
            "train": self._train,
            "eval": self._eval,
            "promote": self._promote,
        }
        while self.state["iteration"] == i:
            phase = self.state["phase"]
            if not steps[phase](i):
                return False
        return True

    def _next_stage(self, i: int) -> None:
        """Goes on on the next stage's side with its settings and the network promoted
        last, carried across; one atomic write of the state makes the switch."""
        later = self.next_settings
        assert later is not None
        carried = stages.carried_name(self.state["current"], later.dim)
        stages.carry(self.dir / self.state["current"], self.dir / carried, later.dim, later.heads())
        self._tick()
        self.state = stages.switched(self.state, carried)
        self.settings, self.next_settings = later, None
        self._save()
        self.log(
            f"iteration {i}: on to {later.dim} x {later.dim} with {carried} "
            f"(from {self.state['stages'][-1]['from']})"
        )

    def _advance(self, phase: str, drop=(), **changes) -> None:
        self._tick()
        for key in drop:
            self.state.pop(key, None)
        self.state.update(changes, phase=phase)
        self._save()

    def _selfplay(self, i: int) -> bool:
        from korvex.selfplay.run import run_selfplay

        s = self.settings
        out = self._selfplay_dir(i)
        manifest = read_manifest(out) if out.exists() else None
        have = manifest["games"] if manifest else 0
        if have < s.games:
            self.log(f"iteration {i}: self-play, {s.games - have} games")
            summary = run_selfplay(
                s.selfplay_options(
                    s.games - have,
                    str(out),
                    self._path(self.state["current"]),
                    progress=self.progress,
                    ray=self.ray,
                    iteration=i,
                ),
                log=self.log,
            )
            if summary.interrupted:
                return False
            self.state["selfplay_seconds"] = (
                self.state.get("selfplay_seconds", 0.0) + summary.seconds
            )
        manifest = read_manifest(out)
        if manifest is None:
            raise LoopError(f"{out}: self-play left no manifest")
        start = self._step_of(self.state["latest"])
        # The rate is fixed here, so a training phase resumed later trains at the same one:
        # at the share of the budget spent as training begins (this iteration not done yet,
        # so the first of an iteration budget trains at --lr).
        self._advance(
            "train",
            train_target=start + s.steps_for(manifest["positions"]),
            train_lr=s.lr_at(self._budget.spent(i - 1, self.state["seconds"])),
            iteration_games=manifest["games"],
            iteration_positions=manifest["positions"],
        )
        return True

    def _step_of(self, relative: str) -> int:
        from korvex.network.model import load_training_state

        return load_training_state(self._path(relative)).step

    def _train(self, i: int) -> bool:
        from korvex.network.model import load_training_state
        from korvex.training import loop_eval
        from korvex.training.train import run_train

        s = self.settings
        out = self._net_name(i)
        init = out if (self.dir / out).exists() else self.state["latest"]
        left = self.state["train_target"] - self._step_of(init)
        if left > 0:
            self.log(f"iteration {i}: training, {left} steps")
            directories = stages.window_directories(self.dir / "selfplay", self.state)
            summary = run_train(
                s.train_options(
                    directories,
                    self._path(out),
                    self._path(init),
                    left,
                    iteration=i,
                    lr=self.state.get("train_lr", s.lr),
                    log=self.log,
                    progress=self.progress,
                )
            )
            if summary.interrupted:
                return False
            self.state["train_speed"] = summary.positions_per_second
        # The losses come from the checkpoint: it has them even when the steps
        # were taken before a kill that the state did not see.
        trained = load_training_state(self._path(out)).training
        self.state["train"] = {
            "policy_loss": trained.get("policy_loss"),
            "value_loss": trained.get("value_loss"),
            **{k: trained[k] for k in ("owner_loss", "score_loss") if k in trained},
            "positions_per_second": self.state.pop("train_speed", None),
        }
        self._advance(
            "eval",
            candidate=out,
            matches_offset=self._matches_size(),
            matches_writer=loop_eval.writer_mark(i),
        )
        return True

    def _matches_size(self) -> int:
        path = self.dir / MATCHES
        return path.stat().st_size if path.exists() else 0

    def _eval(self, i: int) -> bool:
        from korvex.training import loop_eval

        loop_eval.take_back(self.dir, self.state)  # the games of a run that did not finish
        full = self._evaluates(i)
        if not full and self.settings.gate is None:
            self.log(f"iteration {i}: no evaluation (every {self.settings.eval_every})")
            self._advance("promote", evaluation={})
            return True
        if full and self.settings.eval_cores and not self._last(i):
            self._finish_background()  # one at a time
            self._start_background(i)
            self._advance("promote", evaluation={})
            return True
        self.log(f"iteration {i}: evaluation, {self.settings.eval_games} games per opponent")
        results = loop_eval.evaluate(
            candidate=self._path(self.state["candidate"]),
            previous=self._path(self.state["current"]),
            dim=self.settings.dim,
            games=self.settings.eval_games,
            workers=self.settings.workers or usable_cores(),
            out=str(self.dir),
            temperature=self.settings.eval_temperature,
            search_sims=self.settings.eval_sims,
            fixed=full,
            progress=self.progress,
            log=self.log,
            writer=self.state.get("matches_writer"),
        )
        if results is None:
            return False
        self.log(f"iteration {i}: " + win_rates(results))
        self._advance("promote", evaluation=results)
        return True

    def _evaluates(self, i: int) -> bool:
        """Whether iteration ``i`` plays the whole evaluation: every eval_every-th and
        the last one the budget allows (judged by this iteration's time so far)."""
        return i % self.settings.eval_every == 0 or self._last(i)

    def _last(self, i: int) -> bool:
        """Whether the budget lets no iteration begin after ``i`` (judged by this
        iteration's time so far)."""
        so_far = self.state["seconds"] - self.state["iteration_started"]
        return self._none_after(self._budget, i, so_far)

    # -- the evaluation beside the next iteration ----------------------------

    def _start_background(self, i: int) -> None:
        self.state["background"] = loop_background.job(i, self.state, self.settings)
        self._play_background(self.state["background"])

    def _play_background(self, job: dict) -> None:
        self.log(
            f"iteration {job['iteration']}: evaluation on {job['cores']} core(s) of its own, "
            f"{job['options']['games']} games per opponent"
        )
        self.background.start_job(job)

    def _resume_background(self) -> None:
        """Plays again an evaluation that a stop ended before its results."""
        from korvex.training import loop_eval

        job = self.state.get("background")
        if job is not None and self.background.results(job["iteration"]) is None:
            loop_eval.take_back(self.dir, job)
            self._play_background(job)

    def _finish_background(self) -> None:
        """Waits for the evaluation beside the loop, if one is, and writes its metrics line."""
        job = self.state.get("background")
        if job is None:
            return
        i = job["iteration"]
        results = self.background.wait(i)
        self.log(f"iteration {i}: " + win_rates(results))
        row = job["row"]
        self._append_metrics(
            {**row, "eval": results, "ratings": _ratings_or_none(self.dir / MATCHES, row["dim"])}
        )
        self.state.pop("background")
        self._save()
        self.background.forget(i)

    def _promote(self, i: int) -> bool:
        gate = self.settings.gate
        previous = self.state["evaluation"].get("previous", {})
        promoted = gate is None or previous.get("win_rate", 0.0) >= gate
        candidate = self.state["candidate"]
        current = candidate if promoted else self.state["current"]
        job = self.state.get("background")
        if job is not None and job["iteration"] < i:
            self._finish_background()  # its line comes before this one
            job = None
        self._tick()
        seconds = self.state["seconds"] - self.state.get("iteration_started", 0.0)
        if job is None:
            self._write_metrics(i, promoted, seconds)
        else:  # the line waits for the matches
            job["row"] = self._metrics_row(i, promoted, seconds, read_metrics(self.dir / METRICS))
        self.log(
            f"iteration {i}: "
            + ("promoted " if promoted else "kept the previous network; not promoted ")
            + self.state["candidate"]
        )
        self._advance(
            "selfplay",
            drop=(
                "candidate",
                "evaluation",
                "train",
                "train_target",
                "train_lr",
                "matches_offset",
                "matches_writer",
                "iteration_started",
                "selfplay_seconds",
                "iteration_games",
                "iteration_positions",
            ),
            iteration=i + 1,
            current=current,
            latest=candidate,
            last_iteration_seconds=seconds,
        )
        return True

    def _write_metrics(self, i: int, promoted: bool, seconds: float) -> None:
        self._append_metrics(
            self._metrics_row(i, promoted, seconds, read_metrics(self.dir / METRICS))
        )

    def _metrics_row(self, i: int, promoted: bool, seconds: float, rows: list[dict]) -> dict:
        return {
            "iteration": i,
            "time": utc_now(),
            "seconds": round(self.state["seconds"], 1),
            "iteration_seconds": round(seconds, 1),
            "dim": self.settings.dim,
            "stage": stages.stage_of(self.state),
            "games": self.state.get("iteration_games", 0),
            "positions": self.state.get("iteration_positions", 0),
            "total_games": sum(r["games"] for r in rows) + self.state.get("iteration_games", 0),
            "selfplay_positions_per_second": (
                self.state.get("iteration_positions", 0) / self.state["selfplay_seconds"]
                if self.state.get("selfplay_seconds")
                else None
            ),
            "train": self.state.get("train", {}),
            "step": self.state.get("train_target"),
            "lr": self.state.get("train_lr"),
            "eval": self.state["evaluation"],
            "network": self.state["candidate"],
            "promoted": promoted,
            "ratings": _ratings_or_none(self.dir / MATCHES, self.settings.dim),
        }

    def _append_metrics(self, row: dict) -> None:
        """Appends ``row`` unless the last line is its iteration's, and redraws the curve."""
        from korvex.matches.curve import draw_curve

        path = self.dir / METRICS
        rows = read_metrics(path)
        if not rows or rows[-1]["iteration"] != row["iteration"]:
            _cut_partial_line(path)
            with open(path, "a") as f:
                f.write(json.dumps(row) + "\n")
                f.flush()
                os.fsync(f.fileno())
            rows.append(row)
        try:
            draw_curve(rows, self.dir / CURVE)
        except (OSError, ValueError) as e:
            self.log(f"could not draw {self.dir / CURVE}: {reason(e)}")


def _cut_partial_line(path: Path) -> None:
    """Drops a last line that a kill left without its newline, so appends stay lines."""
    if not path.exists() or path.stat().st_size == 0:
        return
    raw = path.read_bytes()
    if not raw.endswith(b"\n"):
        with open(path, "r+b") as f:
            f.truncate(raw.rfind(b"\n") + 1)


def _ratings_or_none(path: Path, dim: int) -> dict | None:
    """The ratings from the games on this iteration's board side."""
    from korvex.matches.ratings import fit_ratings, read_matches

    if not path.exists():
        return None
    ratings = fit_ratings(read_matches(path, dim))
    return {name: {"mu": r.mu, "sigma": r.sigma} for name, r in ratings.items()}


def read_metrics(path: Path) -> list[dict]:
    """The metrics lines, skipping a truncated last one."""
    if not path.exists():
        return []
    rows = []
    for line in path.read_text().splitlines():
        try:
            row = json.loads(line)
        except ValueError:
            continue
        if isinstance(row, dict) and "iteration" in row:
            rows.append(row)
    return rows
