# Shared part of the toolchain files beside it, for Debian's cross compilers
# (packages g++-<triple>) and qemu-user. The including file sets
# quorlink_triple, quorlink_processor, quorlink_qemu and quorlink_deb_arch.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${quorlink_processor})

set(CMAKE_C_COMPILER ${quorlink_triple}-gcc)
set(CMAKE_CXX_COMPILER ${quorlink_triple}-g++)

# Libraries, headers and packages (such as a GoogleTest built for the target)
# come from the target's tree only; programs from the build machine.
# Directories given with -DCMAKE_FIND_ROOT_PATH=... are searched as well.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${quorlink_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built for the target run under qemu-user, which finds the
# target's dynamic loader and libraries under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR ${quorlink_qemu} -L /usr/${quorlink_triple})

set(QUORLINK_DEB_ARCHITECTURE ${quorlink_deb_arch})
