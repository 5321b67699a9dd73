# Cross build for 32-bit ARM with hardware floating point (armhf) routers:
#   cmake -S . -B build-cross-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# Needs the Debian packages g++-arm-linux-gnueabihf and, to run the tests, qemu-user.
set(quorlink_triple arm-linux-gnueabihf)
set(quorlink_processor arm)
set(quorlink_qemu qemu-arm)
set(quorlink_deb_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
