// A program for the launcher's tests: writes what it was started with to
// "<argv[0]>.ran": argv[0], the number of arguments, and whether it leads a
// session of its own.
#include <fstream>
#include <string>

#include <unistd.h>

int main(int argc, char **argv)
{
    std::ofstream(std::string(argv[0]) + ".ran") << argv[0] << '\n'
                                                 << argc - 1 << '\n'
                                                 << (getsid(0) == getpid() ? "own session" : "shared session") << '\n';
}
