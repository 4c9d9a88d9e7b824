#!/usr/bin/env bash
# The installer as it is published: the window module stripped before the
# executable carries it, the executable stripped, and the symbols and line
# tables of both kept beside them for crash reports (<file>.debug, found
# through the file's debug link; the rest of a split-DWARF build's debug
# information stays in the build's .dwo files).
#
#   publish-installer.sh EXECUTABLE MODULE SECTION DESTINATION
#
# Writes DESTINATION/<executable's name> and the two .debug files through a
# private folder, each moved into place when complete.
set -euo pipefail
exe=$1 module=$2 section=$3 out=$4
objcopy=${OBJCOPY:-objcopy}
name=$(basename "$exe")
module_name=$(basename "$module")

mkdir -p "$out"
work=$(mktemp -d "$out/.publish.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$objcopy" --only-keep-debug "$module" "$work/$module_name.debug"
"$objcopy" --strip-unneeded "$module" "$work/$module_name"
(cd "$work" && "$objcopy" --add-gnu-debuglink="$module_name.debug" "$module_name")

"$objcopy" --only-keep-debug --remove-section "$section" "$exe" "$work/$name.debug"
"$objcopy" --strip-unneeded --remove-section "$section" \
  --add-section "$section=$work/$module_name" --set-section-flags "$section=noload,readonly" \
  "$exe" "$work/$name"
(cd "$work" && "$objcopy" --add-gnu-debuglink="$name.debug" "$name")

for file in "$work"/* ; do
  [ "$(basename "$file")" = "$module_name" ] && continue
  mv -f "$file" "$out/"
done
