# Cross build for the camera's ARM Linux (Debian's g++-arm-linux-gnueabihf):
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# The target's libraries: the cross toolchain's own, and Debian's multiarch
# packages for the target (libmbedtls-dev:armhf), which live under / in
# lib/arm-linux-gnueabihf and where the cross compiler looks itself.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
# GCC notes that passing some library types by value changed in GCC 7.1; all
# of this program is built with one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The unit tests run on the build machine under user-mode emulation (no
# binfmt_misc is assumed, so the emulator is named); GoogleTest is built for
# the target from the sources Debian's googletest package installs. The
# programs run on the cross toolchain's C library, which they were linked
# against: Debian's own armhf C library, which multiarch packages bring
# along (libmbedtls-dev:armhf), sits where the loader looks first
# (/lib/arm-linux-gnueabihf), and the two do not mix (a thread's start
# crashes), so the cross toolchain's is named first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabihf;-E;LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
set(RTSPD_BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
