#!/bin/sh
# Builds and runs consumer.c against an installed quarn found through its
# pkg-config file. Usage: pkgconfig_consumer.sh PREFIX LIBDIR CC SOURCE OUTPUT
set -eu
prefix=$1 libdir=$2 cc=$3 source=$4 output=$5
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export PKG_CONFIG_PATH
# Word splitting of the flags is intended.
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -o "$output" "$source" $(pkg-config --cflags --libs quarn)
LD_LIBRARY_PATH="$prefix/$libdir" "$output"
