# shellcheck shell=bash
# Sourced by scripts/fresh-root-check and scripts/fresh-root-test: a minimal
# Debian 12 base system (debootstrap --variant=minbase bookworm), made once
# and kept as WORK/base.tar, from which every run unpacks a new root.
#
#   qm_fresh_base WORK          makes WORK/base.tar unless it is there
#   qm_fresh_unpack WORK ROOT   unpacks a new root at ROOT from it

# The Debian archive this machine's apt uses for bookworm, read from the
# same files apt reads (one-line .list and deb822 .sources; other names in
# sources.list.d are ignored, as apt ignores them); QM_DEBIAN_MIRROR
# overrides it.
apt_mirror() {
    local suite=$1 f
    shopt -s nullglob
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        # deb [options] URI SUITE COMPONENTS...
        awk -v suite="$suite" '
            { sub(/#.*/, "") }
            $1 == "deb" {
                i = 2
                if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                if ($(i + 1) == suite) { print $i; exit }
            }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        # Stanzas of "Field: value" lines, values continued on indented
        # lines, stanzas separated by blank lines.
        awk -v suite="$suite" '
            function check() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " suite " ") && uris != "") {
                    split(uris, u, " "); print u[1]; exit
                }
                types = uris = suites = enabled = ""; field = ""
            }
            /^#/ { next }
            /^[ \t]*$/ { check(); next }
            /^[ \t]/ { if (field == "uris") uris = uris " " $0; else if (field == "suites") suites = suites " " $0; next }
            {
                field = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", value)
                if (field == "types") types = value
                else if (field == "uris") uris = value
                else if (field == "suites") suites = value
                else if (field == "enabled") enabled = tolower(value)
            }
            END { check() }' "$f"
    done | sed -n 1p
    shopt -u nullglob
}
qm_fresh_base() {
    local work=$1 MIRROR
    MIRROR=${QM_DEBIAN_MIRROR:-$(apt_mirror bookworm)}
    if [ -z "$MIRROR" ]; then
        echo "no apt source for bookworm on this machine: set QM_DEBIAN_MIRROR to a Debian archive URL" >&2
        exit 2
    fi
    mkdir -p "$work"
    if [ ! -f "$work/base.tar" ]; then
        echo "making a minimal Debian 12 base system (once) ..."
        rm -rf --one-file-system "$work/base"
        debootstrap --variant=minbase bookworm "$work/base" "$MIRROR" >"$work/debootstrap.log" 2>&1 || {
            echo "debootstrap failed; see $work/debootstrap.log" >&2
            exit 1
        }
        tar -C "$work/base" -cf "$work/base.tar.part" . && mv "$work/base.tar.part" "$work/base.tar"
        rm -rf --one-file-system "$work/base"
    fi
}

qm_fresh_unpack() {
    local work=$1 root=$2
    # The root is unpacked anew, so nothing of an earlier run is in it. Never
    # remove it while something is mounted inside.
    if grep -q " $root/" /proc/mounts; then
        echo "$root still has mounts; unmount them first" >&2
        exit 1
    fi
    rm -rf --one-file-system "$root"
    mkdir -p "$root"
    tar -C "$root" -xf "$work/base.tar"
}
