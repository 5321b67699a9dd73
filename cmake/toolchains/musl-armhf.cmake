# Static musl build for 32-bit ARM routers with hardware floating point (armhf):
#   cmake -S . -B build-musl-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-armhf.cmake
# Needs the Debian package g++-arm-linux-gnueabihf; musl-dev:armhf is fetched
# into the build tree (see musl-static.cmake).
set(quorlink_gnu_triple arm-linux-gnueabihf)
set(quorlink_musl_triple arm-linux-musleabihf)
set(quorlink_processor arm)
set(quorlink_deb_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
