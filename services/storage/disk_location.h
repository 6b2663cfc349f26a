// Where a disk of the appliance sits, by its device name: in an internal bay, in a bay of an
// expansion unit, or on the eSATA port. The hot-plug service records every disk it finds in the
// sectioned file /var/run/disk_location, one section per device name:
//
//   [hdb]
//   location=internal      internal, expansion or esata
//   [hde]
//   location=expansion
//   unit=KX-1              expansion only: the name of the unit
//   bay=1                  expansion only: the disk's bay in the unit, counted from 1
//   [sdq]
//   location=esata
//
// The number of an internal disk is the position in the alphabet of the letter after a leading
// "hd" (hda 1, hdb 2 ...), or of the first letter of a name without it. The number of an
// expansion disk is its bay. A device the file does not list, a location that is none of the
// three, an internal name without a letter a-z in that place, and an expansion disk without a
// unit name or a bay from 1 cannot be placed.
#pragma once

#include <cstddef>

inline constexpr char kDiskLocationPath[] = "/var/run/disk_location";

enum KIVO_DISK_LOCATION_KIND : int {
    KIVO_DISK_INTERNAL = 1,
    KIVO_DISK_EXPANSION = 2,
    KIVO_DISK_ESATA = 3,
};

inline constexpr std::size_t KIVO_DISK_UNIT_NAME_SIZE = 64;

struct KIVO_DISK_LOCATION {
    KIVO_DISK_LOCATION_KIND kind;
    int number;                             // internal: from the name; expansion: the bay; eSATA: 0
    char szUnit[KIVO_DISK_UNIT_NAME_SIZE];  // expansion: the unit's name
};

// Places a disk. 0, or -1: ERR_BAD_PARAMETERS for no device or no record, ERR_KEY_NOT_FOUND for
// a device the file does not list (or no file), ERR_FORMAT_ERROR for a record that does not
// place it.
int KIVODiskLocationGet(const char* szDevice, KIVO_DISK_LOCATION* pLocation);
