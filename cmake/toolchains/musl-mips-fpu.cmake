# Shared by musl-mips.cmake and musl-mipsel.cmake: most MIPS routers' cores
# (the 24Kc, MediaTek's mipsel 24KEc and 1004Kc) have no FPU, and their
# kernels emulate each floating point instruction in a trap. The daemon does
# no floating point arithmetic, but musl's printf_core, built as Debian
# builds it, takes the float formatting (fmt_fp, called only there) in
# inline, and so saves and restores the callee-saved FPU register $f20 on
# every call: two emulated instructions for each snprintf and each syslog
# line. Kept out of line, fmt_fp's own prologue saves it, and fmt_fp runs
# only for a %e/%f/%g/%a conversion, which the daemon never asks for.
# (Soft float is no way out: Debian's libgcc.a has only hard float
# routines.) musl is therefore built here from Debian's source package for
# both byte orders; the musl stage checks the disassembly.
set(quorlink_musl_from_source ON)
set(quorlink_musl_printf_cflags -fno-inline-functions-called-once)
