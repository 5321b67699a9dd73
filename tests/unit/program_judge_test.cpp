// How the check judges a program as the kernel's exec takes it: ELF headers
// read in the file's own byte order, the kernel's CPU, the "#!" line as old
// and new kernels read it, and whole programs over files made here.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>

#include "check/program_judge.h"

namespace {

using namespace quorlink;
using check::ElfIdentity;
using check::ProgramState;

using Bytes = std::vector<unsigned char>;

const ElfIdentity x86_64{2, 1, EM_X86_64}, i386{1, 1, EM_386}, mipsel{1, 1, EM_MIPS}, mips{1, 2, EM_MIPS},
    mips64el{2, 1, EM_MIPS}, armhf{1, 1, EM_ARM}, aarch64{2, 1, EM_AARCH64}, ppc64{2, 2, EM_PPC64}, ppc{1, 2, EM_PPC};

void put(Bytes& bytes, std::size_t at, unsigned long long value, std::size_t size, unsigned order) {
    if (bytes.size() < at + size) bytes.resize(at + size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(value >> (8 * i));
        bytes[order == 1 ? at + i : at + size - 1 - i] = byte;
    }
}

struct Segment {
    unsigned type;
    unsigned long long offset, size;
};

// A hand-made ELF file: header, program headers right after it, the
// loader's path (when there is one) after them, each field in the given
// byte order. Its one PT_LOAD covers the whole file unless told otherwise.
Bytes elf_file(const ElfIdentity& id, unsigned type = ET_EXEC, const char* loader = nullptr,
               std::vector<Segment> extra = {}) {
    const bool wide = id.elf_class == 2;
    const unsigned order = id.byte_order;
    const std::size_t header = wide ? 64 : 52, entry = wide ? 56 : 32;
    std::vector<Segment> segments;
    if (loader != nullptr) segments.push_back({PT_INTERP, 0, std::strlen(loader) + 1});
    segments.push_back({PT_LOAD, 0, 0});
    for (const Segment& s : extra) segments.push_back(s);
    const std::size_t loader_at = header + entry * segments.size();
    const std::size_t end = loader_at + (loader != nullptr ? std::strlen(loader) + 1 : 0) + 64;
    Bytes b(end, 0);
    const unsigned char magic[] = {0x7f, 'E', 'L', 'F'};
    std::memcpy(b.data(), magic, 4);
    b[EI_CLASS] = static_cast<unsigned char>(id.elf_class);
    b[EI_DATA] = static_cast<unsigned char>(order);
    b[EI_VERSION] = 1;
    put(b, 16, type, 2, order);
    put(b, 18, id.machine, 2, order);
    put(b, 20, 1, 4, order);
    put(b, wide ? 32 : 28, header, wide ? 8 : 4, order);         // e_phoff
    put(b, wide ? 52 : 40, header, 2, order);                    // e_ehsize
    put(b, wide ? 54 : 42, entry, 2, order);                     // e_phentsize
    put(b, wide ? 56 : 44, segments.size(), 2, order);           // e_phnum
    for (std::size_t i = 0; i < segments.size(); ++i) {
        Segment s = segments[i];
        if (s.type == PT_INTERP) s.offset = loader_at;
        if (s.type == PT_LOAD && s.size == 0) s.size = end;
        const std::size_t at = header + i * entry;
        put(b, at, s.type, 4, order);
        put(b, at + (wide ? 8 : 4), s.offset, wide ? 8 : 4, order);
        put(b, at + (wide ? 32 : 16), s.size, wide ? 8 : 4, order);
    }
    if (loader != nullptr) std::memcpy(b.data() + loader_at, loader, std::strlen(loader) + 1);
    return b;
}

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

TEST(ProgramJudge, AnElfHeaderIsReadInItsOwnByteOrder) {
    struct Row {
        const char* what;
        ElfIdentity identity;
        unsigned type;
    } rows[] = {
        {"big-endian MIPS", mips, ET_EXEC},
        {"little-endian MIPS", mipsel, ET_DYN},
        {"x86-64", x86_64, ET_DYN},
        {"big-endian 64-bit PowerPC", ppc64, ET_EXEC},
        {"big-endian 32-bit PowerPC", ppc, ET_EXEC},
    };
    for (const Row& row : rows) {
        const Bytes file = elf_file(row.identity, row.type, "/lib/ld.so.1");
        const check::ElfHeader header = check::read_elf_header(file.data(), file.size());
        ASSERT_TRUE(header.complete) << row.what;
        EXPECT_TRUE(check::same_identity(header.identity, row.identity)) << row.what;
        EXPECT_EQ(header.type, row.type) << row.what;
        const unsigned long long header_size = row.identity.elf_class == 2 ? 64 : 52;
        EXPECT_EQ(header.phoff, header_size) << row.what;
        EXPECT_EQ(header.phentsize, row.identity.elf_class == 2 ? 56u : 32u) << row.what;
        EXPECT_EQ(header.phnum, 2u) << row.what;
        const check::ElfSegment interp = check::read_elf_segment(header, file.data() + header.phoff);
        EXPECT_EQ(interp.type, static_cast<unsigned>(PT_INTERP)) << row.what;
        EXPECT_EQ(interp.offset, header_size + 2 * header.phentsize) << row.what;
        EXPECT_EQ(interp.file_size, 13u) << row.what;
    }
    // Byte-swapped: the same bytes read in the other order are other numbers.
    Bytes swapped = elf_file(mips);
    swapped[EI_DATA] = 1;
    const check::ElfHeader wrong = check::read_elf_header(swapped.data(), swapped.size());
    EXPECT_EQ(wrong.identity.machine, 0x0800u);
    EXPECT_EQ(wrong.phoff, 52ull << 24);

    const unsigned char short_head[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    EXPECT_TRUE(check::read_elf_header(short_head, sizeof short_head).magic);
    EXPECT_FALSE(check::read_elf_header(short_head, sizeof short_head).complete);
    const Bytes no_elf = text("#!/bin/sh\n");
    EXPECT_FALSE(check::read_elf_header(no_elf.data(), no_elf.size()).magic);
}

TEST(ProgramJudge, TheKernelsCpuIsWhatItRunsNotWhatItsShellIs) {
    struct Row {
        const char* what;
        const char* machine;
        const ElfIdentity* shell;
        ElfIdentity own;
        std::vector<ElfIdentity> runs;
        std::vector<ElfIdentity> refuses;
    } rows[] = {
        {"a 64-bit kernel, a 32-bit userland", "x86_64", &i386, i386, {x86_64, i386}, {mipsel}},
        {"x86-64 all through", "x86_64", &x86_64, x86_64, {x86_64, i386}, {aarch64}},
        {"qemu-mipsel on x86-64: the emulator names MIPS, the shell says otherwise", "mips", &x86_64, mipsel,
         {x86_64, i386}, {mipsel, mips}},
        {"a big-endian MIPS router", "mips", &mips, mips, {mips}, {mipsel, x86_64}},
        {"a little-endian MIPS router", "mips", &mipsel, mipsel, {mipsel}, {mips}},
        {"a 64-bit MIPS kernel runs 32-bit MIPS of its byte order", "mips64", &mipsel, mipsel, {mips64el, mipsel},
         {mips}},
        {"armv7", "armv7l", &armhf, armhf, {armhf}, {aarch64}},
        {"arm64 with a 32-bit ARM userland", "aarch64", &armhf, armhf, {aarch64, armhf}, {x86_64}},
        {"big-endian PowerPC 64 runs 32-bit PowerPC", "ppc64", &ppc, ppc, {ppc64, ppc}, {x86_64}},
        {"no name: the shell", "", &armhf, x86_64, {armhf}, {x86_64}},
        {"an unknown name: the shell", "vax", &mipsel, x86_64, {mipsel}, {x86_64}},
        {"nothing known: the check's own", "", nullptr, aarch64, {aarch64, armhf}, {x86_64}},
    };
    for (const Row& row : rows) {
        const check::KernelCpu kernel = check::kernel_cpu(row.machine, row.shell, row.own);
        EXPECT_EQ(kernel.count, row.runs.size()) << row.what;
        for (const ElfIdentity& id : row.runs) EXPECT_TRUE(check::kernel_runs(kernel, id)) << row.what;
        for (const ElfIdentity& id : row.refuses) EXPECT_FALSE(check::kernel_runs(kernel, id)) << row.what;
    }
    EXPECT_TRUE(check::kernel_runs(check::kernel_cpu("", nullptr, check::own_elf_identity()),
                                   check::own_elf_identity()));
    EXPECT_NE(check::own_elf_identity().machine, 0u);

    char cpu[128];
    check::describe_cpu(mips, cpu, sizeof cpu);
    EXPECT_STREQ(cpu, "MIPS, 32-bit, big-endian (mips)");
    check::describe_cpu(mipsel, cpu, sizeof cpu);
    EXPECT_STREQ(cpu, "MIPS, 32-bit, little-endian (mipsel)");
    check::describe_cpu(aarch64, cpu, sizeof cpu);
    EXPECT_STREQ(cpu, "AArch64, 64-bit, little-endian");
}

TEST(ProgramJudge, TheHashBangLineIsReadAsTheKernelReadsIt) {
    using check::ScriptLine;
    const std::string long_path = "/bin" + std::string(300, '/') + "sh";
    const std::string path_250 = "/bin" + std::string(244, '/') + "sh";  // 250 bytes: fits 256
    struct Row {
        const char* what;
        std::string head;
        std::size_t buffer;
        bool refuses_cut;
        ScriptLine line;
        std::string interpreter, argument;
    } rows[] = {
        {"plain", "#!/bin/sh\necho\n", 256, true, ScriptLine::interpreter, "/bin/sh", ""},
        {"blanks and one argument", "#! /bin/sh -e\n", 256, true, ScriptLine::interpreter, "/bin/sh", "-e"},
        {"the rest is one argument", "#!/usr/bin/env python3 -u  \n", 256, true, ScriptLine::interpreter,
         "/usr/bin/env", "python3 -u"},
        {"a tab", "#!/usr/bin/env\tpython3\n", 256, true, ScriptLine::interpreter, "/usr/bin/env", "python3"},
        {"no line end, a short file", "#!/bin/sh", 256, true, ScriptLine::interpreter, "/bin/sh", ""},
        {"CR LF: the CR is part of the path", "#!/bin/sh\r\n", 256, true, ScriptLine::interpreter, "/bin/sh\r", ""},
        {"no name", "#!\n", 256, true, ScriptLine::no_name, "", ""},
        {"blanks only", "#!   \t\n", 256, true, ScriptLine::no_name, "", ""},
        {"a directory is a name like any", "#!/usr/bin\n", 256, true, ScriptLine::interpreter, "/usr/bin", ""},
        {"a path longer than the buffer: refused", "#!" + long_path + "\necho\n", 256, true, ScriptLine::too_long, "",
         ""},
        {"a long line whose path ends inside the buffer: its argument is cut",
         "#!/bin/sh " + std::string(300, 'x') + "\n", 256, true, ScriptLine::interpreter, "/bin/sh",
         std::string(245, 'x')},
        {"a path of 250 bytes fits", "#!" + path_250 + "\n", 256, true, ScriptLine::interpreter, path_250, ""},
        {"before 5.1: 128 bytes, and a long path is run cut", "#!" + long_path + "\n", 128, false,
         ScriptLine::interpreter, long_path.substr(0, 125), ""},
        {"before 5.1: a short line as ever", "#! /bin/sh -x\n", 128, false, ScriptLine::interpreter, "/bin/sh", "-x"},
        {"not a script", "echo hello\n", 256, true, ScriptLine::not_a_script, "", ""},
        {"empty", "", 256, true, ScriptLine::not_a_script, "", ""},
    };
    for (const Row& row : rows) {
        const Bytes head = text(row.head);
        const check::ScriptHead script = check::read_script_line(head.data(), head.size(), row.buffer, row.refuses_cut);
        EXPECT_EQ(script.line, row.line) << row.what;
        EXPECT_EQ(script.interpreter, row.interpreter) << row.what;
        EXPECT_EQ(script.argument, row.argument) << row.what;
    }
    const check::KernelCpu cpu = check::kernel_cpu("x86_64", nullptr, x86_64);
    EXPECT_EQ(check::kernel_rules(cpu, "6.1.0-18-amd64", 4096).script_buffer_bytes, 256u);
    EXPECT_TRUE(check::kernel_rules(cpu, "5.1.0", 4096).refuses_cut_path);
    EXPECT_EQ(check::kernel_rules(cpu, "5.0.21", 4096).script_buffer_bytes, 128u);
    EXPECT_FALSE(check::kernel_rules(cpu, "4.14.180", 4096).refuses_cut_path);
}

// Files of the test's own making, as the judge asks for them.
struct File {
    Bytes bytes;
    bool directory = false;
    bool executable = true;
};
using Files = std::map<std::string, File>;

check::FileLook look(void* context, const char* path) {
    const Files& files = *static_cast<const Files*>(context);
    const auto found = files.find(path);
    if (found == files.end()) return {false, false, false, false, 0};
    const File& f = found->second;
    return {true, !f.directory, f.directory, f.executable, f.bytes.size()};
}

std::size_t read(void* context, const char* path, unsigned long long offset, unsigned char* out, std::size_t size) {
    const Files& files = *static_cast<const Files*>(context);
    const auto found = files.find(path);
    if (found == files.end() || found->second.directory || offset >= found->second.bytes.size()) return 0;
    const std::size_t length = std::min<std::size_t>(size, found->second.bytes.size() - offset);
    std::memcpy(out, found->second.bytes.data() + offset, length);
    return length;
}

TEST(ProgramJudge, AProgramIsJudgedAsTheKernelAndTheDaemonTakeIt) {
    const char* const loader = "/lib/ld-musl-x86_64.so.1";
    const Bytes program = elf_file(x86_64, ET_DYN, loader);
    const Bytes cut = Bytes(program.begin(), program.begin() + 100);
    const std::string long_line = "#!/bin" + std::string(300, '/') + "sh\n";
    const Files common = {
        {"/bin/sh", {elf_file(x86_64)}},
        {"/usr/bin", {{}, true}},
        {loader, {elf_file(x86_64, ET_DYN)}},
        {"/opt/mips/busybox", {elf_file(mips)}},
        {"/opt/mips/python3", {elf_file(mipsel)}},
        {"/opt/text-interpreter", {text("not a program\n")}},
        {"/opt/script-interpreter", {text("#!/bin/sh\nexec \"$@\"\n")}},
        {"/opt/loop-a", {text("#!/opt/loop-b\n")}},
        {"/opt/loop-b", {text("#!/opt/loop-a\n")}},
    };
    struct Row {
        const char* what;
        Bytes worker;
        ProgramState state;
        const char* why;  // the start of the line's rest
    };
    const Row rows[] = {
        {"a program for this CPU with its loader", program, ProgramState::executable, ""},
        {"a static program", elf_file(x86_64), ProgramState::executable, ""},
        {"a 32-bit program on this 64-bit kernel", elf_file(i386), ProgramState::executable, ""},
        {"a big-endian MIPS program", elf_file(mips), ProgramState::other_cpu,
         ": MIPS, 32-bit, big-endian (mips), this router is x86-64, 64-bit, little-endian (and runs x86, 32-bit, "
         "little-endian); the daemon hands it to /bin/sh, which fails at once"},
        {"an object file", elf_file(x86_64, ET_REL), ProgramState::not_a_program,
         ": an ELF file that is no program (an object file)"},
        {"cut off at 100 bytes", cut, ProgramState::cut_short,
         ": cut short: its program headers end at byte 176, the file has 100"},
        {"cut inside its header", Bytes(program.begin(), program.begin() + 40), ProgramState::cut_short,
         ": cut short: an ELF header of 40 bytes"},
        {"contents past its end", elf_file(x86_64, ET_EXEC, nullptr, {{PT_LOAD, 4096, 8192}}), ProgramState::cut_short,
         ": cut short: its contents end at byte 12288, the file has 240: it would die as it starts"},
        {"its loader missing", elf_file(x86_64, ET_DYN, "/lib/ld-musl-mipsel.so.1"), ProgramState::loader_missing,
         ": \"/lib/ld-musl-mipsel.so.1\" is missing"},
        {"its loader a big-endian MIPS one", elf_file(x86_64, ET_DYN, "/opt/mips/busybox"),
         ProgramState::loader_missing, ": \"/opt/mips/busybox\" is not a loader for x86-64, 64-bit, little-endian"},
        {"a directory as interpreter", text("#!/usr/bin\nexit 0\n"), ProgramState::interpreter_missing,
         ": \"/usr/bin\" is a directory"},
        {"a missing interpreter", text("#!/nonexistent/sh\n"), ProgramState::interpreter_missing,
         ": \"/nonexistent/sh\" is missing"},
        {"a script run by a script", text("#!/opt/script-interpreter sh\nexit 0\n"), ProgramState::executable,
         " (a script, run by /opt/script-interpreter)"},
        {"scripts that run each other", text("#!/opt/loop-a\n"), ProgramState::interpreter_missing,
         ": \"/opt/loop-a\" (a script whose interpreter is missing or cannot be run: \"/opt/loop-b\""},
        {"a foreign shell as interpreter: /bin/sh runs the script", text("#!/opt/mips/busybox sh\nexec worker\n"),
         ProgramState::executable,
         " (its \"#!\" line names \"/opt/mips/busybox\", a program for another CPU: MIPS, 32-bit, big-endian (mips)"},
        {"a foreign program as interpreter", text("#!/opt/mips/python3\nimport os\n"), ProgramState::not_for_shell,
         ": its \"#!\" line names \"/opt/mips/python3\", a program for another CPU: MIPS, 32-bit, little-endian "
         "(mipsel), this router is x86-64"},
        {"an interpreter that is no program", text("#!/opt/text-interpreter\nrun\n"), ProgramState::not_for_shell,
         ": its \"#!\" line names \"/opt/text-interpreter\", which the kernel does not run; the daemon runs it with "
         "/bin/sh instead, not with text-interpreter"},
        {"a line longer than the kernel reads, for a shell", text(long_line + "exec worker\n"),
         ProgramState::executable,
         " (its \"#!\" line is longer than the kernel reads (308 bytes, at most 255), which the kernel refuses; the "
         "daemon runs the script with /bin/sh, a shell as it asks)"},
        {"a long line for another interpreter", text("#!/usr" + std::string(300, '/') + "bin/python3\nprint()\n"),
         ProgramState::not_for_shell, ": its \"#!\" line is longer than the kernel reads"},
        {"\"#!\" and nothing: /bin/sh runs it", text("#!\nexec worker\n"), ProgramState::executable,
         " (its \"#!\" line names no program, which the kernel refuses"},
        {"no \"#!\"", text("exec worker\n"), ProgramState::executable,
         " (no \"#!\" line: the daemon runs it with /bin/sh)"},
        {"empty", {}, ProgramState::ends_at_once,
         ": an empty file; the daemon runs it with /bin/sh, which ends at once, again every 3 s"},
        {"comments only", text("\n# nothing yet\n  \n"), ProgramState::ends_at_once,
         ": nothing but blank lines and comments"},
        {"a long line and nothing after it", text(long_line), ProgramState::ends_at_once,
         ": its \"#!\" line is longer than the kernel reads"},
    };
    const check::KernelRules kernel = check::kernel_rules(check::kernel_cpu("x86_64", nullptr, x86_64), "6.1.0", 4096);
    for (const Row& row : rows) {
        Files files = common;
        files["/worker"] = File{row.worker};
        const check::FileAccess access{&files, look, read};
        const check::ProgramJudgement judgement = check::judge_program("/worker", kernel, access);
        EXPECT_EQ(judgement.state, row.state) << row.what << ": " << judgement.why;
        EXPECT_EQ(std::string(judgement.why).substr(0, std::strlen(row.why)), row.why) << row.what;
        EXPECT_EQ(check::program_runs(judgement.state), row.state == ProgramState::executable) << row.what;
    }

    // On a kernel before 5.1 a long line is cut and its cut path run.
    Files files = common;
    files["/worker"] = File{text(long_line + "exec worker\n")};
    const check::FileAccess access{&files, look, read};
    const check::KernelRules old_kernel =
        check::kernel_rules(check::kernel_cpu("x86_64", nullptr, x86_64), "4.14.180", 4096);
    EXPECT_EQ(check::judge_program("/worker", old_kernel, access).state, ProgramState::interpreter_missing);

    // The same program, big-endian, on a big-endian MIPS router: it runs,
    // and its loader is looked for.
    files = common;
    files["/worker"] = File{elf_file(mips, ET_DYN, "/lib/ld-musl-mips-sf.so.1")};
    files["/bin/sh"] = File{elf_file(mips)};
    const check::KernelRules mips_kernel = check::kernel_rules(check::kernel_cpu("mips", &mips, mips), "5.15.0", 4096);
    check::ProgramJudgement judgement = check::judge_program("/worker", mips_kernel, access);
    EXPECT_EQ(judgement.state, ProgramState::loader_missing) << judgement.why;
    files["/lib/ld-musl-mips-sf.so.1"] = File{elf_file(mips, ET_DYN)};
    judgement = check::judge_program("/worker", mips_kernel, access);
    EXPECT_EQ(judgement.state, ProgramState::executable) << judgement.why;
    // A little-endian loader does not do for it.
    files["/lib/ld-musl-mips-sf.so.1"] = File{elf_file(mipsel, ET_DYN)};
    EXPECT_EQ(check::judge_program("/worker", mips_kernel, access).state, ProgramState::loader_missing);

    files["/worker"] = File{text("#!/bin/sh\n"), false, false};
    EXPECT_EQ(check::judge_program("/worker", kernel, access).state, ProgramState::not_executable);
    files["/worker"] = File{{}, true};
    EXPECT_EQ(check::judge_program("/worker", kernel, access).state, ProgramState::not_a_file);
    files.erase("/worker");
    EXPECT_EQ(check::judge_program("/worker", kernel, access).state, ProgramState::missing);
}

}  // namespace
