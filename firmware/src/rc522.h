/* The MFRC522 on SPI, and what the reader asks of it: the antenna switched
 * on and off, and frames exchanged with a card (Transceive). */
#ifndef RC522_H
#define RC522_H

#include <stdint.h>

/* Registers (the chip's register map, page 0 to 3). */
#define RC_COMMAND 0x01
#define RC_COM_IRQ 0x04
#define RC_ERROR 0x06
#define RC_FIFO_DATA 0x09
#define RC_FIFO_LEVEL 0x0A
#define RC_CONTROL 0x0C
#define RC_BIT_FRAMING 0x0D
#define RC_MODE 0x11
#define RC_TX_CONTROL 0x14
#define RC_TX_ASK 0x15
#define RC_T_MODE 0x2A
#define RC_T_PRESCALER 0x2B
#define RC_T_RELOAD_HIGH 0x2C
#define RC_T_RELOAD_LOW 0x2D
#define RC_VERSION 0x37

/* Results of an exchange with a card. */
#define RC_OK 0
#define RC_NO_ANSWER 1 /* nothing came back before the chip's timer ran out */
#define RC_BAD_FRAME 2 /* the chip saw a collision, a parity or protocol error, or a full FIFO */
#define RC_STUCK 3     /* the chip did not end the command within its bound */

/* Resets the chip through its reset pin and sets it up; returns whether a
 * chip answered (its VersionReg reads as neither 00 nor FF). */
uint8_t rc_init(void);
uint8_t rc_present(void);
/* Switches both antenna drivers on or off; returns whether the chip
 * shows them so afterwards. */
uint8_t rc_antenna(uint8_t on);
uint8_t rc_antenna_on(void);
/* Sends count bytes (the last with last_bits bits, 0 for all 8) and
 * receives up to max bytes into rx; *received is their number. wait_ms:
 * how long the chip's timer waits for an answer. */
uint8_t rc_transceive(const uint8_t *tx, uint8_t count, uint8_t last_bits, uint8_t *rx, uint8_t max, uint8_t *received,
                      uint8_t wait_ms);

#endif
