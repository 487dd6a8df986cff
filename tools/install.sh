#!/usr/bin/env bash
# The shipping tree from the 32- and the 64-bit build (make install, and the
# install check with the same steps): each build puts its binaries, PDBs and
# import libraries into its own bin/<arch> and lib/<arch>.
# usage: install.sh PREFIX BUILD_DIR...
set -euo pipefail
prefix="$1"
shift
for build in "$@"; do
  cmake --install "$build" --prefix "$prefix" --strip
done
