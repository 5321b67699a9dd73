/*
 * Predicts, without starting anything, what would happen if a daemon executed a given file: it
 * follows the steps of execve(2) and then, where the kernel would answer ENOEXEC, what /bin/sh
 * would make of the file. Callers first build the kernel's limits with kernel_cpu and
 * kernel_rules, then call judge_program, which reaches the file through the look and read
 * callbacks of FileAccess. exec_file sorts the file into ELF or script; an ELF program goes on to
 * its program headers and its loader, a script goes through exec_script back into exec_file for
 * its interpreter. Along the way a ProgramState and a bounded text are filled in together, and the
 * Exec result decides whether the /bin/sh stage is entered at all.
 */
#include "check/program_judge.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <elf.h>

namespace quorlink::check {

namespace {

// Appends to a terminated text, cutting at its end.
void add(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void add(char* out, std::size_t size, const char* format, ...) {
    const std::size_t used = std::strlen(out);
    // With used + 1 == size only the terminator fits, so nothing is added. vsnprintf terminates
    // whatever it cuts, which keeps strlen valid for the next call; the first call needs a text
    // that is already terminated.
    if (used + 1 >= size) return;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(out + used, size - used, format, arguments);
    va_end(arguments);
}

// A text in double quotes with every byte outside printable ASCII as \xHH:
// paths come from the files, and may hold anything.
void add_quoted(char* out, std::size_t size, const char* text) {
    add(out, size, "\"");
    // Read as unsigned, or bytes from 0x80 up would be negative where char is signed and miss the
    // upper test. A carriage return left at the end of "#!/bin/sh" thus shows up as "/bin/sh\x0d"
    // instead of vanishing on a terminal.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\')
            add(out, size, "\\%c", *p);
        else if (*p < 0x20 || *p > 0x7e)
            add(out, size, "\\x%02x", *p);
        else
            add(out, size, "%c", *p);
    }
    add(out, size, "\"");
}

// Reads an unsigned number of up to 8 bytes byte by byte, most significant first, so neither the
// host's byte order nor the alignment of at matters. The bytes 3e 00 in little-endian order are
// taken as at[1], then at[0], giving 0x3e; in big-endian order they give 0x3e00. Any order other
// than ELFDATA2LSB is read as big-endian.
unsigned long long field(const unsigned char* at, std::size_t bytes, unsigned order) {
    unsigned long long value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned long long byte = at[order == ELFDATA2LSB ? bytes - 1 - i : i];
        value = value << 8 | byte;
    }
    return value;
}

// Machine 0 in the result means there is no second kind; kernel_of tests for just that.
ElfIdentity compat_of(const ElfIdentity& native) {
    // The 32-bit programs a 64-bit kernel of these runs beside its own.
    if (native.elf_class != ELFCLASS64) return {0, 0, 0};
    switch (native.machine) {
    case EM_X86_64:
        return {ELFCLASS32, ELFDATA2LSB, EM_386};
    case EM_AARCH64:
        return {ELFCLASS32, native.byte_order, EM_ARM};
    case EM_MIPS:
        // MIPS has one machine number for both widths, so only the class tells these two
        // identities apart. S/390 below is the same case.
        return {ELFCLASS32, native.byte_order, EM_MIPS};
    case EM_PPC64:
        // A little-endian PPC64 kernel gets no 32-bit partner here.
        return native.byte_order == ELFDATA2MSB ? ElfIdentity{ELFCLASS32, ELFDATA2MSB, EM_PPC} : ElfIdentity{0, 0, 0};
    case EM_S390:
        return {ELFCLASS32, ELFDATA2MSB, EM_S390};
    default:
        return {0, 0, 0};
    }
}

// runs[0] is the native identity and runs[1] the 32-bit one. Messages name runs[0] as the router's
// own CPU, so the order matters, and runs[1] may be used only when count is 2.
KernelCpu kernel_of(const ElfIdentity& native) {
    KernelCpu kernel{{native, compat_of(native)}, 1};
    if (kernel.runs[1].machine != 0) kernel.count = 2;
    return kernel;
}

// The kernel a machine name stands for; machine 0 when the name is not
// one of these. MIPS kernels name no byte order: order gives it.
ElfIdentity kernel_named(const char* name, unsigned order) {
    struct Name {
        const char* name;
        ElfIdentity identity;
    };
    static constexpr Name names[] = {
        {"x86_64", {ELFCLASS64, ELFDATA2LSB, EM_X86_64}},  {"i386", {ELFCLASS32, ELFDATA2LSB, EM_386}},
        {"i486", {ELFCLASS32, ELFDATA2LSB, EM_386}},       {"i586", {ELFCLASS32, ELFDATA2LSB, EM_386}},
        {"i686", {ELFCLASS32, ELFDATA2LSB, EM_386}},       {"aarch64", {ELFCLASS64, ELFDATA2LSB, EM_AARCH64}},
        {"aarch64_be", {ELFCLASS64, ELFDATA2MSB, EM_AARCH64}}, {"ppc", {ELFCLASS32, ELFDATA2MSB, EM_PPC}},
        {"ppc64", {ELFCLASS64, ELFDATA2MSB, EM_PPC64}},    {"ppc64le", {ELFCLASS64, ELFDATA2LSB, EM_PPC64}},
        {"s390", {ELFCLASS32, ELFDATA2MSB, EM_S390}},      {"s390x", {ELFCLASS64, ELFDATA2MSB, EM_S390}},
        {"riscv32", {ELFCLASS32, ELFDATA2LSB, EM_RISCV}},  {"riscv64", {ELFCLASS64, ELFDATA2LSB, EM_RISCV}},
        {"mips", {ELFCLASS32, 0, EM_MIPS}},                {"mips64", {ELFCLASS64, 0, EM_MIPS}},
    };
    for (const Name& n : names) {
        if (std::strcmp(n.name, name) != 0) continue;
        ElfIdentity identity = n.identity;
        // A byte order of 0 in the table marks a name that leaves it open, as both MIPS entries
        // do.
        if (identity.byte_order == 0) identity.byte_order = order;
        return identity;
    }
    // armv7l, armv6l, armv5tel...; armv7b and the like are big-endian.
    const std::size_t length = std::strlen(name);
    // The last letter decides the byte order: "armv7l" ends in l and gives 1 (little-endian),
    // "armv7b" gives 2. A bare "arm" is not matched.
    if (std::strncmp(name, "arm", 3) == 0 && length > 3)
        return {ELFCLASS32, name[length - 1] == 'b' ? 2u : 1u, EM_ARM};
    return {0, 0, 0};
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Not a script's path: a kernel-side limit (PATH_MAX) on a program
// interpreter's.
constexpr unsigned long long most_loader_path_bytes = 4096;
// How many interpreters in a row the kernel follows (a script run by a
// script...): four on every kernel, five on newer ones.
constexpr int most_interpreters = 4;
// As much of a file as is read at once: the "#!" line whole where it is
// longer than the kernel takes, and a small script whole.
constexpr std::size_t head_bytes = 4096;

// The line between refused and fails carries the whole judgement: refused sends judge_program on
// to the /bin/sh stage, while fails is final. A new error path must pick the one that matches what
// execve would return.
enum class Exec { runs, refused, fails };  // execve: runs it, ENOEXEC, another error

// What stays the same through the recursion. It holds references, so it must not outlive the
// arguments of judge_program.
struct Walk {
    const KernelRules& kernel;
    const FileAccess& files;
};

// For messages about types other than ET_EXEC and ET_DYN, which exec_file lets through before it
// asks.
const char* type_name(unsigned type) {
    switch (type) {
    case ET_REL:
        return "an object file";
    case ET_CORE:
        return "a core dump";
    case ET_NONE:
        return "of no type";
    default:
        return "of an unknown type";
    }
}

// Whether an ELF file's program headers are as the kernel takes them, and
// lie within it; sets the segments' facts. A fault goes to why.
struct Segments {
    // interp holds a segment only when this is true; otherwise it is zeros.
    bool interpreter;
    ElfSegment interp;
    unsigned long long end_of_loads;  // where the last loaded byte of the file is
};

// Writes state and why only on a fault and leaves both alone on success, so the caller must have
// set state to executable beforehand. The header must be a complete one, since the class picks the
// entry layout.
Exec program_headers(const Walk& walk, const char* path, const FileLook& look, const ElfHeader& header,
                     Segments& segments, ProgramState& state, char* why, std::size_t why_size) {
    segments = Segments{false, {0, 0, 0}, 0};
    // The sizes of a program header entry in the two ELF classes; the 64-bit one is also the size
    // of the entry buffer below.
    const unsigned entry_size = header.identity.elf_class == ELFCLASS64 ? 56 : 32;
    const unsigned long long total = static_cast<unsigned long long>(header.phentsize) * header.phnum;
    // The whole table must fit in one page and in 65536 bytes. With 4096-byte pages a 64-bit file
    // may have 73 entries (73 * 56 = 4088), while 74 make 4144 and are refused. A total of 0
    // covers a file with no entries.
    if (header.phentsize != entry_size || total == 0 || total > 65536 || total > walk.kernel.page_size) {
        state = ProgramState::not_a_program;
        add(why, why_size, ": an ELF file whose program headers the kernel does not take (%u of %u bytes)",
            header.phnum, header.phentsize);
        return Exec::refused;
    }
    // Compared by subtraction because phoff comes from the file and may be near the top of 64
    // bits, where phoff + total would wrap. With phoff 64, total 560 and a file of 500 bytes, 560
    // > 436 is cut short.
    if (header.phoff > look.size || total > look.size - header.phoff) {
        state = ProgramState::cut_short;
        add(why, why_size, ": cut short: its program headers end at byte %llu, the file has %llu",
            header.phoff + total, look.size);
        return Exec::refused;
    }
    for (unsigned i = 0; i < header.phnum; ++i) {
        unsigned char entry[56];
        // The table was just found to lie within the file's size, so a short read here means the
        // file could not be read or has changed since it was looked at.
        if (walk.files.read(walk.files.context, path, header.phoff + static_cast<unsigned long long>(i) * entry_size,
                            entry, entry_size) != entry_size) {
            state = ProgramState::cut_short;
            add(why, why_size, ": its program headers cannot be read");
            return Exec::fails;
        }
        const ElfSegment segment = read_elf_segment(header, entry);
        // Only the first PT_INTERP counts; later ones are ignored.
        if (segment.type == PT_INTERP && !segments.interpreter) {
            segments.interpreter = true;
            segments.interp = segment;
        }
        if (segment.type == PT_LOAD) {
            // The sum may wrap. Being unsigned it then comes out below segment.offset, which the
            // next test catches. Without wrapping, offset 4096 and file size 8192 end at byte
            // 12288, which a file of 12000 bytes does not reach.
            const unsigned long long end = segment.offset + segment.file_size;
            if (end < segment.offset || end > look.size) {
                // The kernel maps it all the same; the first touch of the
                // missing part kills the program (SIGBUS).
                state = ProgramState::cut_short;
                add(why, why_size, ": cut short: its contents end at byte %llu, the file has %llu: it would die "
                    "as it starts", end < segment.offset ? ~0ull : end, look.size);
                // Not refused: execve itself succeeds on such a file, so there is no ENOEXEC and
                // /bin/sh never comes into play.
                return Exec::fails;
            }
            if (end > segments.end_of_loads) segments.end_of_loads = end;
        }
    }
    return Exec::runs;
}

// The program interpreter (dynamic loader) an ELF program names: the kernel
// opens and loads it itself, and refuses the program when it cannot.
Exec check_loader(const Walk& walk, const char* path, const FileLook& look, const ElfHeader& header,
                  const ElfSegment& interp, ProgramState& state, char* why, std::size_t why_size) {
    // Two bytes are the least for one character and its NUL. The upper limit also keeps the read
    // below within loader.
    if (interp.file_size < 2 || interp.file_size > most_loader_path_bytes) {
        state = ProgramState::not_a_program;
        add(why, why_size, ": an ELF file whose loader's path the kernel does not take (%llu bytes)",
            interp.file_size);
        return Exec::refused;
    }
    if (interp.offset > look.size || interp.file_size > look.size - interp.offset) {
        state = ProgramState::cut_short;
        add(why, why_size, ": cut short: its loader's path ends at byte %llu, the file has %llu",
            interp.offset + interp.file_size, look.size);
        return Exec::fails;
    }
    char loader[most_loader_path_bytes + 1];
    const std::size_t length = static_cast<std::size_t>(interp.file_size);
    // The last byte must be NUL, since loader is used as a C string from here on. A NUL further
    // forward simply ends the path earlier.
    if (walk.files.read(walk.files.context, path, interp.offset, reinterpret_cast<unsigned char*>(loader), length) !=
            length ||
        loader[length - 1] != '\0') {
        state = ProgramState::not_a_program;
        add(why, why_size, ": an ELF file whose loader's path is not a terminated text");
        return Exec::refused;
    }
    // Set before the loader is examined so that each failure return below reports it; only the
    // success path at the end puts executable back.
    state = ProgramState::loader_missing;
    // Remembers where the text ended, because the loader's name is added before the outcome is
    // known. On success the text is cut back to this length, leaving no trace of the loader.
    const std::size_t before = std::strlen(why);
    add(why, why_size, ": ");
    add_quoted(why, why_size, loader);
    const FileLook found = walk.files.look(walk.files.context, loader);
    if (!found.exists) {
        add(why, why_size, " is missing");
        return Exec::fails;
    }
    if (!found.regular || !found.executable) {
        add(why, why_size, found.regular ? " is not executable" : " is not a file");
        return Exec::fails;
    }
    // 64 bytes hold a whole 64-bit ELF header, the larger of the two kinds.
    unsigned char head[64];
    const std::size_t got = walk.files.read(walk.files.context, loader, 0, head, sizeof head);
    const ElfHeader loader_header = read_elf_header(head, got);
    // The loader must match the program, not the kernel's native CPU: on an x86-64 kernel a 32-bit
    // x86 program needs a 32-bit x86 loader. An incomplete header has an identity of zeros, hence
    // the test for complete first.
    if (!loader_header.complete || !same_identity(loader_header.identity, header.identity) ||
        (loader_header.type != ET_EXEC && loader_header.type != ET_DYN)) {
        char cpu[128];
        describe_cpu(header.identity, cpu, sizeof cpu);
        add(why, why_size, " is not a loader for %s", cpu);
        return Exec::fails;
    }
    Segments segments{};
    ProgramState inner = ProgramState::executable;
    char inner_why[256] = "";
    // Only the loader's program headers are checked; a PT_INTERP of its own is not followed. The
    // inner state is dropped and the inner text, which starts with ": ", is joined on after
    // "cannot be used".
    if (program_headers(walk, loader, found, loader_header, segments, inner, inner_why, sizeof inner_why) !=
        Exec::runs) {
        add(why, why_size, " cannot be used%s", inner_why);
        return Exec::fails;
    }
    state = ProgramState::executable;
    why[before] = '\0';
    return Exec::runs;
}

// Declared ahead because exec_file and exec_script call each other. head must have room for
// head_bytes bytes; head, head_length and look are handed back for the caller to go on with.
Exec exec_file(const Walk& walk, const char* path, int depth, ProgramState& state, char* why, std::size_t why_size,
               unsigned char* head, std::size_t& head_length, FileLook& look);

// A "#!" script: the kernel runs its interpreter, which it takes as it takes
// any program.
Exec exec_script(const Walk& walk, const ScriptHead& script, int depth, ProgramState& state, char* why,
                 std::size_t why_size) {
    // judge_program starts at depth 0 and each script adds one, so scripts at depths 0 to 3 are
    // followed and a program at depth 4 still runs. A fifth script, at depth 4, ends here, which
    // also stops a script that names itself.
    if (depth >= most_interpreters) {
        state = ProgramState::interpreter_missing;
        add(why, why_size, ": ");
        add_quoted(why, why_size, script.interpreter);
        add(why, why_size, ": too many scripts run by scripts in a row (the kernel follows %d)", most_interpreters);
        return Exec::fails;
    }
    // A buffer of its own for this level: judge_program reads the outermost script's bytes again
    // after the recursion returns, so they must not be overwritten.
    unsigned char head[head_bytes];
    std::size_t length = 0;
    FileLook look{};
    ProgramState inner = ProgramState::executable;
    char inner_why[512] = "";
    const Exec exec = exec_file(walk, script.interpreter, depth + 1, inner, inner_why, sizeof inner_why, head,
                                length, look);
    if (exec == Exec::runs && inner == ProgramState::executable) {
        // The text from deeper levels is dropped, so a chain of scripts names just the first
        // interpreter.
        add(why, why_size, " (a script, run by %s)", script.interpreter);
        return Exec::runs;
    }
    // The reason why the interpreter does not run, with its name.
    state = exec == Exec::refused ? ProgramState::not_for_shell : ProgramState::interpreter_missing;
    add(why, why_size, ": ");
    add_quoted(why, why_size, script.interpreter);
    // Words the interpreter's own state as a clause after its quoted name. Only some branches use
    // inner_why, as the plain states set no text.
    switch (inner) {
    case ProgramState::missing:
        add(why, why_size, " is missing");
        break;
    case ProgramState::not_a_file:
        // look describes the interpreter here, as exec_file filled it in for that path.
        add(why, why_size, " is %s", look.directory ? "a directory" : "not a file");
        break;
    case ProgramState::not_executable:
        add(why, why_size, " is not executable");
        break;
    case ProgramState::other_cpu:
        add(why, why_size, ", a program for another CPU%s", inner_why);
        break;
    // The state is still executable although the file did not run: exec_file leaves it so for a
    // file that is neither ELF nor an accepted script, such as a text file without a "#!" line.
    case ProgramState::executable:
        add(why, why_size, ", which the kernel does not run");
        break;
    default:
        add(why, why_size, " (%s%s)", program_state_text(inner), inner_why);
        break;
    }
    // Passed on unchanged, so that a refusal deep in a chain reaches judge_program as refused and
    // the outermost script is tried with /bin/sh.
    return exec;
}

// execve(2) of path as the kernel does it; depth: how many scripts led here.
Exec exec_file(const Walk& walk, const char* path, int depth, ProgramState& state, char* why, std::size_t why_size,
               unsigned char* head, std::size_t& head_length, FileLook& look) {
    // The checks go from existence to kind to permission, since each means something only once the
    // one before holds. These first failures leave why empty; the state says enough.
    look = walk.files.look(walk.files.context, path);
    head_length = 0;
    if (!look.exists) {
        state = ProgramState::missing;
        return Exec::fails;
    }
    if (!look.regular) {
        state = ProgramState::not_a_file;
        return Exec::fails;
    }
    if (!look.executable) {
        state = ProgramState::not_executable;
        return Exec::fails;
    }
    head_length = walk.files.read(walk.files.context, path, 0, head, head_bytes);
    // Assumed from here on; the branches below overwrite it when they find a fault.
    state = ProgramState::executable;
    const ElfHeader header = read_elf_header(head, head_length);
    if (header.magic) {
        if (!header.complete) {
            // Tells a truncated header from an odd one. A 40-byte file with a valid class and byte
            // order is cut short; a 64-byte one of class 7 is not a program. Below EI_NIDENT bytes
            // it counts as cut short whatever it holds. The length is tested first so that both
            // bytes have really been read.
            const bool known = head_length > EI_DATA &&
                               (head[EI_CLASS] == ELFCLASS32 || head[EI_CLASS] == ELFCLASS64) &&
                               (head[EI_DATA] == ELFDATA2LSB || head[EI_DATA] == ELFDATA2MSB);
            if (known || head_length < EI_NIDENT) {
                state = ProgramState::cut_short;
                add(why, why_size, ": cut short: an ELF header of %zu bytes", head_length);
            } else {
                state = ProgramState::not_a_program;
                add(why, why_size, ": an ELF file of no known class or byte order");
            }
            return Exec::refused;
        }
        // ET_DYN must pass as well, because position-independent executables carry that type.
        if (header.type != ET_EXEC && header.type != ET_DYN) {
            state = ProgramState::not_a_program;
            add(why, why_size, ": an ELF file that is no program (%s)", type_name(header.type));
            return Exec::refused;
        }
        if (!kernel_runs(walk.kernel.cpu, header.identity)) {
            state = ProgramState::other_cpu;
            char cpu[128], own[128];
            describe_cpu(header.identity, cpu, sizeof cpu);
            describe_cpu(walk.kernel.cpu.runs[0], own, sizeof own);
            add(why, why_size, ": %s, this router is %s", cpu, own);
            if (walk.kernel.cpu.count > 1) {
                describe_cpu(walk.kernel.cpu.runs[1], own, sizeof own);
                add(why, why_size, " (and runs %s)", own);
            }
            return Exec::refused;
        }
        Segments segments{};
        const Exec exec = program_headers(walk, path, look, header, segments, state, why, why_size);
        // Without a PT_INTERP the program is statically linked and needs no loader, so the result
        // stands.
        if (exec != Exec::runs || !segments.interpreter) return exec;
        return check_loader(walk, path, look, header, segments.interp, state, why, why_size);
    }
    // Only as many bytes as the kernel's own buffer holds are considered, although head may have
    // more.
    const ScriptHead script = read_script_line(head, head_length, walk.kernel.script_buffer_bytes,
                                               walk.kernel.refuses_cut_path);
    // The refusals here leave state executable and why empty. judge_program parses the same bytes
    // again to find out which of them it was.
    switch (script.line) {
    case ScriptLine::not_a_script:
        return Exec::refused;
    case ScriptLine::too_long:
    case ScriptLine::no_name:
        return Exec::refused;
    case ScriptLine::interpreter:
        break;
    }
    return exec_script(walk, script, depth, state, why, why_size);
}

// The path a "#!" line names, read whole (the kernel may have taken less),
// and the word after it, for what the daemon's /bin/sh makes of the script.
void whole_line(const unsigned char* head, std::size_t length, char (&name)[head_bytes], char (&word)[256]) {
    // Starts past the "#!", which the caller has already found. "#!/usr/bin/env bash -e" gives
    // name "/usr/bin/env" and word "bash"; the rest of the line is left out.
    std::size_t at = 2;
    name[0] = word[0] = '\0';
    while (at < length && is_blank(head[at])) ++at;
    std::size_t out = 0;
    while (at < length && !is_blank(head[at]) && head[at] != '\n' && head[at] != '\0') {
        if (out + 1 < sizeof name) name[out++] = static_cast<char>(head[at]);
        ++at;
    }
    name[out] = '\0';
    while (at < length && is_blank(head[at])) ++at;
    out = 0;
    while (at < length && !is_blank(head[at]) && head[at] != '\n' && head[at] != '\0' && out + 1 < sizeof word)
        word[out++] = static_cast<char>(head[at++]);
    word[out] = '\0';
}

const char* base_name(const char* path) {
    // A path without a slash is returned whole, one that ends in a slash gives an empty name. The
    // result points into path and lives as long as it does.
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Whether a script that names this interpreter is one for a shell, which
// /bin/sh then runs much as meant: sh, ash, bash..., or a multi-call
// program (BusyBox) or env asked for one.
bool names_a_shell(const char* name, const char* word) {
    static const char* const shells[] = {"sh", "ash", "dash", "bash", "ksh", "mksh", "hush", "zsh"};
    auto is_shell = [](const char* n) {
        for (const char* shell : shells) {
            if (std::strcmp(n, shell) == 0) return true;
        }
        return false;
    };
    const char* base = base_name(name);
    if (is_shell(base)) return true;
    // These run what their first argument names, so "#!/bin/busybox ash" and "#!/usr/bin/env bash"
    // count as shells. An option in that place, as in "env -S bash", does not.
    const bool multi = std::strcmp(base, "busybox") == 0 || std::strcmp(base, "toybox") == 0 ||
                       std::strcmp(base, "env") == 0;
    return multi && is_shell(base_name(word));
}

// Whether the whole file is known and holds nothing a shell would run:
// blank lines and comments.
bool nothing_to_run(const unsigned char* head, std::size_t length, unsigned long long size) {
    // When the file is longer than what was read, the unread part may hold commands, so the answer
    // is no.
    if (size > length) return false;
    bool line_start = true, comment = false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = head[i];
        if (c == '\n') {
            line_start = true;
            comment = false;
            continue;
        }
        // Blanks leave line_start set, so an indented "#" still opens a comment. A "#!" line is a
        // comment here too, which lets the function judge scripts with and without one.
        if (comment || c == ' ' || c == '\t' || c == '\r') continue;
        if (c == '#' && line_start) {
            comment = true;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

bool same_identity(const ElfIdentity& a, const ElfIdentity& b) {
    return a.elf_class == b.elf_class && a.byte_order == b.byte_order && a.machine == b.machine;
}

ElfIdentity own_elf_identity() {
    // 1 and 2 are the ELF values for 32-bit and 64-bit, and for little-endian and big-endian. On a
    // CPU not listed below the machine stays EM_NONE, and kernel_of then finds no second identity
    // for it.
    ElfIdentity own{sizeof(void*) == 8 ? 2u : 1u, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1u : 2u, EM_NONE};
#if defined(__x86_64__)
    own.machine = EM_X86_64;
#elif defined(__i386__)
    own.machine = EM_386;
#elif defined(__aarch64__)
    own.machine = EM_AARCH64;
#elif defined(__arm__)
    own.machine = EM_ARM;
#elif defined(__mips__)
    own.machine = EM_MIPS;
#elif defined(__riscv)
    own.machine = EM_RISCV;
#elif defined(__powerpc64__)
    // Asked before __powerpc__, which 64-bit PowerPC compilers define as well.
    own.machine = EM_PPC64;
#elif defined(__powerpc__)
    own.machine = EM_PPC;
#elif defined(__s390x__)
    own.machine = EM_S390;
#endif
    return own;
}

// Writes a text such as "MIPS, 32-bit, little-endian (mipsel)". It returns what snprintf returns,
// the full length wanted, which is size or more when the text was cut.
std::size_t describe_cpu(const ElfIdentity& identity, char* out, std::size_t size) {
    struct Name {
        unsigned machine;
        const char* name;
    };
    static constexpr Name names[] = {
        {EM_386, "x86"},         {EM_X86_64, "x86-64"},   {EM_MIPS, "MIPS"},     {EM_ARM, "ARM"},
        {EM_AARCH64, "AArch64"}, {EM_RISCV, "RISC-V"},    {EM_PPC, "PowerPC"},   {EM_PPC64, "PowerPC 64"},
        {EM_S390, "S/390"},      {EM_SPARC, "SPARC"},     {EM_SPARCV9, "SPARC V9"}, {EM_SH, "SuperH"},
    };
    char machine[32];
    // The fallback for a machine that is not in the table: its bare number.
    std::snprintf(machine, sizeof machine, "machine %u", identity.machine);
    const char* name = machine;
    for (const Name& n : names) {
        if (n.machine == identity.machine) name = n.name;
    }
    const bool little = identity.byte_order == ELFDATA2LSB;
    const char* nick = "";
    if (identity.machine == EM_MIPS && identity.elf_class == ELFCLASS32) nick = little ? " (mipsel)" : " (mips)";
    if (identity.machine == EM_ARM && little) nick = " (arm)";
    return static_cast<std::size_t>(std::snprintf(out, size, "%s, %s, %s%s", name,
                                                  identity.elf_class == ELFCLASS64 ? "64-bit" : "32-bit",
                                                  little ? "little-endian" : "big-endian", nick));
}

// Reports in two steps: magic says that the first four bytes match, complete that class, byte
// order and length are good and the other fields are filled in. With magic alone those fields are
// still zero, so callers must check complete before using them.
ElfHeader read_elf_header(const unsigned char* bytes, std::size_t length) {
    ElfHeader header{};
    header.magic = length >= SELFMAG && std::memcmp(bytes, ELFMAG, SELFMAG) == 0;
    if (!header.magic || length < EI_NIDENT) return header;
    const unsigned elf_class = bytes[EI_CLASS], order = bytes[EI_DATA];
    if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) || (order != ELFDATA2LSB && order != ELFDATA2MSB))
        return header;
    const bool wide = elf_class == ELFCLASS64;
    // 64 bytes for a 64-bit header, 52 for a 32-bit one. This bounds the fixed offsets read below.
    if (length < (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return header;
    header.complete = true;
    // Type and machine sit at the same offsets in both classes. The fields after them shift,
    // because the entry point and the table offsets are 8 bytes wide in one class and 4 in the
    // other.
    header.type = static_cast<unsigned>(field(bytes + 16, 2, order));
    header.identity = ElfIdentity{elf_class, order, static_cast<unsigned>(field(bytes + 18, 2, order))};
    header.phoff = field(bytes + (wide ? 32 : 28), wide ? 8 : 4, order);
    header.phentsize = static_cast<unsigned>(field(bytes + (wide ? 54 : 42), 2, order));
    header.phnum = static_cast<unsigned>(field(bytes + (wide ? 56 : 44), 2, order));
    return header;
}

// The layouts differ in more than width: the 64-bit entry has its flags right after the type,
// which moves the file offset to byte 8 and the file size to byte 32, against 4 and 16. The header
// must be complete and entry must hold a whole entry of its class.
ElfSegment read_elf_segment(const ElfHeader& header, const unsigned char* entry) {
    const unsigned order = header.identity.byte_order;
    if (header.identity.elf_class == ELFCLASS64)
        return {static_cast<unsigned>(field(entry, 4, order)), field(entry + 8, 8, order), field(entry + 32, 8, order)};
    return {static_cast<unsigned>(field(entry, 4, order)), field(entry + 4, 4, order), field(entry + 16, 4, order)};
}

// Combines three sources. The machine name counts only if such a kernel could run the given shell:
// "x86_64" with a 32-bit x86 shell gives an x86-64 kernel with both identities, while "aarch64"
// with that shell is dropped in favour of the shell's own identity. With no shell a known name is
// taken as it is, and an unknown one falls back to own.
KernelCpu kernel_cpu(const char* machine, const ElfIdentity* shell, const ElfIdentity& own) {
    // Needed for MIPS names, which say nothing of byte order: "mips" with a little-endian MIPS
    // shell becomes a little-endian kernel.
    const unsigned order = shell != nullptr && shell->machine == EM_MIPS ? shell->byte_order : own.byte_order;
    const ElfIdentity named = kernel_named(machine, order);
    if (named.machine != 0) {
        const KernelCpu kernel = kernel_of(named);
        if (shell == nullptr || kernel_runs(kernel, *shell)) return kernel;
    }
    return kernel_of(shell != nullptr ? *shell : own);
}

bool kernel_runs(const KernelCpu& kernel, const ElfIdentity& file) {
    // Bounded by count, so an empty second entry is never compared.
    for (std::size_t i = 0; i < kernel.count; ++i) {
        if (same_identity(kernel.runs[i], file)) return true;
    }
    return false;
}

ScriptHead read_script_line(const unsigned char* head, std::size_t length, std::size_t buffer_size,
                            bool refuses_cut_path) {
    ScriptHead result{ScriptLine::not_a_script, "", ""};
    // The kernel's buffer: the file's first bytes, NULs after a short one.
    unsigned char buf[257] = {};
    if (buffer_size > 256) buffer_size = 256;
    if (length > 0) std::memcpy(buf, head, length < buffer_size ? length : buffer_size);
    if (buf[0] != '#' || buf[1] != '!') return result;
    // Both helpers below search up to and including their second index and give -1 when nothing is
    // found.
    const std::size_t last = buffer_size - 1;
    auto next_non_blank = [&](std::size_t from, std::size_t to) -> long {
        for (std::size_t i = from; i <= to; ++i) {
            if (!is_blank(buf[i])) return static_cast<long>(i);
        }
        return -1;
    };
    auto next_end = [&](std::size_t from, std::size_t to) -> long {
        for (std::size_t i = from; i <= to; ++i) {
            // NUL ends a word too. A short file is followed by NULs in buf, so its path has an end
            // even without a newline.
            if (is_blank(buf[i]) || buf[i] == '\0') return static_cast<long>(i);
        }
        return -1;
    };
    const void* lf = std::memchr(buf, '\n', buffer_size);
    std::size_t end;
    if (lf != nullptr) {
        end = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - buf);
    } else if (refuses_cut_path) {
        // No line end in the buffer: the path must end inside it, or the
        // kernel would run a cut one; it refuses instead.
        const long name = next_non_blank(2, last);
        if (name < 0) {
            result.line = ScriptLine::no_name;
            return result;
        }
        // Only the path has to end within the buffer. Arguments that run past it are cut and the
        // script is still accepted.
        if (next_end(static_cast<std::size_t>(name), last) < 0) {
            result.line = ScriptLine::too_long;
            return result;
        }
        // The byte at last is then overwritten by the terminator, so at most buffer_size - 1 bytes
        // count. In the branch below, a buffer of 128 leaves 125 characters of a long path after
        // "#!".
        end = last;
    } else {
        // Older kernels cut the line at the buffer's end and run what is left.
        end = last;
    }
    // From here the line is a text that ends at end. "#! /bin/sh -e " with a newline at 14 is
    // trimmed to end 13; the name then starts at 3, the separator is at 10 and the argument at 11.
    buf[end] = '\0';
    while (end > 2 && is_blank(buf[end - 1])) buf[--end] = '\0';
    const long name = next_non_blank(2, end);
    // NUL is not a blank, so on an empty line the search stops at the terminator itself: "#!" and
    // a newline give name == end == 2.
    if (name < 0 || static_cast<std::size_t>(name) == end || buf[name] == '\0') {
        result.line = ScriptLine::no_name;
        return result;
    }
    const long separator = next_end(static_cast<std::size_t>(name), end);
    long argument = -1;
    if (separator >= 0 && buf[separator] != '\0') {
        // The rest of the line is one single argument, inner blanks included: "-a -b" is not
        // split.
        argument = next_non_blank(static_cast<std::size_t>(separator), end);
        if (argument >= 0 && buf[argument] == '\0') argument = -1;
    }
    // Done after the argument was located, since this NUL cuts the name off from it.
    if (separator >= 0) buf[separator] = '\0';
    result.line = ScriptLine::interpreter;
    std::snprintf(result.interpreter, sizeof result.interpreter, "%s", reinterpret_cast<const char*>(buf + name));
    if (argument >= 0)
        std::snprintf(result.argument, sizeof result.argument, "%s", reinterpret_cast<const char*>(buf + argument));
    return result;
}

KernelRules kernel_rules(const KernelCpu& cpu, const char* release, unsigned long page_size) {
    // "MAJOR.MINOR...", read by hand: scanf would cost the router build
    // more than all of this file.
    unsigned numbers[2] = {0, 0};
    const char* p = release;
    // "5.10.0" gives 5 and 10; the loop stops at the first character that fits neither a digit nor
    // the dot. The limit on number keeps it below a million, far from overflow, however many
    // digits there are.
    for (unsigned& number : numbers) {
        while (*p >= '0' && *p <= '9' && number < 100000) number = number * 10 + static_cast<unsigned>(*p++ - '0');
        if (*p != '.') break;
        ++p;
    }
    // A release that does not start with a digit leaves major at 0, which is counted with the
    // newer kernels.
    const unsigned major = numbers[0], minor = numbers[1];
    // Linux 5.1 made the buffer 256 bytes and refuses a path it would cut;
    // before, it read 128 bytes and ran whatever path was left.
    const bool new_rule = major > 5 || (major == 5 && minor >= 1) || major == 0;
    // A page size of 0 stands for unknown and becomes 4096, since program_headers would otherwise
    // refuse any table.
    return KernelRules{cpu, new_rule ? 256u : 128u, new_rule, page_size != 0 ? page_size : 4096};
}

const char* program_state_text(ProgramState state) {
    // There is no default label, so compilers that warn about unhandled enumerators point here
    // when a state is added. The empty text after the switch is for values outside the
    // enumeration.
    switch (state) {
    case ProgramState::executable:
        return "executable";
    case ProgramState::missing:
        return "missing";
    case ProgramState::not_a_file:
        return "not a file";
    case ProgramState::not_executable:
        return "not executable";
    case ProgramState::other_cpu:
        return "built for another CPU";
    case ProgramState::not_a_program:
        return "not a program";
    case ProgramState::cut_short:
        return "cannot be run";
    case ProgramState::loader_missing:
        return "a program whose loader (its program interpreter) is missing or cannot be run";
    case ProgramState::interpreter_missing:
        return "a script whose interpreter is missing or cannot be run";
    case ProgramState::not_for_shell:
        return "a script the kernel refuses";
    case ProgramState::ends_at_once:
        return "ends at once";
    }
    return "";
}

// ends_at_once does not count as running, although /bin/sh does accept such a file.
bool program_runs(ProgramState state) { return state == ProgramState::executable; }

// The text in why is made to follow the path directly: it starts with ": " for a fault and with "
// (" for a remark, and stays empty where the state alone says it.
ProgramJudgement judge_program(const char* path, const KernelRules& kernel, const FileAccess& files) {
    ProgramJudgement judgement{ProgramState::executable, ""};
    const Walk walk{kernel, files};
    unsigned char head[head_bytes];
    std::size_t length = 0;
    FileLook look{};
    char* why = judgement.why;
    const std::size_t size = sizeof judgement.why;
    const Exec exec = exec_file(walk, path, 0, judgement.state, why, size, head, length, look);
    // Runs and fails are both final. Only ENOEXEC leads on to a shell.
    if (exec != Exec::refused) return judgement;

    // The kernel refuses its form (ENOEXEC): the daemon hands it to /bin/sh,
    // as a shell does with a script without "#!".
    const bool elf = read_elf_header(head, length).magic;
    // Keeps the state and text that exec_file found for the ELF file and only adds what happens
    // next.
    if (elf) {
        add(why, size, "; the daemon hands it to /bin/sh, which fails at once");
        return judgement;
    }
    const ScriptHead script = read_script_line(head, length, kernel.script_buffer_bytes, kernel.refuses_cut_path);
    // A length of 0 alone may also come from a failed read, so the size must be 0 too.
    const bool empty = length == 0 && look.size == 0;
    if (script.line == ScriptLine::not_a_script) {
        if (empty || nothing_to_run(head, length, look.size)) {
            judgement.state = ProgramState::ends_at_once;
            why[0] = '\0';
            add(why, size, ": %s; the daemon runs it with /bin/sh, which ends at once, again every 3 s",
                empty ? "an empty file" : "nothing but blank lines and comments");
            return judgement;
        }
        judgement.state = ProgramState::executable;
        why[0] = '\0';
        add(why, size, " (no \"#!\" line: the daemon runs it with /bin/sh)");
        return judgement;
    }
    // A "#!" line the kernel does not take, or an interpreter it refuses:
    // /bin/sh runs the script, its "#!" line a comment to it.
    char refused[sizeof judgement.why] = "";
    if (script.line == ScriptLine::interpreter) {
        // why holds the interpreter's fault after ": ", which is skipped to fit it into a new
        // sentence. The copy must be made before why is cleared and written again below.
        add(refused, sizeof refused, "its \"#!\" line names %s", why[0] == ':' ? why + 2 : why);
    } else if (script.line == ScriptLine::too_long) {
        const void* lf = std::memchr(head, '\n', length);
        const std::size_t line = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - head)
                                               : length;
        // The count stops at the newline: a line of 300 bytes with a 256-byte buffer reads "300
        // bytes, at most 255". With no newline in head the real length is unknown, hence "or
        // more".
        add(refused, sizeof refused, "its \"#!\" line is longer than the kernel reads (%zu%s bytes, at most %zu)",
            line, lf != nullptr ? "" : " or more", kernel.script_buffer_bytes - 1);
    } else {
        add(refused, sizeof refused, "its \"#!\" line names no program");
    }
    char name[head_bytes], word[256];
    // Reads the line again from head, since script has no name when the path was too long for the
    // kernel.
    whole_line(head, length, name, word);
    // Comes before the question of which shell is meant: with nothing to run, the script ends at
    // once whatever its line names.
    if (nothing_to_run(head, length, look.size)) {
        judgement.state = ProgramState::ends_at_once;
        why[0] = '\0';
        add(why, size, ": %s, which the kernel refuses; the daemon runs it with /bin/sh, and there is nothing in it "
            "to run", refused);
        return judgement;
    }
    // A "#!" line without a name asks for no other interpreter, so /bin/sh is as good as a named
    // shell.
    if (name[0] == '\0' || names_a_shell(name, word)) {
        judgement.state = ProgramState::executable;
        why[0] = '\0';
        add(why, size, " (%s, which the kernel refuses; the daemon runs the script with /bin/sh, a shell as it asks)",
            refused);
        return judgement;
    }
    judgement.state = ProgramState::not_for_shell;
    why[0] = '\0';
    add(why, size, ": %s; the daemon runs it with /bin/sh instead, not with %s", refused, base_name(name));
    return judgement;
}

}  // namespace quorlink::check
