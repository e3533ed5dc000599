// Whether a PN532 is on a line, asked beside identify in the same probe
// round (probe.h). It asks the way the chip wants after power-up (NXP's
// PN532 user manual): the HSU wake-up and SAMConfiguration in normal mode
// first, then GetFirmwareVersion. Only the ACK and the proper reply to each,
// in that order, make a PN532; our readers take these bytes for noise and
// answer identify, and the chip takes our identify frame for noise.
#ifndef RFDLL_CHIPPROBE_H
#define RFDLL_CHIPPROBE_H

#include "pn532frame.h"
#include "serialline.h"

#include <array>
#include <memory>

namespace rfdll {

class ChipProbe : public OtherProtocol {
public:
    std::vector<std::uint8_t> opening() override;
    std::vector<std::uint8_t> received(std::span<const std::uint8_t> bytes) override;
    bool answered() const override { return m_step == Step::Done; }
    std::string detail() const override;
    std::string version() const override;

private:
    enum class Step { SamAck, SamReply, FirmwareAck, FirmwareReply, Done, Wrong };
    void wrong(std::string why);

    rfproto::pn532::FrameParser m_parser;
    Step m_step = Step::SamAck;
    std::array<std::uint8_t, 4> m_firmware{};
    std::string m_wrong;
};

// The PN532 check to ask beside identify at the probe (a ChipProbe), or none
// where this build drives no PN532 (link_nonfc.cpp).
std::unique_ptr<OtherProtocol> chipProbe();

}  // namespace rfdll

#endif  // RFDLL_CHIPPROBE_H
