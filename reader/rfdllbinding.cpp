/*
 * Defines the reader handle and the count of library calls under way, shared by the whole process.
 */
#include "rfdllbinding.h"

int32_t readerHandle = -1;

std::atomic<int> reader::detail::callsUnderway{0};
