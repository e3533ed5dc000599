// How long one call of the library may take. The budget is made once, where
// the call comes in (exports.cpp), from the timeout of the call's settings,
// and handed down to every wait of the call: no layer below reads the
// settings again.
//
// A reader has the timeout T to answer a request. A call that asks a reader
// once is over within T + 50 ms (callBound): libnfc takes a few milliseconds
// more than T to give up a command, and killing and reaping a bridge that is
// late takes a few. auto_open probes every port with T to answer and may then
// open a reader through libnfc: it is over within twice a call's bound and
// 100 ms (openBound). A command that has to take a PN532 back opens it
// through libnfc again, which does not fit in a call's bound: that call has
// auto_open's.
#ifndef RFDLL_BUDGET_H
#define RFDLL_BUDGET_H

#include "serialline.h"

#include <chrono>

namespace rfdll {

std::chrono::milliseconds callBound(int timeoutMs);
std::chrono::milliseconds openBound(int timeoutMs);

struct Budget {
    // A call of turn_on, turn_off, dv_beep or closecomm that starts now.
    static Budget call(int timeoutMs, Clock::time_point start);
    // An auto_open (or a survey of the ports as auto_open makes it) that starts now.
    static Budget open(int timeoutMs, Clock::time_point start);

    // The same call once it opens its reader through libnfc again (a PN532's
    // take-back): auto_open's, from the same start.
    Budget reopened() const { return open(timeoutMs, start); }
    // Until when opening a reader again may take, leaving a request's whole
    // wait (a call's) before end.
    Clock::time_point reopenBy() const;

    // T: how long the reader has to answer each request, and libnfc each of
    // its commands; the trace says it.
    int timeoutMs = 0;
    Clock::time_point start;
    // start + T: when the answers of a reader of our protocol are due.
    Clock::time_point replyBy;
    // When every wait of the call is over, whatever the reader does: its
    // bound, less what stopping a late bridge and letting the ports go takes.
    Clock::time_point end;
};

}  // namespace rfdll

#endif  // RFDLL_BUDGET_H
