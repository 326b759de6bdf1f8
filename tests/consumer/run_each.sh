#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs each PROGRAM (through EMULATOR, if given) without LD_LIBRARY_PATH, as
# a user would start it, and says "consumers: ok" when every one succeeded.
# Usage: run_each.sh [EMULATOR...] -- PROGRAM...
set -eu
emulator=""
while [ "$1" != -- ]; do
  emulator="$emulator $1"
  shift
done
shift
unset LD_LIBRARY_PATH
for program in "$@"; do
  # shellcheck disable=SC2086
  $emulator "$program"
done
echo "consumers: ok"
