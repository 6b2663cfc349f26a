// The Unicode library (ICU), loaded the first time a Unicode operation needs it.
//
// The programs link no ICU library: start-up and every path that never converts, upper-cases or
// collates Unicode text map none of its code or data. The first operation that does loads the
// shared libraries the headers were built for (their sonames and version-suffixed function
// names) and keeps them for the life of the process. When they cannot be loaded, every Unicode
// operation fails with the error recorded; nothing falls back to another comparison.
#pragma once

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <span>

namespace kivo {

// The functions this library uses, taken from the loaded libraries.
struct IcuFunctions {
    decltype(&::u_strFromUTF8) strFromUtf8;
    decltype(&::u_strToUTF8) strToUtf8;
    decltype(&::u_strToUpper) strToUpper;
    decltype(&::ucol_open) collatorOpen;
    decltype(&::ucol_close) collatorClose;
    decltype(&::ucol_getSortKey) sortKey;
    decltype(&::ucol_strcoll) collate;
};

// The functions, loaded on the first call. None when a library or a function cannot be loaded:
// ERR_OPEN_FAILED is recorded on every such call and the loader's reason is logged once
// (ERR_OUT_OF_MEMORY when memory ran out while loading; the next call tries again).
const IcuFunctions* LoadedIcu();

// The sonames that are loaded, in loading order.
std::span<const char* const> IcuLibraryNames();

}  // namespace kivo
