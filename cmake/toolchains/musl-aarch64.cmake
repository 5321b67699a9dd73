# Static musl build for 64-bit ARM (arm64) routers:
#   cmake -S . -B build-musl-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-aarch64.cmake
# Needs the Debian package g++-aarch64-linux-gnu; musl-dev:arm64 is fetched
# into the build tree (see musl-static.cmake).
set(quorlink_gnu_triple aarch64-linux-gnu)
set(quorlink_musl_triple aarch64-linux-musl)
set(quorlink_processor aarch64)
set(quorlink_deb_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
