#!/usr/bin/env bash
# Makes the project's own virtual environment (.venv, or $KORVEX_VENV) and
# installs into it what korvex needs to run and korvex itself: the engine, the
# korvex_self_play extension and the korvex host package. A system whose
# python3 refuses `pip install` (an externally managed one) is never touched.
#
# Enter the environment with `source .venv/bin/activate`, or call
# `.venv/bin/korvex` directly.
set -euo pipefail
cd "$(dirname "$0")/.."
BASE=${PYTHON:-python3}
VENV=${KORVEX_VENV:-$PWD/.venv}

if [ ! -x "$VENV/bin/python" ]; then
  "$BASE" -m venv "$VENV" 2>/dev/null || {
    # Debian's python3 ships venv without ensurepip until python3-venv is in.
    if command -v apt-get >/dev/null 2>&1; then
      SUDO=""
      [ "$(id -u)" -ne 0 ] && SUDO=sudo
      $SUDO apt-get update -qq
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3-venv
    fi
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
"$PY" -m pip install -q --no-build-isolation .
