// The kinds of connection a handle can stand for: a reader of our protocol
// on a serial line (link_protocol.cpp), or a reader of the PN53x family that
// libnfc drives (link_nfc.cpp, Linux; link_nonfc.cpp where there is none).
// Each kind carries out the commands, lets its resources go, and knows what
// a forked child's copy of it may do; the handle table (exports.cpp) only
// keeps the connections and their state.
#ifndef RFDLL_LINK_H
#define RFDLL_LINK_H

#include "budget.h"
#include "probe.h"
#include "serialline.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace rfdll {

class Link {
public:
    // What a command came to: its code, and whether the connection is gone
    // with it (the reader unplugged, or a link that had to be given up).
    struct Result {
        std::int32_t code = 0;
        bool gone = false;
        // Gone before the request went out (a line found hung up): the
        // command may be carried out on the reader taken back.
        bool unsent = false;
    };
    // Where a reader that has gone was taken back: its node, and that
    // node's checkDevice() id; or why not.
    struct Back {
        bool taken = false;
        std::string device, path, why;
    };

    virtual ~Link() = default;
    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Power on, power off or beep, within the call's budget; what names the
    // call for the trace ("power on, handle 3"). Called one at a time.
    virtual Result command(std::uint8_t cmd, std::span<const std::uint8_t> payload, const std::string &what,
                           const Budget &budget) = 0;
    // After letGo, for a reader that has gone: one look for the same reader
    // and, where it has come back, is free and answers as itself, the link
    // takes it again within budget, sending nothing to any port where it is
    // not found. ours(device) tells whether another connection of this
    // library has that device. A kind that is not taken back says so.
    // A PN532's take-back counts as its command's open: budget becomes
    // auto_open's for the whole call (link_nfc.cpp).
    virtual Back takeBack(Budget &budget, const std::function<bool(const std::string &device)> &ours) = 0;
    // Our own line to the port, for a later connect to ask over instead of
    // opening the port again; nothing where there is no such line (a USB
    // reader).
    virtual std::optional<KnownLine> probeLine() = 0;
    // The line the link holds open on the port, to watch for a hang-up
    // while no call is under way (hangwatch.h); none where it holds no line.
    virtual Line heldLine() const { return kNoLine; }
    // Gives up what the link has open: the reader let go and the port given
    // back with its settings. In a child forked while the link was open, only
    // the child's own copies go, and the parent's reader is left as it was.
    // Safe to call again.
    virtual void letGo() noexcept = 0;
    // closecomm, within budget: lets go as letGo does, and says how that went.
    virtual std::int32_t close(const Budget &) noexcept
    {
        letGo();
        return 0;
    }
};

// A reader of our protocol on line, probed with sequence number seq.
std::unique_ptr<Link> protocolLink(OwnedLine line, std::string path, std::uint16_t seq);

}  // namespace rfdll

#endif  // RFDLL_LINK_H
