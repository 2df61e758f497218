#!/usr/bin/env bash
# Every suite, in order: the device build's host-side tests, the emulator's own tests, the
# operator tests on the emulated build, and the last two again under AddressSanitizer.
# Runs them all and fails if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
status=0
run() {
  echo "== $*"
  "$@" || status=1
}

run "$PY" -m pytest tests/host -q
run build/emulated/emulator_tests --gtest_brief=1
run env VELKOR_BACKEND=emulated "$PY" -m pytest tests/ops tests/emulator -q
# The approximate instructions' results scattered within their documented error, as a GPU's may
# be: the comparisons switch to the GPU envelope and must still pass.
run env VELKOR_BACKEND=emulated VELKOR_APPROXIMATE_MATH=scattered:1 VELKOR_HYPOTHESIS_PROFILE=quick \
  "$PY" -m pytest tests/ops/test_ostwick.py tests/ops/test_sarvic.py -q -p no:cacheprovider

# Python itself is not instrumented: the sanitizer runtime is preloaded (with the C++ runtime,
# so that it can intercept exceptions), and leaks are not tracked (the interpreter keeps its
# allocations to the end by design).
asan_preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
asan_env=(env ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$asan_preload")
run build/emulated-asan/emulator_tests --gtest_brief=1
run "${asan_env[@]}" VELKOR_BACKEND=emulated VELKOR_EMULATED_DIR=build/emulated-asan \
  VELKOR_HYPOTHESIS_PROFILE=quick "$PY" -m pytest tests/ops tests/emulator -q -p no:cacheprovider

exit $status
