// The udev rule that gives the logged-in user one USB serial adapter, and
// the checks its fields pass before anything is written or run.
#ifndef PORTSETUP_UDEVRULE_H
#define PORTSETUP_UDEVRULE_H

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace portsetup {

// The adapter, as sysfs names it. Without a serial the rule matches every
// adapter with this vendor and product.
struct RuleFields {
    std::string vendor;   // idVendor: four lower-case hex digits
    std::string product;  // idProduct: the same
    std::string serial;   // letters, digits, ".", "_" and "-"; or empty
};

// Why these fields cannot go into a rule, or empty when they can. Whatever
// comes from the device must never change what the rule or a command does:
// no quotes, backslashes, spaces, control characters or udev patterns
// ("*", "?", "[", "|") get through.
std::string fieldProblem(const RuleFields &fields);

inline constexpr char kRulesDir[] = "/etc/udev/rules.d";

// "70-rfreader-0403-6001-A1B2C3.rules": before 73-seat-late.rules, which
// turns the uaccess tag into the logged-in user's access.
std::string ruleFileName(const RuleFields &fields);

// The rule: the tty of this adapter gets the uaccess tag and ModemManager is
// told to leave it alone. One line, without its line end.
std::string ruleLine(const RuleFields &fields);

// The rule file's text: a comment line, then ruleLine().
std::string ruleText(const RuleFields &fields);

// udevadm's arguments once the rule is in place: reload the rules, then
// apply them again to the serial ports there are.
std::vector<std::vector<std::string>> udevadmCalls();

// Writes the rule into rulesDir (in one step, mode 0644) and runs
// udevadmCalls() with the program udevadm. 0 when all went well; otherwise
// an exit status, with the reason in why.
int installRule(const RuleFields &fields, const std::string &rulesDir, const std::string &udevadm, std::string &why);

// A port only root may open (a built-in ttyS0, root:root 0600) is given to
// the group dialout, mode 0660, by a rule for that one port, matched by its
// kernel name. kernelNameProblem() says why a name cannot go into one
// ("tty" and then letters, digits and "_", no more than 32 of them), or
// why the port is never to be given: a virtual console (tty1, tty0) or a
// terminal that is the system's console now (such as ttyS0), as the file
// activeConsole lists them.
inline constexpr char kActiveConsole[] = "/sys/class/tty/console/active";
std::string kernelNameProblem(std::string_view kernel, const std::string &activeConsole = kActiveConsole);
inline constexpr char kPortGroup[] = "dialout";
std::string portRuleFileName(const std::string &kernel);  // "70-rfreader-port-ttyS0.rules"
std::string portRuleLine(const std::string &kernel);
std::string portRuleText(const std::string &kernel);
int installPortRule(const std::string &kernel, const std::string &rulesDir, const std::string &udevadm,
                    std::string &why, const std::string &activeConsole = kActiveConsole);

// The privileged program: args are VENDOR PRODUCT [SERIAL], or --port
// KERNEL [--join USER] for a port's rule, and USER added to its group with
// usermod once the rule is in place (only the user pkexec ran it for, when
// it did). Checks them, installs the rule, and tells on err what it did or
// why it did not. Returns the exit status (2 for arguments it refuses).
int portAccessMain(const std::vector<std::string> &args, const std::string &rulesDir, const std::string &udevadm,
                   std::ostream &err, const std::string &activeConsole = kActiveConsole,
                   const std::string &usermod = "/usr/sbin/usermod");

// A user or group name that can go on a command line as it is: what
// useradd accepts by default, and never starting with "-".
bool isAccountName(std::string_view name);

}  // namespace portsetup

#endif  // PORTSETUP_UDEVRULE_H
