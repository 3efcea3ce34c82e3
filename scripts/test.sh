#!/usr/bin/env bash
# Set-up, build and every test, in one command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=180 tests "$@"
