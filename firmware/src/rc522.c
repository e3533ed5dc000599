#include "rc522.h"

#include "board.h"

#include <avr/io.h>
#include <avr/wdt.h>

/* Commands (CommandReg bits 3..0). */
#define CMD_IDLE 0x00
#define CMD_TRANSCEIVE 0x0C
#define CMD_SOFT_RESET 0x0F
#define POWER_DOWN 0x10 /* CommandReg bit 4 */

/* ComIrqReg */
#define IRQ_RX 0x20
#define IRQ_IDLE 0x10
#define IRQ_ERR 0x02
#define IRQ_TIMER 0x01
/* ErrorReg: BufferOvfl, CollErr, ParityErr, ProtocolErr */
#define ERRORS_OF_A_FRAME 0x1B

/* The chip's own timer, which ends a Transceive that gets no answer: with
 * TAuto it starts at the end of the sending. TPrescaler 0xA9 makes it tick
 * at 13.56 MHz / (2 * 0xA9 + 1) = 40 kHz, 25 us a tick. */
#define TIMER_PRESCALER 0xA9
#define TICKS_PER_MS 40

/* How long the reader waits for the chip to end a command in any case:
 * past its own timer's bound, the chip is taken as stuck. */
#define STUCK_MS 10

static uint8_t present;

static void select_chip(uint8_t on)
{
    if (on)
        PORTB &= (uint8_t) ~(1 << PIN_RC_SELECT);
    else
        PORTB |= 1 << PIN_RC_SELECT;
}

static uint8_t spi(uint8_t byte)
{
    SPDR = byte;
    /* 16 SPI clocks at 4 MHz; a missing chip still clocks, so this ends. */
    while (!(SPSR & (1 << SPIF)))
        ;
    return SPDR;
}

/* The address byte: bit 7 set to read, the register in bits 6..1. */
static void write_reg(uint8_t reg, uint8_t value)
{
    select_chip(1);
    spi((uint8_t)(reg << 1));
    spi(value);
    select_chip(0);
}

static uint8_t read_reg(uint8_t reg)
{
    select_chip(1);
    spi((uint8_t)(0x80 | reg << 1));
    const uint8_t value = spi(0);
    select_chip(0);
    return value;
}

uint8_t rc_init(void)
{
    DDRB |= (1 << PIN_RC_SELECT) | (1 << PIN_MOSI) | (1 << PIN_SCK) | (1 << PIN_RC_RESET);
    select_chip(0);
    SPCR = (1 << SPE) | (1 << MSTR); /* mode 0, MSB first, 16 MHz / 4 */
    SPSR = 0;

    /* A hard reset: NRSTPD low, then high; the oscillator needs well under
     * a millisecond to start, the data sheet's start-up time. */
    PORTB &= (uint8_t) ~(1 << PIN_RC_RESET);
    clock_wait(2);
    PORTB |= 1 << PIN_RC_RESET;
    clock_wait(2);

    write_reg(RC_COMMAND, CMD_SOFT_RESET);
    const uint16_t start = clock_ms();
    while (read_reg(RC_COMMAND) & POWER_DOWN) {
        if ((uint16_t)(clock_ms() - start) > STUCK_MS)
            break;
        wdt_reset();
    }
    const uint8_t version = read_reg(RC_VERSION);
    present = version != 0x00 && version != 0xFF;
    if (!present)
        return 0;
    write_reg(RC_T_MODE, 0x80); /* TAuto, prescaler's high bits 0 */
    write_reg(RC_T_PRESCALER, TIMER_PRESCALER);
    write_reg(RC_TX_ASK, 0x40); /* 100 % ASK, as ISO 14443 A needs */
    write_reg(RC_MODE, 0x3D);   /* CRC preset 6363, as ISO 14443 A uses */
    rc_antenna(0);
    return 1;
}

uint8_t rc_present(void) { return present; }

uint8_t rc_antenna(uint8_t on)
{
    const uint8_t before = read_reg(RC_TX_CONTROL);
    const uint8_t want = on ? (uint8_t)(before | 0x03) : (uint8_t)(before & ~0x03);
    if (want != before)
        write_reg(RC_TX_CONTROL, want);
    return (read_reg(RC_TX_CONTROL) & 0x03) == (on ? 0x03 : 0x00);
}

uint8_t rc_antenna_on(void) { return (read_reg(RC_TX_CONTROL) & 0x03) == 0x03; }

uint8_t rc_transceive(const uint8_t *tx, uint8_t count, uint8_t last_bits, uint8_t *rx, uint8_t max, uint8_t *received,
                      uint8_t wait_ms)
{
    *received = 0;
    const uint16_t reload = (uint16_t)wait_ms * TICKS_PER_MS;
    write_reg(RC_T_RELOAD_HIGH, (uint8_t)(reload >> 8));
    write_reg(RC_T_RELOAD_LOW, (uint8_t)reload);
    write_reg(RC_COMMAND, CMD_IDLE);
    write_reg(RC_COM_IRQ, 0x7F);    /* Set1 = 0: clears every request bit */
    write_reg(RC_FIFO_LEVEL, 0x80); /* FlushBuffer */
    for (uint8_t i = 0; i < count; ++i)
        write_reg(RC_FIFO_DATA, tx[i]);
    write_reg(RC_COMMAND, CMD_TRANSCEIVE);
    write_reg(RC_BIT_FRAMING, (uint8_t)(0x80 | last_bits)); /* StartSend */

    const uint16_t start = clock_ms();
    uint8_t irq;
    uint8_t result = RC_OK;
    for (;;) {
        irq = read_reg(RC_COM_IRQ);
        if (irq & (IRQ_RX | IRQ_IDLE | IRQ_ERR))
            break;
        if (irq & IRQ_TIMER) {
            result = RC_NO_ANSWER;
            break;
        }
        if ((uint16_t)(clock_ms() - start) > (uint16_t)(wait_ms + STUCK_MS)) {
            result = RC_STUCK;
            break;
        }
        wdt_reset();
    }
    write_reg(RC_BIT_FRAMING, 0);
    if (result == RC_OK && (read_reg(RC_ERROR) & ERRORS_OF_A_FRAME))
        result = RC_BAD_FRAME;
    if (result == RC_OK) {
        uint8_t level = read_reg(RC_FIFO_LEVEL) & 0x7F;
        if (level > max) {
            result = RC_BAD_FRAME;
        } else {
            for (uint8_t i = 0; i < level; ++i)
                rx[i] = read_reg(RC_FIFO_DATA);
            *received = level;
        }
    }
    write_reg(RC_COMMAND, CMD_IDLE);
    return result;
}
