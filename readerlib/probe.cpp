#include "probe.h"

#include "rfdll.h"
#include "settings.h"
#include "trace.h"

#include <algorithm>
#include <cstdlib>

#if RFDLL_NFC
#include "chipprobe.h"
#endif

namespace rfdll {
namespace {

bool isIdentity(const Exchange &x)
{
    const auto &p = x.reply.payload;
    return x.state == Exchange::State::Replied && p.size() == 1 + sizeof rfproto::kIdentity &&
           p[0] == rfproto::kOk && std::equal(std::begin(rfproto::kIdentity), std::end(rfproto::kIdentity), p.begin() + 1);
}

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

int timeoutMs()
{
    return recentSettings().timeoutMs;
}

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

ProbeResult probePorts(const std::vector<std::string> &paths, Clock::time_point deadline,
                       const std::function<std::optional<KnownLine>(const std::string &device)> &known,
                       bool keepWinner)
{
    ProbeResult result;
    result.ports.resize(paths.size());
    const int timeoutMs = remainingMs(deadline);
    // The deadline is for the readers to answer: it starts once every port
    // has been looked at and opened (on a busy system with many processes
    // the look for holders takes a while), when the requests go out.
    const Clock::duration wait = deadline - Clock::now();

    // Each device once, at its first place in the list (a link and its
    // target are one port).
    struct Asked {
        std::size_t index;
        std::string device;
        bool known = false;
    };
    std::vector<Asked> asked;
    std::vector<KnownLine> knownLines;
    std::vector<std::string> toOpen;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        PortReport &r = result.ports[i];
        r.path = paths[i];
        const DeviceCheck check = checkDevice(paths[i]);
        r.device = check.id;
        if (check.id.empty()) {
            r.state = check.exists ? PortState::NotADevice : PortState::Absent;
            r.detail = check.why;
            continue;
        }
        const auto same = std::find_if(asked.begin(), asked.end(), [&](const Asked &a) { return a.device == check.id; });
        if (same != asked.end()) {
            r.state = PortState::SameAsEarlier;
            r.detail = "as " + paths[same->index];
            continue;
        }
        Asked a{i, check.id};
        if (known) {
            if (const std::optional<KnownLine> line = known(check.id)) {
                a.known = true;
                knownLines.push_back(*line);
            }
        }
        if (!a.known)
            toOpen.push_back(paths[i]);
        asked.push_back(std::move(a));
    }
    const std::vector<std::optional<Holder>> holders = findHolders(toOpen);

    std::vector<Exchange> probes;
    std::vector<std::size_t> where;  // index into asked
    std::size_t nextKnown = 0, nextHolder = 0;
    for (std::size_t k = 0; k < asked.size(); ++k) {
        const Asked &a = asked[k];
        PortReport &r = result.ports[a.index];
        Line line = kNoLine;
        std::uint16_t seq = 1;
        if (a.known) {
            line = knownLines[nextKnown].line;
            seq = knownLines[nextKnown].seq;
            ++nextKnown;
            dropInput(line);
        } else {
            if (const std::optional<Holder> &holder = holders[nextHolder++]) {
                r.state = PortState::Held;
                r.holder = holder;
                r.detail = (holder->pid ? "by " : "") + describe(*holder);
                continue;
            }
            OpenError error = OpenError::None;
            line = openLine(paths[a.index], error, r.detail);
            if (line == kNoLine) {
                r.state = stateOf(error);
                if (r.state == PortState::NoPermission)
                    r.detail += "; you need to be in the port's group (usually dialout), or ask for access with "
                                "Setup Driver";
                continue;
            }
        }
        probes.emplace_back(line, paths[a.index], seq, rfproto::kIdentify);
        probes.back().earlierUnknown = !a.known;
#if RFDLL_NFC
        probes.back().alsoAsk(std::make_unique<ChipProbe>());
#endif
        where.push_back(k);
    }

    deadline = Clock::now() + wait;
    exchangeAll(probes, deadline, [keepWinner](const std::vector<Exchange> &all) {
        return keepWinner && winner(all) >= 0;
    });

    for (std::size_t i = 0; i < probes.size(); ++i) {
        PortReport &r = result.ports[asked[where[i]].index];
        outcome(r, probes[i], timeoutMs);
        if (result.chosen < 0 && (r.state == PortState::Reader || r.state == PortState::Pn532)) {
            result.chosen = static_cast<std::ptrdiff_t>(asked[where[i]].index);
            result.line = probes[i].line;
            result.seq = probes[i].seq;
            result.known = asked[where[i]].known;
        }
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const bool keep = keepWinner && probes[i].line == result.line && result.chosen >= 0;
        if (!asked[where[i]].known && !keep)
            closeLine(probes[i].line);
    }
    if (!keepWinner && result.chosen >= 0 && !result.known)
        result.line = kNoLine;  // closed above
    return result;
}

}  // namespace rfdll
