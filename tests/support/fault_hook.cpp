#include "fault_hook.h"
