/* The serial line to the host: 115200 baud 8N1, received by interrupt into
 * a ring buffer, sent by polling the data register. */
#ifndef UART_H
#define UART_H

#include <stdint.h>

void uart_init(void);
/* The next byte received, or -1 when none waits. */
int16_t uart_get(void);
/* Whether a byte waits (for the main loop's sleep). */
uint8_t uart_waiting(void);
void uart_put(uint8_t byte);

#endif
