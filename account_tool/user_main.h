#pragma once

// The whole of `user`: parses the command line, runs the command and returns
// the exit status (0, 1, 2, 3 or -1). main only returns what this returns.
int user_main(int argc, char **argv);
