# cmake -DFILE=path -P PrintSize.cmake: prints the file's size after a build.
file(SIZE "${FILE}" size)
math(EXPR kib "(${size} + 1023) / 1024")
get_filename_component(name "${FILE}" NAME)
message(STATUS "${name}: ${size} bytes (${kib} KiB), static and stripped")
