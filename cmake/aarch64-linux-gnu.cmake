# Cross-compiling for 64-bit Arm Linux with Debian's aarch64 toolchain (crossbuild-essential-arm64)
# against the arm64 multiarch libraries (dpkg --add-architecture arm64; libssl-dev:arm64, ...).
# Programs built for the target run under qemu-user, which is also how ctest and test discovery
# run them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUENRITH_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QUENRITH_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUENRITH_TARGET_TRIPLE}-g++)

# Multiarch layout: target libraries live in /usr/lib/aarch64-linux-gnu beside the host's, and
# headers are shared in /usr/include, so no sysroot is used; the library architecture makes the
# find_* commands look in the target's directories and not in the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUENRITH_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # flatc and other build tools run on the host
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUENRITH_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The target's dynamic loader and libraries are the multiarch arm64 runtime (libc6:arm64, pulled in
# by the -dev packages), found by qemu at their usual paths. Not "-L /usr/aarch64-linux-gnu": that
# prefix holds the cross toolchain's own older glibc (2.36-8cross1), under which qemu 7.2 spins
# forever in the first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
