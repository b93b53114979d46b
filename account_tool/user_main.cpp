#include "user_main.h"

int user_main(int, char **)
{
    return 1;
}
