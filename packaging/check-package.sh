#!/usr/bin/env bash
# Checks a built quelt-updater package: its file list and modes, its control
# fields and the dependencies dpkg-shlibdeps gave it, the desktop entry,
# icon, AppStream metadata and manual page inside it, lintian's verdict, and
# that the packaged executable answers --version without a display.
#   packaging/check-package.sh quelt-updater_VERSION_ARCH.deb
# Needs dpkg-deb, desktop-file-validate, appstreamcli, lintian, man and file
# (scripts/install-deps.sh installs them). Exits 1 on the first failed check.
set -euo pipefail
deb=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

failed() { echo "check-package: FAILED: $*" >&2; exit 1; }
ok() { echo "check-package: ok: $*"; }

# --- files -------------------------------------------------------------------
expected_files="-rwxr-xr-x root/root ./usr/bin/quelt-updater
-rwxr-xr-x root/root ./usr/bin/quelt-updater-cli
-rw-r--r-- root/root ./usr/share/applications/com.quelt.Updater.desktop
-rw-r--r-- root/root ./usr/share/doc/quelt-updater/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/quelt-updater/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/com.quelt.Updater.svg
-rw-r--r-- root/root ./usr/share/man/man1/quelt-updater-cli.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/quelt-updater.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/com.quelt.Updater.metainfo.xml"
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | LC_ALL=C sort -k3)
[[ $files == "$expected_files" ]] ||
    failed "files differ from the expected list:$(diff <(echo "$expected_files") <(echo "$files") || true)"
odd_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")
[[ -z $odd_dirs ]] || failed "directories with other modes or owners: $odd_dirs"
ok "$(wc -l <<<"$files") files, modes and owners as expected; no camsim, no tests"

# --- control fields ----------------------------------------------------------
dpkg-deb -x "$deb" "$root"
version_line=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    "$root/usr/bin/quelt-updater" --version)
[[ $version_line =~ ^QUELT\ Updater\ ([0-9][0-9a-z.]*)$ ]] ||
    failed "packaged quelt-updater --version said: $version_line"
version=${BASH_REMATCH[1]}
ok "packaged executable runs without a display: $version_line"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quelt-updater ]] || failed "Package: $(field Package)"
[[ $(field Version) == "$version-1" ]] || failed "Version $(field Version), want $version-1"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
    failed "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libc6 libstdc++6 libgcc-s1 libqt5core5a libqt5gui5 libqt5widgets5 libcurl4; do
    # dpkg-shlibdeps writes each library's package with its minimum version.
    pattern="(^|, )${lib//+/\\+} \\(>= [^)]+\\)"
    grep -Eq "$pattern" <<<"$depends" || failed "Depends lacks $lib: $depends"
done
if grep -Eq -- '-dev\b|boost|gtest|camsim' <<<"$depends"; then
    failed "Depends names build-only packages: $depends"
fi
ok "Package quelt-updater, Version $(field Version), Architecture $(field Architecture)"
ok "Depends: $depends"

# --- executable --------------------------------------------------------------
file_says=$(file -b "$root/usr/bin/quelt-updater")
[[ $file_says == *ELF* && $file_says == *", stripped"* ]] || failed "executable: $file_says"
ok "executable is a stripped ELF file"

# --- desktop entry, icon, metadata, manual page ------------------------------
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
for page in quelt-updater quelt-updater-cli; do
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
        "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null) || failed "man $page: $out"
    [[ -z $out ]] || failed "man $page warnings: $out"
done
ok "manual pages format without warnings"
cli_version=$("$root/usr/bin/quelt-updater-cli" --version)
[[ $cli_version == "QUELT Updater $version" ]] ||
    failed "packaged quelt-updater-cli --version said: $cli_version"
ok "packaged quelt-updater-cli runs: $cli_version"

# --- lintian -----------------------------------------------------------------
out=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) || failed "lintian: $out"
ok "lintian: no errors${out:+; other tags:}"
[[ -z $out ]] || sed 's/^/    /' <<<"$out"
echo "check-package: all checks passed"
