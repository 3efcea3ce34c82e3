#!/usr/bin/env bash
# Installs every Debian package the project needs (skips what is present).
set -euo pipefail
PACKAGES=(
  g++ cmake make pybind11-dev python3-dev
  python3-autobahn python3-msgpack python3-numpy python3-shortuuid python3-zmq
  python3-bcrypt python3-pytest python3-pytest-timeout python3-websockets openssl python3-dotenv
  pkg-config mariadb-server libmariadb-dev python3-pymysql python3-aiosmtpd chromium
  python3-pip python3-venv python3-setuptools python3-wheel
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
