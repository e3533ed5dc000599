#include "probe.h"

#include "chipprobe.h"
#include "rfdll.h"
#include "trace.h"

#include <algorithm>
#include <cstdlib>

namespace rfdll {

bool isIdentity(const Exchange &x)
{
    const auto &p = x.reply.payload;
    // Our identity, and what a reader may add after it (docs/protocol.md).
    return x.state == Exchange::State::Replied && p.size() >= 1 + sizeof rfproto::kIdentity && p[0] == rfproto::kOk &&
           std::equal(std::begin(rfproto::kIdentity), std::end(rfproto::kIdentity), p.begin() + 1);
}

namespace {

bool isReader(const Exchange &x) { return isIdentity(x) || x.state == Exchange::State::OtherAnswered; }

// The winner: the lowest port with a reader of either kind, once every port
// before it has finished without one.
std::ptrdiff_t winner(const std::vector<Exchange> &probes)
{
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (isReader(probes[i]))
            return static_cast<std::ptrdiff_t>(i);
        if (!probes[i].finished())
            return -1;
    }
    return -1;
}

PortState stateOf(OpenError error)
{
    switch (error) {
    case OpenError::NoPermission:
        return PortState::NoPermission;
    case OpenError::Held:
        return PortState::Held;
    case OpenError::NotATerminal:
        return PortState::NotADevice;
    default:
        return PortState::CannotOpen;
    }
}

void outcome(PortReport &r, const Exchange &x, int timeoutMs)
{
    if (isIdentity(x)) {
        r.state = PortState::Reader;
        return;
    }
    if (x.state == Exchange::State::OtherAnswered) {
        r.state = PortState::Pn532;
        r.detail = x.other->detail();
        return;
    }
    switch (x.state) {
    case Exchange::State::Replied:
        r.state = PortState::NotAReader;
        r.detail = "its reply to identify was not a reader's";
        return;
    case Exchange::State::Failed:
        break;
    default:
        r.state = PortState::NotWaitedFor;
        return;
    }
    switch (x.error) {
    case RFDLL_E_TIMEOUT:
        r.state = PortState::Silent;
        r.detail = "nothing within " + std::to_string(timeoutMs) + " ms";
        return;
    case RFDLL_E_IO:
        r.state = PortState::Gone;
        r.detail = "hung up, or an I/O error";
        return;
    default:
        r.state = PortState::NotAReader;
        r.detail = x.error == RFDLL_E_BAD_REPLY ? "it sent noise, or frames that were no reply" : "it refused identify";
        if (x.other && !x.other->detail().empty())
            r.detail += "; " + x.other->detail();
    }
}

}  // namespace

const char *stateName(PortState state)
{
    switch (state) {
    case PortState::Absent:
        return "absent";
    case PortState::NotADevice:
        return "not a serial device";
    case PortState::SameAsEarlier:
        return "the same port as an earlier one";
    case PortState::NoPermission:
        return "no permission";
    case PortState::Held:
        return "held by another program";
    case PortState::CannotOpen:
        return "cannot be opened";
    case PortState::Silent:
        return "no reply";
    case PortState::NotAReader:
        return "not a reader";
    case PortState::Gone:
        return "gone";
    case PortState::NotWaitedFor:
        return "not waited for (a lower port has the reader)";
    case PortState::Reader:
        return "reader found";
    case PortState::Pn532:
        return "PN532 found";
    }
    return "?";
}

namespace {

// One candidate port, from the look at its path to its verdict.
struct Candidate {
    PortReport report;
    bool ask = false;                // a device first seen here, and not held: it is asked
    std::optional<KnownLine> known;  // the caller's own line to it, asked over
    OwnedLine line;                  // the line opened to it here, closed unless handed on
    std::ptrdiff_t probe = -1;       // its exchange in the round

