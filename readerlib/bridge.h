// The library's side of the NFC bridge (nfcbridge/): the program that runs
// libnfc for one connection, started from the library's own folder, spoken
// to over a socket pair, and never waited for past a deadline.
#ifndef RFDLL_BRIDGE_H
#define RFDLL_BRIDGE_H

#include "nfcbridge/messages.h"
#include "serialline.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace rfdll {

class Bridge {
public:
    // How a call ended: the bridge's reply; the deadline, at which the bridge
    // was killed; or the bridge's own end (why says how: "libnfc ended by
    // signal 6 (Aborted) during PowerDown").
    struct Call {
        enum class End { Replied, TimedOut, Ended } end = End::Ended;
        bridge::Reply reply;
        std::string why;
    };

    // Starts the bridge; what libnfc writes to its standard error goes to
    // the trace under port. Nothing, with why, when it cannot.
    static std::unique_ptr<Bridge> start(const std::string &port, std::string &why);
    // In the process that started it: killed and reaped if it still runs.
    // In a child forked meanwhile: only the child's copies of its
    // descriptors are closed, and the parent's bridge goes on.
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Asks, and waits for the reply until deadline. Once it has timed out or
    // ended, the bridge is gone (killed and reaped) and every later call
    // ends at once. during names the request for the trace.
    Call call(const bridge::Request &request, Clock::time_point deadline, const std::string &during);
    // The same in two steps, so that the bridge works while the caller does
    // something else: the request sent now, its reply waited for later.
    void post(const bridge::Request &request);
    Call await(Clock::time_point deadline, const std::string &during);
    // Waits until deadline for the bridge to end by itself (after Close or
    // List), then kills it.
    void finish(Clock::time_point deadline);
    bool inherited() const;
    // Reaps the bridges that were killed and had not ended a moment after
    // (inside a USB transfer the kernel finishes first), as far as they have
    // ended by now; never waits.
    static void reapStopped();
    // This bridge may hold a USB reader: killed, it is waited for only a
    // moment, and reaped later if it has not ended by then.
    void mayHoldUsb() { m_usb = true; }

private:
    Bridge(pid_t pid, int pidfd, int socket, int errors, std::string port);
    void readErrors();
    void traceErrorLine(std::string line);
    // Waits (until deadline, then kills) for it to end, reaps it, and says how it ended.
    std::string reap(Clock::time_point deadline);
    Call ended(const std::string &during, Clock::time_point deadline);
    void closeDescriptors();

    pid_t m_pid;
    int m_pidfd;  // -1 where the kernel has none
    int m_socket;
    int m_errors;  // its standard error, -1 once at its end
    const std::string m_port;
    const pid_t m_owner;
    bool m_gone = false;         // reaped
    bool m_unsent = false;       // the last request could not be sent
    bool m_usb = false;          // see mayHoldUsb
    std::string m_partial;       // a line of its standard error, not yet ended
    unsigned m_tracedLines = 0;  // of its standard error since the last request
};

}  // namespace rfdll

#endif  // RFDLL_BRIDGE_H
