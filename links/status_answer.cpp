#include "links/status_answer.h"

#include <cstring>

namespace quorlink::links {

namespace {

constexpr char marker[] = "Interface";
constexpr unsigned marker_length = sizeof marker - 1;

bool separates_records(char c) { return c == '\n' || c == '\0'; }

bool separates_fields(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void start_record(StatusAnswer& a) {
    a.field_length = 0;
    a.field[0] = '\0';
    a.fields = 0;
    a.in_field = false;
    a.matched = 0;
    a.has_interface = false;
}

void end_record(StatusAnswer& a) {
    if (a.has_interface && !a.found) {
        a.found = true;
        std::memcpy(a.answer, a.field, a.field_length + 1);
    }
    start_record(a);
}

void take(StatusAnswer& a, char c) {
    // "Interface" has no prefix that is also its suffix, so after a
    // mismatch the search starts again at this very character.
    if (c == marker[a.matched]) {
        if (++a.matched == marker_length) {
            a.has_interface = true;
            a.matched = 0;
        }
    } else {
        a.matched = c == marker[0] ? 1 : 0;
    }

    if (separates_fields(c)) {
        a.in_field = false;
        return;
    }
    if (!a.in_field) {
        a.in_field = true;
        ++a.fields;
    }
    if (a.fields == 3 && a.field_length < sizeof a.field - 1) {
        a.field[a.field_length++] = c;
        a.field[a.field_length] = '\0';
    }
}

}  // namespace

void status_answer_start(StatusAnswer& answer) {
    answer.found = false;
    answer.answer[0] = '\0';
    start_record(answer);
}

void status_answer_feed(StatusAnswer& answer, const char* bytes, std::size_t count) {
    // Only the first matching record counts; the rest is read to its end
    // (so the tool never dies of a closed pipe) and passed over.
    for (std::size_t i = 0; i < count && !answer.found; ++i) {
        if (separates_records(bytes[i]))
            end_record(answer);
        else
            take(answer, bytes[i]);
    }
}

const char* status_answer_finish(StatusAnswer& answer) {
    // awk takes a last record without a line end like any other; an empty
    // one cannot contain "Interface", so ending it twice is harmless.
    end_record(answer);
    return answer.answer;
}

}  // namespace quorlink::links
