#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Pelorin need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # engine libraries
  libboost1.81-dev libspdlog-dev nlohmann-json3-dev liblmdb-dev libfyaml-dev libcurl4-openssl-dev
  # desktop shell: update signatures (Ed25519); the update tests make their own certificates
  libsodium-dev openssl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the C and C++ formatting check (scripts/format-check.sh)
  clang-format
  # fuzzing (scripts/fuzz.sh): clang 14 and its libFuzzer/sanitizer runtime
  clang-14
  libclang-rt-14-dev
  # promtool, with which the metrics tests check the Prometheus exposition
  prometheus
  # the end-to-end suite (tests/e2e): python3-hl7's mllp_send as an MLLP peer
  python3-hl7
  # the end-to-end suite: an MLLP client from the npm registry (tests/e2e/node)
  nodejs
  # the web interface's browser tests (scripts/ui-test.sh): Debian's Chromium, and Qt 6.4's web
  # engine (Chromium 102, the desktop's web view) in a virtual display
  chromium xvfb python3-pyqt6.qtwebengine
  # the desktop application: Qt 6 WebEngine and WebChannel, brotli, and x11-utils (xwininfo) for
  # its window tests
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libbrotli-dev x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web interface needs a newer Node.js than Debian's; say so now rather than mid-build.
"$(dirname "$0")/ui-node-check.sh" || echo "setup: the engine builds without it; the web interface will not." >&2
