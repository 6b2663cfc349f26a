// The grammar of the file service's configuration, /usr/kivo/etc/smb.conf and its factory copy
// /usr/kivo/etc.defaults/smb.conf: a sectioned file ([global], then one section per share) with
// two additions of the file service's own to the sectioned files' grammar:
//
//   - a line that ends in a backslash goes on in the next line, so a long value may stand on
//     several lines (read as one value, the backslash and the next line's leading blanks gone);
//   - quotes are part of a value: in `valid users = "@domain users"` they make one name of a
//     group whose name has a blank, so a value written back keeps them.
//
// A section is written back with pairs "\t<key>=<value>" in the hash's slot order (continued
// values on one line); only the first section of a name is rewritten, and every line outside
// it stays as it stands.
#pragma once

#include "corelib/section_file.h"

namespace kivo {

// For reading values to act on them: continued lines joined, one pair of enclosing quotes
// dropped.
inline constexpr SectionSyntax kSmbConfValues{.continuedLines = true};
// For reading a section that is written back: every value as it stands, quotes included.
inline constexpr SectionSyntax kSmbConfAsWritten{.continuedLines = true, .valuesAsWritten = true};
inline constexpr char kSmbConfPairFormat[] = "\t%s=%s\n";

}  // namespace kivo
