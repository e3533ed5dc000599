#include "frame.h"

#include "uart.h"

#include <string.h>

/* The bytes from the first start byte that may still begin a frame. Every
 * start byte in here whose frame would end at or before the last byte has
 * already been tried, so fewer than FRAME_MAX bytes are ever kept. */
static uint8_t buffer[FRAME_MAX];
static uint8_t filled;

uint16_t crc16_update(uint16_t crc, uint8_t byte)
{
    /* Polynomial 0x1021, a byte at a time without a table. */
    uint8_t x = (uint8_t)((crc >> 8) ^ byte);
    x ^= x >> 4;
    return (uint16_t)((crc << 8) ^ ((uint16_t)x << 12) ^ ((uint16_t)x << 5) ^ x);
}

static uint16_t crc_of(const uint8_t *bytes, uint8_t count)
{
    uint16_t crc = 0xFFFF;
    while (count--)
        crc = crc16_update(crc, *bytes++);
    return crc;
}

/* Drops bytes from the front until it holds a start byte whose frame may
 * still come. */
static void prune(void)
{
    uint8_t from = 0;
    while (from < filled) {
        if (buffer[from] == FRAME_START) {
            if (from + 1 >= filled)
                break; /* its length has not come yet */
            const uint8_t length = buffer[from + 1];
            if (length <= FRAME_MAX_PAYLOAD && from + FRAME_OVERHEAD + length > filled)
                break; /* still waits for bytes */
        }
        ++from;
    }
    if (from) {
        filled = (uint8_t)(filled - from);
        memmove(buffer, buffer + from, filled);
    }
}

uint8_t frame_take(uint8_t byte, struct request *out)
{
    if (filled == 0 && byte != FRAME_START)
        return 0;
    buffer[filled++] = byte;
    /* A frame that ends at this byte, from any start byte in the buffer. */
    for (uint8_t at = 0; at + FRAME_OVERHEAD <= filled; ++at) {
        if (buffer[at] != FRAME_START)
            continue;
        const uint8_t length = buffer[at + 1];
        if (length > FRAME_MAX_PAYLOAD || at + FRAME_OVERHEAD + length != filled)
            continue;
        const uint8_t *frame = buffer + at;
        const uint16_t crc = crc_of(frame + 1, (uint8_t)(4 + length));
        if ((uint8_t)(crc >> 8) != frame[5 + length] || (uint8_t)crc != frame[6 + length])
            continue;
        out->length = length;
        out->seq = (uint16_t)((uint16_t)frame[2] << 8 | frame[3]);
        out->command = frame[4];
        memcpy(out->payload, frame + 5, length);
        filled = 0; /* what came before it is given up with it */
        return 1;
    }
    prune();
    return 0;
}

void frame_reset(void) { filled = 0; }

uint8_t frame_partial(void) { return filled != 0; }

void frame_reply(const struct request *to, uint8_t status, const uint8_t *data, uint8_t length)
{
    uint8_t head[6] = {FRAME_START,      (uint8_t)(length + 1),         (uint8_t)(to->seq >> 8),
                       (uint8_t)to->seq, (uint8_t)(to->command | 0x80), status};
    uint16_t crc = 0xFFFF;
    for (uint8_t i = 0; i < sizeof head; ++i) {
        if (i)
            crc = crc16_update(crc, head[i]);
        uart_put(head[i]);
    }
    for (uint8_t i = 0; i < length; ++i) {
        crc = crc16_update(crc, data[i]);
        uart_put(data[i]);
    }
    uart_put((uint8_t)(crc >> 8));
    uart_put((uint8_t)crc);
}
