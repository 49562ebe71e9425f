#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR): everything (the addon, the tools, the C++
# tests and the benchmarks), or only the targets named, e.g. `build.sh demo`. Arguments that
# start with '-' are options of the configure step, which runs when the folder has no build
# yet. KESU_JOBS sets the parallel jobs of the build (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
configure=()
targets=()
for arg in "$@"; do
  if [[ "$arg" == -* ]]; then configure+=("$arg"); else targets+=("$arg"); fi
done
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
fi
if [[ ${#targets[@]} -gt 0 ]]; then targets=(--target "${targets[@]}"); fi
cmake --build "$BUILD_DIR" --parallel "${KESU_JOBS:-$(nproc)}" "${targets[@]}"
