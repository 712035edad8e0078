#pragma once

#include <string_view>

namespace lensdeck {

/// Writes one status line (its text already ends in "\n") to standard output or standard
/// error with one write call, continued only when the system takes part of it, so that the
/// lines of different tasks never interleave. A failing stream is ignored: there is nowhere
/// else to report it.
void print_stdout(std::string_view line);
void print_stderr(std::string_view line);

}  // namespace lensdeck
