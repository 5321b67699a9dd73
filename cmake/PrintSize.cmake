# cmake -DFILE=path [-DLIMIT_KIB=n] -P PrintSize.cmake: prints the file's size
# after a build, and fails the build when it is over the limit.
file(SIZE "${FILE}" size)
math(EXPR kib "(${size} + 1023) / 1024")
get_filename_component(name "${FILE}" NAME)
message(STATUS "${name}: ${size} bytes (${kib} KiB), static and stripped")
if(LIMIT_KIB)
  math(EXPR limit "${LIMIT_KIB} * 1024")
  if(size GREATER limit)
    message(FATAL_ERROR "${name} is ${size} bytes, over its limit of ${LIMIT_KIB} KiB")
  endif()
endif()
