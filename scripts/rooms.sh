#!/usr/bin/env bash
# The rooms under src/ stack one way: a file includes its own room and the rooms on floors
# below it, never a room above it or beside it on its own floor. The contraction-hierarchy
# library in cch/ (included as kesu/cch/...) lies below every room and includes none of them.
# Reads the #include lines of the tree given (this checkout by default), names every file and
# line that breaks the order, and fails when there is one.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Bottom floor first; rooms on one floor are separated by spaces.
floors=(
  "common"
  "json"
  "timetable drive"
  "street"
  "street_search"
  "access"
  "surface"
  "coordinate"
  "output fares"
  "napi"
)

include_lines() {
  find src cch -name '*.h' -o -name '*.cpp' | sort | xargs -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' ||
    true
}

include_lines |
  awk -v floors="$(printf '%s\n' "${floors[@]}")" '
    BEGIN {
      n = split(floors, lines, "\n")
      for (i = 1; i <= n; ++i) {
        k = split(lines[i], rooms, " ")
        for (j = 1; j <= k; ++j) floor_of[rooms[j]] = i
      }
    }
    function fail(text) { print text > "/dev/stderr"; ++failures }
    {
      split($0, parts, ":")
      file = parts[1]; line = parts[2]
      target = $0
      sub(/^[^"<]*["<]/, "", target); sub(/[">].*$/, "", target)
      top = index(target, "/") ? substr(target, 1, index(target, "/") - 1) : ""
      bracketed = $0 ~ /#[[:space:]]*include[[:space:]]*</
      known = top != "" && (top in floor_of)
      if (file ~ /^cch\//) {
        if (known) fail(file ":" line ": the contraction-hierarchy library includes src/" top "/: \"" target "\"")
        next
      }
      room = file; sub(/^src\//, "", room)
      if (room !~ /\//) { fail(file ":" line ": lies in no room of src/"); next }
      sub(/\/.*$/, "", room)
      if (!(room in floor_of)) { fail(file ":" line ": the room src/" room "/ has no floor in scripts/rooms.sh"); next }
      if (bracketed && !known) next      # system and library headers
      if (target ~ /^kesu\/cch\//) next  # the contraction-hierarchy library
      if (!known) { fail(file ":" line ": includes \"" target "\", which names no room"); next }
      if (top == room || floor_of[top] < floor_of[room]) next
      where = floor_of[top] == floor_of[room] ? "beside" : "above"
      fail(file ":" line ": " room " includes " top ", which stands " where " it: \"" target "\"")
    }
    END {
      if (failures) {
        print failures " includes break the order of the rooms (scripts/rooms.sh)." > "/dev/stderr"
        exit 1
      }
    }'
