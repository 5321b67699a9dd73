# Static musl build for 64-bit x86 routers:
#   cmake -S . -B build-musl-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-x86_64.cmake
# Needs the Debian packages g++ and dpkg-dev; musl-dev is fetched into the
# build tree (see musl-static.cmake).
set(quorlink_gnu_triple x86_64-linux-gnu)
set(quorlink_musl_triple x86_64-linux-musl)
set(quorlink_processor x86_64)
set(quorlink_deb_arch amd64)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
