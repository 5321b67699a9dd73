# Static musl build for 32-bit little-endian MIPS (mipsel) routers:
#   cmake -S . -B build-musl-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-mipsel.cmake
# Needs the Debian packages g++-mipsel-linux-gnu and dpkg-dev. musl is built
# from Debian's musl source package with that compiler rather than taken from
# musl-dev:mipsel, so that it makes a core without an FPU emulate nothing
# (see musl-mips-fpu.cmake and musl-source.cmake).
set(quorlink_gnu_triple mipsel-linux-gnu)
set(quorlink_musl_triple mipsel-linux-musl)
set(quorlink_processor mipsel)
set(quorlink_deb_arch mipsel)
# Code for an executable, not for a shared library (-mno-shared), calling
# functions directly rather than through the GOT (-mplt): the binary is
# static, so nothing is ever resolved at run time. Some 4 KiB less.
set(quorlink_cpu_flags "-mno-shared -mplt")
include(${CMAKE_CURRENT_LIST_DIR}/musl-mips-fpu.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
