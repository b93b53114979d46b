#include "bridge_platform.h"
