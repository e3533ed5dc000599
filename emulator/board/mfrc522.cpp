#include "mfrc522.h"

#include <utility>

namespace rfboard {

namespace {

constexpr std::uint8_t kCmdIdle = 0x00, kCmdTransceive = 0x0C, kCmdSoftReset = 0x0F;
constexpr std::uint8_t kPowerDown = 0x10;                               // CommandReg
constexpr std::uint8_t kTxIrq = 0x40, kRxIrq = 0x20, kTimerIrq = 0x01;  // ComIrqReg
constexpr std::uint8_t kBufferOvfl = 0x10;                              // ErrorReg
constexpr std::uint8_t kStartSend = 0x80;                               // BitFramingReg
constexpr std::uint8_t kFlushBuffer = 0x80;                             // FIFOLevelReg
constexpr std::uint8_t kTAuto = 0x80;                                   // TModeReg
constexpr std::size_t kFifoSize = 64;

// ISO 14443 A at 106 kbit/s: a bit is 128 carrier cycles of 13.56 MHz; a
// byte is 9 bits with its parity, a frame has a start and an end bit, and a
// card answers 1236 carrier cycles after the reader's last pause.
constexpr double kCarrierHz = 13.56e6;
constexpr double kBitNs = 128 / kCarrierHz * 1e9;
constexpr double kAnswerDelayNs = 1236 / kCarrierHz * 1e9;

std::uint64_t airNs(const Air &frame)
{
    const std::size_t n = frame.bytes.size();
    const double bits = frame.lastBits ? double(n - 1) * 9 + frame.lastBits : double(n) * 9;
    return static_cast<std::uint64_t>((bits + 2) * kBitNs);
}

}  // namespace

Mfrc522::Mfrc522(Card *card, std::function<void(std::uint64_t, unsigned)> schedule,
                 std::function<void(const std::string &)> log)
    : m_card(card), m_schedule(std::move(schedule)), m_log(std::move(log))
{
    reset();
}

void Mfrc522::reset()
{
    const std::uint8_t before = m_reg[kTxControl];
    m_reg.fill(0);
    m_reg[kCommand] = 0x20;  // RcvOff set, Idle
    m_reg[0x02] = 0x80;      // ComIEnReg
    m_reg[kComIrq] = 0x14;
    m_reg[kControl] = 0x10;
    m_reg[0x0B] = 0x08;  // WaterLevelReg
    m_reg[0x11] = 0x3F;  // ModeReg
    m_reg[kTxControl] = 0x80;
    m_reg[kVersion] = 0x92;
    m_fifo.clear();
    ++m_token;
    m_pending = Pending::None;
    antennaChanged(before);
}

void Mfrc522::select(bool low)
{
    if (low && !m_selected) {
        m_first = true;
        m_out = 0;
    }
    m_selected = low;
}

void Mfrc522::resetPin(bool high)
{
    if (!high && !m_inReset) {
        m_inReset = true;
        reset();  // hard power-down: the field goes with it
    } else if (high && m_inReset) {
        m_inReset = false;
        reset();
        m_log("mfrc522 reset");
    }
}

std::uint8_t Mfrc522::exchange(std::uint8_t mosi)
{
    if (!m_selected || m_inReset)
        return 0xFF;  // MISO is not driven
    // A byte out is what the byte before asked for: the chip shifts it out
    // while the next one comes in.
    const std::uint8_t out = m_out;
    const std::uint8_t address = (mosi >> 1) & 0x3F;
    if (m_first) {
        m_first = false;
        m_reading = mosi & 0x80;
        m_address = address;
        m_out = m_reading ? read(address) : 0;
    } else if (m_reading) {
        m_out = read(address);  // each byte of a read names the next register; the last is 00
    } else {
        write(m_address, mosi);  // every byte after the address goes to it
    }
    return out;
}

std::uint8_t Mfrc522::read(std::uint8_t reg)
{
    switch (reg) {
    case kFifoData: {
        if (m_fifo.empty())
            return 0;
        const std::uint8_t b = m_fifo.front();
        m_fifo.pop_front();
        return b;
    }
    case kFifoLevel:
        return static_cast<std::uint8_t>(m_fifo.size());
    case kComIrq:
        return m_reg[kComIrq] & 0x7F;
    default:
        return m_reg[reg];
    }
}

void Mfrc522::write(std::uint8_t reg, std::uint8_t value)
{
    switch (reg) {
    case kCommand: {
        const std::uint8_t command = value & 0x0F;
        if (command == kCmdSoftReset) {
            reset();
            m_reg[kCommand] &= static_cast<std::uint8_t>(~kPowerDown);
            return;
        }
        if (command != (m_reg[kCommand] & 0x0F) || command == kCmdIdle) {
            ++m_token;  // what the command before was waiting for is given up
            m_pending = Pending::None;
        }
        if (command != kCmdIdle)
            m_reg[kError] = 0;  // each command starts with no error
        m_reg[kCommand] = value & 0x3F;
        return;
    }
    case kComIrq:
        // Set1 (bit 7) says whether the bits marked are set or cleared.
        if (value & 0x80)
            m_reg[kComIrq] |= value & 0x7F;
        else
            m_reg[kComIrq] &= static_cast<std::uint8_t>(~value);
        return;
    case kError:
    case kVersion:
        return;  // read-only
    case kFifoData:
        if (m_fifo.size() >= kFifoSize)
            m_reg[kError] |= kBufferOvfl;
        else
            m_fifo.push_back(value);
        return;
    case kFifoLevel:
        if (value & kFlushBuffer) {
            m_fifo.clear();
            m_reg[kError] &= static_cast<std::uint8_t>(~kBufferOvfl);
        }
        return;
    case kBitFraming:
        m_reg[kBitFraming] = value;
        if ((value & kStartSend) && (m_reg[kCommand] & 0x0F) == kCmdTransceive && m_pending == Pending::None)
            startSending(value & 0x07);
        return;
    case kTxControl: {
        const std::uint8_t before = m_reg[kTxControl];
        m_reg[kTxControl] = value;
        antennaChanged(before);
        return;
    }
    default:
        m_reg[reg] = value;
    }
}

void Mfrc522::antennaChanged(std::uint8_t before)
{
    const std::uint8_t was = before & 0x03, now = m_reg[kTxControl] & 0x03;
    if (was == now)
        return;
    if (now == 0x03)
        m_log("antenna on");
    else if (now == 0)
        m_log("antenna off");
    else
        m_log(std::string("antenna on TX") + (now == 1 ? "1" : "2") + " only");
    if (now == 0 && m_card)
        m_card->fieldOff();
}

void Mfrc522::startSending(int lastBits)
{
    Air frame{{m_fifo.begin(), m_fifo.end()}, lastBits};
    m_fifo.clear();
    const std::uint64_t sendNs = airNs(frame);
    // A card hears the frame only with the field on (both drivers or one).
    std::optional<Air> answer;
    if ((m_reg[kTxControl] & 0x03) && m_card) {
        const bool wasActive = m_card->state() == Card::State::Active;
        answer = m_card->receive(frame);
        if (!wasActive && m_card->state() == Card::State::Active) {
            std::string uid;
            for (std::uint8_t b : m_card->uid()) {
                static const char digits[] = "0123456789ABCDEF";
                uid += digits[b >> 4];
                uid += digits[b & 0x0F];
            }
            m_log("card selected " + uid);
        }
    }
    if (answer) {
        m_answer = std::move(*answer);
        m_answerAfterNs = static_cast<std::uint64_t>(kAnswerDelayNs) + airNs(m_answer);
    } else {
        m_answerAfterNs = 0;
    }
    m_pending = Pending::Sent;
    m_schedule(sendNs, m_token);
}

void Mfrc522::event(unsigned token)
{
    if (token != m_token)
        return;
    switch (m_pending) {
    case Pending::Sent:
        m_reg[kComIrq] |= kTxIrq;
        if (m_answerAfterNs) {
            m_pending = Pending::Answer;
            m_schedule(m_answerAfterNs, m_token);
        } else if (m_reg[kTMode] & kTAuto) {
            // The timer starts as the sending ends: (2 * TPrescaler + 1) *
            // (TReload + 1) carrier cycles.
            const unsigned prescaler = (m_reg[kTMode] & 0x0F) << 8 | m_reg[kTPrescaler];
            const unsigned reload = m_reg[kTReloadHigh] << 8 | m_reg[kTReloadLow];
            m_pending = Pending::Timeout;
            m_schedule(static_cast<std::uint64_t>((2.0 * prescaler + 1) * (reload + 1) / kCarrierHz * 1e9), m_token);
        } else {
            m_pending = Pending::None;  // waits for an answer that never comes, as the chip does
        }
        return;
    case Pending::Answer:
        for (std::uint8_t b : m_answer.bytes) {
            if (m_fifo.size() >= kFifoSize) {
                m_reg[kError] |= kBufferOvfl;
                break;
            }
            m_fifo.push_back(b);
        }
        m_reg[kControl] = static_cast<std::uint8_t>((m_reg[kControl] & ~0x07) | (m_answer.lastBits & 0x07));
        m_reg[kComIrq] |= kRxIrq;
        m_pending = Pending::None;
        return;
    case Pending::Timeout:
        m_reg[kComIrq] |= kTimerIrq;
        m_pending = Pending::None;
        return;
    case Pending::None:
        return;
    }
}

}  // namespace rfboard
