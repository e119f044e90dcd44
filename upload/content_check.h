// SPDX-License-Identifier: MIT
// Whether a file can be what its slot holds, judged as it streams into the
// spool: the 802.1X client reads PEM or DER and nothing else.
#ifndef CONTENT_CHECK_H
#define CONTENT_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "multipart_scanner.h"
#include "pem_body.h"

// A slot kind. `kind` names the PEM labels that decide: 0 certificates,
// 1 private keys. `der` and `refuse` are sets of the DER walk's shapes
// (der_shapes): those a DER file of the slot may have, and those that
// refuse the file whatever else it holds.
struct slot_rule {
    unsigned char kind, der, refuse;
};
extern const slot_rule certificate_slot, key_slot;

enum { CONTENT_LINE = 40 };   // "-----BEGIN ENCRYPTED PRIVATE KEY-----", blanks
// DER's telling tags lie in its first bytes: a PKCS#1 key's sixth INTEGER
// (the second prime) follows the version, the modulus, the public and
// private exponents and the first prime, within 4 KiB up to RSA 8192.
enum { CONTENT_HEAD = 4096 };
// The PEM block under way, of a label the check knows.
struct content_block {
    unsigned char label;    // its place among those known, from 1; 0 outside a block
    unsigned char shapes;   // those its body may hold
    // In bits, so that the block fits in 16 bytes, which clear in four
    // stores rather than a call to memset.
    unsigned char header : 2;   // 0 none yet, 1 in headers, 2 after a blank line, 3 after headers and theirs
    bool text : 1;              // the line under way has more than blanks
    bool data : 1;              // a line with more than blanks has ended
    pem_body body;
};
struct content_judge {
    uint32_t size;
    uint32_t recent;         // the last four bytes of the pieces before, the last lowest
    bool taken, refused;
    unsigned char length;    // of the line kept, 0 while none is kept
    char line[CONTENT_LINE]; // a line that starts with '-'
    content_block block;
    unsigned char head[CONTENT_HEAD];      // the file's first bytes
    unsigned char decoded[CONTENT_HEAD];   // the block's
};

// Each piece of the file part, in order.
void content_feed(const char *at, size_t count);
// The scanner's part_finish: answers -7006 for a file that does not fit its
// slot, and hands every other part on.
int content_part_finish(multipart_scanner *scanner);

#endif
