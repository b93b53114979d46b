#pragma once

// The system operations that `morvex` asks for by intention. Only this layer
// touches termios, posix_spawn and process trees.
