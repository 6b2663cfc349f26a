#include "corelib/icu_library.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <iterator>
#include <new>
#include <string>

#include "corelib/error.h"
#include "corelib/log.h"

// The exported name of an ICU function: the headers rename every function to its versioned
// symbol (u_strToUpper becomes u_strToUpper_72, or stays as it is in a build without renaming),
// and the argument is expanded before it is turned into text.
#define KIVO_ICU_SYMBOL_TEXT(name) #name
#define KIVO_ICU_SYMBOL(name) KIVO_ICU_SYMBOL_TEXT(name)

namespace {

// The sonames a link against these headers would have recorded. The common library comes first:
// the internationalisation library depends on it.
constexpr const char* kLibraryNames[] = {
    "libicuuc.so." U_ICU_VERSION_SHORT,
    "libicui18n.so." U_ICU_VERSION_SHORT,
};

struct Loaded {
    kivo::IcuFunctions functions{};
    bool complete = false;
    std::string reason;  // why the libraries are not usable
};

// Looks a function up in the loaded libraries; false (with the reason) when it is missing.
template <typename Function>
bool Resolve(std::span<void* const> handles, const char* symbol, Function& function,
             std::string& reason) {
    for (void* handle : handles) {
        if (void* address = dlsym(handle, symbol)) {
            function = reinterpret_cast<Function>(address);
            return true;
        }
    }
    reason = std::string("no function ") + symbol;
    return false;
}

Loaded Load() {
    Loaded loaded;
    void* handles[std::size(kLibraryNames)] = {};
    for (std::size_t i = 0; i < std::size(kLibraryNames); ++i) {
        // Kept open for the life of the process: the functions are used until it ends.
        handles[i] = dlopen(kLibraryNames[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            const char* error = dlerror();
            loaded.reason = error != nullptr ? error : kLibraryNames[i];
            return loaded;
        }
    }
    const std::span<void* const> all(handles);
    kivo::IcuFunctions& f = loaded.functions;
    loaded.complete =
        Resolve(all, KIVO_ICU_SYMBOL(u_strFromUTF8), f.strFromUtf8, loaded.reason) &&
        Resolve(all, KIVO_ICU_SYMBOL(u_strToUTF8), f.strToUtf8, loaded.reason) &&
        Resolve(all, KIVO_ICU_SYMBOL(u_strToUpper), f.strToUpper, loaded.reason) &&
        Resolve(all, KIVO_ICU_SYMBOL(ucol_open), f.collatorOpen, loaded.reason) &&
        Resolve(all, KIVO_ICU_SYMBOL(ucol_close), f.collatorClose, loaded.reason) &&
        Resolve(all, KIVO_ICU_SYMBOL(ucol_getSortKey), f.sortKey, loaded.reason) &&
        Resolve(all, KIVO_ICU_SYMBOL(ucol_strcoll), f.collate, loaded.reason);
    return loaded;
}

}  // namespace

namespace kivo {

const IcuFunctions* LoadedIcu() {
    try {
        // Loaded once; an allocation failure while loading leaves it to the next call.
        static const Loaded loaded = [] {
            Loaded result = Load();
            if (!result.complete) {
                KIVO_LOG_ERR("%s:%d cannot load the Unicode library: %s", result.reason.c_str());
            }
            return result;
        }();
        if (!loaded.complete) {
            return KIVO_ERROR(ERR_OPEN_FAILED), nullptr;
        }
        return &loaded.functions;
    } catch (const std::bad_alloc&) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
    }
}

std::span<const char* const> IcuLibraryNames() {
    return kLibraryNames;
}

}  // namespace kivo
