/* The buzzer: a passive one, driven with a square wave that timer 2 makes. */
#ifndef BEEP_H
#define BEEP_H

#include <stdint.h>

/* The tone and its rhythm: each beep is BEEP_ON_MS of a BEEP_HZ tone, then
 * BEEP_OFF_MS of silence. */
#define BEEP_HZ 2000
#define BEEP_ON_MS 100
#define BEEP_OFF_MS 100

void beep_init(void);
/* Starts count beeps at once, in place of any still sounding, and returns. */
void beep_start(uint8_t count);

#endif
