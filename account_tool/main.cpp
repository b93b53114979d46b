/*
 * Hands the command line to user_main and returns its result as the exit status.
 */
#include "user_main.h"

int main(int argc, char **argv)
{
    return user_main(argc, argv);
}
