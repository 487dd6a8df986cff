#!/usr/bin/env bash
# Installs the cross toolchain, Wine and GoogleTest's sources from Debian's
# packages. Idempotent: a second run installs nothing.
set -euo pipefail

# i686 and x86_64 cross toolchains (GCC: the 64-bit build and the second
# compiler's check; its libstdc++ and libgcc also for the clang build), 32- and
# 64-bit Wine, clang and lld (the shipped i686 build with its PDBs, the Visual
# C++-ABI clients), llvm (llvm-strip, llvm-dlltool, and llvm-readobj and
# llvm-pdbutil for the PDB checks); clang's sanitizer and libFuzzer runtimes
# for the native builds (make sanitize, make fuzz).
packages=(g++-mingw-w64-i686-posix mingw-w64-i686-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
          cmake make wine wine32:i386 wine64 clang lld llvm googletest libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
