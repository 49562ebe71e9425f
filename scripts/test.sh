#!/usr/bin/env bash
# Installs what is missing, builds, then runs the C++ tests (CTest) and the JavaScript tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
# Node's own default runs one test file fewer at a time than there are CPUs: on two CPUs, one
# file at a time and a CPU left idle. Run as many as there are CPUs, and at least two.
jobs=$(nproc)
node --test --expose-gc --test-concurrency="$(( jobs > 2 ? jobs : 2 ))" test/js/
