"""Argument types for the command line: each turns one text into a checked value.

A type raises ``argparse.ArgumentTypeError`` with the allowed range, so that
argparse prints one line naming the flag and the value.
"""

from __future__ import annotations

import argparse


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def dim(text: str) -> int:
    value = int(text)
    if not 5 <= value <= 32:
        raise argparse.ArgumentTypeError(f"the board side must be between 5 and 32, got {value}")
    return value


def milliseconds(text: str) -> float:
    """Milliseconds on the command line, seconds in the program."""
    value = float(text)
    if not 0 <= value <= 10_000:
        raise argparse.ArgumentTypeError(f"must be between 0 and 10000 ms, got {value}")
    return value / 1000.0
