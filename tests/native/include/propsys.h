// The native stand-in: see windows_more.h.
#include "windows_more.h"
