#include "account_table.h"
