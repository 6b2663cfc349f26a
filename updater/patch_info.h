// The package's version values, filled by the analysis and used by staging.
#pragma once

#include <cstdint>

struct UPDT_PATCH_INFO {
    char unique[33];                   // model identifier, up to 32 characters
    std::int32_t majorversion;
    std::int32_t minorversion;
    std::int32_t buildphase;
    std::int32_t buildnumber;
    std::int32_t versionnumber;        // majorversion * 100 + minorversion % 100
    std::int64_t extractsize;          // kilobytes, system partition room
    std::int64_t packageextractsize;   // kilobytes, volume room
    std::int64_t indexdbextractsize;
};
static_assert(sizeof(UPDT_PATCH_INFO) == 80, "the record keeps the appliance's 80-byte layout");
