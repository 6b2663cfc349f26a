// The argument-check report of the library: the violated condition is logged as written in the
// source (its value is always 0 when the check fires) and ERR_BAD_PARAMETERS is recorded at the
// same line.
#pragma once

#include "corelib/error.h"
#include "corelib/log.h"

// Evaluates to the recorded code, so a check can end with ", -1" in a return statement.
#define KIVO_INVALID_ARGUMENT(conditionText)                                         \
    (KVLIBILog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", KIVO_MODULE, __LINE__, \
               (conditionText), 0),                                                  \
     KVLIBCErrorSetAt(ERR_BAD_PARAMETERS, KIVO_MODULE, __LINE__))
