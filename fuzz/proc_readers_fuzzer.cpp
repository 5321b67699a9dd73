// The hand-written readers of what /proc and the worker's note hold, fed
// arbitrary bytes: a /proc/PID/stat line (the start time), a /proc/locks
// text (the claim's holder) and the note itself. The first byte picks the
// reader. None may overflow (the sanitizers abort on a signed overflow), read
// past its input, or take what does not fit for a number: a note read back
// must name exactly what it says when written again.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process_scan.h"
#include "supervisor/worker_note.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int reader = data[0] % 3;
    // A block of exactly the input's size, so that a read past it is found.
    char* text = static_cast<char*>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    const std::size_t length = size - 1;
    if (reader == 0) {
        std::uint64_t start = 0;
        char state = 0;
        (void)quorlink::base::stat_start_time(text, length, start, state);
    } else if (reader == 1) {
        // The device and inode of the seeds' lock, so that matches are
        // found as well as misses; and the largest numbers.
        const pid_t holder = quorlink::base::lock_holder_in(text, 0, 0x19, 1234);
        if (holder < 0) std::abort();
        const pid_t any = quorlink::base::lock_holder_in(text, UINT64_MAX, UINT64_MAX, UINT64_MAX);
        if (any < 0) std::abort();
    } else {
        quorlink::supervisor::WorkerNote note{};
        if (quorlink::supervisor::parse_note(text, length, note)) {
            if (note.worker.pid < 0 || note.daemon.pid < 0) std::abort();
            char again[quorlink::supervisor::note_size];
            quorlink::supervisor::format_note(note, again);
            quorlink::supervisor::WorkerNote back{};
            if (!quorlink::supervisor::parse_note(again, sizeof again, back) ||
                !quorlink::base::same_process(back.worker, note.worker) ||
                !quorlink::base::same_process(back.daemon, note.daemon))
                std::abort();
        }
    }
    std::free(text);
    return 0;
}
