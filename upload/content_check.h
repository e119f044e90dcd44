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
// `refuse` ends labels that make the whole file unfit. `der`
// lists, in the same form, the starts of the DER walk's tags (der_fits)
// that the slot takes.
struct slot_rule {
    const char *take;
    const char *prefixes;
    const char *refuse;
    const char *der;
};
extern const slot_rule certificate_slot, key_slot;

enum { CONTENT_LINE = 40 };   // "-----BEGIN ENCRYPTED PRIVATE KEY-----", blanks
// DER's telling tags lie in its first bytes: a PKCS#1 key's fourth INTEGER
// (the private exponent) follows the version, the modulus and the public exponent, within 4 KiB up to RSA 8192.
enum { CONTENT_HEAD = 4096 };
struct content_judge {
    uint32_t size;
    bool mid_line;           // the last piece ended inside a line
    bool taken, refused;
    unsigned char length;    // of the line kept, 0 while none is kept
    char line[CONTENT_LINE]; // a line that starts with '-'
    unsigned char head[CONTENT_HEAD];   // the file's first bytes
};

// Each piece of the file part, in order.
void content_feed(const char *at, size_t count);
// The scanner's part_finish: answers -7006 for a file that does not fit its
// slot, and hands every other part on.
int content_part_finish(multipart_scanner *scanner);

#endif
