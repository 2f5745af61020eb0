#!/usr/bin/env bash
# Brings every Debian package the project needs onto a fresh Debian 12 machine.
# Idempotent: packages already present are left alone. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold clang-19 libclang-rt-19-dev clang-format
  libboost1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
  libssl-dev libsodium-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libfmt-dev libzip-dev zipcmp zipmerge ziptool libcurl4-openssl-dev libicu-dev
  libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config
  python3 python3-nacl python3-websockets socat tmux ca-certificates bc jq
)
keychain_packages=(gnome-keyring libsecret-tools dbus)

missing=()
for p in "${packages[@]}" "${keychain_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js (with its own npm) ships on these machines; take Debian's only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
