#include "bridge_platform.h"

// Placeholder until the raw terminal is built.
int read_keystroke()
{
    return -1;
}

void restore_terminal() noexcept {}
