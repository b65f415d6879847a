"""The strength table of a network: `korvex eval --json` against each opponent,
one after another on the same cores, as a Markdown table with the win rates'
95% Wilson intervals and each side's seconds a decision.

    python bench/network_strength.py NET --dim 20 --games 200 \\
        --row "random,greedy,greedy-mobility,mobility" --row "@64:uct:200" [--seed 1]

A row is `[@N:]OPPONENTS`: the network's raw policy at temperature 0 (or, with
`@N`, the network choosing with the tree search at N simulations a move)
against each of the comma-separated opponents. The table is printed and, with
`--json FILE`, every eval document is written there too.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time


def run_eval(player: str, opponents: list[str], args) -> dict:
    command = [
        sys.executable, "-m", "korvex", "eval", "--model", player, "--games", str(args.games),
        "--temperature", "0", "--dim", str(args.dim), "--json", "--no-progress",
    ]  # fmt: skip
    for opponent in opponents:
        command += ["--vs", opponent]
    if args.seed is not None:
        command += ["--seed", str(args.seed)]
    if args.workers:
        command += ["--workers", str(args.workers)]
    begun = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"network_strength: {' '.join(command)} failed:\n{done.stderr}")
    document = json.loads(done.stdout)
    document["seconds"] = time.monotonic() - begun
    document["command"] = command[2:]
    return document


def rows(documents: list[dict]) -> list[str]:
    lines = [
        "| player | opponent (three seats) | games | win rate (95% CI) "
        "| s a decision, player / opponent (median) |",
        "|---|---|---|---|---|",
    ]
    for document in documents:
        player = document["model"]
        for result in document["results"]:
            ci = result["ci95"]
            interval = f" ({ci[0]:.3f}-{ci[1]:.3f})" if ci else " (deterministic)"
            timed = result["seconds_per_decision"]

            def median(name: str, timed=timed) -> str:
                m = timed.get(name, {}).get("median")
                return f"{m:.4f}" if m is not None else "-"

            lines.append(
                f"| `{player}` | `{result['opponent']}` | {result['games']} | "
                f"{result['win_rate']:.3f}{interval} | "
                f"{median(player)} / {median(result['opponent'])} |"
            )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("net", help="the checkpoint (or bundled)")
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--games", type=int, default=200)
    parser.add_argument("--row", action="append", required=True, metavar="[@N:]OPPONENTS")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--workers", type=int)
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    documents = []
    for row in args.row:
        player = args.net
        if row.startswith("@"):
            sims, _, row = row[1:].partition(":")
            player = f"{args.net}@{sims}"
        documents.append(run_eval(player, row.split(","), args))
        print(f"{player}: {documents[-1]['seconds']:.0f} s", file=sys.stderr, flush=True)
    print("\n".join(rows(documents)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(documents, f, indent=1)


if __name__ == "__main__":
    main()
