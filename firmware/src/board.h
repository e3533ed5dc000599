/* The board: an ATmega328P at 16 MHz (an Arduino Nano or Uno) with an
 * MFRC522 on its SPI and a passive buzzer.
 *
 *   MFRC522 SDA (NSS)  D10  PB2
 *   MFRC522 MOSI       D11  PB3
 *   MFRC522 MISO       D12  PB4
 *   MFRC522 SCK        D13  PB5
 *   MFRC522 RST        D9   PB1
 *   buzzer             D8   PB0
 */
#ifndef BOARD_H
#define BOARD_H

#include <stdint.h>

#define PIN_BUZZER PB0
#define PIN_RC_RESET PB1
#define PIN_RC_SELECT PB2
#define PIN_MOSI PB3
#define PIN_MISO PB4
#define PIN_SCK PB5

/* Milliseconds since start, from timer 0; wraps after 65 s, so compare
 * with (uint16_t)(now - then). */
uint16_t clock_ms(void);
/* Waits ms milliseconds, keeping the watchdog fed. */
void clock_wait(uint16_t ms);

#endif
