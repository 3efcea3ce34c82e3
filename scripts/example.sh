#!/usr/bin/env bash
# Set-up, build, then start the example server on 127.0.0.1 (port: first argument, default 8765).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 examples/server.py "${1:-8765}"
