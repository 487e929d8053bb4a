#include "discovery/internal.h"
