# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: Debian's cross compiler for
# QUARN_CROSS_TRIPLE, with its libraries and headers under /usr/TRIPLE.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUARN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUARN_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${QUARN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# BOTH: the consumer tests find quarn in an install prefix outside the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
