/*
 * Builds the plain-text support report. gatherReport pairs a survey's ports with the configuration
 * files, read again now, and with the settings those files and the environment give. It adds a
 * note on how USB NFC readers were found, unless the ports are listed. report turns this into the
 * summary, each port with its state and the fixes it offers, the configuration in force with where
 * each value came from, each file's fate, and the trace file's last 40 lines. lastLines reads only
 * the tail of a regular file, and listSource puts into words which ports are tried.
 */
#include "supportreport.h"

#include "portwords.h"
#include "usbnfc.h"

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portsetup {

std::string lastLines(const std::string &path, std::size_t lines)
{
    constexpr long kTail = 64 * 1024;
    // A look first: a device may act when it is opened (a serial port
    // raises its modem lines), and only a regular file is a trace.
    struct stat st {};
    // lstat refuses a symlink as well as a device. O_NOFOLLOW and the second fstat catch a file
    // swapped for something else between this look and the open.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Only the last 64 KiB are read. For a 100 KiB file, reading starts 36 KiB in, and the
        // partial first line is then dropped.
        const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
        text.resize(static_cast<std::size_t>(st.st_size - from));
        const ssize_t n = ::pread(fd, text.data(), text.size(), from);
        // A failed pread leaves the text empty, and a short read keeps what was read.
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (from > 0 && text.find('\n') != std::string::npos)
            text.erase(0, text.find('\n') + 1);  // a line cut by the window
    }
    ::close(fd);
    std::vector<std::string_view> all;
    std::string_view rest = text;
    // A trailing newline ends the loop without adding an empty line, and an unterminated last line
    // still counts as one.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        all.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string out;
    // This keeps the last lines entries: with 100 lines and lines = 40, it prints from index 60
    // on.
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += printable(all[i]) + "\n";
    return out;
}

std::string report(const ReportInput &input, const Context &context)
{
    const rfdll::Settings &s = input.settings;
    std::string text = "rfreader setup report\n\n";
    text += "Summary: " + summary(input.ports, context) + "\n";
    text += "User: " + printable(context.user) + "\n";
    text += "Privileged step: " + (context.portAccess.empty() ? "unknown" : printable(context.portAccess)) + "\n\n";
    text += "Ports, in the order the library tries them (" + input.listSource + "):\n";
    if (input.ports.empty())
        text += "  none\n";
    for (const Port &p : input.ports) {
        text += "  " + p.number() + "  " + printable(p.report.path);
        if (p.usb)
            text += "  [" + usbText(*p.usb) + (usbPlace(p).empty() ? "" : ", " + usbPlace(p)) + "]";
        text += "  " + stateLine(p, context) + "\n";
        for (const Fix &f : p.fixes)
            text += "      offers: " + f.label + "\n";
    }
    text += "USB NFC readers: " + input.usbNote + "\n\n";

    text += "Configuration in force:\n";
    const auto from = [](const std::string &where) {
        return where.empty() ? std::string(" (default)") : " (" + where + ")";
    };
    std::string ports;
    if (s.ports)
        for (const std::string &port : *s.ports)
            ports += (ports.empty() ? "" : ":") + printable(port);
    // With no ports setting, every port is tried. A setting that is present but lists nothing is
    // shown as "none".
    text += "  ports: " + (s.ports ? (ports.empty() ? "none" : ports) : std::string("every port of the system")) +
            (s.ports ? from(s.portsFrom) : "") + "\n";
    text += "  timeout_ms: " + std::to_string(s.timeoutMs) + from(s.timeoutFrom) + "\n";
    // A trace value of "1" sends the trace to standard error. Only a path gives a file whose last
    // lines are shown below.
    text += "  trace: " +
            (s.trace.empty()  ? std::string("off")
             : s.trace == "1" ? "standard error"
                              : printable(s.trace)) +
            (s.traceFrom.empty() ? "" : " (" + s.traceFrom + ")") + "\n";
    for (const rfdll::SettingsFile &f : input.files)
        text += "  file " + printable(f.path) + ": " +
                (!f.ignored.empty() ? "not read, " + printable(f.ignored)
                 : f.text           ? "read"
                                    : "not there") +
                "\n";
    for (const std::string &problem : s.problems)
        text += "  left out: " + printable(problem) + "\n";

    if (!s.trace.empty() && s.trace != "1") {
        const std::string tail = lastLines(s.trace, 40);
        text += "\nLast lines of the trace (" + printable(s.trace) + "):\n" + (tail.empty() ? "  none\n" : tail);
    } else {
        text += "\nNo trace file: \"Keep a trace\" keeps one.\n";
    }
    return text;
}

ReportInput gatherReport(std::vector<Port> ports, std::string source)
{
    ReportInput input;
    input.ports = std::move(ports);
    input.listSource = std::move(source);
    for (const std::string &path : rfdll::settingsFiles())
        input.files.push_back(rfdll::readSettingsFile(path));
    input.settings =
        rfdll::settingsFrom(input.files, [](const char *name) { return static_cast<const char *>(std::getenv(name)); });
    // When ports are listed, the library does not look for USB NFC readers, so there is no note to
    // take.
    input.usbNote = input.settings.ports ? "not looked for, as the ports are listed" : lastUsbNfcNote();
    return input;
}

std::string listSource(const rfdll::Settings &settings)
{
    if (settings.ports)
        return "the ports that " + printable(settings.portsFrom) + " lists";
    return "all serial ports of this computer: USB serial, then ACM, then the built-in ones, then USB NFC readers";
}

}  // namespace portsetup
