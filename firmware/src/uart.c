#include "uart.h"

#include <avr/interrupt.h>
#include <avr/io.h>

/* 115200 baud from 16 MHz: with U2X the divider is 16e6 / (8 * 115200) - 1
 * = 16.36, taken as 16, which gives 16e6 / (8 * 17) = 117647 baud, 2.1 %
 * fast; without U2X it would be 8, 111111 baud, 3.5 % slow. Both ends of a
 * line may be off by about 4.5 % together before bits are lost, and
 * USB-serial chips are within a fraction of a percent, so 2.1 % is safe. */
#define BAUD_DIVIDER 16

#define RX_SIZE 64 /* a power of two */

static volatile uint8_t rx_buffer[RX_SIZE];
static volatile uint8_t rx_head; /* written by the interrupt */
static volatile uint8_t rx_tail; /* written by the main loop */

ISR(USART_RX_vect)
{
    const uint8_t status = UCSR0A;
    const uint8_t byte = UDR0;
    if (status & (1 << FE0))
        return; /* a byte with a broken stop bit is noise */
    const uint8_t next = (uint8_t)((rx_head + 1) & (RX_SIZE - 1));
    if (next == rx_tail)
        return; /* full: the host sends one request at a time, so this is a flood, and dropping it is right */
    rx_buffer[rx_head] = byte;
    rx_head = next;
}

void uart_init(void)
{
    UCSR0A = 1 << U2X0; /* before the divider, which takes effect as it is written */
    UBRR0H = 0;
    UBRR0L = BAUD_DIVIDER;
    UCSR0C = (1 << UCSZ01) | (1 << UCSZ00); /* 8 data bits, no parity, 1 stop bit */
    UCSR0B = (1 << RXEN0) | (1 << TXEN0) | (1 << RXCIE0);
}

uint8_t uart_waiting(void) { return rx_head != rx_tail; }

int16_t uart_get(void)
{
    const uint8_t tail = rx_tail;
    if (rx_head == tail)
        return -1;
    const uint8_t byte = rx_buffer[tail];
    rx_tail = (uint8_t)((tail + 1) & (RX_SIZE - 1));
    return byte;
}

void uart_put(uint8_t byte)
{
    /* At most one byte time (87 us) while the previous byte leaves. */
    while (!(UCSR0A & (1 << UDRE0)))
        ;
    UDR0 = byte;
}
