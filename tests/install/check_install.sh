#!/usr/bin/env bash
# Installs the builds into a fresh prefix as make install does (both
# architectures when the other build is there) and uses this build's
# architecture of it as a client would: the expected files, the shipped DLLs'
# exports, the PDBs, a CMake consumer found through find_package(qmhost),
# docs/testing-your-client.md followed as written (its CMakeLists.txt, test
# and commands, taken from the page), and a Visual C++-ABI program linked with
# qmhost.lib.
#
# usage: check_install.sh BUILD_DIR SOURCE_DIR ARCH OTHER_BUILD_DIR OBJDUMP CLANGXX LLD_LINK WORK_DIR
#                         [READOBJ PDBUTIL]   (a build with PDBs: they are installed and match)
# ARCH: x86 or x64, this build's.
set -uo pipefail
build="$1" source="$2" arch="$3" other="$4" objdump="$5" clangxx="$6" lld_link="$7" work="$8"
readobj="${9:-}" pdbutil="${10:-}"
case "$arch" in
  x86) machine=i386 vc_target=i686-pc-windows-msvc vc_flags=/safeseh:no toolchain=clang-mingw-i686.cmake ;;
  x64) machine=x86-64 vc_target=x86_64-pc-windows-msvc vc_flags= toolchain=clang-mingw-x86_64.cmake ;;
  *) echo "FAIL: unknown architecture $arch"; exit 1 ;;
esac

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
finish() {
  [ "$failures" -eq 0 ] && echo "install: all checks passed" || echo "install: $failures checks failed"
  exit $((failures > 0))
}

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
builds=("$build")
if [ -f "$other/cmake_install.cmake" ] && [ -f "$other/qmhost.dll" ]; then
  builds+=("$other")
else
  echo "note: no other build at $other: its half of the tree is not checked"
fi
if bash "$source/tools/install.sh" "$prefix" "${builds[@]}" >"$work/install.log" 2>&1; then
  ok "make install's steps (tools/install.sh) for ${#builds[@]} build(s)"
else
  fail "tools/install.sh:"; cat "$work/install.log"; finish
fi

files=(include/qmhost/qmhost.h include/qmhost/hid.h include/qmhost/version.h include/qmhost/sim.h
       lib/cmake/qmhost/qmhostConfig.cmake lib/cmake/qmhost/qmhostConfigVersion.cmake
       lib/cmake/qmhost/toolchain/clang-mingw.cmake lib/cmake/qmhost/toolchain/clang-mingw-i686.cmake
       lib/cmake/qmhost/toolchain/clang-mingw-x86_64.cmake share/doc/qmhost/testing-your-client.md
       share/doc/qmhost/examples/client/client.cpp share/doc/qmhost/examples/client-test/client_test.cpp)
