#!/usr/bin/env bash
# Runs tests of a test program as an ordinary user (nobody), the way most
# people run the daemon: the kernel grants such a user no capability, so
# what works for root alone (writing a process's own /proc files while it is
# not dumpable, say) fails here as it would on their machines. Needs root to
# change user; skipped (77) otherwise.
#
#   as_ordinary_user.sh TEST_PROGRAM GTEST_FILTER
set -euo pipefail
program=${1:?usage: as_ordinary_user.sh TEST_PROGRAM GTEST_FILTER}
filter=${2:?usage: as_ordinary_user.sh TEST_PROGRAM GTEST_FILTER}
if ((EUID != 0)) || ! command -v setpriv >/dev/null; then
  echo "not run: changing to an ordinary user needs root and setpriv"
  exit 77
fi
# A build in a private folder (a clone in `mktemp -d`, say) is out of an
# ordinary user's reach: nothing can be run as one there.
if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$program"; then
  echo "not run: an ordinary user cannot reach $program (a folder above it is private)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chown 65534:65534 "$work"
cd "$work"
exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  env HOME="$work" TMPDIR="$work" "$program" --gtest_filter="$filter"
