#pragma once

#include <cstddef>

#include "links/link_probe.h"

namespace quorlink::links {

// The status tool's output, filtered as `awk '/Interface/ {print $3}'` on a
// router (BusyBox awk) filters it, and read as the daemon reads that filter's
// output: the first record that contains "Interface" gives its third field,
// or an empty text when it has fewer than three; no such record gives an
// empty text. Records end at LF, and also at NUL, where BusyBox's awk ends its
// strings; the last one counts without a line end. Fields are separated by
// runs of blanks, tabs, CR, VT and FF (what BusyBox's default splitting takes
// as white space), leading ones skipped.
//
// The output is fed in whatever pieces the pipe delivers; the state is a few
// counters and one field, so a line of any length costs no memory. At most
// probe_line_size - 1 characters of the field are kept, which is all the
// daemon ever looked at of the filter's line.
struct StatusAnswer {
    char field[probe_line_size];   // the current record's third field so far
    std::size_t field_length;
    unsigned fields;               // fields begun in the current record
    bool in_field;
    unsigned matched;              // characters of "Interface" matched in a row
    bool has_interface;            // the current record contains "Interface"
    bool found;                    // a record with "Interface" has ended: the answer is final
    char answer[probe_line_size];
};

void status_answer_start(StatusAnswer& answer);
void status_answer_feed(StatusAnswer& answer, const char* bytes, std::size_t count);
// The end of the output: a last record without a line end is taken as awk
// takes it. Returns the answer, which lives as long as `answer`.
const char* status_answer_finish(StatusAnswer& answer);

}  // namespace quorlink::links
