// The platform library always has at least this translation unit.
#include "platform/stdcall.h"
