/*
 * Hands the process's arguments to morvex_main.
 */
#include "morvex_main.h"

int main(int argc, char **argv)
{
    // A result of -1 becomes exit status 255.
    return morvex_main(argc, argv);
}
