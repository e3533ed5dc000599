/* A reader of the host's serial protocol (docs/protocol.md) on an
 * ATmega328P with an MFRC522: identify, power on and off (the antenna),
 * beep, and the card command. */
#include "beep.h"
#include "board.h"
#include "card.h"
#include "frame.h"
#include "rc522.h"
#include "uart.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <avr/wdt.h>
#include <util/atomic.h>

#ifndef FIRMWARE_VERSION
#define FIRMWARE_VERSION "0.0.0"
#endif

#define CMD_IDENTIFY 0x01
#define CMD_POWER_ON 0x10
#define CMD_POWER_OFF 0x11
#define CMD_BEEP 0x20
#define CMD_CARD 0x30

#define STATUS_OK 0x00
#define STATUS_REFUSED 0x01
#define STATUS_UNKNOWN 0x02
#define STATUS_BAD_ARGUMENT 0x03
#define STATUS_NO_CARD 0x04

/* What identify's reply announces beyond the first four commands. */
#define HAS_CARD_COMMAND 0x01

static const uint8_t identity[] = {'R', 'F', 'R', 'D', 0x01, HAS_CARD_COMMAND};
static const char version[] = FIRMWARE_VERSION;

static volatile uint16_t milliseconds;

/* The watchdog stays on, at its shortest timeout, after the reset it
 * caused: off at once, before anything else runs. */
void early_watchdog_off(void) __attribute__((naked, used, section(".init3")));
void early_watchdog_off(void)
{
    MCUSR = 0;
    wdt_disable();
}

ISR(TIMER0_COMPA_vect) { ++milliseconds; }

uint16_t clock_ms(void)
{
    uint16_t now;
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { now = milliseconds; }
    return now;
}

void clock_wait(uint16_t ms)
{
    const uint16_t start = clock_ms();
    while ((uint16_t)(clock_ms() - start) <= ms)
        wdt_reset();
}

static void clock_init(void)
{
    TCCR0A = 1 << WGM01;                /* CTC */
    OCR0A = F_CPU / 64 / 1000 - 1;      /* 250 counts at 250 kHz: 1 ms */
    TCCR0B = (1 << CS01) | (1 << CS00); /* 16 MHz / 64 */
    TIMSK0 = 1 << OCIE0A;
}

static void handle(const struct request *r)
{
    uint8_t data[sizeof identity + sizeof version];
    uint8_t length = 0;
    uint8_t status = STATUS_OK;
    switch (r->command) {
    case CMD_IDENTIFY:
        for (uint8_t i = 0; i < sizeof identity; ++i)
            data[length++] = identity[i];
        for (uint8_t i = 0; i < sizeof version - 1; ++i)
            data[length++] = (uint8_t)version[i];
        break;
    case CMD_POWER_ON:
    case CMD_POWER_OFF:
        /* Refused where the chip does not answer or does not take it. */
        if (!rc_present() || !rc_antenna(r->command == CMD_POWER_ON))
            status = STATUS_REFUSED;
        break;
    case CMD_BEEP:
        if (r->length != 1 || r->payload[0] == 0)
            status = STATUS_BAD_ARGUMENT;
        else
            beep_start(r->payload[0]);
        break;
    case CMD_CARD:
        switch (card_read(data, &length)) {
        case CARD_FOUND:
            break;
        case CARD_NONE:
            status = STATUS_NO_CARD;
            break;
        default:
            status = STATUS_REFUSED;
            length = 0;
        }
        break;
    default:
        status = STATUS_UNKNOWN;
    }
    frame_reply(r, status, data, length);
}

int main(void)
{
    wdt_enable(WDTO_250MS);
    clock_init();
    uart_init();
    beep_init();
    sei();
    rc_init();

    struct request request;
    uint16_t last_byte = 0;
    for (;;) {
        wdt_reset();
        const int16_t c = uart_get();
        if (c >= 0) {
            last_byte = clock_ms();
            if (frame_take((uint8_t)c, &request))
                handle(&request);
            continue;
        }
        if (frame_partial() && (uint16_t)(clock_ms() - last_byte) > FRAME_IDLE_MS)
            frame_reset();
        /* Sleeps until the next interrupt: a byte, or the millisecond tick. */
        cli();
        if (!uart_waiting()) {
            set_sleep_mode(SLEEP_MODE_IDLE);
            sleep_enable();
            sei();
            sleep_cpu();
            sleep_disable();
        }
        sei();
    }
}
