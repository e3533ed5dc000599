// rfnfcbridge: libnfc for one connection of the reader library, in a
// process of its own, so that whatever libnfc does (abort, loop for ever,
// wait past every deadline) happens outside the library's host. The library
// starts it with its socket on descriptor 3 and a pipe on standard error,
// asks over the socket (messages.h), and ends it when it no longer needs it.
// It ends by itself when the socket reaches its end or the process that
// started it has gone.
#include "messages.h"
#include "nfc.h"
#include "rfdll.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace rfdll;

// How long closing the device may take once the library has gone: a chip
// that never lets libnfc finish does not keep the bridge for ever.
constexpr unsigned kOrphanSeconds = 3;

void send(const bridge::Reply &reply)
{
    const std::string m = bridge::encode(reply);
    ::send(bridge::kSocketFd, m.data(), m.size(), MSG_NOSIGNAL);
}

bridge::Reply list()
{
    std::string note;
    const std::vector<std::string> found = nfc::usbReaders(note);
    bridge::Reply r{RFDLL_OK, note};
    for (const std::string &c : found)
        r.text += "\n" + c;
    return r;
}

bridge::Reply open(std::unique_ptr<nfc::Reader> &reader, const bridge::Request &rq)
{
    if (reader)
        return {RFDLL_E_INTERNAL, "a device is open already"};
    std::string why;
    reader = nfc::Reader::open(rq.text, rq.timeoutMs, why);
    if (!reader)
        return {RFDLL_E_NO_READER, why};
    return {RFDLL_OK, reader->name() + "\n" + reader->firmware()};
}

// Carries out one request; false once the bridge is to end.
bool serve(std::unique_ptr<nfc::Reader> &reader, const bridge::Request &rq)
{
    switch (rq.op) {
    case bridge::Op::Open: {
        const bridge::Reply r = open(reader, rq);
        send(r);
        return r.code == RFDLL_OK;  // a bridge that opened nothing has nothing more to do
    }
    case bridge::Op::Field: {
        if (!reader) {
            send({RFDLL_E_INTERNAL, "no device is open"});
            return true;
        }
        const nfc::Result r = reader->setField(rq.flag != 0, rq.timeoutMs);
        send({r.code, r.words});
        return true;
    }
    case bridge::Op::Card: {
        if (!reader) {
            send({RFDLL_E_INTERNAL, "no device is open"});
            return true;
        }
        std::string card;
        const nfc::Result r = reader->findCard(rq.timeoutMs, card);
        send({r.code, r.code == RFDLL_OK ? card : r.words});
        return true;
    }
    case bridge::Op::Close:
        reader.reset();  // libnfc puts the chip to sleep
        send({RFDLL_OK, {}});
        return false;
    case bridge::Op::List:
        send(list());
        return true;  // and stays for the open of one of them
    }
    send({RFDLL_E_INTERNAL, "an unknown request"});
    return true;
}

// The library's process, as it was when it started the bridge.
pid_t gParent = 0;

// SIGTERM: the parent's death, or the end of the thread that started the
// bridge while its process goes on, which is no reason to stop. Once the
// parent has gone, the socket is shut, so that the wait for the next request
// (now, or one about to start) ends.
void onTerm(int)
{
    const int saved = errno;
    if (::getppid() != gParent)
        ::shutdown(bridge::kSocketFd, SHUT_RDWR);
    errno = saved;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    gParent = static_cast<pid_t>(std::atol(argv[1]));
    struct sigaction term {};
    term.sa_handler = onTerm;
    term.sa_flags = SA_RESTART;  // libnfc's own calls go on as if nothing had come
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);  // a library that has stopped reading our standard error
    if (::getppid() != gParent)
        return 0;

    // Each request is waited for in recv() itself: no poll() before it, one
    // system call fewer in every round trip.
    std::unique_ptr<nfc::Reader> reader;
    for (;;) {
        char m[bridge::kMaxMessage];
        const ssize_t n = ::recv(bridge::kSocketFd, m, sizeof m, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the library has let us go, or has gone
        const std::optional<bridge::Request> rq =
            bridge::decodeRequest(std::string_view(m, static_cast<std::size_t>(n)));
        if (!rq || !serve(reader, *rq))
            return 0;
    }
    alarm(kOrphanSeconds);
    reader.reset();
    return 0;
}
