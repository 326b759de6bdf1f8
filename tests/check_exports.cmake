# SPDX-License-Identifier: MIT
# Checks that LIBRARY exports exactly SYMBOLS, each NODE:name (the version
# node that added it), defines exactly the version NODES, and carries SONAME.
# With UNVERSIONED (no version script), the same names and no versions.
# cmake -DLIBRARY=path -DSYMBOLS="N1:a;N2:b" -DNODES="N1;N2" -DSONAME=name -DNM=nm
#       -DREADELF=readelf [-DUNVERSIONED=ON] -P check_exports.cmake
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
set(expected "")
if(NOT UNVERSIONED)
  foreach(node IN LISTS NODES)
    list(APPEND expected "A ${node}")
  endforeach()
endif()
foreach(entry IN LISTS SYMBOLS)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 node)
  list(GET parts 1 symbol)
  if(UNVERSIONED)
    list(APPEND expected "T ${symbol}")
  else()
    list(APPEND expected "T ${symbol}@@${node}")
  endif()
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
