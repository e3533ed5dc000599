/* Reading the UID of an ISO 14443 A card in the field: WUPA, then
 * anticollision and select at cascade levels 1 and 2. */
#ifndef CARD_H
#define CARD_H

#include <stdint.h>

#define CARD_FOUND 0
#define CARD_NONE 1   /* no card answered */
#define CARD_FAILED 2 /* a card answered, but not as it should (a bad frame, a bad check byte) */
#define CARD_NO_CHIP 3

/* Fills uid (room for 7 bytes) and *length (4 or 7). Switches the field on
 * for the read when it is off, and off again after it. */
uint8_t card_read(uint8_t *uid, uint8_t *length);

#endif
