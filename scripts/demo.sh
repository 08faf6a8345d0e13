#!/bin/bash
# Shows quillDeck working without a key pad: boots a small virtual machine,
# makes a virtual 20-key pad in it and runs quilldeck on it with the example
# configuration, tapping a few keys. Takes about half a minute.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)" --target quilldeck pad_demo >/dev/null
exec bash tests/vm/run-in-vm.sh "$PWD/build/tests/pad_demo" "$PWD/build/quilldeck" "$PWD/examples/quillDeck.yaml"
