#include "music/EventLine.h"

#include <cstdio>

namespace kestrune::music {

void WriteEventLine(std::string_view text, std::string_view name) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace kestrune::music
