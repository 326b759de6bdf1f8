#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds quarn's static archives anew with BUILD_TYPE ("none" for no build
# type), installs them, and links consumer.c with plain C into two programs:
# through find_package in a C-only CMake project, and with cc and
# pkg-config --static. Runs both (through EMULATOR, if given).
# Usage: static_c_consumer.sh SOURCE_DIR WORK_DIR BUILD_TYPE GENERATOR CC OPTIONS [EMULATOR...]
# OPTIONS is a CMake list (;-separated) of options for every configure step.
set -eu
source_dir=$1 work=$2 build_type=$3 generator=$4 cc=$5 options=$6
shift 6
[ "$build_type" = none ] && build_type=
rm -rf "$work"
old_ifs=$IFS
IFS=';'
# shellcheck disable=SC2086
set -- $options -- "$@"
IFS=$old_ifs
cmake_options=
while [ "$1" != -- ]; do
  cmake_options="$cmake_options
$1"
  shift
done
shift
run_cmake() {
  # One option a line, so that values may hold spaces.
  IFS='
'
  # shellcheck disable=SC2086
  cmake "$@" $cmake_options >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
  IFS=$old_ifs
}
mkdir -p "$work"
run_cmake -S "$source_dir" -B "$work/quarn" -G "$generator" -DCMAKE_BUILD_TYPE="$build_type" \
  -DBUILD_SHARED_LIBS=OFF -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_TOOLS=OFF
cmake --build "$work/quarn" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
cmake --install "$work/quarn" --prefix "$work/prefix" >/dev/null
libdir=$(find "$work/prefix" -name libquarn.a -exec dirname {} \;)

run_cmake -S "$source_dir/tests/consumer" -B "$work/consumer" -G "$generator" \
  -DCONSUMER_LANGUAGE=C -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$@" "$work/consumer/consumer"

PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
"$cc" -std=c99 -o "$work/consumer-pkgconfig" "$source_dir/tests/consumer/consumer.c" \
  $(pkg-config --static --cflags --libs quarn-connect)
"$@" "$work/consumer-pkgconfig"
echo "static-c: ok"
