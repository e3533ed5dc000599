// "Test this reader": on a port where a reader answered, each step of a
// short session with its outcome. A reader of our protocol gets power on, a
// beep, its card where it has the card command, and power off; an NFC
// reader, through the library's NFC bridge (never libnfc in this process),
// its field on, a few seconds for a card (UID, ATQA, SAK), field off.
#ifndef PORTSETUP_READERTEST_H
#define PORTSETUP_READERTEST_H

#include "portsurvey.h"

#include <string>
#include <vector>

namespace portsetup {

struct TestStep {
    std::string what;  // "power on"
    bool ok = false;
    std::string outcome;  // "OK", "no card within 5 s", ...
};

struct ReaderTest {
    std::vector<TestStep> steps;
    std::string verdict;  // one line: how it went, and what to do
};

// Whether the port has a reader to test (one answered there).
bool testable(const Port &port);

// Tests the reader on port, waiting up to cardWaitMs for a card.
ReaderTest testReader(const Port &port, const Context &context, int cardWaitMs = 5000);

}  // namespace portsetup

#endif  // PORTSETUP_READERTEST_H
