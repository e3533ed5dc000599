/*
 * Runs a short session on a surveyed port and records each step's outcome. testReader picks the
 * path: a port with an NFC entry or a PN532 state goes through the library's NFC bridge in
 * testNfc, any other reader through the protocol link in testOurs. Each test collects TestSteps in
 * order and ends with a one-line verdict that depends on whether every step succeeded. refused
 * builds a test that has no steps, only the verdict, for when nothing can be tried.
 */
#include "readertest.h"

#include "bridge.h"
#include "card.h"
#include "codes.h"
#include "frame.h"
#include "link.h"
#include "rfdll.h"
#include "serialline.h"

#include <chrono>
#include <cstdio>

namespace portsetup {
namespace {

using rfdll::PortState;

// RFDLL_OK reads as "OK"; any other code is shown by its library name.
std::string outcomeOf(std::int32_t code) { return code == RFDLL_OK ? "OK" : rfdll::codeName(code); }

ReaderTest refused(const std::string &why) { return ReaderTest{{}, why}; }

// Opens the port itself. When it cannot, the verdict tells a port held by another program apart
// from one that cannot be opened at all. Power on, beep, card and power off run in that order and
// do not stop at a failed step, so power off is still sent after a failed power on.
ReaderTest testOurs(const Port &port, const Context &context)
{
    rfdll::OpenError error = rfdll::OpenError::None;
    std::string why;
    rfdll::OwnedLine line(rfdll::openLine(port.report.path, error, why));
    if (line.get() == rfdll::kNoLine)
        return refused(error == rfdll::OpenError::Held
                           ? "Not tested: another program (rwrf, or one like it) has the port now. Close its "
                             "connection, then test again."
                           : "Not tested: the port cannot be opened (" + printable(why) + ").");
    // The line moves into the link on the next line, so its handle is copied first: readCard works
    // on the raw line, not through the link.
    const rfdll::Line raw = line.get();
    std::unique_ptr<rfdll::Link> link = rfdll::protocolLink(std::move(line), port.report.path, 1);
    ReaderTest t;
    // Each command gets a fresh budget of context.timeoutMs counted from now, not a share of one
    // budget for the whole test. what labels both the step and the link's message; the result is
    // appended as a step and also returned.
    const auto step = [&](const char *what, std::uint8_t cmd, std::vector<std::uint8_t> payload = {}) {
        const rfdll::Budget budget = rfdll::Budget::call(context.timeoutMs, rfdll::Clock::now());
        const rfdll::Link::Result r = link->command(cmd, payload, std::string(what) + ", reader test", budget);
        t.steps.push_back({what, r.code == RFDLL_OK, outcomeOf(r.code)});
        return r.code == RFDLL_OK;
    };
    step("power on", rfproto::kPowerOn);
    step("beep", rfproto::kBeep, {1});
    const rfdll::CardAnswer card =
        rfdll::readCard(raw, port.report.path, 100, rfdll::Clock::now() + std::chrono::milliseconds(context.timeoutMs));
    // A card is a success step with its UID, and so is an empty field. RFDLL_E_NOT_SUPPORTED adds
    // no step at all, so a reader without the card command is not marked down.
    if (card.code == RFDLL_OK)
        t.steps.push_back({"card", true, "UID " + rfdll::uidText(card.uid)});
    else if (card.code == RFDLL_E_REFUSED && card.noCard)
        t.steps.push_back({"card", true, "no card in the field"});
    else if (card.code != RFDLL_E_NOT_SUPPORTED)
        t.steps.push_back({"card", false, outcomeOf(card.code)});
    step("power off", rfproto::kPowerOff);
    link->letGo();
    // all_of is true on an empty list, but power on, beep and power off always add a step here.
    const bool all = std::all_of(t.steps.begin(), t.steps.end(), [](const TestStep &s) { return s.ok; });
    t.verdict = all ? "The reader on " + printable(port.report.path) + " did all that was asked."
                    : "The reader on " + printable(port.report.path) +
                          " answered, but not to all: check its power supply and cable, then test again.";
    return t;
}

// Uses the name libnfc gave the reader; without an NFC entry a PN532 is addressed as pn532_uart on
// its device path. Only an NFC entry with an empty name leaves connstring empty, since the uart
// form always has its prefix. The bridge is asked to open, switch the field on, look for a card,
// switch the field off and close, then finish.
ReaderTest testNfc(const Port &port, const Context &context, int cardWaitMs)
{
    const std::string connstring = port.nfc ? port.nfc->name : "pn532_uart:" + port.report.path;
    if (connstring.empty())
        return refused("Not tested: libnfc did not list this reader, so it cannot be opened by name.");
    std::string why;
    std::unique_ptr<rfdll::Bridge> bridge = rfdll::Bridge::start(port.report.path, why);
    if (!bridge)
        return refused("Not tested: the library's NFC bridge did not start (" + printable(why) + ").");
    ReaderTest t;
    // Sends one request with the context's timeout, except that a card request takes waitMs as its
    // own wait. The reply deadline is waitMs plus twice the timeout plus one second: a 5000 ms
    // card wait with a 1000 ms timeout gives 5000 + 2000 + 1000 = 8000 ms. A call with no reply is
    // recorded here as a failed step and yields nothing; a reply is returned for the caller to
    // record.
    const auto ask = [&](const char *what, rfdll::bridge::Op op, std::uint8_t flag, const std::string &text,
                         int waitMs) {
        rfdll::bridge::Request rq{op, flag, context.timeoutMs, text};
        if (op == rfdll::bridge::Op::Card)
            rq.timeoutMs = waitMs;
        const auto deadline = rfdll::Clock::now() + std::chrono::milliseconds(waitMs + 2 * context.timeoutMs + 1000);
        const rfdll::Bridge::Call c = bridge->call(rq, deadline, what);
        if (c.end != rfdll::Bridge::Call::End::Replied) {
            t.steps.push_back({what, false, c.end == rfdll::Bridge::Call::End::TimedOut ? "no reply" : c.why});
            return std::optional<rfdll::bridge::Reply>();
        }
        return std::optional<rfdll::bridge::Reply>(c.reply);
    };
    const auto opened = ask("open", rfdll::bridge::Op::Open, 0, connstring, 2 * context.timeoutMs);
    // A failed open ends the test with the "Not tested" verdict. It adds the reply's text when a
    // reply came; when none came, ask has already recorded the failed open.
    if (!opened || opened->code != RFDLL_OK) {
        t.verdict = "Not tested: libnfc could not open " + printable(connstring) +
                    (opened ? " (" + printable(opened->text) + ")" : "") +
                    ". Another program may have it (pcscd takes some USB readers).";
        return t;
    }
    // Records the step only when a reply came, since ask records the missing ones. It returns true
    // only for an OK reply, so the card is looked for only once the field is on.
    const auto field = [&](bool on) {
        const auto r = ask(on ? "field on" : "field off", rfdll::bridge::Op::Field, on, {}, context.timeoutMs);
        if (r)
            t.steps.push_back({on ? "field on" : "field off", r->code == RFDLL_OK, outcomeOf(r->code)});
        return r && r->code == RFDLL_OK;
    };
    if (field(true)) {
        const auto r = ask("card", rfdll::bridge::Op::Card, 0, {}, cardWaitMs);
        if (r && r->code == RFDLL_OK) {
            unsigned atqa = 0, sak = 0;
            char uid[32] = {};
            // The reply is read as UID, hex ATQA and hex SAK separated by spaces; %31s keeps the
            // UID within its 32-byte buffer. "04A1B2C3 44 8" becomes "UID 04A1B2C3, ATQA 0044, SAK
            // 08". Fewer than three fields make a failed step.
            if (std::sscanf(r->text.c_str(), "%31s %4x %2x", uid, &atqa, &sak) == 3) {
                char text[96];
                std::snprintf(text, sizeof text, "UID %s, ATQA %04X, SAK %02X", uid, atqa, sak);
                t.steps.push_back({"card", true, printable(text)});
            } else {
                t.steps.push_back({"card", false, "an answer that is no card: " + printable(r->text)});
            }
        } else if (r) {
            // A refusal means no card came in time, and it counts as success. The seconds come
            // from integer division: 5000 ms reads "within 5 s", 2500 ms reads "within 2 s".
            t.steps.push_back({"card", r->code == RFDLL_E_REFUSED,
                               r->code == RFDLL_E_REFUSED ? "no card within " + std::to_string(cardWaitMs / 1000) + " s"
                                                          : outcomeOf(r->code) + " (" + printable(r->text) + ")"});
        }
        field(false);
    }
    // Close and finish run whether or not the field came on, so the bridge is shut down after any
    // open that succeeded.
    ask("close", rfdll::bridge::Op::Close, 0, {}, context.timeoutMs);
    // finish gets the timeout plus half a second.
    bridge->finish(rfdll::Clock::now() + std::chrono::milliseconds(context.timeoutMs + 500));
    const bool all = std::all_of(t.steps.begin(), t.steps.end(), [](const TestStep &s) { return s.ok; });
    t.verdict = all ? "The NFC reader did all that was asked." : "The NFC reader did not do all that was asked.";
    return t;
}

}  // namespace

// True when libnfc listed a reader on the port, or when the survey found a protocol reader or a
// PN532 answering there.
bool testable(const Port &port)
{
    return port.nfc.has_value() || port.report.state == PortState::Reader || port.report.state == PortState::Pn532;
}

ReaderTest testReader(const Port &port, const Context &context, int cardWaitMs)
{
    if (!testable(port))
        return refused("Not tested: no reader answered on this port.");
    // An NFC entry sends the port to the bridge even when the survey's state is Reader.
    if (port.nfc || port.report.state == PortState::Pn532)
        return testNfc(port, context, cardWaitMs);
    return testOurs(port, context);
}

}  // namespace portsetup
