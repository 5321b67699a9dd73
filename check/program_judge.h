#pragma once

// How the kernel takes a program the daemon runs (the worker, the status
// tool), and so what the daemon gets: execve(2) of the file as Linux does it
// (ELF header and program headers, the program interpreter, a "#!" line and
// its interpreter, one after another), then, when the kernel refuses the
// file's form (ENOEXEC), the daemon's own way out: /bin/sh runs it. Every
// field of an ELF file is read in the file's own byte order, whatever the
// machine's. Pure decisions on bytes, and one walk through the files that
// asks a FileAccess, so that tests hand it files of their own making.

#include <cstddef>
#include <sys/types.h>

namespace quorlink::check {

// An ELF file's identity: class (1: 32-bit, 2: 64-bit), byte order (1:
// little-endian, 2: big-endian) and machine (e_machine).
struct ElfIdentity {
    unsigned elf_class;
    unsigned byte_order;
    unsigned machine;
};
bool same_identity(const ElfIdentity& a, const ElfIdentity& b);

// The identity of the CPU this check (and so the daemon beside it) is built
// for, from the compiler.
ElfIdentity own_elf_identity();

// A name for a CPU: "MIPS, 32-bit, little-endian (mipsel)".
std::size_t describe_cpu(const ElfIdentity& identity, char* out, std::size_t size);

// An ELF header, its fields decoded in the byte order its EI_DATA names.
struct ElfHeader {
    bool magic;     // it begins with "\x7fELF"
    bool complete;  // a known class and byte order, and the whole header there
    ElfIdentity identity;
    unsigned type;  // e_type
    unsigned long long phoff;
    unsigned phentsize;
    unsigned phnum;
};
ElfHeader read_elf_header(const unsigned char* bytes, std::size_t length);

// One program header (entry: the header's phentsize bytes, in its order).
struct ElfSegment {
    unsigned type;
    unsigned long long offset;
    unsigned long long file_size;
};
ElfSegment read_elf_segment(const ElfHeader& header, const unsigned char* entry);

// What the kernel the daemon's exec goes to runs: its own kind of program
// and the 32-bit kind a 64-bit kernel runs beside it.
struct KernelCpu {
    ElfIdentity runs[2];
    std::size_t count;
};
// machine: the kernel's machine name (/proc/sys/kernel/arch, or uname(2)
// outside a 32-bit personality), "" when not known. shell: /bin/sh's
// identity when it is an ELF file, or null. The name says the kernel, the
// shell its byte order where the name does not (MIPS). A kernel that could
// not run its own /bin/sh is no kernel's word but an emulator's (qemu-user
// names the CPU it emulates): the shell's CPU is then the kernel's. With
// neither, the check's own.
KernelCpu kernel_cpu(const char* machine, const ElfIdentity* shell, const ElfIdentity& own);
bool kernel_runs(const KernelCpu& kernel, const ElfIdentity& file);

// The "#!" line as the kernel reads it from the first buffer_size bytes of
// a file (256 since Linux 5.1, 128 before; head holds at least that many,
// or the whole file).
enum class ScriptLine {
    not_a_script,  // no "#!"
    interpreter,   // the kernel runs interpreter
    too_long,      // no line end and no end of the path within the buffer: refused (5.1 on), ENOEXEC
    no_name,       // "#!" and blanks only: refused, ENOEXEC
};
struct ScriptHead {
    ScriptLine line;
    char interpreter[256];  // as the kernel takes it (cut at the buffer on kernels before 5.1)
    char argument[256];     // the one argument after it, if any
};
ScriptHead read_script_line(const unsigned char* head, std::size_t length, std::size_t buffer_size,
                            bool refuses_cut_path);

// How the kernel of this machine reads programs.
struct KernelRules {
    KernelCpu cpu;
    std::size_t script_buffer_bytes;  // BINPRM_BUF_SIZE: 256, or 128 before 5.1
    bool refuses_cut_path;            // 5.1 on: a "#!" path cut by the buffer is refused, not run cut
    unsigned long page_size;          // the program headers must fit in one page
};
// From the kernel's release ("5.10.176", "4.14.0-…") and page size.
KernelRules kernel_rules(const KernelCpu& cpu, const char* release, unsigned long page_size);

// What the judge asks of the file system: a seam, for tests.
struct FileLook {
    bool exists;
    bool regular;
    bool directory;
    bool executable;  // access(X_OK)
    unsigned long long size;
};
struct FileAccess {
    void* context;
    FileLook (*look)(void* context, const char* path);
    // Up to size bytes from offset; how many there were.
    std::size_t (*read)(void* context, const char* path, unsigned long long offset, unsigned char* out,
                        std::size_t size);
};

// How a program the daemon runs stands.
enum class ProgramState {
    executable,           // the kernel runs it, or /bin/sh does as the daemon hands it over (a script for a shell)
    missing,
    not_a_file,
    not_executable,
    other_cpu,            // an ELF file for a CPU this kernel does not run
    not_a_program,        // an ELF file that is no program (an object file, a broken header)
    cut_short,            // an ELF file whose headers or contents reach past its end
    loader_missing,       // its program interpreter (dynamic loader) is missing or cannot be used
    interpreter_missing,  // its "#!" interpreter is missing, not a file, or cannot be run
    not_for_shell,        // the kernel refuses its "#!" line; /bin/sh, which then runs it, is not what it names
    ends_at_once,         // /bin/sh runs it and there is nothing in it to run
};
const char* program_state_text(ProgramState state);
// Whether the daemon's start of it runs it for more than a moment.
bool program_runs(ProgramState state);

struct ProgramJudgement {
    ProgramState state;
    char why[768];  // the rest of the line after the state's text
};
ProgramJudgement judge_program(const char* path, const KernelRules& kernel, const FileAccess& files);

}  // namespace quorlink::check
