#include "account_platform.h"
