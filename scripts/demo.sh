#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the daemon, the
# launcher and the local stand-in of the service, and runs whole delegations
# on this machine against local stand-ins, printing each step
# (scripts/e2e-run.sh). The donor's model tool is the real claude when it
# could be installed, else a small stand-in with the same arguments and
# output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-peers.sh ||
  echo "could not install the claude tool; the demo uses the stand-in model tool"

cmake --preset test
cmake --build --preset test -j "$(nproc)" --target zembric-daemon zembric zembric-standin

exec bash scripts/e2e-run.sh build/test
