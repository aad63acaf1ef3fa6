#!/usr/bin/env bash
# Builds the Debian packages from this build folder into a folder of its own
# (the same cpack run as `make package`) and checks them with
# packaging/check-package.sh. Skipped (exit 77) only when a tool it needs is
# not installed; scripts/install-deps.sh installs them all.
#   package_test.sh SOURCE_DIR BUILD_DIR PACKAGE...
# PACKAGE: the packages this build must give (the command's alone without
# the window).
set -euo pipefail
source_dir=$1 build_dir=$2
shift 2
for tool in cpack dpkg-deb dpkg-shlibdeps readelf apt-get desktop-file-validate appstreamcli lintian man file; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
debs=()
for package in "$@"; do
    found=("$work/${package}"_*.deb)
    [[ ${#found[@]} -eq 1 && -f ${found[0]} ]] || { cat "$work/cpack.log"; echo "no single ${package}_*.deb"; exit 1; }
    debs+=("${found[0]}")
done
all=("$work"/*.deb)
[[ ${#all[@]} -eq $# ]] || { ls "$work"; echo "cpack made ${#all[@]} packages, want $#"; exit 1; }
bash "$source_dir/packaging/check-package.sh" "${debs[@]}"

# The check must refuse a command's package that would bring a display's
# libraries: the same package (the first named), its Depends given Qt
# Widgets or Xlib.
for extra in "libqt5widgets5 (>= 5.15.1)" "libx11-6"; do
    tree=$work/graphical
    rm -rf "$tree"
    dpkg-deb -R "${debs[0]}" "$tree"
    sed -i "s/^Depends: /Depends: $extra, /" "$tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tree" "$work/graphical.deb" >/dev/null
    if out=$(bash "$source_dir/packaging/check-package.sh" "$work/graphical.deb" 2>&1); then
        echo "FAIL: check-package passed a command's package that depends on $extra"
        exit 1
    fi
    grep -q "the command's Depends names graphical libraries: ${extra%% *}" <<<"$out" ||
        { echo "FAIL: check-package failed for another reason:"; echo "$out"; exit 1; }
    echo "ok: check-package refuses the command's package with $extra in Depends"
done
