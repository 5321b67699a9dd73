# Static musl build for 32-bit little-endian MIPS (mipsel) routers:
#   cmake -S . -B build-musl-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-mipsel.cmake
# Needs the Debian package g++-mipsel-linux-gnu; musl-dev:mipsel is fetched
# into the build tree (see musl-static.cmake).
set(quorlink_gnu_triple mipsel-linux-gnu)
set(quorlink_musl_triple mipsel-linux-musl)
set(quorlink_processor mipsel)
set(quorlink_deb_arch mipsel)
# Code for an executable, not for a shared library (-mno-shared), calling
# functions directly rather than through the GOT (-mplt): the binary is
# static, so nothing is ever resolved at run time. Some 4 KiB less.
set(quorlink_cpu_flags "-mno-shared -mplt")
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
