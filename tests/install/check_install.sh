#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as a client would: the
# expected files, the shipped DLLs' exports, a CMake consumer found through
# find_package(qmhost), the walk-through of docs/testing-your-client.md built
# with qmhost::sim, and Visual C++-ABI programs linked with qmhost.lib and
# with qmhost_sim.lib (the example client test).
#
# usage: check_install.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE OBJDUMP CLANGXX LLD_LINK MINGW_LIB_DIR WORK_DIR
#                         [READOBJ PDBUTIL]   (a build with PDBs: they are installed and match)
set -uo pipefail
build="$1" source="$2" toolchain="$3" objdump="$4" clangxx="$5" lld_link="$6" mingw_lib="$7" work="$8"
readobj="${9:-}" pdbutil="${10:-}"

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
if cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" 2>&1; then
  ok "cmake --install"
else
  fail "cmake --install:"; cat "$work/install.log"; finish
fi

for f in bin/qmhost.dll bin/qmhostctl.exe include/qmhost/qmhost.h include/qmhost/hid.h include/qmhost/version.h \
         lib/libqmhost.dll.a lib/qmhost.lib bin/qmhost_sim.dll include/qmhost/sim.h lib/libqmhost_sim.dll.a \
         lib/qmhost_sim.lib lib/cmake/qmhost/qmhostConfig.cmake \
         lib/cmake/qmhost/qmhostConfigVersion.cmake lib/cmake/qmhost/qmhostTargets.cmake; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ "$failures" -eq 0 ] && ok "the tree has bin/, include/qmhost/, lib/ and lib/cmake/qmhost/"

# The installed (stripped) DLL is still the shipped one: same exports, same imports.
bash "$source/tests/dll/check_dll.sh" "$objdump" "$prefix/bin/qmhost.dll" "$source/src/qmhost.def" >"$work/dll.log" 2>&1 \
  && ok "the installed qmhost.dll exports the names of qmhost.def" || { fail "installed DLL:"; cat "$work/dll.log"; }
bash "$source/tests/dll/check_dll.sh" "$objdump" "$prefix/bin/qmhost_sim.dll" "$build/qmhost_sim.def" >"$work/sim_dll.log" 2>&1 \
  && ok "the installed qmhost_sim.dll exports qmhost.def's names and the kit's" \
  || { fail "installed kit DLL:"; cat "$work/sim_dll.log"; }

# Stripping keeps the debug directory: the installed binaries still match
# the installed PDBs.
if [ -n "$pdbutil" ]; then
  for pair in "qmhost.dll qmhost.pdb CreateQMHost" "qmhostctl.exe qmhostctl.pdb main"; do
    read -r binary pdb function <<<"$pair"
    bash "$source/tests/dll/check_pdb.sh" "$readobj" "$pdbutil" "$prefix/bin/$binary" "$prefix/bin/$pdb" "$source" \
        "$function" >"$work/pdb.log" 2>&1 \
      && ok "the installed (stripped) $binary matches bin/$pdb" || { fail "installed $pdb:"; cat "$work/pdb.log"; }
  done
fi

# A CMake consumer with the same toolchain.
consumer="$work/consumer"
if cmake -S "$source/tests/install/consumer" -B "$consumer" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$work/consumer.log" 2>&1 &&
   cmake --build "$consumer" >>"$work/consumer.log" 2>&1; then
  ok "find_package(qmhost) and qmhost::qmhost build a consumer"
  if out=$(wine "$consumer/consumer.exe" 2>&1); then ok "$out"; else fail "the consumer: $out"; fi
else
  fail "the consumer does not build:"; cat "$work/consumer.log"
fi

# A Visual C++-ABI program against qmhost.lib.
vc="$work/vc"
mkdir -p "$vc"
if "$clangxx" --target=i686-pc-windows-msvc -fno-exceptions -fno-rtti -O2 -Wall -Wextra -I"$prefix/include" \
       -c "$source/tests/install/vc_consumer.cpp" -o "$vc/vc_consumer.obj" >"$work/vc.log" 2>&1 &&
   "$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib /safeseh:no "$vc/vc_consumer.obj" \
       "$prefix/lib/qmhost.lib" "$mingw_lib/libkernel32.a" /out:"$vc/vc_consumer.exe" >>"$work/vc.log" 2>&1; then
  ok "lld-link links a Visual C++-ABI program with qmhost.lib"
  cp "$prefix/bin/qmhost.dll" "$vc/"
  if out=$(wine "$vc/vc_consumer.exe" 2>&1); then ok "$out"; else fail "the Visual C++-ABI program: $out"; fi
else
  fail "the Visual C++-ABI program does not build:"; cat "$work/vc.log"
fi

# docs/testing-your-client.md as a client developer follows it: its CMake
# lines and its test, built against the install tree and run.
doc="$work/doc"
mkdir -p "$doc"
awk '/^```cmake/ && !done {on = 1; next} on && /^```/ {on = 0; done = 1} on' \
    "$source/docs/testing-your-client.md" >"$doc/snippet.cmake"
awk '/^```cpp/ && !done {on = 1; next} on && /^```/ {on = 0; done = 1} on' \
    "$source/docs/testing-your-client.md" >"$doc/client_test.cpp"
# mingw-w64's runtime linked in, as the walk-through advises.
cat >"$doc/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(doc_client_test CXX)
add_link_options(-static)
include(${CMAKE_CURRENT_SOURCE_DIR}/snippet.cmake)
EOF
if cmake -S "$doc" -B "$doc/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
         -DCMAKE_PREFIX_PATH="$prefix" >"$work/doc.log" 2>&1 && cmake --build "$doc/build" >>"$work/doc.log" 2>&1; then
  ok "the walk-through's CMake lines and test build"
  if out=$(wine "$doc/build/client_test.exe" 2>&1); then ok "the walk-through's test passes"
  else fail "the walk-through's test: $out"; fi
else
  fail "the walk-through's test does not build:"; cat "$work/doc.log"
fi

# The example client test, in the Visual C++ ABI, against qmhost_sim.lib.
vct="$work/vc-test"
mkdir -p "$vct"
if "$clangxx" --target=i686-pc-windows-msvc -fno-exceptions -fno-rtti -O2 -Wall -Wextra -I"$prefix/include" \
       -c "$source/examples/client-test/client_test.cpp" -o "$vct/client_test.obj" >"$work/vct.log" 2>&1 &&
   "$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib /safeseh:no "$vct/client_test.obj" \
       "$prefix/lib/qmhost_sim.lib" "$mingw_lib/libkernel32.a" "$mingw_lib/libmsvcrt.a" /out:"$vct/client_test.exe" \
       >>"$work/vct.log" 2>&1; then
  ok "lld-link links the example client test with qmhost_sim.lib"
  cp "$prefix/bin/qmhost_sim.dll" "$vct/"
  if out=$(wine "$vct/client_test.exe" 2>&1); then ok "$(tr '\n' ' ' <<<"$out")"; else fail "the client test: $out"; fi
else
  fail "the example client test does not build:"; cat "$work/vct.log"
fi

finish
