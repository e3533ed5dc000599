// rfreader-port-access VENDOR PRODUCT [SERIAL]: the setup helper's one
// privileged step, run through pkexec. It writes the udev rule that gives
// the logged-in user this USB serial adapter and reloads udev; it takes
// nothing but the three fields, and checks them again itself.
#include "udevrule.h"

#include <iostream>

#include <unistd.h>

int main(int argc, char **argv)
{
    const char *udevadm = "/usr/bin/udevadm";
    for (const char *candidate : {"/usr/bin/udevadm", "/bin/udevadm", "/sbin/udevadm"})
        if (::access(candidate, X_OK) == 0) {
            udevadm = candidate;
            break;
        }
    return portsetup::portAccessMain(std::vector<std::string>(argv + 1, argv + argc), portsetup::kRulesDir, udevadm,
                                     std::cerr);
}
