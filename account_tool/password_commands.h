#pragma once

// The command routines of `user` that ask for a password: add, change and
// test. Called as those of account_commands.h are: once per account name,
// 0 or -1 after their own diagnostic.

// -a: adds an account with a new password, a free uid from 100 and default
// home and shell.
int add_user(const char *name);

// -c: gives an existing account a new password.
int change_user(const char *name);

// -t: asks for the account's password; 0 when it matches the stored one.
int test_user(const char *name);
