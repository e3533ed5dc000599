#include "takeback.h"

#include "holders.h"
#include "probe.h"
#include "rfdll.h"

namespace rfdll {

TakeBack takeBackLine(const ReaderIdentity &identity, std::uint16_t seq, Clock::time_point deadline,
                      const std::function<bool(const std::string &device)> &ours)
{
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
    back.device = check.id;
    if (ours && ours(check.id)) {
        back.why = *node + " is open in another connection of this program";
        return back;
    }
    if (const std::optional<Holder> holder = findHolders({*node}).front()) {
        back.why = *node + " is held by another program" + (holder->pid ? ", by " : ", ") + describe(*holder);
        return back;
    }
    OpenError error = OpenError::None;
    std::string why;
    OwnedLine line(openLine(*node, error, why));
    if (line.get() == kNoLine) {
        back.why = *node + (error == OpenError::Held ? " is held by another program: " : " cannot be opened: ") + why;
        return back;
    }
    std::vector<Exchange> one;
    one.emplace_back(line.get(), *node, static_cast<std::uint16_t>(seq + 1), rfproto::kIdentify);
    one.back().earlierUnknown = true;  // a port just opened: what is on it is no answer of ours
    exchangeAll(one, deadline);
    if (!isIdentity(one.front())) {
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
    back.seq = one.front().seq;
    return back;
}

}  // namespace rfdll
