#!/usr/bin/env bash
# Checks the built Debian packages, each by what it is:
#   quelt-updater-cli  the command: its files and modes, control fields, that
#                      neither its Depends nor the executable's libraries nor
#                      what apt would install with it on an empty machine
#                      name Qt Gui, Qt Widgets or an X library;
#   quelt-updater      the window: its files and modes, control fields, a
#                      Depends on the command's package of the same version,
#                      the desktop entry, icon and AppStream metadata.
# For both: dpkg-shlibdeps' dependencies, a stripped executable that answers
# --version without a display, the manual page without warnings, lintian
# without errors. Given both, it also checks that they agree on the version.
#   packaging/check-package.sh quelt-updater-cli_VERSION_ARCH.deb [quelt-updater_VERSION_ARCH.deb]
# Needs dpkg-deb, readelf, apt-get (with its package lists: apt-get update),
# desktop-file-validate, appstreamcli, lintian, man and file
# (scripts/install-deps.sh installs them). Exits 1 on the first failed check.
set -euo pipefail
(($# >= 1)) || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed() { echo "check-package: FAILED: $*" >&2; exit 1; }
ok() { echo "check-package: ok: $*"; }

# Libraries a package for a server must not bring: Qt's graphical modules
# and anything of X (Xlib, XCB and their extensions).
graphical='^(libqt5widgets5|libqt5gui5|libx11.*|libxcb.*|libxext.*|libxrender.*|libxi6|libxkbcommon.*|libgl1.*|libegl1.*|libglx.*)$'

# --- each package --------------------------------------------------------------
check_files() { # DEB EXPECTED
    local deb=$1 expected=$2 listing files odd_dirs
    listing=$(dpkg-deb -c "$deb")
    files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | LC_ALL=C sort -k3)
    [[ $files == "$expected" ]] ||
        failed "$(basename "$deb"): files differ from the expected list:$(diff <(echo "$expected") <(echo "$files") || true)"
    odd_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")
    [[ -z $odd_dirs ]] || failed "directories with other modes or owners: $odd_dirs"
    ok "$(basename "$deb"): $(wc -l <<<"$files") files, modes and owners as expected"
}

# Runs the packaged executable with nothing of a display; sets `version`.
check_version() { # ROOT EXECUTABLE
    local line
    line=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$1/usr/bin/$2" --version)
    [[ $line =~ ^QUELT\ Updater\ ([0-9][0-9a-z.]*)$ ]] || failed "packaged $2 --version said: $line"
    version=${BASH_REMATCH[1]}
    ok "packaged $2 runs without a display: $line"
    local file_says
    file_says=$(file -b "$1/usr/bin/$2")
    [[ $file_says == *ELF* && $file_says == *", stripped"* ]] || failed "$2: $file_says"
    ok "$2 is a stripped ELF file"
}

check_control() { # DEB PACKAGE ROOT-LIBS...
    local deb=$1 package=$2 depends lib
    shift 2
    field() { dpkg-deb -f "$deb" "$1"; }
    [[ $(field Package) == "$package" ]] || failed "Package: $(field Package), want $package"
    [[ $(field Version) =~ ^${version//./\\.}-[0-9]+$ ]] ||
        failed "$package: Version $(field Version), want $version-REVISION"
    [[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
        failed "$package: Architecture: $(field Architecture)"
    depends=$(field Depends)
    for lib in libc6 libstdc++6 libgcc-s1 libqt5core5a libcurl4 "$@"; do
        # dpkg-shlibdeps writes each library's package with its minimum version.
        grep -Eq "(^|, )${lib//+/\\+} \\(>= [^)]+\\)" <<<"$depends" || failed "$package: Depends lacks $lib: $depends"
    done
    if grep -Eq -- '-dev\b|boost|gtest|camsim' <<<"$depends"; then
        failed "$package: Depends names build-only packages: $depends"
    fi
    ok "Package $package, Version $(field Version), Architecture $(field Architecture)"
    ok "$package Depends: $depends"
}

check_manual() { # ROOT PAGE
    local out
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
        "$1/usr/share/man/man1/$2.1.gz" 2>&1 >/dev/null) || failed "man $2: $out"
    [[ -z $out ]] || failed "man $2 warnings: $out"
    ok "manual page $2(1) formats without warnings"
}

check_lintian() { # DEB
    local out
    out=$(lintian --fail-on error --tag-display-limit 0 "$1" 2>&1) || failed "lintian: $out"
    ok "lintian $(basename "$1"): no errors${out:+; other tags:}"
    [[ -z $out ]] || sed 's/^/    /' <<<"$out"
}

# What `apt install ./DEB` would install on a machine where nothing at all is
# installed yet, Recommends included, from this machine's package lists:
# more than any real Debian machine would need, so a library missing from it
# is missing from every fresh install.
install_closure() { # DEB
    local state=$work/apt-state out
    mkdir -p "$state"
    : >"$state/status"
    out=$(apt-get --simulate -q -o Dir::State::status="$state/status" \
        -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1 \
        -o APT::Get::Show-User-Simulation-Note=false install "$1" 2>&1) ||
        failed "apt-get --simulate install $(basename "$1") (its package lists: apt-get update): $out"
    awk '$1 == "Inst" {print $2}' <<<"$out"
}

check_cli() { # DEB
    local deb=$1 root=$work/cli needed closure bad count
    check_files "$deb" "-rwxr-xr-x root/root ./usr/bin/quelt-updater-cli
-rw-r--r-- root/root ./usr/share/doc/quelt-updater-cli/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/quelt-updater-cli/copyright
-rw-r--r-- root/root ./usr/share/man/man1/quelt-updater-cli.1.gz"
    mkdir -p "$root"
    dpkg-deb -x "$deb" "$root"
    check_version "$root" quelt-updater-cli
    cli_version=$version
    check_control "$deb" quelt-updater-cli
    [[ $(dpkg-deb -f "$deb" Source) == quelt-updater ]] || failed "Source: $(dpkg-deb -f "$deb" Source)"
    # Machines that had the single package of revision 1 get the command's
    # files handed over on upgrade.
    for f in Breaks Replaces; do
        [[ $(dpkg-deb -f "$deb" $f) == "quelt-updater (<< $version-2)" ]] ||
            failed "$f: $(dpkg-deb -f "$deb" $f), want quelt-updater (<< $version-2)"
    done
    ok "Source quelt-updater; Breaks and Replaces quelt-updater (<< $version-2)"

    bad=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -E "$graphical" || true)
    [[ -z $bad ]] || failed "the command's Depends names graphical libraries: $bad"
    needed=$(readelf -d "$root/usr/bin/quelt-updater-cli" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    # libGL, libGLX, libGLESv2, libEGL, libOpenGL; not libglib, which is GLib.
    bad=$(grep -Ei '^lib(Qt5(Gui|Widgets)|X11|xcb|(GL(X|ESv[12](_CM)?)?|EGL|OpenGL)\.so)' <<<"$needed" || true)
    [[ -z $bad ]] || failed "quelt-updater-cli needs graphical libraries: $bad"
    ok "no graphical library in Depends or among the executable's own: $(tr '\n' ' ' <<<"$needed")"
    closure=$(install_closure "$deb")
    count=$(grep -c . <<<"$closure" || true)
    grep -qx quelt-updater-cli <<<"$closure" && grep -qx libqt5core5a <<<"$closure" ||
        failed "apt would not install the command and Qt Core: $closure"
    bad=$(grep -E "$graphical" <<<"$closure" || true)
    [[ -z $bad ]] || failed "apt install of the command on an empty machine would bring: $bad"
    ok "apt install on an empty machine: $count packages, none of Qt Gui, Qt Widgets or X"

    check_manual "$root" quelt-updater-cli
    check_lintian "$deb"
}

check_window() { # DEB
    local deb=$1 root=$work/window desktop metainfo out icon
    check_files "$deb" "-rwxr-xr-x root/root ./usr/bin/quelt-updater
-rw-r--r-- root/root ./usr/share/applications/com.quelt.Updater.desktop
-rw-r--r-- root/root ./usr/share/doc/quelt-updater/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/quelt-updater/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/com.quelt.Updater.svg
-rw-r--r-- root/root ./usr/share/man/man1/quelt-updater.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/com.quelt.Updater.metainfo.xml"
    mkdir -p "$root"
    dpkg-deb -x "$deb" "$root"
    check_version "$root" quelt-updater
    window_version=$version
    check_control "$deb" quelt-updater libqt5gui5 libqt5widgets5
    window_revision=$(dpkg-deb -f "$deb" Version)
    grep -Eq "(^|, )quelt-updater-cli \\(= ${window_revision//./\\.}\\)(,|$)" <<<"$(dpkg-deb -f "$deb" Depends)" ||
        failed "the window's Depends lacks quelt-updater-cli (= $window_revision)"
    ok "the window depends on quelt-updater-cli (= $window_revision)"

    desktop=$root/usr/share/applications/com.quelt.Updater.desktop
    metainfo=$root/usr/share/metainfo/com.quelt.Updater.metainfo.xml
    out=$(desktop-file-validate "$desktop" 2>&1) || failed "desktop-file-validate: $out"
    [[ -z $out ]] || failed "desktop-file-validate: $out"
    ok "desktop-file-validate: no messages"
    grep -qx 'Exec=quelt-updater %f' "$desktop" || failed "desktop entry's Exec line"
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    [[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || failed "no icon named $icon"
    out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || failed "appstreamcli validate: $out"
    ok "appstreamcli validate --no-net: $(tail -n 1 <<<"$out")"
    grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" "$metainfo" ||
        failed "metadata's launchable is not the packaged desktop entry"
    grep -q "<release version=\"$version\"" "$metainfo" || failed "metadata lacks release $version"

    check_manual "$root" quelt-updater
    check_lintian "$deb"
}

cli_revision="" window_revision=""
for deb in "$@"; do
    deb=$(realpath "$deb")
    [[ -f $deb ]] || failed "no such package: $deb"
    case $(dpkg-deb -f "$deb" Package) in
    quelt-updater-cli)
        check_cli "$deb"
        cli_revision=$(dpkg-deb -f "$deb" Version)
        ;;
    quelt-updater) check_window "$deb" ;;
    *) failed "$(basename "$deb") is neither quelt-updater nor quelt-updater-cli" ;;
    esac
done
if [[ -n $cli_revision && -n $window_revision ]]; then
    [[ $cli_revision == "$window_revision" && $cli_version == "$window_version" ]] ||
        failed "the packages disagree: quelt-updater-cli $cli_revision, quelt-updater $window_revision"
    ok "both packages are $cli_revision"
fi
echo "check-package: all checks passed"
