#!/usr/bin/env bash
# Runs the gateway on the project's default settings in ./run until Ctrl+C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$top/build/quorvane}
mkdir -p "$top/run"
[ -f "$top/run/Quorvane.ini" ] || cp "$top/config/Quorvane.ini" "$top/run/Quorvane.ini"
cd "$top/run"
exec "$binary" -start
