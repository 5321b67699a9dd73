"""Program files made by hand for the check's tests: ELF files of any CPU
and byte order, a real program cut short or given a loader that is not
there, a tiny 32-bit x86 program, and "#!" scripts the kernel reads in
ways worth testing. Each is what the kernel's exec looks at, no more."""

import os
import shutil
import struct

EM_386, EM_MIPS, EM_X86_64 = 3, 8, 62
PT_LOAD, PT_INTERP = 1, 3


def elf_program(elf_class, order, machine, loader=None):
    """A whole ELF program header set, in the byte order given ("<" or ">"):
    the header, its program headers (a PT_INTERP naming loader, if given,
    and one PT_LOAD over the file), the loader's path and a little code
    space. No CPU need run it: the kernel refuses one not its own, and
    reads this one's headers right when it is its own."""
    wide = elf_class == 2
    header_size, entry_size = (64, 56) if wide else (52, 32)
    segments = ([PT_INTERP] if loader else []) + [PT_LOAD]
    loader_at = header_size + entry_size * len(segments)
    loader_bytes = loader.encode() + b"\0" if loader else b""
    size = loader_at + len(loader_bytes) + 64
    ident = b"\x7fELF" + bytes([elf_class, 1 if order == "<" else 2, 1]) + bytes(9)
    if wide:
        header = ident + struct.pack(order + "HHIQQQIHHHHHH", 2, machine, 1, 0x400000, header_size, 0, 0,
                                     header_size, entry_size, len(segments), 0, 0, 0)
    else:
        header = ident + struct.pack(order + "HHIIIIIHHHHHH", 2, machine, 1, 0x400000, header_size, 0, 0,
                                     header_size, entry_size, len(segments), 0, 0, 0)
    entries = b""
    for kind in segments:
        offset, length = (loader_at, len(loader_bytes)) if kind == PT_INTERP else (0, size)
        if wide:
            entries += struct.pack(order + "IIQQQQQQ", kind, 5, offset, 0x400000, 0x400000, length, length, 0x1000)
        else:
            entries += struct.pack(order + "IIIIIIII", kind, offset, 0x400000, 0x400000, length, length, 5, 0x1000)
    data = header + entries + loader_bytes
    return data + bytes(size - len(data))


MIPS_BIG_ENDIAN = elf_program(1, ">", EM_MIPS)
MIPS_LITTLE_ENDIAN = elf_program(1, "<", EM_MIPS)


def i386_program():
    """A 32-bit x86 program that exits 0 at once (exit(0) through int 0x80):
    what a 32-bit userland's /bin/sh is to the kernel."""
    base = 0x08048000
    code = bytes([0xb8, 1, 0, 0, 0, 0x31, 0xdb, 0xcd, 0x80])
    size = 52 + 32 + len(code)
    header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HHIIIIIHHHHHH", 2, EM_386, 1, base + 84, 52, 0, 0,
                                                             52, 32, 1, 0, 0, 0)
    segment = struct.pack("<IIIIIIII", PT_LOAD, 0, base, base, size, size, 5, 0x1000)
    return header + segment + code


def dynamic_program(candidates):
    """The first of the paths that is an ELF program with a loader: its bytes
    and where its PT_INTERP's path lies (offset, size)."""
    for path in candidates:
        if not path or not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        found = interp_segment(data)
        if found:
            return data, found
    return None, None


def interp_segment(data):
    if data[:4] != b"\x7fELF" or len(data) < 64:
        return None
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        entry, count = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        entry, count = struct.unpack_from(order + "HH", data, 42)
    for i in range(count):
        at = phoff + i * entry
        kind, = struct.unpack_from(order + "I", data, at)
        if kind != PT_INTERP:
            continue
        if wide:
            offset, = struct.unpack_from(order + "Q", data, at + 8)
            size, = struct.unpack_from(order + "Q", data, at + 32)
        else:
            offset, size = struct.unpack_from(order + "I", data, at + 4)[0], struct.unpack_from(order + "I", data,
                                                                                              at + 16)[0]
        return offset, size
    return None


def with_missing_loader(candidates, loader="/lib/ld-gone.so.1"):
    """A copy of a dynamic program whose loader's path names a file that is
    not there (the path padded with NULs within the old one's room), or
    None when no candidate is dynamic."""
    data, found = dynamic_program(candidates)
    if data is None:
        return None
    offset, size = found
    new = loader.encode()
    assert len(new) < size, "the new loader's path must fit the old one's room"
    return data[:offset] + new + bytes(size - len(new)) + data[offset + size:]


def program_candidates(standin):
    """Dynamic programs to take a copy of: the stand-in worker, or the
    machine's own."""
    return [standin, shutil.which("true"), shutil.which("sleep")]


def long_hash_bang(interpreter_name="sh", length=300):
    """A "#!" line of about length bytes naming /bin/NAME through a path
    padded with slashes: longer than the 256 bytes a kernel reads."""
    padding = max(0, length - len("#!/bin/") - len(interpreter_name))
    return "#!/bin" + "/" * padding + "/" + interpreter_name
