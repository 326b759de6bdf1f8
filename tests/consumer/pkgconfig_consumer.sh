#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds consumer.c and connect_only.c against an installed quarn found
# through its pkg-config files, as the README says (the rpath of the prefix,
# no LD_LIBRARY_PATH), then runs both (through EMULATOR, if given).
# Usage: pkgconfig_consumer.sh LIBDIR CC SOURCE_DIR OUTPUT_DIR [--static] [EMULATOR...]
set -eu
libdir=$1 cc=$2 source_dir=$3 output_dir=$4 static=$5
shift 5
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
mkdir -p "$output_dir"
for program in consumer connect_only; do
  # Word splitting of the flags is intended.
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror -o "$output_dir/$program" \
    "$source_dir/$program.c" $(pkg-config $static --cflags --libs quarn-connect) \
    -Wl,-rpath,"$libdir"
done
sh "$source_dir/run_each.sh" "$@" -- "$output_dir/consumer" "$output_dir/connect_only"
