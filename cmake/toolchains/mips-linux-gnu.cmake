# Cross build for 32-bit big-endian MIPS (mips) routers, against the cross
# compiler's glibc (for the unit tests under qemu-user):
#   cmake -S . -B build-cross-mips -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake
# Needs the Debian packages g++-mips-linux-gnu and, to run the tests, qemu-user.
# Debian 12 has no such architecture: the name below only names packages.
set(quorlink_triple mips-linux-gnu)
set(quorlink_processor mips)
set(quorlink_qemu qemu-mips)
set(quorlink_deb_arch mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
