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

namespace rfdll {

class ChipProbe : public OtherProtocol {
public:
    std::vector<std::uint8_t> opening() override;
    std::vector<std::uint8_t> received(std::span<const std::uint8_t> bytes) override;
    bool answered() const override { return m_step == Step::Done; }
    std::string detail() const override;
    std::string version() const override;

    // Once answered: IC, version, revision and what it supports, as
    // GetFirmwareVersion gave them.
    const std::array<std::uint8_t, 4> &firmware() const { return m_firmware; }

private:
    enum class Step { SamAck, SamReply, FirmwareAck, FirmwareReply, Done, Wrong };
    void wrong(std::string why);

    rfproto::pn532::FrameParser m_parser;
    Step m_step = Step::SamAck;
    std::array<std::uint8_t, 4> m_firmware{};
    std::string m_wrong;
};

}  // namespace rfdll

#endif  // RFDLL_CHIPPROBE_H
