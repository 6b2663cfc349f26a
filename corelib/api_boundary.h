// Keeps exceptions inside a library: the C++ inside may throw (an allocation that
// fails), the functions of its C-style interface never do. Each such function runs its body
// through AtApiBoundary, which turns an exception into the function's failure result with the
// cause recorded (ERR_OUT_OF_MEMORY for a failed allocation, ERR_OP_FAILURE for anything else).
#pragma once

#include <exception>
#include <new>

#include "corelib/error.h"
#include "corelib/log.h"

template <typename R, typename F>
R AtApiBoundary(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
    } catch (const std::exception& error) {
        KIVO_ERROR(ERR_OP_FAILURE);
        KIVO_LOG_ERR("%s:%d %s", error.what());
    }
    return failure;
}
