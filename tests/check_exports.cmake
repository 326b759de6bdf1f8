# SPDX-License-Identifier: MIT
# Checks that LIBRARY exports exactly SYMBOLS, each at version NODE, and
# carries SONAME.
# cmake -DLIBRARY=path -DSYMBOLS="a;b" -DNODE=QUARN_0.1 -DSONAME=name -DNM=nm
#       -DREADELF=readelf -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME": the address holds no space.
  string(REGEX MATCH " [A-Za-z] .*$" entry "${line}")
  string(SUBSTRING "${entry}" 1 -1 entry)
  # llvm-nm names a version node "A NODE@@NODE", GNU nm "A NODE".
  string(REGEX REPLACE "^A ([^@]+)@@[^@]+$" "A \\1" entry "${entry}")
  list(APPEND exported "${entry}")
endforeach()
list(SORT exported)
set(expected "A ${NODE}")
foreach(symbol IN LISTS SYMBOLS)
  list(APPEND expected "T ${symbol}@@${NODE}")
endforeach()
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported: ${exported}\nexpected: ${expected}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "no SONAME ${SONAME} in:\n${dynamic}")
endif()
message(STATUS "exports, versions and SONAME as expected")
