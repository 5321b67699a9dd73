#!/bin/sh
# The folders include one way only: base <- settings <- links <- supervisor
# <- check. The check tool may include any of the four; nothing includes it.
# Fails, naming the line, when a folder includes one above it.
cd "${1:?usage: check_layers.sh SOURCE_DIR}" || exit 2
status=0
check() {  # folder, folders it must not include
    folder=$1
    shift
    for above in "$@"; do
        if grep -n "#include \"$above/" "$folder"/*.h "$folder"/*.cpp; then
            echo "$folder/ includes $above/, which builds on it" >&2
            status=1
        fi
    done
}
check base settings links supervisor check
check settings links supervisor check
check links supervisor check
check supervisor check
exit $status
