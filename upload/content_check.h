// SPDX-License-Identifier: MIT
// Whether a file can be what its slot holds, judged as it streams into the
// spool: the 802.1X client reads PEM or DER and nothing else.
#ifndef CONTENT_CHECK_H
#define CONTENT_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "multipart_scanner.h"

// A slot kind's PEM labels. Each label ends in `take`, preceded by one of
// `prefixes` (each led by its length, the list ending in an empty one).
// `refuse`, when set, ends labels that make the whole file unfit. `der`
// lists, in the same form, the starts of the DER walk's tags (see
// content_judge) that the slot takes.
struct slot_rule {
    const char *take;
    const char *prefixes;
    const char *refuse;
    const char *der;
};
extern const slot_rule certificate_slot, key_slot;

enum { CONTENT_LINE = 40, DER_TAGS = 6 };   // "-----BEGIN ENCRYPTED PRIVATE KEY-----", blanks
struct content_judge {
    uint32_t size;
    // The DER walk: the outer SEQUENCE and its first element, when that is
    // a SEQUENCE, are entered; every other element is passed over, so that
    // `tags` holds the first element's tags, and then its siblings'.
    uint32_t next;            // where the next DER header starts
    uint32_t end;             // of the outer SEQUENCE; 0 while unknown or indefinite
    unsigned char tags[DER_TAGS];
    unsigned char count;      // tags met; DER_TAGS once the walk is over
    unsigned char have;       // bytes of the header being read
    unsigned char header[6];
    unsigned char head[3];    // where a byte-order mark would be
    bool mid_line;            // the last piece ended inside a line
    bool taken, refused;
    unsigned char length;     // of the line kept, 0 while none is kept
    char line[CONTENT_LINE];  // a line that starts with '-'
};

// Each piece of the file part, in order.
void content_feed(const char *at, size_t count);
// The scanner's part_finish: answers -7006 for a file that does not fit its
// slot, and hands every other part on.
int content_part_finish(multipart_scanner *scanner);

#endif
