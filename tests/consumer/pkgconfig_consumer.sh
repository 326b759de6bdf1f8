#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds consumer.c against an installed quarn found through its pkg-config
# files, then runs it (through EMULATOR, if given).
# Usage: pkgconfig_consumer.sh LIBDIR CC SOURCE OUTPUT [--static] [EMULATOR...]
set -eu
libdir=$1 cc=$2 source=$3 output=$4 static=$5
shift 5
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
# Word splitting of the flags is intended.
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -o "$output" "$source" \
  $(pkg-config $static --cflags --libs quarn-connect)
LD_LIBRARY_PATH="$libdir" QEMU_SET_ENV="LD_LIBRARY_PATH=$libdir" "$@" "$output"
