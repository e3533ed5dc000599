// The driver setup launcher: starts the driver pre-installer that lies
// beside the program's executable.
#ifndef DRIVERSETUP_H
#define DRIVERSETUP_H

#include <string>
#include <string_view>

namespace setup {

inline constexpr char kInstallerName[] = "PreInstaller.exe";

// Which characters end a directory in a path.
enum class PathStyle {
    Windows,  // "\" and ":"; "/" does not count
    Posix,    // "/"
};
#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::Posix;
#endif

// Everything up to and including the last separator; empty if there is none.
std::string directoryPart(std::string_view path, PathStyle style);

// The installer's path beside the executable at exePath.
std::string installerPath(std::string_view exePath, PathStyle style = kNativeStyle);

// The platform's part (opener_posix.cpp, opener_win.cpp):
// the full path of the running executable, as the platform reports it, or
// empty if it cannot be found;
std::string executablePath();
// opens the file at path as the shell's "OPEN" verb does, and returns at
// once. On Windows that is the shell itself. On Linux a native program (an
// executable ELF file, or an executable script with "#!") is started
// directly, as the shell starts an .exe: detached, without a shell, argv[0]
// the path. A document or a folder goes to the desktop's opener (xdg-open);
// a path with nothing there, or with a FIFO, a socket or a device, opens
// nothing. Whether the program or the opener then works is their business.
void openWithDesktop(const std::string &path);
#ifndef _WIN32
// the path of the program name on PATH, looked up in absolute entries only:
// an empty or relative entry would find whatever the current folder holds
// under that name. Empty when there is none.
std::string findOnPath(const char *name);
#endif

// Opens the installer beside the executable at exePath if that names an
// absolute folder (/..., C:\..., \\server\...). Otherwise it does nothing: a
// relative name would be looked up in the current folder.
void launchDriverSetup(std::string_view exePath, PathStyle style = kNativeStyle);

// Opens the installer beside the running executable.
void launchDriverSetup();

}  // namespace setup

#endif  // DRIVERSETUP_H
