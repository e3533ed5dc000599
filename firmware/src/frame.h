/* Frames of the host's protocol (docs/protocol.md):
 *
 *   A5 | LEN | SEQ high | SEQ low | CMD | payload (LEN bytes) | CRC high | CRC low
 *
 * with CRC-16/CCITT-FALSE over LEN, SEQ, CMD and the payload. */
#ifndef FRAME_H
#define FRAME_H

#include <stdint.h>

#define FRAME_START 0xA5
#define FRAME_MAX_PAYLOAD 32
#define FRAME_OVERHEAD 7
#define FRAME_MAX (FRAME_OVERHEAD + FRAME_MAX_PAYLOAD)

/* A partial frame that gets no byte for this long is given up. */
#define FRAME_IDLE_MS 50

struct request {
    uint16_t seq;
    uint8_t command;
    uint8_t length;
    uint8_t payload[FRAME_MAX_PAYLOAD];
};

uint16_t crc16_update(uint16_t crc, uint8_t byte);

/* Takes one byte from the line; returns 1 when it completes an intact
 * frame, which is then in *out. Bytes before a start byte are skipped; a
 * start byte with a length over 32 or a frame whose CRC does not match is
 * given up and the search goes on from the byte after it, and an intact
 * frame is found as soon as its last byte is in, even where it begins
 * inside a frame that still waits for bytes. */
uint8_t frame_take(uint8_t byte, struct request *out);
/* Gives up a partial frame (the line has been idle too long). */
void frame_reset(void);
/* Whether a partial frame is buffered. */
uint8_t frame_partial(void);

/* Sends a reply: CMD | 0x80, the status, then length bytes of data. */
void frame_reply(const struct request *to, uint8_t status, const uint8_t *data, uint8_t length);

#endif
