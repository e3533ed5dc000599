#include "pn532frame.h"

#include <numeric>

namespace rfproto::pn532 {

namespace {

std::uint8_t checksum(std::span<const std::uint8_t> bytes)
{
    return static_cast<std::uint8_t>(-std::accumulate(bytes.begin(), bytes.end(), 0u));
}

// The largest normal LEN: FF marks the NACK and the extended frame.
constexpr std::size_t kMaxNormal = 0xFE;

}  // namespace

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> data)
{
    std::vector<std::uint8_t> frame{0x00, 0x00, 0xFF};
    frame.reserve(data.size() + 10);
    if (data.size() <= kMaxNormal) {
        const auto len = static_cast<std::uint8_t>(data.size());
        frame.push_back(len);
        frame.push_back(static_cast<std::uint8_t>(-len));
    } else {
        const std::uint8_t length[] = {static_cast<std::uint8_t>(data.size() >> 8),
                                       static_cast<std::uint8_t>(data.size())};
        for (const std::uint8_t b : {std::uint8_t(0xFF), std::uint8_t(0xFF), length[0], length[1], checksum(length)})
            frame.push_back(b);
    }
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(checksum(data));
    frame.push_back(0x00);
    return frame;
}

std::vector<std::uint8_t> command(std::uint8_t code, std::span<const std::uint8_t> parameters)
{
    std::vector<std::uint8_t> data{kHostToChip, code};
    data.insert(data.end(), parameters.begin(), parameters.end());
    return encode(data);
}

void FrameParser::feed(std::span<const std::uint8_t> bytes)
{
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

namespace {

enum class Look { Incomplete, Bad, Complete };

struct Candidate {
    explicit Candidate(Look l = Look::Bad, Frame::Kind kind = Frame::Data, std::size_t e = 0) : look(l), end(e)
    {
        frame.kind = kind;
    }
    Look look;
    Frame frame;
    std::size_t end;
};

// The frame in b whose start code is at p.
Candidate frameAt(const std::vector<std::uint8_t> &b, std::size_t p)
{
    Candidate c;
    const std::size_t i = p + 2;
    if (b.size() < i + 2)
        return Candidate(Look::Incomplete);
    const std::uint8_t len = b[i], lcs = b[i + 1];
    if (len == 0x00 && lcs == 0xFF)
        return Candidate(Look::Complete, Frame::Ack, i + 2);
    if (len == 0xFF && lcs == 0x00)
        return Candidate(Look::Complete, Frame::Nack, i + 2);
    std::size_t first, size;
    if (len == 0xFF && lcs == 0xFF) {
        if (b.size() < i + 5)
            return Candidate(Look::Incomplete);
        if (static_cast<std::uint8_t>(b[i + 2] + b[i + 3] + b[i + 4]) != 0)
            return c;
        size = std::size_t(b[i + 2]) << 8 | b[i + 3];
        first = i + 5;
        c.frame.extended = true;
    } else {
        if (static_cast<std::uint8_t>(len + lcs) != 0)
            return c;
        size = len;
        first = i + 2;
    }
    if (size == 0 || size > kMaxFrameData)
        return c;
    if (b.size() < first + size + 1)
        return Candidate(Look::Incomplete);
    const std::span<const std::uint8_t> data(b.data() + first, size);
    c.look = Look::Complete;
    c.end = first + size + 1;
    if (c.end < b.size() && b[c.end] == 0x00)
        ++c.end;  // the postamble
    if (checksum(data) == b[first + size]) {
        c.frame.kind = Frame::Data;
        c.frame.data.assign(data.begin(), data.end());
    } else {
        c.frame.kind = Frame::BadChecksum;
    }
    return c;
}

}  // namespace

std::optional<Frame> FrameParser::next()
{
    const std::vector<std::uint8_t> &b = m_buffer;
    std::optional<std::size_t> keepFrom;  // the first frame still coming
    std::optional<Candidate> spoilt;      // the first complete frame with a bad checksum
    for (std::size_t p = 0; p + 1 < b.size(); ++p) {
        if (b[p] != 0x00 || b[p + 1] != 0xFF)
            continue;
        Candidate c = frameAt(b, p);
        if (c.look == Look::Incomplete && !keepFrom)
            keepFrom = p;
        if (c.look != Look::Complete)
            continue;
        if (c.frame.kind == Frame::BadChecksum) {
            if (!spoilt)
                spoilt = std::move(c);
            continue;
        }
        // An intact frame. A spoilt one that ends before it came first; one
        // that reaches into it, or one still waiting for bytes that this one
        // is made of, was a false start.
        if (spoilt && spoilt->end <= p)
            break;
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(c.end));
        return std::move(c.frame);
    }
    if (spoilt) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(spoilt->end));
        return std::move(spoilt->frame);
    }
    // Nothing whole yet: keep what may still become a frame, or else the
    // last byte, which may be the first of a start code.
    const std::size_t keep = keepFrom ? *keepFrom : (b.empty() ? 0 : b.size() - 1);
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(keep));
    return std::nullopt;
}

std::vector<std::uint8_t> FrameParser::takeRest()
{
    std::vector<std::uint8_t> rest;
    rest.swap(m_buffer);
    return rest;
}

}  // namespace rfproto::pn532
