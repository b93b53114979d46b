#include "account_commands.h"
#include "user_main.h"

// Placeholders until the password commands are built.

int add_user(const char *)
{
    print_error("not available yet\n");
    return -1;
}

int change_user(const char *)
{
    print_error("not available yet\n");
    return -1;
}

int test_user(const char *)
{
    print_error("not available yet\n");
    return -1;
}
