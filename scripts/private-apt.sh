# Sourced by the scripts that fetch the distribution's source packages (build-appliance-libs.sh,
# emulated-board/build-board.sh). apt-get source runs through a source list of the caller's own,
# made from the machine's apt configuration (its sources with type deb-src), and apt's state in
# a directory of the caller's: the machine's apt configuration and package lists stay as they
# were. No mirror is named anywhere: the machine's own sources are used.
#
#   private_apt_setup <state directory> <log file>   makes the source list and the state
#   apt_private <apt-get arguments ...>              runs apt-get with them (output to the log)

# The machine's sources as source-package sources: one-line entries become deb-src entries,
# deb822 stanzas of type deb become stanzas of type deb-src (URIs, suites, components and keys
# unchanged); comments and other types are left out.
one_line_sources() {
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$1"
}
deb822_sources() {
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
        {
            lines = split($0, line, "\n"); stanza = ""; source = 0
            for (i = 1; i <= lines; i++) {
                if (line[i] ~ /^#/) continue
                if (line[i] ~ /^Types:/) {
                    if (line[i] !~ /[[:space:]]deb([[:space:]]|$)/) { source = 0; break }
                    line[i] = "Types: deb-src"; source = 1
                }
                stanza = stanza line[i] "\n"
            }
            if (source) print stanza
        }' "$1"
}

private_apt_setup() {
    private_apt_state=$1
    private_apt_log=$2
    mkdir -p "$private_apt_state/lists/partial" "$private_apt_state/cache/archives/partial" \
        "$private_apt_state/sources.list.d"
    : > "$private_apt_state/status"
    eval "$(apt-config shell machine_list Dir::Etc::sourcelist/f machine_parts Dir::Etc::sourceparts/d)"
    : > "$private_apt_state/sources.list"
    if [ -f "${machine_list:-}" ]; then
        one_line_sources "$machine_list" > "$private_apt_state/sources.list"
    fi
    for file in "${machine_parts:-/nonexistent}"*.list "${machine_parts:-/nonexistent}"*.sources; do
        [ -f "$file" ] || continue
        case "$file" in
            *.list) one_line_sources "$file" ;;
            *.sources) deb822_sources "$file" ;;
        esac > "$private_apt_state/sources.list.d/$(basename "$file")"
    done
}

apt_private() {
    apt-get -q -o Dir::Etc::SourceList="$private_apt_state/sources.list" \
        -o Dir::Etc::SourceParts="$private_apt_state/sources.list.d" \
        -o Dir::State::Lists="$private_apt_state/lists" \
        -o Dir::State::status="$private_apt_state/status" -o Dir::Cache="$private_apt_state/cache" \
        -o Debug::NoLocking=1 "$@" >> "$private_apt_log" 2>&1
}
