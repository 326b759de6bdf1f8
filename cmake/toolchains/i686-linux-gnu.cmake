# SPDX-License-Identifier: MIT
# i686-linux-gnu with Debian's cross compiler; programs run natively on x86_64
# (with libc6-i386 and lib32stdc++6).
set(QUARN_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
