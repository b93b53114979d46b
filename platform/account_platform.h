#pragma once

// The system operations that `user` asks for by intention. Only this layer
// touches termios, locks and file replacement.
