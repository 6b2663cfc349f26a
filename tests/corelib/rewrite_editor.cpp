// One edit of a file by one of the editing operations, for tests that watch (and break) every
// system call of a single edit from outside: the fault sweep runs it under strace.
//
//   corelib_rewrite_editor <editor> <path>
//
// Everything the edit needs (hashes, log sink) is prepared first; the edit itself is framed by
// two marker calls, write(-1, "kivo-edit-begin") and write(-1, "kivo-edit-end"), which fail
// harmlessly and show in a trace where the edit starts and ends. Exit status: 0 when the edit
// reported success, 1 when it reported failure, 2 for a usage error. The result and the error
// record go to standard output after the end marker.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "rewrite_editors.h"

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit cannot run under a tracer and would turn every traced run into a
// failure.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

void Marker(std::string_view text) {
    // Fails with EBADF: only its trace matters.
    (void)!write(-1, text.data(), text.size());
}

kivo::SzHashOwner HashOf(const char* key, const char* value) {
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    if (hash && KVLIBCSzHashSetValue(hash.address(), key, value) < 0) return kivo::SzHashOwner();
    return hash;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <editor> <path>\n", argv[0]);
        return 2;
    }
    const std::string_view editor = argv[1];
    const char* path = argv[2];
    // Diagnostics would add system-log calls to the edit's trace.
    kivo::SetLogSink([](int, std::string_view) {});

    auto setHash = HashOf(kivo::test::kEditedKey, "new");
    auto sectionHash = HashOf("x", "2");
    auto addedSection = HashOf("y", "1");
    if (!setHash || !sectionHash || !addedSection) return 2;

    std::function<int()> edit;
    int success = 1;
    if (editor == "KVLIBCFileSetKeyValue") {
        edit = [&] { return KVLIBCFileSetKeyValue(path, kivo::test::kEditedKey, "new", nullptr); };
    } else if (editor == "KVLIBCFileRemoveKey") {
        edit = [&] { return KVLIBCFileRemoveKey(path, kivo::test::kEditedKey); };
    } else if (editor == "KVLIBCFileSetKeys") {
        edit = [&] { return KVLIBCFileSetKeys(path, setHash.get(), nullptr, nullptr); };
    } else if (editor == "KVLIBCFileAddLine") {
        edit = [&] { return KVLIBCFileAddLine(path, kivo::test::kEditedKey, "added", 0); };
    } else if (editor == "KVLIBCFileSetLine") {
        edit = [&] { return KVLIBCFileSetLine(path, kivo::test::kEditedKey, "replaced", 0); };
    } else if (editor == "KVLIBCFileSetSection") {
        edit = [&] { return KVLIBCFileSetSection(path, "s", nullptr, sectionHash.get(), nullptr); };
    } else if (editor == "KVLIBCFileRemoveSection") {
        edit = [&] { return KVLIBCFileRemoveSection(path, "s"); };
    } else if (editor == "KVLIBCFileAddSection") {
        edit = [&] { return KVLIBCFileAddSection(path, "t", addedSection.get(), nullptr); };
    } else if (editor == "KVLIBCFileSetSectionValue") {
        success = 0;
        edit = [&] { return KVLIBCFileSetSectionValue(path, "s", "x", "2", "%s=%s\n"); };
    } else if (editor == "ReplaceWholeFile") {
        success = 0;
        edit = [&] { return kivo::ReplaceWholeFile(path, "replaced=\"whole\"\n"); };
    } else {
        std::fprintf(stderr, "unknown editor %s\n", argv[1]);
        return 2;
    }

    Marker(kivo::test::kEditBeginMarker);
    const int result = edit();
    Marker(kivo::test::kEditEndMarker);
    std::printf("%d 0x%04X %s:%d\n", result, static_cast<unsigned>(KVLIBCErrorCode()),
                KVLIBIErrorFileText(), KVLIBCErrorLine());
    return result == success ? 0 : 1;
}
