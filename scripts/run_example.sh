#!/usr/bin/env bash
# Builds Vorn and runs the shipped example job in a scratch copy of its folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install_deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target vorn
example="${1:-forward_box}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorn-${example}.XXXXXX")"
cp -r "examples/${example}/." "$scratch/"
cd "$scratch"
status=0
"$root/build/release/vorn" || status=$?
echo
echo "Example '${example}' ran in ${scratch} (exit status ${status}); its outputs are there:"
ls -1 "$scratch"
exit "$status"
