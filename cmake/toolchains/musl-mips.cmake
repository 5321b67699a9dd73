# Static musl build for 32-bit big-endian MIPS (mips) routers, such as the
# 24Kc boards of OpenWrt's mips_24kc target:
#   cmake -S . -B build-musl-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-mips.cmake
# Needs the Debian packages g++-mips-linux-gnu and dpkg-dev. Debian 12 has no
# big-endian MIPS architecture and so no musl-dev for it: musl is built from
# Debian's musl source package with that compiler (see musl-source.cmake).
set(quorlink_gnu_triple mips-linux-gnu)
set(quorlink_musl_triple mips-linux-musl)
set(quorlink_processor mips)
# Debian's old name for this CPU; here it names the apt state and the
# packages, as the other CPUs' Debian names do. There is no .deb for it.
set(quorlink_deb_arch mips)
set(quorlink_musl_from_source ON)
# As for mipsel: code for an executable, calling functions directly.
set(quorlink_cpu_flags "-mno-shared -mplt")
include(${CMAKE_CURRENT_LIST_DIR}/musl-mips-fpu.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
