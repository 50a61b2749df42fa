#!/usr/bin/env bash
# Says clearly whether the Node.js on PATH can build the web interface (Vite 7 needs 20.19+).
set -euo pipefail
need_major=20
need_minor=19
if ! command -v node >/dev/null 2>&1; then
  echo "ui: Node.js is not installed; building the web interface needs Node.js ${need_major}.${need_minor} or newer." >&2
  exit 1
fi
version="$(node -p 'process.versions.node')"
major="${version%%.*}"
rest="${version#*.}"
minor="${rest%%.*}"
if [ "$major" -lt "$need_major" ] || { [ "$major" -eq "$need_major" ] && [ "$minor" -lt "$need_minor" ]; }; then
  echo "ui: Node.js $version is too old to build the web interface: it needs ${need_major}.${need_minor} or newer" >&2
  echo "ui: (Debian 12's own nodejs is 18.19; install a newer Node.js, e.g. from NodeSource)." >&2
  exit 1
fi
