# Checks that LIBRARY exports exactly the two C functions and carries SONAME.
# cmake -DLIBRARY=path -DSONAME=name -DNM=nm -DREADELF=readelf -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]+ +" "" entry "${line}")
  list(APPEND exported "${entry}")
endforeach()
list(SORT exported)
set(expected "T quarn_getaddrinfo_hostspec;T quarn_getaddrinfo_hostspec2")
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported: ${exported}\nexpected: ${expected}")
endif()

execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "no SONAME ${SONAME} in:\n${dynamic}")
endif()
message(STATUS "exports and SONAME as expected")
