#!/usr/bin/env bash
# `make gpu-check`: everything worth knowing on a machine with a GPU, from one command. The
# operator tests against the device build; compute-sanitizer's memcheck, racecheck, synccheck
# and initcheck over them (when the toolkit has it); the bandwidth model; the benchmarks (CSV
# and PNG plots of GB/s against size, each operator next to its PyTorch counterpart and the
# DRAM peak); the DRAM latency and launch gap the ledger's floors assume. Without a GPU it runs what it can, says what it skipped and why, and exercises the
# benchmark pipeline on the emulated build (CPU timings, labelled as such). Ends with a summary;
# fails if any step failed.
set -uo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
OUT=build/gpu-check
mkdir -p "$OUT"
summary=()
status=0

step() {  # step "name" command...
  local name=$1
  shift
  echo
  echo "== $name"
  if "$@"; then summary+=("passed   $name"); else summary+=("FAILED   $name"); status=1; fi
}
skip() {  # skip "name" "reason"
  echo
  echo "== $1: skipped, $2"
  summary+=("skipped  $1 ($2)")
}

gpu=$("$PY" -c 'import torch; print(torch.cuda.get_device_name() if torch.cuda.is_available() else "")' 2>/dev/null)
cuda_home=$(dirname "$(dirname "$(readlink -f "$(command -v nvcc)")")")
sanitizer=$(command -v compute-sanitizer || ls "$cuda_home"/bin/compute-sanitizer "$cuda_home"/compute-sanitizer/compute-sanitizer 2>/dev/null | head -n 1)
echo "GPU: ${gpu:-none}; compute-sanitizer: ${sanitizer:-not found}; results in $OUT"

step "device build, host side (tests/host)" "$PY" -m pytest tests/host -q -p no:cacheprovider
if [ -n "$gpu" ]; then
  step "operator tests on $gpu (tests/ops, cuda backend)" \
    env VELKOR_BACKEND=cuda "$PY" -m pytest tests/ops -q -p no:cacheprovider
else
  skip "operator tests on a GPU" "no GPU (torch.cuda.is_available() is False)"
fi

for tool in memcheck racecheck synccheck initcheck; do
  name="compute-sanitizer --tool $tool over tests/ops"
  if [ -z "$gpu" ]; then
    skip "$name" "no GPU"
  elif [ -z "$sanitizer" ]; then
    skip "$name" "compute-sanitizer is not in this CUDA toolkit"
  else
    step "$name" "$sanitizer" --tool "$tool" --error-exitcode 1 --target-processes all \
      env VELKOR_BACKEND=cuda VELKOR_HYPOTHESIS_PROFILE=quick "$PY" -m pytest tests/ops -q -x \
      -p no:cacheprovider
  fi
done

# What the ledger's latency floors assume, measured: the DRAM latency (a pointer chase) and the
# launch gap (a chain of empty kernels in a CUDA graph). Without a GPU the probe is only built.
rm -f "$OUT/latency.json"
if [ -n "$gpu" ]; then
  step "DRAM latency and launch gap on $gpu (bench/latency_probe.py), in $OUT/latency.json" \
    "$PY" bench/latency_probe.py --json-out "$OUT/latency.json"
else
  step "latency probe builds (bench/latency_probe.cu)" "$PY" bench/latency_probe.py --build-only
  skip "DRAM latency and launch gap" "no GPU"
fi
measured=()
[ -s "$OUT/latency.json" ] && measured=(--measured "$OUT/latency.json")

# The ledger is computed once, here; the benchmarks below read it from ledger.json.
rm -f "$OUT/ledger.json"
step "byte ledger and bandwidth model, the ledger as JSON in $OUT/ledger.json" \
  bash -o pipefail -c "'$PY' bench/bandwidth_model.py --json-out '$OUT/ledger.json' ${measured[*]} | tee '$OUT/bandwidth-model.txt'"
ledger=()
[ -s "$OUT/ledger.json" ] && ledger=(--ledger "$OUT/ledger.json")
step "LayerNorm machine code beside PyTorch's (static)" bash -o pipefail -c "'$PY' bench/sass.py | tee '$OUT/sass-side-by-side.txt'"
if [ -n "$gpu" ]; then
  step "benchmarks: GB/s against size, CSV and plots in $OUT" \
    "$PY" bench/bandwidth.py --out "$OUT" "${ledger[@]}"
  step "bench/ostwick_bench.py" \
    bash -o pipefail -c "'$PY' bench/ostwick_bench.py ${ledger[*]} | tee '$OUT/ostwick_bench.txt'"
  step "bench/layernorm_fp8_bench.py" \
    bash -o pipefail -c "'$PY' bench/layernorm_fp8_bench.py ${ledger[*]} | tee '$OUT/layernorm_fp8_bench.txt'"
  for bench in sarvic_bench brantle_bench; do
    step "bench/$bench.py" bash -o pipefail -c "'$PY' bench/$bench.py | tee '$OUT/$bench.txt'"
  done
else
  skip "GPU benchmarks" "no GPU"
  step "benchmark pipeline on the emulated build (CPU timings, not GPU speed) in $OUT/emulated" \
    "$PY" bench/bandwidth.py --emulated --iterations 5 --out "$OUT/emulated"
fi

# FP8 linear layers: speed against bf16 F.linear, and the accuracy table on the device
if [ -n "$gpu" ]; then
  step "bench/fp8_linear_bench.py" bash -o pipefail -c "'$PY' bench/fp8_linear_bench.py | tee '$OUT/fp8_linear_bench.txt'"
  step "FP8 accuracy on $gpu" bash -o pipefail -c "'$PY' bench/fp8_accuracy.py --device cuda | tee '$OUT/fp8_accuracy.txt'"
else
  skip "FP8 linear benchmark and accuracy on the device" "no GPU"
fi

echo
echo "== summary (GPU: ${gpu:-none})"
printf '  %s\n' "${summary[@]}"
exit $status
