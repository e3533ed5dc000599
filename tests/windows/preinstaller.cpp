// Stands in for the driver pre-installer: leaves ran.txt beside itself,
// then shows a window of its own, as an installer does, until it is closed.
#include <windows.h>

#include <cstdio>
#include <string>

int main()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string marker = path;
    marker = marker.substr(0, marker.find_last_of('\\') + 1) + "ran.txt";
    if (std::FILE *f = std::fopen(marker.c_str(), "w")) {
        std::fputs("ran\n", f);
        std::fclose(f);
    }
    MessageBoxA(nullptr, "Installing the driver", "PreInstaller", MB_OK);
    return 0;
}
