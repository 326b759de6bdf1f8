#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles SOURCE with nothing but CC -I INCLUDE, as a project that vendors
# include/ would, and runs it (through EMULATOR, if given).
# Usage: source_tree.sh CC INCLUDE SOURCE OUTPUT [EMULATOR...]
set -eu
cc=$1 include=$2 source=$3 output=$4
shift 4
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -I "$include" -o "$output" "$source"
"$@" "$output"
