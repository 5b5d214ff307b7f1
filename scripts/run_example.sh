#!/usr/bin/env bash
# Builds Vorn and runs a shipped example job in a scratch copy of its folder.
#
#   bash scripts/run_example.sh [NAME]
#
# NAME is a folder under examples/: inverse_block (the default), an inverse
# job on a synthetic survey over a buried block, or forward_box, a forward
# job over a homogeneous half-space.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
example="${1:-inverse_block}"
if [ ! -d "examples/${example}" ]; then
  echo "No example '${example}'; the examples are: $(ls examples | tr '\n' ' ')" >&2
  exit 2
fi
bash scripts/install_deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target vorn
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorn-${example}.XXXXXX")"
cp -r "examples/${example}/." "$scratch/"
cd "$scratch"
status=0
"$root/build/release/vorn" || status=$?
echo
echo "Example '${example}' ran in ${scratch} (exit status ${status}); its outputs are there:"
ls -1 "$scratch"
exit "$status"
