#!/usr/bin/env bash
# The layer check (cmake/check_layers.cmake) on small trees that each break
# the rule in one way, on one that keeps it, and on the real src/.
#   layer_check_test.sh SOURCE_DIR [CMAKE]
set -uo pipefail
source_dir=$1 cmake=${2:-cmake}
check=$source_dir/cmake/check_layers.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passed=0

# A tree that keeps the rule: every layer, each including what it may.
base_tree() {
    local t=$1
    mkdir -p "$t"/{base,bridge,registry,discovery,camera,core,views,app,cli}
    printf '#pragma once\n' >"$t/base/log.h"
    printf '#include "base/log.h"\n' >"$t/base/log.cpp"
    printf '#pragma once\n#include "base/log.h"\n' >"$t/bridge/client.h"
    printf '#include "bridge/client.h"\n#include <string>\n' >"$t/bridge/client.cpp"
    printf '#pragma once\n#include "base/log.h"\n' >"$t/registry/entry.h"
    printf '#pragma once\n' >"$t/discovery/scan.h"
    printf '#pragma once\n#include "registry/entry.h"\n' >"$t/camera/link.h"
    printf '#include "camera/link.h"\n#include "bridge/client.h"\n' >"$t/camera/link.cpp"
    printf '#pragma once\n#include "camera/link.h"\n#include "discovery/scan.h"\n' >"$t/core/batch.h"
    printf '#pragma once\n#include "camera/link.h"\n' >"$t/views/table.h"
    printf '#include "views/table.h"\n#include "table.moc"\n' >"$t/views/table.cpp"
    printf '#pragma once\n#include "views/table.h"\n#include "core/batch.h"\n' >"$t/app/form.h"
    printf '#include "app/form.h"\n#include "bridge/client.h"\n' >"$t/app/main.cpp"
    printf '#pragma once\n#include "core/batch.h"\n' >"$t/cli/run.h"
    printf '#include "cli/run.h"\n#include "bridge/client.h"\n' >"$t/cli/main.cpp"
}

# run NAME WANT(pass|fail) PATTERN KNOWN_CYCLES -- setup commands (in the tree)
# PATTERN is matched against the output with its lines joined, as CMake wraps
# long messages.
run() {
    local name=$1 want=$2 pattern=$3 known=$4
    shift 5
    local t=$work/$name
    base_tree "$t"
    (cd "$t" && eval "$*")
    local out rc
    out=$("$cmake" "-DQUELT_SRC=$t" "-DQUELT_KNOWN_CYCLES=$known" -P "$check" 2>&1)
    rc=$?
    if [[ $want == pass && $rc -ne 0 ]] || [[ $want == fail && $rc -eq 0 ]] ||
        ! grep -Eq -- "$pattern" <<<"$(tr -s ' \n' ' ' <<<"$out")"; then
        echo "FAIL $name: want $want matching /$pattern/, got rc=$rc:"
        sed 's/^/    /' <<<"$out"
        failures=$((failures + 1))
    else
        echo "ok   $name"
        passed=$((passed + 1))
    fi
}

run clean-tree pass '^ ?$' '' -- true
run views-includes-bridge fail 'views/table.cpp includes "bridge/client.h": views/ may include only views, camera, registry, base' '' -- \
    'printf "#include \"bridge/client.h\"\n" >>views/table.cpp'
run registry-includes-bridge fail 'registry/entry.h includes "bridge/client.h"' '' -- \
    'printf "#include \"bridge/client.h\"\n" >>registry/entry.h'
run base-includes-core fail 'base/log.cpp includes "core/batch.h"' '' -- \
    'printf "#include \"core/batch.h\"\n" >>base/log.cpp'
run core-includes-views fail 'core/batch.h includes "views/table.h"' '' -- \
    'printf "#include \"views/table.h\"\n" >>core/batch.h'
run app-library-includes-bridge fail 'app/form.h includes "bridge/client.h"' '' -- \
    'printf "#include \"bridge/client.h\"\n" >>app/form.h'
run every-offender-named fail 'rule \(2\): core/batch.cpp includes "views/table.h": .* views/table.h includes "bridge/client.h"' '' -- \
    'printf "#  include \"bridge/client.h\"\n" >>views/table.h; printf "#include \"views/table.h\"\n" >core/batch.cpp'
run header-and-source-pair fail 'include each other: discovery/(probe -> discovery/scan -> discovery/probe|scan -> discovery/probe -> discovery/scan) ' '' -- \
    'printf "#include \"discovery/scan.h\"\n" >discovery/probe.h; printf "#include \"discovery/probe.h\"\n" >discovery/scan.cpp'
run three-file-cycle fail 'include each other: core/a -> core/b -> core/c -> core/a' '' -- \
    'printf "#include \"core/b.h\"\n" >core/a.h; touch core/b.h; printf "#include \"core/c.h\"\n" >core/b.cpp; printf "#include \"core/a.h\"\n" >core/c.h'
run known-cycle-named-not-failed pass 'known, to be taken apart\): core/a -> core/b -> core/a' 'core/a core/b' -- \
    'printf "#include \"core/b.h\"\n" >core/a.h; printf "#include \"core/a.h\"\n" >core/b.cpp; touch core/b.h'
run known-cycle-gone fail 'known cycle of core/a core/b is gone' 'core/a core/b' -- true
run unknown-folder fail 'the folder extra/ has no place in the layer rule' '' -- \
    'mkdir extra && printf "#pragma once\n" >extra/x.h'

# The real tree, with the script's own list of known cycles.
out=$("$cmake" "-DQUELT_SRC=$source_dir/src" -P "$check" 2>&1)
if [[ $? -eq 0 ]]; then
    echo "ok   src"
    passed=$((passed + 1))
else
    echo "FAIL src:"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
fi
echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
