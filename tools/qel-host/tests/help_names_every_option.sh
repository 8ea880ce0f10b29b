#!/usr/bin/env bash
# help_names_every_option.sh QEL_HOST SOURCE_DIR: "qel-host --help" names every
# option that a parser in the sources compares a word with.
set -euo pipefail
host="$1"
sources="$2"
help="$("$host" --help)"
options="$(grep -ohE '"--[a-z][a-z-]*"' "$sources"/*.cpp | tr -d '"' | sort -u)"
[ -n "$options" ] || { echo "no options found in $sources"; exit 1; }
missing=0
for option in $options; do
    if ! grep -qE -- "(^|[ (\[])$option( |\$)" <<<"$help"; then
        echo "the help does not name $option"
        missing=1
    fi
done
exit "$missing"
