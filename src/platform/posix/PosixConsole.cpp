// Console programs on Linux: arguments are bytes, UTF-8 by the system's convention; a
// terminal is never opened for one program alone.
#include "platform/Console.h"

namespace kestrune::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void UseUtf8Console() {}

bool OwnsConsole() {
    return false;
}

}  // namespace kestrune::platform
