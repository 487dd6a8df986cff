#!/usr/bin/env bash
# A second compiler over the library: clang in mingw mode compiles every
# source of src/ with -Wall -Wextra, and any warning fails. It uses the
# cross GCC's libstdc++ headers, so both compilers see the same library.
#
# usage: check_clang_mingw.sh CLANGXX GXX SOURCE_DIR
set -uo pipefail
clangxx="$1" gxx="$2" source="$3"

# libstdc++'s folders, as the cross GCC searches them.
cxx_dirs=$("$gxx" -xc++ -E -Wp,-v /dev/null 2>&1 | sed -n '/search starts here:/,/End of search/p' | grep '/c++' )
[ -n "$cxx_dirs" ] || { echo "FAIL: no libstdc++ headers found through $gxx"; exit 1; }
flags=(--target=i686-w64-windows-gnu -std=c++17 -O2 -Wall -Wextra -Werror -nostdinc++)
for d in $cxx_dirs; do flags+=(-isystem "$d"); done
flags+=(-DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 -DUNICODE -D_UNICODE
        -I"$source/include" -I"$source/src")

log=$(mktemp)
trap 'rm -f "$log"' EXIT
count=0 failed=0
while IFS= read -r -d '' file; do
  count=$((count + 1))
  if ! "$clangxx" "${flags[@]}" -c "$file" -o /dev/null >"$log" 2>&1; then
    failed=$((failed + 1))
    echo "FAIL: ${file#$source/}"
    sed 's/^/      /' "$log"
  fi
done < <(find "$source/src" -name '*.cpp' -print0 | sort -z)

[ "$count" -gt 0 ] || { echo "FAIL: no sources under $source/src"; exit 1; }
echo "clang mingw: $((count - failed)) of $count sources compile without a warning"
[ "$failed" -eq 0 ]
