#!/usr/bin/env bash
# Makes the project's own virtual environment (.venv, or $KORVEX_VENV) and
# installs into it what korvex needs to run and korvex itself: the engine, the
# korvex_self_play extension and the korvex host package. A system whose
# python3 refuses `pip install` (an externally managed one) is never touched.
#
# `--dev` also installs what the tests and the checks need: the C++ test and
# benchmark libraries and a headless browser (system packages), and the test,
# lint, formatting and type-checking tools (into the environment).
#
# Enter the environment with `source .venv/bin/activate`, or call
# `.venv/bin/korvex` directly.
set -euo pipefail
cd "$(dirname "$0")/.."
DEV=0
for arg in "$@"; do
  case $arg in
    --dev) DEV=1 ;;
    *)
      echo "usage: scripts/setup.sh [--dev]" >&2
      exit 2
      ;;
  esac
done
BASE=${PYTHON:-python3}
VENV=${KORVEX_VENV:-$PWD/.venv}

# Installs the Debian packages named that are not in yet (nothing without apt-get).
apt_install() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  [ ${#need[@]} -gt 0 ] || return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "setup.sh: no apt-get here; install these yourself: ${need[*]}" >&2
    return 0
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
}

if [ "$DEV" = 1 ]; then
  # chromium and its driver: the game page is tested in a real headless browser;
  # Xvfb: the environments' windows are tested on a real (virtual) display.
  apt_install libgtest-dev libbenchmark-dev chromium chromium-driver xvfb
fi

if [ ! -x "$VENV/bin/python" ]; then
  "$BASE" -m venv "$VENV" 2>/dev/null || {
    # Debian's python3 ships venv without ensurepip until python3-venv is in.
    apt_install python3-venv
    rm -rf "$VENV"
    "$BASE" -m venv "$VENV"
  }
fi
PY=$VENV/bin/python

# torch is pinned: its CPU build is what these machines carry. ONNX Runtime
# (and onnx, which the export needs) runs the network's forward pass.
"$PY" -m pip install -q "torch==2.13.0" "numpy>=1.24" "scikit-build-core>=0.10" cmake ninja
"$PY" -m pip install -q "onnx==1.23.2" "onnxruntime==1.32.0"
# matplotlib draws the learning curve and the ratings; openskill fits the ratings.
"$PY" -m pip install -q "matplotlib==3.11.2" "openskill==6.2.0"
"$PY" -m pip install -q "aiohttp==3.14.3" "pettingzoo==1.27.0" "gymnasium==1.4.0" # korvex[play], korvex[env]
"$PY" -m pip install -q "open_spiel==2.0.2" "absl-py==2.5.1" "ml-collections==1.1.0" \
  "scipy==1.17.1" # korvex[openspiel]
"$PY" -m pip install -q --no-build-isolation .

if [ "$DEV" = 1 ]; then
  # The checkers are pinned: a new release's new rules would fail CI on unchanged code.
  # pytest-xdist runs the suite's tests side by side, in processes of their own; it
  # reaches into pytest's test items, so the two are pinned together (3.8 with
  # pytest 9.2 ignored every xdist_group).
  "$PY" -m pip install -q "pytest==9.2.0" hypothesis "pytest-xdist==3.9.0" "ruff==0.17.7" \
    "clang-format==23.1.5" "mypy==2.4.1" "selenium==4.51.0"
  # The Ray tests need plain Ray only (no dashboard): the korvex[ray] extra's pin.
  "$PY" -m pip install -q "ray==2.60.0"
fi
