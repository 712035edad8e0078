#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "clients/desktop/src/lib/run.hpp"

// The wide entry: `run` reads its arguments from the wide command line. Standard output and
// error are binary so that a status line ends in "\n" alone, as on every other system.
int wmain() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  lensdeck::run();
}
