#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Packages already present are skipped, so this is quick on a prepared machine.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-program-options-dev libboost-thread-dev
  libboost-filesystem-dev libboost-system-dev libboost-chrono-dev
  liblog4cplus-dev libyaml-cpp-dev libpugixml-dev liburiparser-dev
  libhiredis-dev redis-server redis-tools
  libzmq3-dev cppzmq-dev libprotobuf-dev protobuf-compiler
  cyclonedds-dev cyclonedds-tools
  liberfa-dev libhowardhinnant-date-dev tzdata
  procps util-linux python3
)

# The OPC UA test server of the tests runs on Node.js: Debian's, unless the
# machine has a node already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
