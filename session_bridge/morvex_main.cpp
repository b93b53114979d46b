#include "morvex_main.h"

int morvex_main(int, char **)
{
    return 0;
}
