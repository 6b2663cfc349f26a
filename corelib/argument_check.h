// The argument check of the library's entry points: a violated condition is logged with its text
// as "Invaild Argument (<condition>)=[0]" (the system's own spelling) and ERR_BAD_PARAMETERS is
// recorded at the same line.
#pragma once

#include "corelib/error.h"
#include "corelib/log.h"

// True when the condition does not hold (after logging and recording). The text is the
// condition as the system's messages show it, e.g. "((void *)0) != szFile" or "0 < cbValue".
#define KIVO_BAD_ARGUMENT(condition, text)                                         \
    (!(condition) && (KIVO_LOG_ERR("%s:%d Invaild Argument (%s)=[%d]\n", text, 0), \
                      KIVO_ERROR(ERR_BAD_PARAMETERS), true))
