#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh --dev) and runs every check and test:
# lint, formatting and types, the C++ tests in an optimised build
# and in an AddressSanitizer + UndefinedBehaviorSanitizer build, then the
# Python tests against the installed package and against sanitized modules.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${KORVEX_VENV:-$PWD/.venv}
PY=$VENV/bin/python
JOBS=${JOBS:-$(nproc)}

bash scripts/setup.sh --dev
# The tests run in the project's environment, which setup.sh made.
export PYTHON="$PY"

echo "== Lint and formatting"
"$PY" -m ruff check python tests bench
"$PY" -m ruff format --check python tests bench
CLANG_FORMAT=$("$PY" -c 'import clang_format; print(clang_format.get_executable("clang-format"))')
git ls-files '*.cpp' '*.hpp' | xargs "$CLANG_FORMAT" --dry-run -Werror

echo "== Types"
"$PY" -m mypy

echo "== C++ tests (release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEX_TESTS=ON \
  -DKORVEX_BENCH=ON -DKORVEX_PYTHON=ON -DKORVEX_WERROR=ON -DPython_EXECUTABLE="$(command -v "$PY")"
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure

echo "== C++ tests (address and undefined-behaviour sanitizers)"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_TESTS=ON \
  -DKORVEX_SANITIZE=ON -DKORVEX_WERROR=ON
cmake --build build/sanitize -j "$JOBS"
ctest --test-dir build/sanitize --output-on-failure

echo "== Python tests"
# Side by side in processes of their own (pytest-xdist): one a core unless
# KORVEX_TEST_WORKERS says how many. Tests that must not share a moment (one
# Ray cluster) are one xdist_group and run in one process, one after another.
export KORVEX_TEST_WORKERS=${KORVEX_TEST_WORKERS:-$("$PY" -c 'import os; print(len(os.sched_getaffinity(0)))')}
"$PY" -m pytest -q -n "$KORVEX_TEST_WORKERS" --dist loadgroup tests/python
bash scripts/sanitize-python.sh
