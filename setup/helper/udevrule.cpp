/*
 * Writes the udev rules that give a serial port to users, and is the body of the privileged helper
 * rfreader-port-access. A USB adapter rule matches vendor, product and optionally serial, tags the
 * device uaccess and has ModemManager ignore it. A port rule matches one kernel name and gives it
 * to kPortGroup with mode 0660, optionally after adding the user to that group with usermod. Each
 * field is checked before it goes into a rule line or file name. The file is written under a
 * ".partial" name and renamed, then udevadm reloads and re-triggers tty devices. Exit codes are 0
 * on success, 1 for a failed write, udevadm or usermod, and 2 for bad arguments.
 */
#include "udevrule.h"

#include "childprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace portsetup {
namespace {

// Only lower-case hex counts, so ids compare as plain strings, e.g. "1a86" passes and "1A86" does
// not.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isSerialChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-';
}

bool isUsbId(std::string_view id) { return id.size() == 4 && std::all_of(id.begin(), id.end(), isLowerHex); }

constexpr std::size_t kMaxSerial = 64;

// This loops until all of text is written, retrying after a signal; any other error or a zero-byte
// write is a failure.
bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Runs program with args and waits for it; its exit status, or -1.
int run(const std::string &program, const std::vector<std::string> &args)
{
    SpawnSetup setup;
    // The child is given a fixed PATH as its environment.
    setup.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::string why;
    const pid_t pid = spawn(program, args, setup, why);
    if (pid < 0)
        return -1;
    const Ended end = waitFor(pid);
    // A crash reads as -1, like a failed spawn, so callers quote an exit status only when it is
    // not negative.
    return end.crashed ? -1 : end.status;
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return text;
}

}  // namespace

// The checks keep every field to characters that cannot end the rule's quotes or leave the rules
// folder through the file name. Ids must be exactly four hex digits; the serial may have at most
// 64 of letters, digits, ".", "_" and "-". An empty serial passes and means the rule has no serial
// match.
std::string fieldProblem(const RuleFields &f)
{
    if (!isUsbId(f.vendor))
        return "the vendor id is not four lower-case hex digits";
    if (!isUsbId(f.product))
        return "the product id is not four lower-case hex digits";
    if (f.serial.size() > kMaxSerial)
        return "the serial number is longer than " + std::to_string(kMaxSerial) + " characters";
    if (!std::all_of(f.serial.begin(), f.serial.end(), isSerialChar))
        return "the serial number has characters other than letters, digits, \".\", \"_\" and \"-\"";
    return {};
}

std::string ruleFileName(const RuleFields &f)
{
    // For example, vendor 1a86, product 7523 and no serial give 70-rfreader-1a86-7523.rules.
    std::string name = "70-rfreader-" + f.vendor + "-" + f.product;
    if (!f.serial.empty())
        name += "-" + f.serial;
    return name + ".rules";
}

std::string ruleLine(const RuleFields &f)
{
    std::string rule =
        "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + f.vendor + "\", ATTRS{idProduct}==\"" + f.product + "\"";
    if (!f.serial.empty())
        rule += ", ATTRS{serial}==\"" + f.serial + "\"";
    return rule + ", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}

std::string ruleText(const RuleFields &f)
{
    return "# The RF reader's serial adapter: the logged-in user may use it, and ModemManager leaves it alone.\n" +
           ruleLine(f) + "\n";
}

std::vector<std::vector<std::string>> udevadmCalls()
{
    // The reload has udev read the new file. The change trigger applies the rules again to tty
    // devices already present, so the rule takes effect without replugging.
    return {{"control", "--reload"}, {"trigger", "--action=change", "--subsystem-match=tty"}};
}

namespace {

// Writes text as the rule file name in rulesDir and has udev apply it.
int writeRule(const std::string &name, const std::string &text, const std::string &rulesDir, const std::string &udevadm,
              std::string &why)
{
    const std::string path = rulesDir + "/" + name;
    const std::string partial = path + ".partial";
    // errno is read when failed is called, so it must come straight after the call that failed.
    // The partial file is removed so that a failure leaves nothing behind.
    const auto failed = [&](const std::string &what) {
        why = what + " " + partial + ": " + std::strerror(errno);
        ::unlink(partial.c_str());
        return 1;
    };
    ::unlink(partial.c_str());  // left by an earlier run that was stopped
    // O_EXCL with O_NOFOLLOW makes the create fail if anything appeared at the partial name,
    // rather than writing through it. fchmod sets 0644 whatever the umask is.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return failed("cannot create");
    const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written)
        return failed("cannot write");
    // fsync runs before the rename, and the rename replaces the rule in one step, so udev never
    // reads a half-written file.
    if (::rename(partial.c_str(), path.c_str()) != 0)
        return failed("cannot rename");
    for (const std::vector<std::string> &args : udevadmCalls()) {
        const int status = run(udevadm, args);
        // The rule file stays in place when udevadm fails, and why says so.
        if (status != 0) {
            why = path + " is written, but \"udevadm " + joined(args) + "\" failed" +
                  (status < 0 ? "" : " (exit status " + std::to_string(status) + ")");
            return 1;
        }
    }
    return 0;
}

}  // namespace

