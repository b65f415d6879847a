"""Host benchmark: self-play against the inference server's own limit, on 2 cores.

In one run, pinned to the same cores:
  1. self-play with the default network (workers, one server) for --seconds;
  2. the inference server alone, fed by one process that keeps the same number
     of ready-made requests outstanding (the mean batch of step 1);
  3. the network's forward pass alone at that batch size, in this process;
  4. the host's own cost per request: the worker's encoding of the nested
     lists, the server's conversion of a batch, and the reply's decoding,
     next to the alternatives they replace (pickling the nested lists and
     numpy.array over them).
Goal: step 1 reaches at least 70% of the positions per second of step 2.

    python3 bench/host_bench.py [--cores 2] [--workers 4] [--sims 32] [--seconds 20]
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import pickle
import random
import sys
import time
import timeit

import numpy as np
from common import per_second
from korvex import _engine
from korvex.selfplay.config import TRAINING, GameConfig
from korvex.selfplay.pool.server import ServerSettings
from korvex.selfplay.pool.session import Session, default_threads
from korvex.selfplay.pool.transport import WorkerLink, decode_reply, encode_state


class _Done(Exception):
    pass


def random_positions(dim: int, count: int) -> list[bytes]:
    """Planes-first positions of random games, as the module would send them (flattened)."""
    import korvex_self_play

    class Box:
        value = None

        def put(self, item):
            self.value = item

    class UniformNet:
        def put(self, request):
            pass

        def recv(self):
            return np.zeros(dim * dim, np.float32), np.zeros(4, np.float32)

    config = GameConfig(dim=dim, sims_per_move=1, sample_moves=1000)
    out: list[bytes] = []
    while len(out) < count:
        box = Box()
        net = UniformNet()
        korvex_self_play.play_training_game(0, config, box, net, net)
        history = box.value[1][0]
        inputs = _engine.replay(history, dim)[0]
        size = 5 * dim * dim
        out += [inputs[i * size : (i + 1) * size] for i in range(len(history))]
    random.shuffle(out)
    return out[:count]


def _feeder(address_dir: str, clients: int, payloads: list[bytes], stop) -> None:
    from multiprocessing.connection import wait

    from korvex.selfplay.pool.transport import LocalTransport

    transport = LocalTransport(address_dir)
    links = [WorkerLink() for _ in range(clients)]
    conns = [transport.connect("model", i, 1, links[i])._conn for i in range(clients)]
    k = 0
    for conn in conns:
        conn.send_bytes(bytes((1, 20)) + payloads[k % len(payloads)])
        k += 1
    while not stop.is_set():
        for conn in wait(conns, timeout=0.1):
            conn.recv_bytes()
            conn.send_bytes(bytes((1, 20)) + payloads[k % len(payloads)])
            k += 1


def selfplay_rate(args, threads: int) -> dict:
    with Session() as session:
        session.start_server(
            ServerSettings(
                name="model", model=None, fresh={"dim": 20}, max_batch=args.workers, threads=threads
            )
        )
        pool = session.start_pool(GameConfig(dim=20, sims_per_move=args.sims), args.workers)
        marks: dict = {}
        start = time.monotonic()

        def tick():
            now = time.monotonic()
            if "t0" not in marks and now - start > args.warmup:
                marks["t0"], marks["s0"] = now, session.server_stats()
            if "t0" in marks and now - marks["t0"] > args.seconds:
                marks["t1"], marks["s1"] = now, session.server_stats()
                raise _Done

        try:
            pool.play({TRAINING: 10**9}, lambda *a: True, on_tick=tick, tick=0.1)
        except _Done:
            pass
    s0, s1 = marks["s0"], marks["s1"]
    requests = s1["requests"] - s0["requests"]
    batches = s1["batches"] - s0["batches"]
    return {
        "rate": requests / (marks["t1"] - marks["t0"]),
        "batch": requests / max(1, batches),
        "host_per_request": (s1["host_seconds"] - s0["host_seconds"]) / max(1, requests),
        "forward_per_request": (s1["forward_seconds"] - s0["forward_seconds"]) / max(1, requests),
    }


def server_rate(args, threads: int, clients: int, payloads: list[bytes]) -> dict:
    ctx = mp.get_context("spawn")
    with Session() as session:
        session.start_server(
            ServerSettings(
                name="model", model=None, fresh={"dim": 20}, max_batch=clients, threads=threads
            )
        )
        stop = ctx.Event()
        feeder = ctx.Process(target=_feeder, args=(session.directory, clients, payloads, stop))
        feeder.start()
        time.sleep(args.warmup)
        s0, t0 = session.server_stats(), time.monotonic()
        time.sleep(args.seconds)
        s1, t1 = session.server_stats(), time.monotonic()
        stop.set()
        feeder.join(5)
        if feeder.is_alive():
            feeder.kill()
    requests = s1["requests"] - s0["requests"]
    return {
        "rate": requests / (t1 - t0),
        "batch": requests / max(1, s1["batches"] - s0["batches"]),
        "host_per_request": (s1["host_seconds"] - s0["host_seconds"]) / max(1, requests),
    }


def forward_rate(threads: int, batch: int, payloads: list[bytes], seconds: float) -> float:
    import torch
    from korvex.network.model import default_network
    from korvex.selfplay.pool.server import fold_batch_norm

    torch.set_num_threads(threads)
    net = fold_batch_norm(default_network())
    x = torch.from_numpy(
        np.frombuffer(bytearray().join(payloads[:batch]), np.uint8).reshape(batch, 5, 20, 20)
    )
    with torch.inference_mode():
        return per_second(lambda: net(x), batch, seconds)


def host_costs(payloads: list[bytes], batch: int) -> dict:
    def nested(p: bytes):
        a = np.frombuffer(p, np.uint8).reshape(5, 20, 20).astype(bool)
        return a.tolist()

    states = [nested(p) for p in payloads[:batch]]
    state = states[0]
    pickled = [pickle.dumps((0, s), protocol=5) for s in states]
    bodies = [encode_state(1, s)[2:] for s in states]
    reply = bytes(4) + np.zeros(404, np.float32).tobytes()

    def per_call(f, number=300):
        return min(timeit.repeat(f, number=number, repeat=5)) / number

    return {
        "encode (worker, bytes per row)": per_call(lambda: encode_state(1, state)),
        "pickle nested (alternative, worker)": per_call(lambda: pickle.dumps((0, state), 5)),
        "unpickle nested (alternative, server)": per_call(
            lambda: [pickle.loads(p) for p in pickled], 30
        )
        / batch,
        "numpy.array(nested lists, bool) (alternative, server)": per_call(
            lambda: np.array(states, dtype=bool), 30
        )
        / batch,
        "join + frombuffer (server)": per_call(
            lambda: np.frombuffer(bytearray().join(bodies), np.uint8).reshape(-1, 5, 20, 20), 300
        )
        / batch,
        "decode reply (worker)": per_call(lambda: decode_reply(reply)),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--sims", type=int, default=32)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--warmup", type=float, default=5.0)
    args = parser.parse_args()
    available = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, available[: args.cores])
    threads = args.threads or default_threads()
    cores = sorted(os.sched_getaffinity(0))
    print(f"cores {cores}, workers {args.workers}, sims {args.sims}, server threads {threads}")
    payloads = random_positions(20, 512)

    sp = selfplay_rate(args, threads)
    print(
        f"self-play:    {sp['rate']:8.0f} positions/s  mean batch {sp['batch']:.2f}  "
        f"server host {sp['host_per_request'] * 1e6:.0f} us/request, "
        f"forward {sp['forward_per_request'] * 1e6:.0f} us/request"
    )
    clients = max(1, round(sp["batch"]))
    sv = server_rate(args, threads, clients, payloads)
    print(
        f"server alone: {sv['rate']:8.0f} positions/s  mean batch {sv['batch']:.2f}  "
        f"server host {sv['host_per_request'] * 1e6:.0f} us/request  "
        f"({clients} ready-made requests)"
    )
    fw = forward_rate(threads, clients, payloads, args.seconds / 2)
    print(f"forward only: {fw:8.0f} positions/s  batch {clients}")
    print(f"self-play / server alone: {sp['rate'] / sv['rate']:.1%} (goal >= 70%)")
    print("host cost per request:")
    for name, seconds in host_costs(payloads, clients).items():
        print(f"  {name:55s} {seconds * 1e6:7.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
