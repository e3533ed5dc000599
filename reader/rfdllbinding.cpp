#include "rfdllbinding.h"

int32_t readerHandle = -1;
