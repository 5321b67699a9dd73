# Cross build for 32-bit little-endian MIPS (mipsel) routers:
#   cmake -S . -B build-cross-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-gnu.cmake
# Needs the Debian packages g++-mipsel-linux-gnu and, to run the tests, qemu-user.
set(quorlink_triple mipsel-linux-gnu)
set(quorlink_processor mipsel)
set(quorlink_qemu qemu-mipsel)
set(quorlink_deb_arch mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