int installRule(const RuleFields &fields, const std::string &rulesDir, const std::string &udevadm, std::string &why)
{
    if (const std::string problem = fieldProblem(fields); !problem.empty()) {
        why = problem;
        return 2;
    }
    return writeRule(ruleFileName(fields), ruleText(fields), rulesDir, udevadm, why);
}

namespace {

// Whether kernel is among the names in the file activeConsole ("tty0 ttyS0").
bool isActiveConsole(std::string_view kernel, const std::string &activeConsole)
{
    std::string text(512, '\0');
    const int fd = ::open(activeConsole.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, text.data(), text.size()) : -1;
    if (fd >= 0)
        ::close(fd);
    text.resize(n > 0 ? std::size_t(n) : 0);
    // Names are split on spaces and newlines, reading at most 512 bytes. A file that cannot be
    // read matches nothing, so that check passes.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
        if (std::string_view(text).substr(at, end - at) == kernel)
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

std::string kernelNameProblem(std::string_view kernel, const std::string &activeConsole)
{
    // "tty" followed by digits only, such as tty1 or tty63, is a virtual console. This is tested
    // before the general shape, so such names get this reason.
    if (kernel.starts_with("tty") && kernel.size() > 3 &&
        kernel.find_first_not_of("0123456789", 3) == std::string_view::npos)
        return "the port is a virtual console, which is never given to " + std::string(kPortGroup);
    // For example, with "tty0 ttyS0" in the file, ttyS0 is refused here.
    if (isActiveConsole(kernel, activeConsole))
        return "the port is the system's console, which is never given to " + std::string(kPortGroup);
    // This refuses "tty" alone and any name with another prefix. ttyUSB0 and ttyACM_1 pass this
    // and the checks that follow.
    if (!kernel.starts_with("tty") || kernel.size() == 3)
        return "the port's kernel name does not start with \"tty\" and a name";
    if (kernel.size() > 32)
        return "the port's kernel name is longer than 32 characters";
    for (const char c : kernel)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return "the port's kernel name has characters other than letters, digits and \"_\"";
    return {};
}

std::string portRuleFileName(const std::string &kernel) { return "70-rfreader-port-" + kernel + ".rules"; }

std::string portRuleLine(const std::string &kernel)
{
    return "SUBSYSTEM==\"tty\", KERNEL==\"" + kernel + "\", GROUP=\"" + kPortGroup + "\", MODE=\"0660\"";
}

std::string portRuleText(const std::string &kernel)
{
    return "# A port for the RF reader: the group " + std::string(kPortGroup) + " may use it.\n" +
           portRuleLine(kernel) + "\n";
}

int installPortRule(const std::string &kernel, const std::string &rulesDir, const std::string &udevadm,
                    std::string &why, const std::string &activeConsole)
{
    if (const std::string problem = kernelNameProblem(kernel, activeConsole); !problem.empty()) {
        why = problem;
        return 2;
    }
    return writeRule(portRuleFileName(kernel), portRuleText(kernel), rulesDir, udevadm, why);
}

namespace {

// Why user may not be added to the group: only a name that can go on a
// command line, of a user there is, and under pkexec only the user who
// asked.
std::string joinProblem(const std::string &user)
{
    // A name longer than 32 characters is not repeated in the message.
    if (!isAccountName(user))
        return "\"" + std::string(user.size() > 32 ? "" : user) + "\" is no user name";
    const passwd *pw = ::getpwnam(user.c_str());
    if (!pw)
        return "there is no user " + user;
    // pkexec sets PKEXEC_UID to the calling user's uid. Without it, any existing user may be
    // named.
    if (const char *asker = std::getenv("PKEXEC_UID"))
        if (std::to_string(pw->pw_uid) != asker)
            return "only the user who asked may be added to the group " + std::string(kPortGroup);
    return {};
}

}  // namespace

int portAccessMain(const std::vector<std::string> &args, const std::string &rulesDir, const std::string &udevadm,
                   std::ostream &err, const std::string &activeConsole, const std::string &usermod)
{
    if (!args.empty() && args[0] == "--port") {
        // This accepts exactly two shapes: "--port KERNEL" as two arguments, or "--port KERNEL
        // --join USER" as four.
        const bool join = args.size() == 4 && args[2] == "--join";
        if (args.size() != 2 && !join) {
            err << "usage: rfreader-port-access --port KERNEL [--join USER]\n";
            return 2;
        }
        if (join) {
            // The user is checked before any rule is written, so a bad name leaves nothing
            // changed.
            if (const std::string problem = joinProblem(args[3]); !problem.empty()) {
                err << "rfreader-port-access: " << problem << "\n";
                return 2;
            }
        }
        std::string why;
        int status = installPortRule(args[1], rulesDir, udevadm, why, activeConsole);
        if (status == 0)
            err << "rfreader-port-access: wrote " << rulesDir << "/" << portRuleFileName(args[1])
                << " and reloaded udev\n";
        if (status == 0 && join) {
            // usermod runs only after the rule is in place. If it fails, the rule stays and the
            // status becomes 1.
            const int joined = run(usermod, {"-a", "-G", kPortGroup, args[3]});
            status = joined == 0 ? 0 : 1;
            if (joined == 0)
                err << "rfreader-port-access: added " << args[3] << " to the group " << kPortGroup << "\n";
            else
                why = "the rule is in place, but \"usermod -a -G " + std::string(kPortGroup) + " " + args[3] +
                      "\" failed" + (joined < 0 ? "" : " (exit status " + std::to_string(joined) + ")");
        }
        if (status != 0)
            err << "rfreader-port-access: " << why << "\n";
        return status;
    }
    if (args.size() < 2 || args.size() > 3) {
        err << "usage: rfreader-port-access VENDOR PRODUCT [SERIAL]\n       rfreader-port-access --port KERNEL\n";
        return 2;
    }
    // An empty serial argument is refused rather than read as "no serial", so a rule for every
    // adapter of the kind is only made when the serial is left out.
    if (args.size() == 3 && args[2].empty()) {
        // Without a serial the rule covers every adapter of the kind: that
        // is said by leaving it out, never by an argument that looks like one.
        err << "rfreader-port-access: the serial number is empty; leave it out for a rule without one\n";
        return 2;
    }
    const RuleFields fields{args[0], args[1], args.size() == 3 ? args[2] : std::string()};
    std::string why;
    const int status = installRule(fields, rulesDir, udevadm, why);
    if (status != 0)
        err << "rfreader-port-access: " << why << "\n";
    else
        err << "rfreader-port-access: wrote " << rulesDir << "/" << ruleFileName(fields) << " and reloaded udev\n";
    return status;
}

bool isAccountName(std::string_view name)
{
    // A leading "-" is refused so the name cannot read as an option on usermod's command line. "$"
    // is allowed only as the last character.
    if (name.empty() || name.size() > 32 || name.front() == '-')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-' || (c == '$' && i + 1 == name.size());
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace portsetup
