// An MFRC522 as the reader's firmware sees it on SPI, from NXP's data sheet:
// the registers the firmware uses (CommandReg, ComIrqReg, ErrorReg, the FIFO,
// ControlReg, BitFramingReg, TxControlReg, the timer's TModeReg, TPrescalerReg
// and TReloadReg, VersionReg 0x92) and the Transceive command to a card in
// its field, with the time the air takes at 106 kbit/s. Other registers
// keep what is written to them; other commands are taken and do nothing.
#ifndef RFBOARD_MFRC522_H
#define RFBOARD_MFRC522_H

#include "card.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace rfboard {

class Mfrc522 {
public:
    // schedule(ns, token): call event(token) after ns of simulated time.
    // log: one line of what the chip saw that the board shows.
    Mfrc522(Card *card, std::function<void(std::uint64_t ns, unsigned token)> schedule,
            std::function<void(const std::string &)> log);

    // SPI: NSS, low selects the chip; one byte each way while selected.
    void select(bool low);
    std::uint8_t exchange(std::uint8_t mosi);
    // NRSTPD: low holds the chip in hard power-down, and a rise resets it.
    void resetPin(bool high);
    void event(unsigned token);

    bool antennaOn() const { return (m_reg[kTxControl] & 0x03) == 0x03; }

    static constexpr std::uint8_t kCommand = 0x01, kComIrq = 0x04, kError = 0x06, kFifoData = 0x09, kFifoLevel = 0x0A,
                                  kControl = 0x0C, kBitFraming = 0x0D, kTxControl = 0x14, kTMode = 0x2A,
                                  kTPrescaler = 0x2B, kTReloadHigh = 0x2C, kTReloadLow = 0x2D, kVersion = 0x37;

private:
    void reset();
    std::uint8_t read(std::uint8_t reg);
    void write(std::uint8_t reg, std::uint8_t value);
    void startSending(int lastBits);
    void antennaChanged(std::uint8_t before);

    Card *m_card;
    std::function<void(std::uint64_t, unsigned)> m_schedule;
    std::function<void(const std::string &)> m_log;
    std::array<std::uint8_t, 64> m_reg{};
    std::deque<std::uint8_t> m_fifo;
    bool m_selected = false, m_inReset = false;
    bool m_first = true, m_reading = false;  // the transaction's address byte is next; it reads
    std::uint8_t m_address = 0, m_out = 0;   // what the next byte shifts out
    // What a transceive is waiting for; a token of an earlier command is stale.
    unsigned m_token = 0;
    enum class Pending { None, Sent, Answer, Timeout } m_pending = Pending::None;
    Air m_answer;
    std::uint64_t m_answerAfterNs = 0;
};

}  // namespace rfboard

#endif  // RFBOARD_MFRC522_H
