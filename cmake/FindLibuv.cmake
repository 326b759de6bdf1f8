# SPDX-License-Identifier: MIT
# Finds libuv (Debian: libuv1-dev) and defines Libuv::Libuv. Headers and
# library are looked up the CMake way, so a cross build looks in its own
# root and does not pick up the build machine's.
find_path(Libuv_INCLUDE_DIR uv.h)
find_library(Libuv_LIBRARY uv)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Libuv REQUIRED_VARS Libuv_LIBRARY Libuv_INCLUDE_DIR)
if(Libuv_FOUND AND NOT TARGET Libuv::Libuv)
  add_library(Libuv::Libuv UNKNOWN IMPORTED)
  set_target_properties(Libuv::Libuv PROPERTIES IMPORTED_LOCATION ${Libuv_LIBRARY}
                                                INTERFACE_INCLUDE_DIRECTORIES ${Libuv_INCLUDE_DIR})
endif()
mark_as_advanced(Libuv_INCLUDE_DIR Libuv_LIBRARY)
