#include "beep.h"

#include "board.h"

#include <avr/interrupt.h>
#include <avr/io.h>

/* Timer 2 in CTC mode at 16 MHz / 32 = 500 kHz, a compare match every
 * 125 counts: 4000 interrupts a second, each a half period of the tone. */
#define PRESCALE_32 ((1 << CS21) | (1 << CS20))
#define TOP (F_CPU / 32 / (2 * BEEP_HZ) - 1)
#define HALVES_PER_MS (2 * BEEP_HZ / 1000)

static volatile uint8_t beeps_left;
static volatile uint16_t halves_left; /* of the tone or of the silence after it */
static volatile uint8_t sounding;

ISR(TIMER2_COMPA_vect)
{
    if (sounding)
        PINB = 1 << PIN_BUZZER; /* writing a 1 to PINx toggles the pin */
    if (--halves_left)
        return;
    if (sounding) {
        sounding = 0;
        PORTB &= (uint8_t) ~(1 << PIN_BUZZER);
        if (--beeps_left) {
            halves_left = BEEP_OFF_MS * HALVES_PER_MS;
            return;
        }
        TCCR2B = 0; /* the last beep is over */
        return;
    }
    sounding = 1;
    halves_left = BEEP_ON_MS * HALVES_PER_MS;
}

void beep_init(void)
{
    DDRB |= 1 << PIN_BUZZER;
    PORTB &= (uint8_t) ~(1 << PIN_BUZZER);
    TCCR2A = 1 << WGM21; /* CTC, top OCR2A */
    TCCR2B = 0;
    OCR2A = TOP;
    TIMSK2 = 1 << OCIE2A;
}

void beep_start(uint8_t count)
{
    if (!count)
        return;
    TCCR2B = 0;
    PORTB &= (uint8_t) ~(1 << PIN_BUZZER);
    beeps_left = count;
    sounding = 1;
    halves_left = BEEP_ON_MS * HALVES_PER_MS;
    TCNT2 = 0;
    TIFR2 = 1 << OCF2A;
    TCCR2B = PRESCALE_32;
}
