// The mail package's database paths as the tests expect them, written out here rather than taken
// from the program, so that a wrong path in the program shows.
#pragma once

namespace kivo::test {

inline constexpr char kOldDb[] = "/var/packages/MailDepot/etc/maillog.db";
inline constexpr char kNewDir[] = "/var/packages/MailDepot/target/etc/maillog";
inline constexpr char kNewDb[] = "/var/packages/MailDepot/target/etc/maillog/maillog.db";

}  // namespace kivo::test
