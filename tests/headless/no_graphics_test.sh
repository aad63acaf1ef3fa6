#!/usr/bin/env bash
# Checks a build made with QUELT_WIDGETS=OFF: the configuration did not look
# for Qt Gui or Qt Widgets, the window was not built, and no executable or
# library of the build needs Qt Gui, Qt Widgets, X or OpenGL.
#   no_graphics_test.sh BUILD_DIR
set -euo pipefail
build=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

grep -q '^QUELT_WIDGETS:BOOL=OFF$' "$build/CMakeCache.txt" || fail "not a build with QUELT_WIDGETS=OFF"
looked=$(grep -E '^Qt5(Gui|Widgets)_DIR:' "$build/CMakeCache.txt" || true)
[[ -z $looked ]] || fail "the configuration looked for: $looked"
[[ ! -e $build/src/app/quelt-updater ]] || fail "the window was built"
for exe in src/cli/quelt-updater-cli tools/camsim/camsim; do
    [[ -x $build/$exe ]] || fail "$exe was not built"
done

checked=0
while IFS= read -r -d '' f; do
    head -c 4 "$f" | grep -q $'^\x7fELF' || continue
    needed=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    # libGL, libGLX, libGLESv2, libEGL, libOpenGL; not libglib, which is GLib.
    bad=$(grep -Ei '^lib(Qt5(Gui|Widgets|OpenGL)|X11|xcb|(GL(X|ESv[12](_CM)?)?|EGL|OpenGL)\.so)' <<<"$needed" || true)
    [[ -z $bad ]] || fail "${f#"$build"/} needs $(tr '\n' ' ' <<<"$bad")"
    checked=$((checked + 1))
done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)
((checked >= 20)) || fail "only $checked executables found: is the build complete?"
echo "$checked executables, none needs Qt Gui, Qt Widgets, X or OpenGL"
[[ $failures -eq 0 ]]
