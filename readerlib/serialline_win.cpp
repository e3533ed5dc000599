// Serial lines on Windows: COM ports with overlapped I/O.
#include "rfdll.h"
#include "serialline.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace rfdll {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

// "com3", "\\.\COM3" -> "COM3"
std::string portName(const std::string &path)
{
    std::string name = path.starts_with(kDevicePrefix) ? path.substr(kDevicePrefix.size()) : path;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

HANDLE handleOf(Line line) { return reinterpret_cast<HANDLE>(line); }

}  // namespace

DeviceCheck checkDevice(const std::string &path)
{
    const std::string name = portName(path);
    char target[512];
    if (name.empty() || QueryDosDeviceA(name.c_str(), target, sizeof target) == 0)
        return {};  // no such device: never opened
    return {true, name, {}};
}

Line openLine(const std::string &path, OpenError &error, std::string &why)
{
    const std::string device = std::string(kDevicePrefix) + portName(path);
    // No sharing: a port that another program has open is refused to us.
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        error = held ? OpenError::Held : OpenError::Failed;
        why = held ? "open in another program" : "cannot open it";
        return kNoLine;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        CloseHandle(h);
        error = OpenError::NotATerminal;
        why = "not a serial port";
        return kNoLine;
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        CloseHandle(h);
        error = OpenError::Failed;
        why = "cannot set the line up";
        return kNoLine;
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return reinterpret_cast<Line>(h);
}

void closeLine(Line line)
{
    if (line == kNoLine)
        return;
    CancelIo(handleOf(line));
    CloseHandle(handleOf(line));
}

void dropInput(Line line) { PurgeComm(handleOf(line), PURGE_RXCLEAR); }

namespace {

// One overlapped operation in flight.
struct Pending {
    OVERLAPPED overlapped{};
    bool busy = false;
    Pending() { overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() { CloseHandle(overlapped.hEvent); }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
};

struct Io {
    explicit Io(Exchange *exchange) : x(exchange) {}
    Exchange *x;
    Pending read, write;
    std::uint8_t buffer[256];
};

// Each read waits for bytes until the deadline at the most, and returns soon
// after they stop coming; writes cannot outlast the deadline either.
void limitTo(Line line, Clock::time_point deadline)
{
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 1;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(std::max(1, remainingMs(deadline)));
    timeouts.WriteTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    SetCommTimeouts(handleOf(line), &timeouts);
}

void startWrite(Io &io, Clock::time_point deadline)
{
    Exchange &x = *io.x;
    limitTo(x.line, deadline);
    const DWORD size = static_cast<DWORD>(x.request.size() - x.written);
    DWORD done = 0;
    if (WriteFile(handleOf(x.line), x.request.data() + x.written, size, &done, &io.write.overlapped)) {
        x.sent(done);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        io.write.busy = true;
    } else {
        x.fail(RFDLL_E_IO);
    }
}

void startRead(Io &io, Clock::time_point deadline)
{
    Exchange &x = *io.x;
    // Reads that finish at once are handled at once, until one has to wait.
    while (!x.finished() && Clock::now() < deadline) {
        limitTo(x.line, deadline);
        DWORD done = 0;
        if (ReadFile(handleOf(x.line), io.buffer, sizeof io.buffer, &done, &io.read.overlapped)) {
            if (done == 0)
                return;  // nothing came by the deadline
            x.received(std::span<const std::uint8_t>(io.buffer, done));
        } else if (GetLastError() == ERROR_IO_PENDING) {
            io.read.busy = true;
            return;
        } else if (GetLastError() == ERROR_TIMEOUT) {
            return;  // as Wine reports a read that timed out: nothing came
        } else {
            x.fail(RFDLL_E_IO);  // unplugged, or the port has gone
        }
    }
}

// Stops what is in flight and waits until the system is done with it.
void settle(Io &io)
{
    for (Pending *p : {&io.read, &io.write}) {
        if (!p->busy)
            continue;
        CancelIoEx(handleOf(io.x->line), &p->overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(handleOf(io.x->line), &p->overlapped, &ignored, TRUE);
        p->busy = false;
    }
}

// What the read or the write p of io came to, once its event is set.
void completed(Io &io, Pending &p)
{
    Exchange &x = *io.x;
    DWORD count = 0;
    BOOL ok = GetOverlappedResult(handleOf(x.line), &p.overlapped, &count, FALSE);
    p.busy = false;
    if (!ok && GetLastError() == ERROR_TIMEOUT) {
        ok = TRUE;  // a read that timed out, as Wine reports it: nothing came
        count = 0;
    }
    if (!ok) {
        x.fail(RFDLL_E_IO);
    } else if (&p == &io.write) {
        x.sent(count);
    } else if (count > 0) {
        x.received(std::span<const std::uint8_t>(io.buffer, count));
    }
}

}  // namespace

void exchangeAll(std::vector<Exchange> &exchanges, Clock::time_point deadline,
                 const std::function<bool(const std::vector<Exchange> &)> &done)
{
    std::vector<std::unique_ptr<Io>> ios;
    for (Exchange &x : exchanges)
        if (!x.finished())
            ios.push_back(std::make_unique<Io>(&x));

    std::vector<HANDLE> events;
    std::vector<std::pair<Io *, Pending *>> owners;
    for (;;) {
        events.clear();
        owners.clear();
        for (auto &io : ios) {
            Exchange &x = *io->x;
            if (!x.finished() && x.state == Exchange::State::Sending && !io->write.busy)
                startWrite(*io, deadline);
            if (!x.finished() && !io->read.busy)
                startRead(*io, deadline);
            if (x.finished())
                continue;
            for (Pending *p : {&io->read, &io->write})
                if (p->busy && events.size() < MAXIMUM_WAIT_OBJECTS) {
                    events.push_back(p->overlapped.hEvent);
                    owners.emplace_back(io.get(), p);
                }
        }
        const bool allFinished = std::all_of(ios.begin(), ios.end(), [](auto &io) { return io->x->finished(); });
        if (allFinished || (done && done(exchanges)))
            break;
        if (Clock::now() >= deadline) {
            for (auto &io : ios)
                if (!io->x->finished())
                    io->x->expire();
            break;
        }
        const DWORD wait = static_cast<DWORD>(remainingMs(deadline));
        const DWORD woke = events.empty()
                               ? (Sleep(wait), WAIT_TIMEOUT)
                               : WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait);
        if (woke == WAIT_TIMEOUT || woke == WAIT_FAILED)
            continue;
        const std::size_t index = woke - WAIT_OBJECT_0;
        if (index >= owners.size())
            continue;
        const auto [io, p] = owners[index];
        completed(*io, *p);
    }
    for (auto &io : ios)
        settle(*io);
}

// A handle is not inherited by a child that was not asked to have it.
bool openedHere(Line) { return true; }

}  // namespace rfdll
