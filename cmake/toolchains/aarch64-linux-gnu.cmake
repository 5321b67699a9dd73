# Cross build for 64-bit ARM (arm64) routers:
#   cmake -S . -B build-cross-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Needs the Debian packages g++-aarch64-linux-gnu and, to run the tests, qemu-user.
set(quorlink_triple aarch64-linux-gnu)
set(quorlink_processor aarch64)
set(quorlink_qemu qemu-aarch64)
set(quorlink_deb_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
