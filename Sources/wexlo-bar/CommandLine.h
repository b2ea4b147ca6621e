#pragma once

#include <cstdio>
#include <optional>

namespace wexlo {

// What the command line asks for before anything touches audio or a display: an exit status
// when it is answered here (help, version, a refused argument), nothing when the program runs.
std::optional<int> answerCommandLine(int argc, char** argv, std::FILE* out, std::FILE* err);

extern const char* const wexloBarHelpText;

}  // namespace wexlo
