// What the library and its NFC bridge (rfnfcbridge, the program that runs
// libnfc outside the library's host) say to each other: one message each
// way per request, over a socket pair of SOCK_SEQPACKET, so that a message
// arrives whole or not at all.
#ifndef RFDLL_NFCBRIDGE_MESSAGES_H
#define RFDLL_NFCBRIDGE_MESSAGES_H

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace rfdll::bridge {

// The descriptor the bridge finds its socket on.
inline constexpr int kSocketFd = 3;

enum class Op : char {
    // Open: text, the connection string; replies with the device's name, then
    // on a line of its own the chip's firmware as it gave it at the open.
    Open = 'O',
    Field = 'F',  // flag: on (1) or off (0)
    Close = 'C',  // closes the device (the chip is put to sleep); the bridge then ends
    // List replies with the USB readers' connection strings, one a line, after
    // a line that says what was done; the bridge then waits for an Open of one
    // of them.
    List = 'L',
    Card = 'P',  // waits up to timeoutMs for an ISO 14443A card: replies "UID ATQA SAK" in hex, or RFDLL_E_REFUSED
};

struct Request {
    Op op = Op::Open;
    std::uint8_t flag = 0;
    std::int32_t timeoutMs = 0;  // libnfc's command timeout for it
    std::string text;
};

struct Reply {
    std::int32_t code = 0;  // an RFDLL_* code
    std::string text;       // libnfc's words, a name, or a list
};

inline constexpr std::size_t kMaxMessage = 8192;

inline std::string encode(const Request &r)
{
    std::string m(6, '\0');
    m[0] = static_cast<char>(r.op);
    m[1] = static_cast<char>(r.flag);
    std::memcpy(m.data() + 2, &r.timeoutMs, 4);
    return m + r.text.substr(0, kMaxMessage - 6);
}

inline std::optional<Request> decodeRequest(std::string_view m)
{
    if (m.size() < 6)
        return std::nullopt;
    Request r;
    r.op = static_cast<Op>(m[0]);
    r.flag = static_cast<std::uint8_t>(m[1]);
    std::memcpy(&r.timeoutMs, m.data() + 2, 4);
    r.text = m.substr(6);
    return r;
}

inline std::string encode(const Reply &r)
{
    std::string m(4, '\0');
    std::memcpy(m.data(), &r.code, 4);
    return m + r.text.substr(0, kMaxMessage - 4);
}

inline std::optional<Reply> decodeReply(std::string_view m)
{
    if (m.size() < 4)
        return std::nullopt;
    Reply r;
    std::memcpy(&r.code, m.data(), 4);
    r.text = m.substr(4);
    return r;
}

}  // namespace rfdll::bridge

#endif  // RFDLL_NFCBRIDGE_MESSAGES_H
