/*
 * Takes back a serial reader found again by its identity, in two steps. openAgain() finds the
 * port, checks that it is a terminal, that no connection of this library has it and that no other
 * program holds it, and then opens it. takeBackLine() or takeBackPn532() then sends one identify
 * on that line and keeps the line only when the answer is the one asked for. Each failure closes
 * what was opened and puts the reason in why.
 */
#include "takeback.h"

#include "chipprobe.h"
#include "holders.h"
#include "probe.h"
#include "rfdll.h"

namespace rfdll {

namespace {

// The port with identity found, free by the rules of auto_open, and opened;
// no line, and why, where not. Nothing is sent.
TakeBack openAgain(const ReaderIdentity &identity, const std::function<bool(const std::string &device)> &ours)
{
    // The checks run from the cheapest and least intrusive to the most, and each one that fails
    // returns with why set and no line.
    TakeBack back;
    const std::optional<std::string> node = findSerial(identity);
    if (!node) {
        back.why = "no " + describe(identity);
        return back;
    }
    back.path = *node;
    const DeviceCheck check = checkDevice(*node);
    if (check.id.empty()) {
        back.why = *node + " is not a serial device" + (check.why.empty() ? "" : ": " + check.why);
        return back;
    }
    // The device id is recorded even when a later check fails.
    back.device = check.id;
    if (ours && ours(check.id)) {
        back.why = *node + " is open in another connection of this program";
        return back;
    }
    // Only the result for the one node asked about is looked at; a holder with a pid reads ", by
    // <holder>", and one without reads ", <holder>".
    if (const std::optional<Holder> holder = findHolders({*node}).front()) {
        back.why = *node + " is held by another program" + (holder->pid ? ", by " : ", ") + describe(*holder);
        return back;
    }
    OpenError error = OpenError::None;
    std::string why;
    OwnedLine line(openLine(*node, error, why));
    if (line.get() == kNoLine) {
        // OpenError::Held means another program holds the port, the same case as a holder found
        // above; any other error is reported as an open failure with its reason.
        back.why = *node + (error == OpenError::Held ? " is held by another program: " : " cannot be opened: ") + why;
        return back;
    }
    back.line = std::move(line);
    return back;
}

// Why what answered on node is not the PN532 a take-back looks for.
std::string notPn532(const std::string &node, const Exchange &x)
{
    // The answer to identify is checked first, so a reader of this library's own protocol is named
    // as such rather than as a silent port.
    if (isIdentity(x))
        return node + " answered identify as a reader of our protocol, not a PN532";
    if (x.state == Exchange::State::Failed && x.error == RFDLL_E_TIMEOUT)
        return node + " did not answer the PN532 probe in time";
    if (x.state == Exchange::State::Failed && x.error == RFDLL_E_IO)
        return node + " hung up";
    const std::string detail = x.other ? x.other->detail() : std::string();
    return node + " did not answer as a PN532" + (detail.empty() ? "" : " (" + detail + ")");
}

}  // namespace

TakeBack takeBackLine(const ReaderIdentity &identity, std::uint16_t seq, Clock::time_point deadline,
                      const std::function<bool(const std::string &device)> &ours)
{
    TakeBack back = openAgain(identity, ours);
    if (back.line.get() == kNoLine)
        return back;
    OwnedLine line = std::move(back.line);
    const std::string *const node = &back.path;
    std::vector<Exchange> one;
    // The identify uses the number after the caller's seq, wrapping in 16 bits, so 65535 is
    // followed by 0.
    one.emplace_back(line.get(), *node, static_cast<std::uint16_t>(seq + 1), rfproto::kIdentify);
    one.back().earlierUnknown = true;  // a port just opened: what is on it is no answer of ours
    exchangeAll(one, deadline);
    if (!isIdentity(one.front())) {
        // Closes the port before returning, so a port that is not this reader is left as it was
        // found.
        line.reset();
        const Exchange &x = one.front();
        back.why = *node + (x.state == Exchange::State::Failed && x.error == RFDLL_E_TIMEOUT
                                ? " did not answer identify in time"
                            : x.state == Exchange::State::Failed && x.error == RFDLL_E_IO
                                ? " hung up"
                                : " answered identify, but not as this reader");
        return back;
    }
    back.line = std::move(line);
    // The sequence number the exchange holds after it is done.
    back.seq = one.front().seq;
    return back;
}

// The chip is asked as the probe asks (identify, and the PN532 probe beside
// it), so that a reader of our protocol on the port is told from a PN532.
TakeBack takeBackPn532(const ReaderIdentity &identity, Clock::time_point deadline,
                       const std::function<bool(const std::string &device)> &ours)
{
    std::unique_ptr<OtherProtocol> probe = chipProbe();
    if (!probe)
        return {OwnedLine(), {}, {}, 0, "this build drives no PN532"};
    TakeBack back = openAgain(identity, ours);
    if (back.line.get() == kNoLine)
        return back;
    OwnedLine line = std::move(back.line);
    std::vector<Exchange> one;
    // The sequence number is fixed at 1 because takeBackPn532() takes no seq.
    one.emplace_back(line.get(), back.path, std::uint16_t{1}, rfproto::kIdentify);
    one.back().earlierUnknown = true;
    one.back().alsoAsk(std::move(probe));
    exchangeAll(one, deadline);
    const Exchange &x = one.front();
    // Only an answer to the PN532 probe counts: an answer to identify, a timeout or a hang-up each
    // gets its own reason from notPn532().
    if (x.state != Exchange::State::OtherAnswered) {
        back.why = notPn532(back.path, x);
        return back;
    }
    // The firmware must match the identity's exactly, so that a different PN532 on the same port
    // is not taken.
    if (const std::string firmware = x.other->version(); firmware != identity.firmware) {
        back.why = back.path + " has a PN532 with another firmware (" + firmware + ", not " + identity.firmware + ")";
        return back;
    }
    back.line = std::move(line);
    return back;
}

}  // namespace rfdll
