#!/usr/bin/env bash
# Installs what korvex needs to run and installs korvex itself (the engine,
# the korvex_self_play extension and the korvex host package) into python3.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

# torch is pinned: its CPU build is what these machines carry. ONNX Runtime
# (and onnx, which the export needs) runs the network's forward pass.
"$PY" -m pip install -q "torch==2.13.0" "numpy>=1.24" "scikit-build-core>=0.10" cmake ninja
"$PY" -m pip install -q "onnx==1.23.2" "onnxruntime==1.32.0"
# matplotlib draws the learning curve and the ratings; openskill fits the ratings.
"$PY" -m pip install -q "matplotlib==3.11.2" "openskill==6.2.0"
"$PY" -m pip install -q --no-build-isolation .
