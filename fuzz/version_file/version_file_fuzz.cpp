// Fuzzes the compatibility gate's reading of version files. The input is a package's VERSION
// file and, the same bytes, the installed system's VERSION and kivoinfo.conf. Checks each reader
// against a model built from the key-value reader with a buffer large enough for any value:
// success exactly when every key is there with a value that fits its limit and the version is
// valid, the error number of the first key that fails otherwise, and the parsed fields.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "fuzz_support.h"
#include "updater/version_gate.h"

namespace {

using kivo::fuzz::Check;

constexpr std::size_t kMaximumInput = 8192;
constexpr int kUntouched = 12345;

struct Key {
    const char* name;
    std::size_t longest;  // the longest value the gate accepts
};

// In the order the gate reads them.
constexpr Key kPackageKeys[] = {
    {"unique", 32},
    {"majorversion", 4},
    {"minorversion", 4},
    {"buildphase", 16},
    {"buildnumber", 8},
    {"extractsize", 127},
    {"packageextractsize", 127},
    {"indexdbextractsize", 127},
};
constexpr Key kSystemKeys[] = {
    {"majorversion", 4}, {"minorversion", 4}, {"buildphase", 16}, {"buildnumber", 8}};

// The value of a key when the gate can read it: present, and no longer than its limit.
bool Readable(const std::string& path, const Key& key, std::string& value) {
    char buffer[kMaximumInput + 1];
    const int result = KVLIBCFileGetKeyValue(path.c_str(), key.name, buffer, sizeof buffer, 0);
    if (result <= 0) return false;
    value = buffer;
    return value.size() <= key.longest;
}

void CheckPackage(const std::string& directory) {
    const std::string path = directory + "/VERSION";
    std::string values[8];
    int expectedError = 0;
    for (std::size_t i = 0; i < std::size(kPackageKeys) && expectedError == 0; ++i) {
        if (!Readable(path, kPackageKeys[i], values[i])) expectedError = i == 0 ? 9 : 7;
    }
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || status.st_size == 0) expectedError = 7;

    UPDT_PATCH_INFO info{};
    int error = kUntouched;
    const int result = UPDTGetPatchVersion(directory.c_str(), &info, &error);
    if (expectedError != 0) {
        Check(result == -1 && error == expectedError, "a key the gate cannot read fails it");
        return;
    }
    const std::int32_t major = kivo::ParseVersionInt(values[1].c_str());
    const std::int32_t minor = kivo::ParseVersionInt(values[2].c_str());
    const std::int32_t build = kivo::ParseVersionInt(values[4].c_str());
    const std::int32_t number = kivo::VersionNumber(major, minor);
    if (!kivo::IsValidVersion(number, build)) {
        Check(result == -1 && error == 7, "an invalid package version is refused with 7");
        return;
    }
    Check(result == 0 && error == kUntouched, "a readable, valid package is accepted");
    Check(values[0] == info.unique, "unique is read whole");
    Check(info.majorversion == major && info.minorversion == minor, "versions as parsed");
    Check(info.buildnumber == build && info.versionnumber == number, "build and number");
    Check(info.buildphase == kivo::ParseVersionInt(values[3].c_str()), "build phase");
    Check(info.extractsize == kivo::ParseVersionInt64(values[5].c_str()) &&
              info.packageextractsize == kivo::ParseVersionInt64(values[6].c_str()) &&
              info.indexdbextractsize == kivo::ParseVersionInt64(values[7].c_str()),
          "sizes as parsed");
}

void CheckSystem(const std::string& root) {
    const std::string info = root + "//etc.defaults/kivoinfo.conf";
    const std::string version = root + "//etc.defaults/VERSION";
    std::string unique;
    std::string values[4];
    int expectedError = Readable(info, {"unique", 32}, unique) ? 0 : 8;
    for (std::size_t i = 0; i < std::size(kSystemKeys) && expectedError == 0; ++i) {
        if (!Readable(version, kSystemKeys[i], values[i])) expectedError = 6;
    }
    UPDT_SYSTEM_VERSION system{};
    int error = kUntouched;
    const int result = UPDTGetSystemVersion(root.c_str(), &system, &error);
    if (expectedError != 0) {
        Check(result == -1 && error == expectedError, "an unreadable installed key fails");
        return;
    }
    const std::int32_t major = kivo::ParseVersionInt(values[0].c_str());
    const std::int32_t minor = kivo::ParseVersionInt(values[1].c_str());
    const std::int32_t build = kivo::ParseVersionInt(values[3].c_str());
    if (!kivo::IsValidVersion(kivo::VersionNumber(major, minor), build)) {
        Check(result == -1 && error == 6, "an invalid installed version is refused with 6");
        return;
    }
    Check(result == 0 && error == kUntouched, "a readable, valid installed system is accepted");
    Check(unique == system.unique && system.buildnumber == build &&
              system.versionnumber == kivo::VersionNumber(major, minor),
          "installed fields as parsed");
    Check(UPDTCheckUnique(system.unique, system.unique) == 0, "a model equals itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaximumInput) return 0;
    static const bool quiet = [] {
        kivo::SetLogSink([](int, std::string_view) {});  // the gate's lines are not checked here
        return true;
    }();
    (void)quiet;
    const std::string& scratch = kivo::fuzz::ScratchDirectory();
    const std::string package = scratch + "/package";
    const std::string root = scratch + "/root";
    mkdir(package.c_str(), 0755);
    mkdir(root.c_str(), 0755);
    mkdir((root + "/etc.defaults").c_str(), 0755);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kivo::fuzz::WriteBytes(package + "/VERSION", bytes);
    kivo::fuzz::WriteBytes(root + "/etc.defaults/VERSION", bytes);
    kivo::fuzz::WriteBytes(root + "/etc.defaults/kivoinfo.conf", bytes);
    CheckPackage(package);
    CheckSystem(root);
    return 0;
}