    Line asked() const { return known ? known->line : line.get(); }
};

// What each path names: each device once, at its first place in the list
// (a link and its target are one port).
std::vector<Candidate> look(const std::vector<std::string> &paths)
{
    std::vector<Candidate> all(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        PortReport &r = all[i].report;
        r.path = paths[i];
        const DeviceCheck check = checkDevice(paths[i]);
        r.device = check.id;
        if (check.id.empty()) {
            r.state = check.exists ? PortState::NotADevice : PortState::Absent;
            r.detail = check.why;
            continue;
        }
        const auto earlier = all.begin() + static_cast<std::ptrdiff_t>(i);
        const auto same = std::find_if(all.begin(), earlier,
                                       [&](const Candidate &c) { return c.ask && c.report.device == check.id; });
        if (same != earlier) {
            r.state = PortState::SameAsEarlier;
            r.detail = "as " + same->report.path;
            continue;
        }
        all[i].ask = true;
    }
    return all;
}

void useKnownLines(std::vector<Candidate> &all,
                   const std::function<std::optional<KnownLine>(const std::string &)> &known)
{
    if (!known)
        return;
    for (Candidate &c : all)
        if (c.ask)
            c.known = known(c.report.device);
}

// Ports another program has are left alone. Where some processes could not
// be looked into, the ports no sign names are still asked (as another user's
// program may not be named otherwise), and the trace says so.
void markHolders(std::vector<Candidate> &all)
{
    std::vector<std::string> paths;
    for (const Candidate &c : all)
        if (c.ask && !c.known)
            paths.push_back(c.report.path);
    const HolderLook look = lookForHolders(paths);
    const std::string unchecked = uncheckedNote(look.unchecked);
    std::size_t next = 0;
    for (Candidate &c : all) {
        if (!c.ask || c.known)
            continue;
        if (const std::optional<Holder> &holder = look.holders[next++]) {
            c.ask = false;
            c.report.state = PortState::Held;
            c.report.holder = holder;
            c.report.detail = (holder->pid ? "by " : "") + describe(*holder);
        } else if (!unchecked.empty()) {
            c.report.unchecked = unchecked;
            traceNote(c.report.path, "no sign of another program, but " + unchecked);
        }
    }
}

void openLines(std::vector<Candidate> &all)
{
    for (Candidate &c : all) {
        if (!c.ask || c.known)
            continue;
        OpenError error = OpenError::None;
        c.line = OwnedLine(openLine(c.report.path, error, c.report.detail));
        if (c.line.get() == kNoLine) {
            c.ask = false;
            c.report.state = stateOf(error);
        }
    }
}

// Whether every line the caller lent has its answer (or has failed) where
// a late one would do harm. A lent line goes back to its connection after
// the probe, and an answer still on its way reaches that connection's next
// command: a reader of ours numbers its replies, so the late one is told and
// skipped; but a PN532's frames carry no number, and libnfc would take the
// probe's late reply to SAMConfiguration or GetFirmwareVersion for the reply
// to its own command.
bool lentLinesAnswered(const std::vector<Candidate> &all, const std::vector<Exchange> &probes)
{
    return std::all_of(all.begin(), all.end(), [&probes](const Candidate &c) {
        return !c.known || c.known->tellsLateAnswers || c.probe < 0 ||
               probes[static_cast<std::size_t>(c.probe)].finished();
    });
}

// Identify to every port asked, and the PN532 probe beside it, in one round.
// With keepWinner the round ends once the winner is certain and every lent
// line that needs it has its answer.
std::vector<Exchange> askAll(std::vector<Candidate> &all, Clock::time_point deadline, bool keepWinner)
{
    std::vector<Exchange> probes;
    probes.reserve(all.size());
    for (Candidate &c : all) {
        if (!c.ask)
            continue;
        if (c.known)
            dropInput(c.known->line);
        c.probe = static_cast<std::ptrdiff_t>(probes.size());
        probes.emplace_back(c.asked(), c.report.path, c.known ? c.known->seq : std::uint16_t{1}, rfproto::kIdentify);
        probes.back().earlierUnknown = !c.known;
        if (std::unique_ptr<OtherProtocol> other = chipProbe())
            probes.back().alsoAsk(std::move(other));
    }
    exchangeAll(probes, deadline, [keepWinner, &all](const std::vector<Exchange> &x) {
        return keepWinner && winner(x) >= 0 && lentLinesAnswered(all, x);
    });
    return probes;
}

// The verdicts, and the port chosen: its line handed to the caller when
// keepWinner asks for it; every other line opened here is closed with its
// candidate.
void judge(std::vector<Candidate> &all, const std::vector<Exchange> &probes, int timeoutMs, bool keepWinner,
           ProbeResult &result)
{
    for (std::size_t i = 0; i < all.size(); ++i) {
        Candidate &c = all[i];
        if (c.probe < 0)
            continue;
        const Exchange &x = probes[static_cast<std::size_t>(c.probe)];
        outcome(c.report, x, timeoutMs);
        const bool found = c.report.state == PortState::Reader || c.report.state == PortState::Pn532;
        if (result.chosen >= 0 || !found)
            continue;
        result.chosen = static_cast<std::ptrdiff_t>(i);
        result.seq = x.seq;
        result.firmware = x.other ? x.other->version() : std::string();
        result.known = c.known.has_value();
        if (keepWinner)
            result.line = std::move(c.line);
    }
    result.ports.reserve(all.size());
    for (Candidate &c : all)
        result.ports.push_back(std::move(c.report));
}

}  // namespace

ProbeResult probePorts(const std::vector<std::string> &paths, const Budget &budget,
                       const std::function<std::optional<KnownLine>(const std::string &device)> &known, bool keepWinner)
{
    std::vector<Candidate> all = look(paths);
    useKnownLines(all, known);
    markHolders(all);
    openLines(all);
    // The timeout is for the readers to answer: it starts once every port
    // has been looked at and opened (on a busy system with many processes
    // the look for holders takes a while), when the requests go out.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget.timeoutMs);
    const std::vector<Exchange> probes = askAll(all, deadline, keepWinner);
    ProbeResult result;
    judge(all, probes, budget.timeoutMs, keepWinner, result);
    return result;
}

}  // namespace rfdll
