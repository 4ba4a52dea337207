#include "watchdog.h"
