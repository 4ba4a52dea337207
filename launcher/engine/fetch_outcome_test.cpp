#include "engine/fetch_outcome.h"
