#!/usr/bin/env bash
# Placeholder until the two-site demo lands: builds Orvelin and shows its usage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
build/orvelin || true
