#include "card.h"

#include "board.h"
#include "rc522.h"

#define WUPA 0x52
#define HLTA 0x50
#define SEL_CL1 0x93
#define SEL_CL2 0x95
#define NVB_ANTICOLLISION 0x20 /* SEL and NVB only: every UID bit asked for */
#define NVB_SELECT 0x70        /* SEL, NVB, four UID bytes and BCC */
#define CASCADE_TAG 0x88
#define SAK_MORE 0x04 /* the UID goes on at the next cascade level */

/* How long a card gets to answer (its frame delay is well under 1 ms), and
 * a card in its field before it answers: ISO 14443-3 gives it 5 ms. */
#define ANSWER_MS 5
#define FIELD_SETTLE_MS 5

/* CRC_A: polynomial 0x1021 bit-reversed (0x8408), preset 0x6363, sent low
 * byte first. */
static uint16_t crc_a(const uint8_t *bytes, uint8_t count)
{
    uint16_t crc = 0x6363;
    while (count--) {
        uint8_t b = *bytes++;
        b ^= (uint8_t)crc;
        b ^= (uint8_t)(b << 4);
        crc = (uint16_t)((crc >> 8) ^ ((uint16_t)b << 8) ^ ((uint16_t)b << 3) ^ (b >> 4));
    }
    return crc;
}

static uint8_t level(uint8_t sel, uint8_t *part, uint8_t *sak)
{
    uint8_t frame[9] = {sel, NVB_ANTICOLLISION};
    uint8_t answer[5];
    uint8_t got;
    uint8_t r = rc_transceive(frame, 2, 0, answer, sizeof answer, &got, ANSWER_MS);
    if (r == RC_NO_ANSWER)
        return CARD_NONE;
    if (r != RC_OK || got != 5 || (answer[0] ^ answer[1] ^ answer[2] ^ answer[3] ^ answer[4]) != 0)
        return CARD_FAILED;
    frame[1] = NVB_SELECT;
    for (uint8_t i = 0; i < 5; ++i)
        frame[2 + i] = answer[i];
    const uint16_t crc = crc_a(frame, 7);
    frame[7] = (uint8_t)crc;
    frame[8] = (uint8_t)(crc >> 8);
    uint8_t reply[3];
    r = rc_transceive(frame, 9, 0, reply, sizeof reply, &got, ANSWER_MS);
    if (r == RC_NO_ANSWER)
        return CARD_NONE;
    if (r != RC_OK || got != 3 || crc_a(reply, 3) != 0)
        return CARD_FAILED; /* a CRC_A over the data and its own CRC is 0 */
    for (uint8_t i = 0; i < 4; ++i)
        part[i] = answer[i];
    *sak = reply[0];
    return CARD_FOUND;
}

static uint8_t read_in_field(uint8_t *uid, uint8_t *length)
{
    uint8_t request = WUPA;
    uint8_t atqa[2];
    uint8_t got;
    uint8_t r = rc_transceive(&request, 1, 7, atqa, sizeof atqa, &got, ANSWER_MS); /* a short frame of 7 bits */
    if (r == RC_NO_ANSWER)
        return CARD_NONE;
    if (r != RC_OK || got != 2)
        return CARD_FAILED;

    uint8_t part[4], sak;
    r = level(SEL_CL1, part, &sak);
    if (r != CARD_FOUND)
        return r;
    if (!(sak & SAK_MORE)) {
        if (part[0] == CASCADE_TAG)
            return CARD_FAILED;
        for (uint8_t i = 0; i < 4; ++i)
            uid[i] = part[i];
        *length = 4;
    } else {
        if (part[0] != CASCADE_TAG)
            return CARD_FAILED;
        for (uint8_t i = 0; i < 3; ++i)
            uid[i] = part[i + 1];
        r = level(SEL_CL2, part, &sak);
        if (r != CARD_FOUND)
            return r == CARD_NONE ? CARD_FAILED : r;
        if (sak & SAK_MORE)
            return CARD_FAILED; /* a UID of 10 bytes: not one the protocol carries */
        for (uint8_t i = 0; i < 4; ++i)
            uid[3 + i] = part[i];
        *length = 7;
    }
    /* HLTA, so that the card is left halted rather than selected: the next
     * WUPA wakes it again. A halted card does not answer it. */
    uint8_t halt[4] = {HLTA, 0x00};
    const uint16_t crc = crc_a(halt, 2);
    halt[2] = (uint8_t)crc;
    halt[3] = (uint8_t)(crc >> 8);
    rc_transceive(halt, 4, 0, atqa, sizeof atqa, &got, 1);
    return CARD_FOUND;
}

uint8_t card_read(uint8_t *uid, uint8_t *length)
{
    if (!rc_present())
        return CARD_NO_CHIP;
    const uint8_t was_on = rc_antenna_on();
    if (!was_on) {
        if (!rc_antenna(1))
            return CARD_NO_CHIP;
        clock_wait(FIELD_SETTLE_MS);
    }
    const uint8_t r = read_in_field(uid, length);
    if (!was_on)
        rc_antenna(0);
    return r;
}
