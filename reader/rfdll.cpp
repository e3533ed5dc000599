/*
 * Defines the process's reader handle, -1 before any connect.
 */
#include "rfdll.h"

int32_t readerHandle = -1;
