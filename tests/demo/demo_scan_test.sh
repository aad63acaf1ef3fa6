#!/usr/bin/env bash
# "Сканировать" in `make demo` finds the fleet: runs scripts/demo.sh with
# demo_scan_check in place of the updater, headless, in a folder of its own.
# demo.sh makes the network namespace; demo_scan_check refuses to scan unless
# its namespace differs from the one recorded here.
#   demo_scan_test.sh SOURCE_DIR BUILD_DIR CHECK_EXECUTABLE
set -euo pipefail
source_dir=$1 build_dir=$2 check=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QUELT_TEST_HOST_NETNS=$(stat -L -c %i /proc/self/ns/net)
export QUELT_TEST_HOST_NETNS
export QT_QPA_PLATFORM=offscreen DEMO_DIR=$work BUILD=$build_dir
# demo_scan_check ends by itself within about a minute; this bounds the rest.
timeout -k 10 150 bash "$source_dir/scripts/demo.sh" -- "$check"
