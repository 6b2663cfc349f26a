// Migration steps of the web server: the intermediate certificate moves to the folder the
// current release reads, and alternate-port virtual hosts inherit the main host's rewrite rules.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

inline constexpr char kOldInterCertPath[] = "/usr/kivo/apache/conf/server-ca.crt";
inline constexpr char kInterCertFolder[] = "/usr/kivo/etc/ssl/ssl.intercrt";

// Moves /usr/kivo/apache/conf/server-ca.crt into /usr/kivo/etc/ssl/ssl.intercrt. 0 (also when
// there is nothing to move), or -1 when it could not be copied (the old file then stays).
int UpdateApacheInterCert();
// Adds "RewriteOptions Inherit" after every "RewriteEngine on" of the *.alt_port* files under
// /usr/kivo/etc/sites-available and /usr/kivo/etc/sites-enabled, where the next line is not that
// already (a second run changes nothing). Each file is rewritten in the process through the
// rewrite protocol (owner and mode kept, synced before it replaces the old one), not edited in
// place by a stream editor, with the bytes that edit gave. Failures are logged; always 0.
int UpdateApacheAltPortConf();

namespace kivo {

// The edit of one alternate-port file: the text of `in` with every "RewriteEngine on" followed by
// a line "RewriteOptions Inherit", and a line that already holds only that (blanks around it
// allowed) right after such a line dropped, so that the new one takes its place; every other
// byte as it was, the last line without a newline where it had none. Written through `put`.
// False when `put` failed or the text could not be read to its end (a line over the line
// reader's bound included).
bool AddRewriteInherit(FILE* in, const std::function<bool(std::string_view)>& put);

}  // namespace kivo
