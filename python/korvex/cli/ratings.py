"""``korvex ratings``: ratings of every player in a directory's recorded matches."""

from __future__ import annotations

from korvex.cli.options import fail


def add_parser(commands) -> None:
    p = commands.add_parser("ratings", help="ratings of every player in DIR's recorded matches")
    p.add_argument("directory", metavar="DIR", help="a directory with a matches.jsonl")
    p.add_argument("--png", help="where to draw the ratings (default: DIR/ratings.png)")
    p.set_defaults(run=run)


def run(args) -> int:
    import os

    from korvex.matches.ratings import MatchesError, draw_ratings, fit_ratings, read_matches, table
    from korvex.runtime.files import check_writable

    try:
        games = read_matches(os.path.join(args.directory, "matches.jsonl"))
        if not games:
            raise MatchesError(f"{args.directory}: no recorded games in matches.jsonl")
        png = args.png or os.path.join(args.directory, "ratings.png")
        check_writable(png)  # before the table: one line, and nothing printed, for a bad --png
        ratings = fit_ratings(games)
        print("\n".join(table(ratings, games)))
        draw_ratings(ratings, png)
    except (MatchesError, OSError) as e:
        return fail("ratings", e)
    print(f"wrote {png}")
    return 0
