#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds quarn's static archives anew with BUILD_TYPE ("none" for no build
# type), installs them, and links consumer.c with plain C into two programs:
# through find_package in a C-only CMake project, and with cc and
# pkg-config --static. Runs both (through EMULATOR, if given).
# Usage: static_c_consumer.sh SOURCE_DIR WORK_DIR BUILD_TYPE GENERATOR CC [OPTION...] -- [EMULATOR...]
# The OPTIONs go to every configure step.
set -eu
source_dir=$1 work=$2 build_type=$3 generator=$4 cc=$5
shift 5
options=()
while [[ $1 != -- ]]; do
  options+=("$1")
  shift
done
shift
emulator=("$@")
[[ $build_type == none ]] && build_type=

# Runs a command with its output kept for when it fails.
quietly() {
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; exit 1; }
}

rm -rf "$work"
mkdir -p "$work"
quietly cmake -S "$source_dir" -B "$work/quarn" -G "$generator" -DCMAKE_BUILD_TYPE="$build_type" \
  -DBUILD_SHARED_LIBS=OFF -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_TOOLS=OFF "${options[@]}"
quietly cmake --build "$work/quarn"
quietly cmake --install "$work/quarn" --prefix "$work/prefix"
libdir=$(dirname "$(find "$work/prefix" -name libquarn.a)")

quietly cmake -S "$source_dir/tests/consumer" -B "$work/consumer" -G "$generator" \
  -DCONSUMER_LANGUAGE=C -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE="$build_type" \
  "${options[@]}"
quietly cmake --build "$work/consumer"
"${emulator[@]}" "$work/consumer/consumer"

# Word splitting of the flags is intended.
# shellcheck disable=SC2046
PKG_CONFIG_PATH="$libdir/pkgconfig" "$cc" -std=c99 -o "$work/consumer-pkgconfig" \
  "$source_dir/tests/consumer/consumer.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --cflags --libs quarn-connect)
"${emulator[@]}" "$work/consumer-pkgconfig"
echo "static-c: ok"
