#pragma once

// The whole of `morvex`: bridge mode or "/c" command mode; returns the exit
// status (0 or -1). main only returns what this returns.
int morvex_main(int argc, char **argv);
