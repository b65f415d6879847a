#!/usr/bin/env bash
# Builds the extension modules (korvex_self_play and the korvex package's) with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs the Python tests
# against them. Fails on any failing test and on any sanitizer report, in the
# test process or in any process it starts.
#
# Extra arguments go to pytest, e.g. `scripts/sanitize-python.sh -x -k fuzz`.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc)}
# The interpreter itself: a launcher script (pyenv's shim is one) would run
# under the preloaded runtime too and report its own leaks.
PY=$("$PY" -c 'import sys; print(sys.executable)')
# Test processes run side by side: one a core this process may use, unless
# KORVEX_TEST_WORKERS says how many.
WORKERS=${KORVEX_TEST_WORKERS:-$("$PY" -c 'import os; print(len(os.sched_getaffinity(0)))')}
BUILD=$ROOT/build/sanitize-python
SITE=$BUILD/site
REPORTS=$BUILD/reports

echo "== Python tests (extension modules with address and undefined-behaviour sanitizers)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_PYTHON=ON \
  -DKORVEX_SANITIZE=ON -DKORVEX_WERROR=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The sanitized modules shadow the installed ones: korvex_self_play at the
# top of the path, and a copy of the korvex package carrying every sanitized
# host module (the build puts those, and only those, in its korvex/ folder).
rm -rf "$SITE"
mkdir -p "$SITE"
cp "$BUILD"/korvex_self_play.*.so "$SITE"/
cp -r python/korvex "$SITE"/korvex
rm -rf "$SITE"/korvex/__pycache__
cp "$BUILD"/korvex/*.so "$SITE"/korvex/

# The sanitizer runtime must be loaded before the interpreter starts, and the
# C++ runtime with it: the interceptor of C++ throws binds to libstdc++ at
# start-up, and the interpreter does not link it.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export PYTHONPATH="$SITE:$ROOT/tests/sanitizer${PYTHONPATH:+:$PYTHONPATH}"
# Every allocation goes through malloc, so ASan sees each object.
export PYTHONMALLOC=malloc
export PYTHONDONTWRITEBYTECODE=1
# Tests marked `unsanitized` (a real cluster, a browser: third-party native
# code that the sanitizer runtime would report or break) skip themselves.
export KORVEX_SANITIZED=1
# Reports go to files, one per process: pytest captures the test process's
# stderr, and a report from a process the tests start would be lost.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
# CPython and the libraries it loads (numpy) free little of what they hold at
# exit, so the leak check does not run at exit: each test process calls it
# once its tests are done (tests/sanitizer/leak_check.py).
#
# The runtime's __tls_get_addr interceptor is off. In g++ 12's runtime it
# takes any dynamic TLS block whose start lies 16 bytes into a page for one
# with a pre-2.25 glibc header and reads the two words before it as that
# block's bounds; a block malloc placed there by chance then crashes the leak
# check's thread tracer ("Tracer caught signal 11", "LeakSanitizer has
# encountered a fatal error"), and the more threads hold dynamic TLS (torch's
# pool grows with the cores), the likelier. The blocks themselves come from
# malloc and stay reachable through the thread's table of them, so the check
# still sees what they point to: the suite passes clean without the
# interceptor.
ASAN_BASE="detect_leaks=1:leak_check_at_exit=0:strict_string_checks=1"
ASAN_BASE="$ASAN_BASE:check_initialization_order=1:intercept_tls_get_addr=0"
ASAN_BASE="$ASAN_BASE:log_path=$REPORTS/asan"

# The first argument says whether no test collected is a pass: a filter given
# on the command line may select no test of the fuzz-only pass. The tests run
# in parallel (pytest-xdist, WORKERS processes), and tests/sanitizer/leak_check.py
# checks each process's heap for leaks once its tests are done.
run_pytest() {
  local no_tests_ok=$1 status=0
  shift
  "$PY" -m pytest -q -p no:cacheprovider -p leak_check -n "$WORKERS" --dist loadgroup "$@" ||
    status=$?
  # pytest's status for no test collected.
  if [ "$no_tests_ok" = 1 ] && [ "$status" = 5 ]; then
    status=0
  fi
  return "$status"
}

reports_found() {
  local found=1
  for report in "$REPORTS"/*; do
    [ -e "$report" ] || continue
    found=0
    echo "---- sanitizer report: $report"
    cat "$report"
  done
  return $found
}

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
status=0

# The whole suite. Freed blocks are held back (quarantined) for 1 MiB of later
# frees only: the tests that check the process's memory stays flat then
# measure the module rather than blocks the sanitizer keeps from reuse, and a
# use of a block freed earlier in the same call is still caught.
ASAN_OPTIONS="$ASAN_BASE:quarantine_size_mb=1" run_pytest 0 tests/python "$@" || status=$?

# The fuzz tests again with the default quarantine, so that a use of a block
# freed long before (a host object that drops what the module reads) shows.
# Extra arguments may filter out every fuzz test; without them, none found
# is a failure.
ASAN_OPTIONS="$ASAN_BASE" run_pytest $(($# > 0)) $(find tests/python -name "test_fuzz_*.py" | sort) "$@" || status=$?

if reports_found; then
  echo "sanitizer reports found (see above)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitized Python tests failed (status $status)"
  exit "$status"
fi
echo "sanitized Python tests passed; no sanitizer reports"
