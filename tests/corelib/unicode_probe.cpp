// Runs the library's Unicode operations in a fresh process and prints one line per operation:
// its result, the error code it left and, before and after, whether the Unicode library is
// mapped. Log lines are printed as "log <text>". The tests run it with the Unicode library
// present and with it made unloadable.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/string_list.h"
#include "corelib/unicode.h"

namespace {

bool UnicodeLibraryMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/libicu") != std::string::npos) return true;
    }
    return false;
}

// Each operation starts from a cleared record, so the code printed is its own.
void Clear() {
    KVLIBCErrorSet(ERR_SUCCESS);
}

void Print(const char* operation, long result, const std::string& detail = "") {
    std::printf("%s %ld 0x%04X%s%s\n", operation, result, static_cast<unsigned>(KVLIBCErrorCode()),
                detail.empty() ? "" : " ", detail.c_str());
}

std::string Items(const KVLIBSZLIST* list) {
    std::string items;
    for (int i = 0; i < static_cast<int>(list->nItem); ++i) {
        if (!items.empty()) items += ',';
        items += KVLIBCSzListGet(list, i);
    }
    return items;
}

kivo::SzListOwner List(std::initializer_list<const char*> items) {
    kivo::SzListOwner list(KVLIBCSzListAlloc(0));
    for (const char* item : items) (void)KVLIBCSzListPush(list.address(), item);
    return list;
}

}  // namespace

int main() {
    (void)kivo::SetLogSink([](int, std::string_view message) {
        std::printf("log %.*s\n", static_cast<int>(message.size()), message.data());
    });
    std::printf("mapped-at-start %d\n", UnicodeLibraryMapped() ? 1 : 0);

    // What needs no Unicode library: byte order and plain matching.
    {
        auto list = List({"b", "c", "a"});
        Clear();
        const bool sorted = KVLIBCSzListSort(list.get(), OP_SORTED) != nullptr;
        Print("byte-sort", sorted ? 1 : 0, Items(list.get()));
        Clear();
        Print("plain-match", KVLIBCFileLineMatch("key=Value", "Value", 0));
    }
    std::printf("mapped-after-plain %d\n", UnicodeLibraryMapped() ? 1 : 0);

    Clear();
    Print("casecmp", KVLIBCUnicodeUTF8StrCaseCmp("stra\xC3\x9F"
                                                 "e",
                                                 "STRASSE"));
    char upper[32] = "untouched";
    Clear();
    const int upperLength = KVLIBCUnicodeUTF8StrUpper("\xC3\xA9t\xC3\xA9", upper, sizeof upper);
    Print("upper", upperLength, upper);
    Clear();
    Print("count", KVLIBCUnicodeUTF8StrCountChar("\xC3\xA4x"));
    Clear();
    Print("fold-match", KVLIBCFileLineMatch("key=\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89",
                                            KVLIB_FLAG_CASE_FOLD));
    {
        auto list = List({"b", "\xC3\xA9", "A"});
        Clear();
        const bool sorted = KVLIBCSzListSort(list.get(), OP_UNICODE_SORTED) != nullptr;
        Print("unicode-sort", sorted ? 1 : 0,
              Items(list.get()) + " mode=" + std::to_string(list.get()->fMode));
        Clear();
        Print("casefind", KVLIBCSzListCaseFind(list.get(), "B"));
    }
    {
        auto list = List({});
        list.get()->fMode = OP_UNICODE_SORTED;
        Clear();
        const int index = KVLIBCSzListPush(list.address(), "x");
        Print("sorted-insert", index, "items=" + std::to_string(list.get()->nItem));
    }
    std::printf("mapped-at-end %d\n", UnicodeLibraryMapped() ? 1 : 0);
    return 0;
}
