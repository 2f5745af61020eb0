#!/usr/bin/env bash
# Installs the independent peers the tests talk to (pinned npm packages under
# tests/peers/). Idempotent; does nothing while there are none.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -f tests/peers/package-lock.json ]]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
