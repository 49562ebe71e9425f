#!/usr/bin/env bash
# Installs what is missing, builds, then runs the C++ tests (CTest) and the JavaScript tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
node --test --expose-gc test/js/
