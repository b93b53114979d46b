#pragma once

// The command routines of `user` that need no password: list and remove
// (those that do are in password_commands.h). The main routine calls the
// chosen one once per account name, in command-line order. Each works on
// `accounts` and returns 0, or -1 after printing its own diagnostic through
// print_error; the first -1 ends the run with status 3 and nothing is
// written.

// -l: prints every entry named `name` (every entry when `name` is nullptr)
// in the file's layout, drive letters shown with their colon. Never fails.
int list_users(const char *name);

// -r: marks the first entry named `name` removed; -1 with "No such user"
// when there is none.
int remove_user(const char *name);
