// Readers of the PN53x family, driven by libnfc (nfc.h): a PN532 on a
// serial port, and USB readers.
#include "codes.h"
#include "link.h"
#include "nfc.h"
#include "trace.h"

#include <unistd.h>

namespace rfdll {
namespace {

class NfcLink final : public Link {
public:
    // line: our own descriptor on a PN532's serial port, beside libnfc's: it
    // holds the port's lock and its saved settings, and tells a hang-up;
    // libnfc does the talking. None for a USB reader.
    NfcLink(std::unique_ptr<nfc::Reader> reader, OwnedLine line, std::string path)
        : m_reader(std::move(reader)), m_line(std::move(line)), m_path(std::move(path))
    {
    }
    ~NfcLink() override { letGo(); }

    // Power on and off switch its RF field; it has no beeper that libnfc can sound.
    Result command(std::uint8_t cmd, std::span<const std::uint8_t>, const std::string &what,
                   Clock::time_point) override
    {
        if (cmd == rfproto::kBeep) {
            traceNote(m_path, what + ": " + failure(RFDLL_E_NOT_SUPPORTED, 0) +
                                  " (readers of the PN53x family have no beeper that libnfc can sound)");
            return {RFDLL_E_NOT_SUPPORTED, false};
        }
        const bool on = cmd == rfproto::kPowerOn;
        const int timeout = timeoutMs();
        const nfc::Result r = m_reader->setField(on, timeout);
        std::int32_t code = r.code;
        // libnfc's I/O error is a reply it could not use as much as a line
        // that has gone; our own descriptor on the port tells which.
        if (code == RFDLL_E_IO && m_line.get() != kNoLine && !hungUp(m_line.get()))
            code = RFDLL_E_BAD_REPLY;
        const std::string asked = what + ", RF field " + (on ? "on" : "off") + " through libnfc: ";
        if (code == RFDLL_OK)
            traceNote(m_path, asked + "done");
        else
            traceNote(m_path, asked + failure(code, timeout) + "; libnfc said: " + r.words);
        return {code, code == RFDLL_E_IO};
    }

    std::optional<KnownLine> probeLine() override
    {
        if (m_line.get() == kNoLine)
            return std::nullopt;
        return KnownLine{m_line.get(), 0};
    }

    // libnfc's device and context first (libnfc gives the port the settings
    // it found, ours), then our line (which gives the port the settings it
    // had before we came). In a child forked while connected, libnfc's
    // device is the parent's: closing it would put the parent's chip to
    // sleep and give its line other settings. The child lets its copy go
    // without a word to the chip, and keeps it where it can still be reached
    // (it is not lost memory).
    void letGo() noexcept override
    {
        if (m_reader && m_owner != ::getpid()) {
            static auto *const inherited = new std::vector<nfc::Reader *>;
            try {
                inherited->push_back(m_reader.get());
            } catch (...) {
            }
            (void)m_reader.release();
        }
        m_reader.reset();
        m_line.reset();
    }

private:
    std::unique_ptr<nfc::Reader> m_reader;
    OwnedLine m_line;
    const std::string m_path;
    const pid_t m_owner = ::getpid();
};

Opened openThroughLibnfc(const std::string &connstring, OwnedLine line, const std::string &path)
{
    Opened o;
    std::string why;
    std::unique_ptr<nfc::Reader> reader = nfc::Reader::open(connstring, timeoutMs(), why);
    if (!reader) {
        o.why = "libnfc did not open it: " + why;
        o.code = RFDLL_E_NO_READER;
        return o;
    }
    o.name = reader->name();
    o.link = std::make_unique<NfcLink>(std::move(reader), std::move(line), path);
    return o;
}

}  // namespace

// Our line stays open beside libnfc's, flock'd, out of exclusive mode (which
// would keep libnfc out).
Opened openPn532(OwnedLine line, const std::string &path)
{
    shareLine(line.get());
    traceNote(path, "opening pn532_uart:" + path + " through libnfc");
    return openThroughLibnfc("pn532_uart:" + path, std::move(line), path);
}

bool usbReadersSupported() { return true; }

std::vector<std::string> usbReaders(std::string &note) { return nfc::usbReaders(note); }

Opened openUsbReader(const std::string &name)
{
    traceNote(name, "opening it through libnfc");
    return openThroughLibnfc(name, OwnedLine(), name);
}

}  // namespace rfdll
