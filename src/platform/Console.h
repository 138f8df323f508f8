#pragma once
// What a console program needs of the system: its arguments as text, output that a
// console shows as text, and whether its console is its own.

#include <string>
#include <vector>

namespace kestrune::platform {

// The program's arguments, the program's name first, in UTF-8. On Windows they are read
// wide from the system, so a name outside the code page (a folder named "Músicas" under
// code page 437, or any non-Latin name) arrives whole.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes a console show standard output's UTF-8 as text (on Windows, the console's output
// code page for the program's run); elsewhere UTF-8 is the terminal's own.
void UseUtf8Console();

// Whether the console was opened for this program alone, as when it is started by a
// double-click or by dropping a folder onto it: the window then closes when it ends.
bool OwnsConsole();

}  // namespace kestrune::platform
