"""The self-play driver with a fake engine: game ids, shards, manifest, Ctrl-C, failures."""

import numpy as np
import pytest
from korvex.network.model import NetSettings, PolicyValueNet, save_checkpoint
from korvex.selfplay import shards as data
from korvex.selfplay.engine import EngineError, EngineStats, NetworkInfo
from korvex.selfplay.options import SelfPlayOptions
from korvex.selfplay.run import _PlayedCounter, run_selfplay
from recorded import training_record

DIM = 7


@pytest.fixture(scope="module")
def records():
    return [training_record(DIM, 2, seed) for seed in range(5)]


class FakeEngine:
    """Plays the given records in turn; ``script`` maps a record's index to what happens instead.

    A script entry is a record to send in its place (one the writer refuses, say)
    or an exception to raise from ``play`` at that point.
    """

    name = "fake"

    def __init__(self, records, script=None):
        self.records = records
        self.script = dict(script or {})
        self.calls = []
        self.counts = EngineStats()

    def start(self, network):
        self.calls.append(("start", network))
        settings = NetSettings(dim=DIM, channels=2, blocks=0)
        if network.save_fresh:
            save_checkpoint(PolicyValueNet(settings), network.save_fresh)
        return NetworkInfo(settings.to_dict(), 1234)

    def run_settings(self):
        return {"lanes": 3}

    def play(self, config, games, on_record, on_tick=None):
        self.calls.append(("play", config.dim, config.sims_per_move, games))
        accepted, i = 0, 0
        while accepted < games:
            step = self.script.get(i, self.records[i % len(self.records)])
            i += 1
            if isinstance(step, BaseException):
                raise step
            self.counts.evaluations += 10
            self.counts.batches += 1
            if on_record(step):
                accepted += 1
            else:
                self.counts.failed += 1
            if on_tick is not None:
                on_tick()

    def stats(self):
        return self.counts

    def close(self):
        self.calls.append(("close",))


def _options(tmp_path, **fields):
    values = dict(games=4, out=str(tmp_path / "out"), dim=DIM, sims=2, shard_games=2)
    values.update(fields)
    return SelfPlayOptions(progress=False, **values)


def _games_per_shard(out):
    return [np.unique(data.load_shard(p)["game"]).tolist() for p in data.shard_paths(out)]


def test_the_driver_numbers_games_writes_shards_and_records_the_engine(tmp_path, records):
    messages = []
    engine = FakeEngine(records, script={1: ([(0, 999)], [], [0.25] * 4)})
    summary = run_selfplay(_options(tmp_path), log=messages.append, engine=engine)
    out = tmp_path / "out"
    assert [c[0] for c in engine.calls] == ["start", "play", "close"]
    network = engine.calls[0][1]
    assert network.model is None and network.fresh["dim"] == DIM
    assert network.save_fresh == str(out / "network.pt")
    assert engine.calls[1] == ("play", DIM, 2, 4)
    assert messages[1:] == ["dropped a game: game 1: 1 moves, 0 search policies and 4 payoffs"]
    # The refused game took no id: ids are dense, in the order records were accepted.
    assert _games_per_shard(out) == [[0, 1], [2, 3]]
    manifest = data.read_manifest(out)
    (run,) = manifest["runs"]
    assert run["settings"]["engine"] == "fake" and run["settings"]["lanes"] == 3
    assert run["settings"]["shard_games"] == 2 and run["settings"]["sims"] == 2
    assert run["network"]["parameters"] == 1234 and run["network"]["fresh"] is True
    assert (run["games"], run["failed_games"], run["interrupted"]) == (4, 1, False)
    assert (summary.games, summary.failed, summary.evaluations, summary.batches) == (4, 1, 50, 5)

    # A second run into the same directory goes on numbering from there.
    run_selfplay(_options(tmp_path, games=1), log=messages.append, engine=FakeEngine(records))
    assert _games_per_shard(out) == [[0, 1], [2, 3], [4]]


@pytest.mark.parametrize(
    "failure, interrupted",
    [
        (KeyboardInterrupt(), True),
        (EngineError("engine process 1 died (killed by SIGKILL)"), False),
    ],
)
def test_a_stopped_or_failing_engine_leaves_whole_shards_and_is_closed(
    tmp_path, records, failure, interrupted
):
    engine = FakeEngine(records, script={3: failure})
    options = _options(tmp_path, games=10)
    if interrupted:
        summary = run_selfplay(options, log=lambda m: None, engine=engine)
        assert summary.interrupted and summary.games == 3 and summary.shards == 2
    else:
        with pytest.raises(EngineError) as e:
            run_selfplay(options, log=lambda m: None, engine=engine)
        assert str(e.value) == "engine process 1 died (killed by SIGKILL)"
    assert engine.calls[-1] == ("close",)
    out = tmp_path / "out"
    assert _games_per_shard(out) == [[0, 1], [2]]
    assert sorted(p.name for p in out.iterdir()) == [
        ".lock",
        "manifest.json",
        "network.pt",
        "shard-000000.npz",
        "shard-000001.npz",
    ]
    (run,) = data.read_manifest(out)["runs"]
    assert run["games"] == 3 and run["interrupted"] is interrupted and run["finished"]


def test_an_engine_that_cannot_start_is_closed_and_leaves_no_run(tmp_path, records):
    engine = FakeEngine(records)

    def refuse(network):
        engine.calls.append(("start", network))
        raise RuntimeError("inference server model failed: no such file")

    engine.start = refuse
    model = tmp_path / "net.pt"  # a sound checkpoint, so that only the engine refuses
    save_checkpoint(PolicyValueNet(NetSettings(dim=DIM, channels=4, blocks=0)), model)
    with pytest.raises(RuntimeError) as e:
        run_selfplay(_options(tmp_path, model=str(model)), engine=engine)
    assert str(e.value) == "inference server model failed: no such file"
    assert [c[0] for c in engine.calls] == ["start", "close"]
    assert not (tmp_path / "out").exists()


def test_a_board_other_than_the_networks_is_played_with_a_note(tmp_path, records):
    model = tmp_path / "net20.pt"
    save_checkpoint(PolicyValueNet(NetSettings(dim=20, channels=2, blocks=0)), model)
    said = []
    summary = run_selfplay(
        _options(tmp_path, games=1, model=str(model)), log=said.append, engine=FakeEngine(records)
    )
    assert summary.games == 1
    assert said[0] == f"note: {model} is a network for a 20x20 board; playing on 7x7"


@pytest.mark.parametrize(
    "finished,evaluations,shown,total",
    [
        ([], 50, 10, None),  # 4 sims: 5 evaluations a position
        ([30], 100, 30, 120),  # at least the positions of the games finished
        ([30], 200, 40, 120),  # and those of the games in play
        ([30, 50], 700, 140, 160),
    ],
)
def test_played_positions_count_games_in_play(finished, evaluations, shown, total):
    counter = _PlayedCounter(games=4, sims=4)
    for positions in finished:
        counter.finished(positions)
    assert counter.positions(evaluations) == shown
    assert counter.total() == total
    assert counter.positions(0) == shown  # never goes back