arches=("$arch")
[ ${#builds[@]} -eq 2 ] && arches=(x86 x64)
for a in "${arches[@]}"; do
  files+=(bin/$a/qmhost.dll bin/$a/qmhostctl.exe bin/$a/qmhost_sim.dll lib/$a/libqmhost.dll.a lib/$a/qmhost.lib
          lib/$a/libqmhost_sim.dll.a lib/$a/qmhost_sim.lib lib/cmake/qmhost/$a/qmhostTargets.cmake)
  [ -n "$pdbutil" ] && files+=(bin/$a/qmhost.pdb bin/$a/qmhostctl.pdb bin/$a/qmhost_sim.pdb)
done
for f in "${files[@]}"; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ "$failures" -eq 0 ] && ok "the tree has include/qmhost/, lib/cmake/qmhost/ and bin/, lib/ for ${arches[*]}"
bin="$prefix/bin/$arch" lib="$prefix/lib/$arch"

# The installed (stripped) DLL is still the shipped one: same exports, same imports.
bash "$source/tests/dll/check_dll.sh" "$objdump" "$bin/qmhost.dll" "$source/src/qmhost.def" $machine >"$work/dll.log" 2>&1 \
  && ok "the installed qmhost.dll exports the names of qmhost.def" || { fail "installed DLL:"; cat "$work/dll.log"; }
bash "$source/tests/dll/check_dll.sh" "$objdump" "$bin/qmhost_sim.dll" "$build/qmhost_sim.def" $machine \
    >"$work/sim_dll.log" 2>&1 \
  && ok "the installed qmhost_sim.dll exports qmhost.def's names and the kit's" \
  || { fail "installed kit DLL:"; cat "$work/sim_dll.log"; }

# Stripping keeps the debug directory: the installed binaries still match
# the installed PDBs.
if [ -n "$pdbutil" ]; then
  for pair in "qmhost.dll qmhost.pdb CreateQMHost" "qmhostctl.exe qmhostctl.pdb main" \
              "qmhost_sim.dll qmhost_sim.pdb QMSim_Begin"; do
    read -r binary pdb function <<<"$pair"
    bash "$source/tests/dll/check_pdb.sh" "$readobj" "$pdbutil" "$bin/$binary" "$bin/$pdb" "$source" \
        "$function" >"$work/pdb.log" 2>&1 \
      && ok "the installed (stripped) $binary matches bin/$arch/$pdb" || { fail "installed $pdb:"; cat "$work/pdb.log"; }
  done
fi

# A CMake consumer with the installed toolchain.
consumer="$work/consumer"
if cmake -S "$source/tests/install/consumer" -B "$consumer" \
         -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/qmhost/toolchain/$toolchain" \
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 &&
   cmake --build "$consumer" >>"$work/consumer.log" 2>&1; then
  ok "find_package(qmhost) and qmhost::qmhost build a $arch consumer"
  if out=$(wine "$consumer/consumer.exe" 2>&1); then ok "$out"; else fail "the consumer: $out"; fi
else
  fail "the consumer does not build:"; cat "$work/consumer.log"
fi

# A Visual C++-ABI program against qmhost.lib.
vc="$work/vc"
mkdir -p "$vc"
mingw_lib=/usr/$([ "$arch" = x86 ] && echo i686 || echo x86_64)-w64-mingw32/lib
if "$clangxx" --target=$vc_target -fno-exceptions -fno-rtti -O2 -Wall -Wextra -I"$prefix/include" \
       -c "$source/tests/install/vc_consumer.cpp" -o "$vc/vc_consumer.obj" >"$work/vc.log" 2>&1 &&
   "$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib $vc_flags "$vc/vc_consumer.obj" \
       "$lib/qmhost.lib" "$mingw_lib/libkernel32.a" /out:"$vc/vc_consumer.exe" >>"$work/vc.log" 2>&1; then
  ok "lld-link links a Visual C++-ABI program with lib/$arch/qmhost.lib"
  cp "$bin/qmhost.dll" "$vc/"
  if out=$(wine "$vc/vc_consumer.exe" 2>&1); then ok "$out"; else fail "the Visual C++-ABI program: $out"; fi
else
  fail "the Visual C++-ABI program does not build:"; cat "$work/vc.log"
fi

# The package refuses a project configured for Linux (no toolchain file),
# naming the toolchain files, instead of failing later on windows.h.
native="$work/native"
mkdir -p "$native"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(native CXX)\nfind_package(qmhost REQUIRED)\n' \
  > "$native/CMakeLists.txt"
if cmake -S "$native" -B "$native/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/native.log" 2>&1; then
  fail "find_package(qmhost) took a Linux project:"; cat "$work/native.log"
elif grep -q "clang-mingw-i686.cmake" "$work/native.log" && grep -q "clang-mingw-x86_64.cmake" "$work/native.log"; then
  ok "find_package(qmhost) without a Windows toolchain stops, naming the toolchain files"
else
  fail "find_package(qmhost) without a Windows toolchain:"; cat "$work/native.log"
fi

# The installed testing-your-client.md as a client developer follows it:
# the page's blocks, each marked "<!-- install check: NAME -->", taken as
# they are, with the installed examples.
page="$prefix/share/doc/qmhost/testing-your-client.md"
block() {
  awk -v mark="<!-- install check: $1 -->" '$0 == mark {want = 1; next}
    want && /^```/ {if (on) exit; on = 1; next} on' "$page"
}
# Runs a block of commands in a folder, with $QMHOST the tree; its output in a log.
run_block() {
  local name="$1" dir="$2" log="$3"
  block "$name" >"$dir/commands.sh"
  [ -s "$dir/commands.sh" ] || { echo "no block \"$name\" in the page" >"$log"; return 1; }
  (cd "$dir" && QMHOST="$prefix" bash -e commands.sh) >"$log" 2>&1
}

doc="$work/doc"
mkdir -p "$doc"
block CMakeLists.txt >"$doc/CMakeLists.txt"
block client_test.cpp >"$doc/client_test.cpp"
if run_block "build $arch" "$doc" "$work/doc.log" && grep -q "all passed" "$work/doc.log"; then
  ok "the walk-through's CMakeLists.txt, test and $arch commands: $(tail -n 1 "$work/doc.log")"
else
  fail "the walk-through's $arch build and run:"; cat "$work/doc.log"
fi

# Its Visual C++-ABI route on Linux, with the installed example client test
# (the block copies it).
vct="$work/vc-test"
mkdir -p "$vct"
if run_block "vc $arch" "$vct" "$work/vct.log"; then
  ok "the walk-through's Visual C++-ABI $arch commands: $(grep -c '^ok:' "$work/vct.log") families passed"
else
  fail "the walk-through's Visual C++-ABI $arch commands:"; cat "$work/vct.log"
fi

finish
