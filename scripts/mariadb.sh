#!/usr/bin/env bash
# A local MariaDB for trying corvane, in a data folder you name, on 127.0.0.1:
#
#   bash scripts/mariadb.sh start DIR [--port PORT]   # made and loaded with sql/schema.sql the
#                                                     # first time; prints the settings; later
#                                                     # starts keep the port
#   bash scripts/mariadb.sh stop DIR                  # stops it; the data stays in DIR
#
# No system service and no option files are used; it works as root and as an ordinary user.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-}" = start ]; then
  bash "$HERE/setup.sh"   # the MariaDB server and PyMySQL, when missing
fi
exec /usr/bin/python3 "$HERE/mariadb_local.py" "$@"
