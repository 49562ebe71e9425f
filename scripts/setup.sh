#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sample-data tools need, then the npm
# packages of the tools; `setup.sh debian` installs only the Debian packages, all that the C++
# build and its tests need. Idempotent: packages already present are left alone; when nothing
# is missing it does nothing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev zlib1g-dev libssl-dev libtbb-dev nlohmann-json3-dev
  libhowardhinnant-date-dev libosmium2-dev libprotozero-dev libbz2-dev libexpat1-dev
  nodejs npm make python3 strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node may come from somewhere other than Debian; accept a working binary.
    if [[ "$p" == nodejs ]] && command -v node >/dev/null; then continue; fi
    if [[ "$p" == npm ]] && command -v npm >/dev/null; then continue; fi
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    echo "setup: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "setup: missing packages; run:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

if [[ "${1:-}" == debian ]]; then exit 0; fi

# The npm packages of the sample-data tools (devDependencies), from the lock file; better-sqlite3
# builds its addon from source when no prebuilt one can be fetched, hence make and python3.
cd "$(dirname "$0")/.."
if ! node -e "require.resolve('better-sqlite3');require.resolve('adm-zip');require.resolve('csv-parse/sync');require.resolve('pngjs')" 2>/dev/null; then
  echo "setup: installing the npm packages of the tools" >&2
  # Build native npm addons against the installed Node.js headers: nothing to download.
  node_prefix=$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")
  if [[ -f "$node_prefix/include/node/node_api.h" ]]; then
    export npm_config_nodedir="$node_prefix"
  fi
  npm ci --no-audit --no-fund >&2
fi
