# Everything from a fresh machine: `make demo` (build, then a short run of every module) and
# `make test` (build, then every test suite). A second run rebuilds only what changed.
SHELL := /bin/bash
.DEFAULT_GOAL := demo
# The Python 3.12 the virtual environment is made from: PYTHON=... if given, else pyenv's newest
# 3.12 (pyenv itself need not be on PATH), else python3.12 on PATH.
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $$HOME/.pyenv)
PYENV_312 := $(shell ls -d $(PYENV_ROOT)/versions/3.12*/bin/python 2>/dev/null | sort -V | tail -n 1)
PYTHON ?= $(or $(PYENV_312),$(shell command -v python3.12 2>/dev/null))
BASE_PYTHON := $(PYTHON)

# Compilers at once: one per core, as many as the available memory holds at a compiler's peak
# (scripts/build_jobs.py). The device build's nvcc jobs (MAX_JOBS) count among them, so make
# runs that many fewer of its own beside it. `make -jN` and MAX_JOBS=N are honoured as given.
BUILD_JOBS := $(shell $(or $(BASE_PYTHON),python3) scripts/build_jobs.py)
MAX_JOBS ?= $(or $(word 2,$(BUILD_JOBS)),1)
ifeq ($(filter -j%,$(MAKEFLAGS)),)
MAKEFLAGS += -j$(or $(word 1,$(BUILD_JOBS)),1)
endif
VENV := .venv
PY := $(VENV)/bin/python
SITE := $(VENV)/lib/python3.12/site-packages
TORCH := $(SITE)/torch
CUDA_HOME ?= $(shell dirname $$(dirname $$(readlink -f $$(which nvcc))))
PY_INCLUDE := $(if $(BASE_PYTHON),$(shell $(BASE_PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["include"])' 2>/dev/null))
EXT := .cpython-312-x86_64-linux-gnu.so
MODULES := $(notdir $(patsubst %/kernel.cu,%,$(wildcard csrc/*/kernel.cu)))

VENV_STAMP := $(VENV)/.installed
APT_STAMP := build/apt.stamp
DEVICE_STAMP := build/device.stamp

# ---- set-up -------------------------------------------------------------------------------
$(APT_STAMP): scripts/apt-packages.txt scripts/install-apt.sh
	bash scripts/install-apt.sh scripts/apt-packages.txt
	@mkdir -p $(dir $@) && touch $@

$(VENV_STAMP): requirements.txt
	@test -n "$(BASE_PYTHON)" || { echo "no Python 3.12 found: install one (pyenv install 3.12, or a \
	  python3.12 on PATH) or name it with PYTHON=/path/to/python3.12"; exit 1; }
	@$(BASE_PYTHON) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' || { \
	  echo "$(BASE_PYTHON) is not Python 3.12 (the modules are built for 3.12 only)"; exit 1; }
	test -x $(PY) || $(BASE_PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet -r requirements.txt
	touch $@

setup: $(APT_STAMP) $(VENV_STAMP)

# ---- device build (the product): nvcc, a wheel in dist/, installed into the venv -----------
# Architectures from VELKOR_CUDA_ARCHS (unset: sm_89 + sm_90a); a new choice rebuilds. The
# wheel is built once and installed as it is, so the tests read what the wheel holds; pip's
# and setuptools' output is kept in build/device/wheel.log.
ARCHS_CHOICE := build/device/cuda-archs
$(ARCHS_CHOICE): FORCE
	@mkdir -p $(dir $@)
	@echo "$$VELKOR_CUDA_ARCHS" | cmp -s - $@ || echo "$$VELKOR_CUDA_ARCHS" > $@
DEVICE_SOURCES := setup.py pyproject.toml $(wildcard csrc/*/*.cu csrc/frame/*.h python/*/* python/*/*/*)
$(DEVICE_STAMP): $(DEVICE_SOURCES) $(ARCHS_CHOICE) $(VENV_STAMP)
	rm -rf dist build/lib.* # a file removed from the package must not linger in the wheel
	MAX_JOBS=$(MAX_JOBS) $(PY) -m pip wheel -v --no-build-isolation --no-deps --wheel-dir dist . \
	  > build/device/wheel.log 2>&1 \
	  || { cat build/device/wheel.log; exit 1; }
	$(PY) -m pip install --quiet --no-deps --force-reinstall dist/*.whl
	touch $@

device: setup $(DEVICE_STAMP)
wheel: device
FORCE:

# ---- emulated build: the same sources by g++ against the CPU emulator -----------------------
EMU_WARN := -Wall -Wno-unknown-pragmas -Wno-attributes
# PyTorch 2.13 is built with the C++11 library ABI; no contraction, so that every fused
# operation is one the source wrote.
EMU_COMMON := -std=c++20 -O2 -g -fPIC -ffp-contract=off -D_GLIBCXX_USE_CXX11_ABI=1 $(EMU_WARN)
EMU_INCLUDES := -Iemulator/include -Icsrc -isystem $(CUDA_HOME)/include \
  -isystem $(TORCH)/include -isystem $(TORCH)/include/torch/csrc/api/include -isystem $(PY_INCLUDE)
TORCH_LIBS := -L$(TORCH)/lib -Wl,-rpath,$(abspath $(TORCH)/lib) \
  -lc10 -lc10_cuda -ltorch -ltorch_cpu -ltorch_python
# Linked into every binary with kernel code rather than into the library (see the file).
KERNEL_CHECKS := emulator/src/kernel_checks.cpp
EMULATOR_SOURCES := $(filter-out $(KERNEL_CHECKS),$(wildcard emulator/src/*.cpp emulator/src/ptx/*.cpp))

# Every object and module is compiled with a depfile beside it (-MMD -MP), so that a header's
# change rebuilds exactly what includes it; the library and the C++ test binary are linked
# from one object per source, so that make compiles their sources in parallel. What links
# against the shared library only needs it to exist (|): a change to an emulator source
# relinks the library alone, and a change to its interface is a header change.
DEPFLAGS = -MMD -MP -MF $@.d
EMULATOR_OBJECTS = $(EMULATOR_SOURCES:%.cpp=$(1)/obj/%.o)
TEST_SOURCES := $(wildcard tests/emulator/*.cpp)

# $(1): output folder, $(2): extra flags (sanitizer)
define emulated_build
$(1)/obj/%.o: %.cpp $(APT_STAMP)
	@mkdir -p $$(@D)
	g++ $(EMU_COMMON) $(2) $$(DEPFLAGS) -Iemulator/include -isystem $(CUDA_HOME)/include -c -o $$@ $$<

$(1)/libhostgpu.so: $(EMULATOR_OBJECTS) emulator/hostgpu.map
	g++ $(EMU_COMMON) $(2) -shared -o $$@ $(EMULATOR_OBJECTS) \
	  -Wl,--version-script=emulator/hostgpu.map -lboost_context -pthread

$(1)/hostgpu$(EXT): emulator/python/hostgpu_module.cpp $(VENV_STAMP) | $(1)/libhostgpu.so
	g++ $(EMU_COMMON) $(2) $$(DEPFLAGS) -DVELKOR_EMULATED $(EMU_INCLUDES) -shared -o $$@ $$< \
	  -L$(1) -lhostgpu -Wl,-rpath,'$$$$ORIGIN' $(TORCH_LIBS)

$(1)/%$(EXT): csrc/%/kernel.cu $(1)/obj/$(KERNEL_CHECKS:.cpp=.o) $(VENV_STAMP) | $(1)/libhostgpu.so
	g++ -x c++ $(EMU_COMMON) $(2) $$(DEPFLAGS) -DVELKOR_EMULATED $(EMU_INCLUDES) -shared -o $$@ $$< -x none \
	  $(1)/obj/$(KERNEL_CHECKS:.cpp=.o) -L$(1) -lhostgpu -Wl,-rpath,'$$$$ORIGIN' $(TORCH_LIBS)

$(1)/emulator_tests: $(TEST_SOURCES:%.cpp=$(1)/obj/%.o) $(1)/obj/$(KERNEL_CHECKS:.cpp=.o) | $(1)/libhostgpu.so
	g++ $(EMU_COMMON) $(2) -o $$@ $(TEST_SOURCES:%.cpp=$(1)/obj/%.o) $(1)/obj/$(KERNEL_CHECKS:.cpp=.o) \
	  -L$(1) -lhostgpu -Wl,-rpath,'$$$$ORIGIN' -lgtest -lgtest_main -pthread

# test support: brantle's exported host function called from native threads
$(1)/brantle_threads$(EXT): tests/support/brantle_threads.cpp $(VENV_STAMP) | $(1)/libhostgpu.so
	g++ $(EMU_COMMON) $(2) $$(DEPFLAGS) -DVELKOR_EMULATED $(EMU_INCLUDES) -shared -o $$@ $$< \
	  -L$(1) -lhostgpu -Wl,-rpath,'$$$$ORIGIN' $(TORCH_LIBS) -ldl -pthread
endef

EMU := build/emulated
EMU_ASAN := build/emulated-asan
# Every sanitizer build checks each kernel access (emulator/src/kernel_checks.cpp): its alignment
# (UndefinedBehaviorSanitizer, no recovery) and, through the sanitizer's access callbacks, the
# shared memory it reaches. AddressSanitizer calls those callbacks only with no inline checks.
EMU_CHECKS := -fsanitize=alignment -fno-sanitize-recover=alignment
# g++ 12 reports false maybe-uninitialized warnings inside pybind11 under the sanitizer.
ASAN_FLAGS := -fsanitize=address -fno-omit-frame-pointer -DBOOST_USE_ASAN -Wno-maybe-uninitialized \
  --param asan-instrumentation-with-call-threshold=0 $(EMU_CHECKS)
$(eval $(call emulated_build,$(EMU),))
$(eval $(call emulated_build,$(EMU_ASAN),$(ASAN_FLAGS)))
# ThreadSanitizer: every simulated thread is a fiber of its own (exec.cpp), so races between
# the threads of a kernel are reported like races between host threads.
EMU_TSAN := build/emulated-tsan
TSAN_FLAGS := -fsanitize=thread -Wno-maybe-uninitialized $(EMU_CHECKS)
$(eval $(call emulated_build,$(EMU_TSAN),$(TSAN_FLAGS)))

# ---- PTX: what nvcc makes of each module with the device build's flags, for compute_89 and
# compute_90a; the emulator's PTX execution mode runs it (hostgpu.reset(execute="ptx")) -------
PTX := build/ptx
PTX_FILES := $(foreach m,$(MODULES),$(PTX)/$(m).89.ptx $(PTX)/$(m).90a.ptx)
$(PTX)/%.89.ptx $(PTX)/%.90a.ptx: csrc/%/kernel.cu $(wildcard csrc/frame/*.h) scripts/device_flags.py scripts/write-ptx.py $(VENV_STAMP)
	$(PY) scripts/write-ptx.py $(PTX) $*

ptx: setup $(PTX_FILES)

# typing stub of the test-support module, generated from the module itself
$(EMU)/hostgpu.pyi: $(EMU)/hostgpu$(EXT)
	PYTHONPATH=$(EMU) $(PY) -m pybind11_stubgen hostgpu --output-dir $(EMU)

emulated: setup $(EMU)/libhostgpu.so $(EMU)/hostgpu$(EXT) $(MODULES:%=$(EMU)/%$(EXT)) $(EMU)/emulator_tests \
  $(EMU)/brantle_threads$(EXT) $(EMU)/hostgpu.pyi $(PTX_FILES)
emulated-asan: setup $(EMU_ASAN)/libhostgpu.so $(EMU_ASAN)/hostgpu$(EXT) $(MODULES:%=$(EMU_ASAN)/%$(EXT)) \
  $(EMU_ASAN)/emulator_tests $(EMU_ASAN)/brantle_threads$(EXT)
emulated-tsan: setup $(EMU_TSAN)/libhostgpu.so $(EMU_TSAN)/hostgpu$(EXT) $(MODULES:%=$(EMU_TSAN)/%$(EXT)) \
  $(EMU_TSAN)/emulator_tests $(EMU_TSAN)/brantle_threads$(EXT)
emulated-%: setup $(EMU)/libhostgpu.so $(EMU)/hostgpu$(EXT) $(EMU)/%$(EXT) ;
emulated-brantle: $(EMU)/brantle_threads$(EXT)

# ---- emulator benchmark: figures printed, nothing asserted ---------------------------------------
$(EMU)/emulator_bench: bench/emulator_bench.cpp $(EMU)/libhostgpu.so
	g++ $(EMU_COMMON) $(DEPFLAGS) -Iemulator/include -isystem $(CUDA_HOME)/include -o $@ $< \
	  -L$(EMU) -lhostgpu -Wl,-rpath,'$$ORIGIN' -lboost_context -pthread

bench-emulator: $(EMU)/emulator_bench
	$(EMU)/emulator_bench

# ---- test support: tensors that report a CUDA device over host memory -----------------------
SUPPORT := build/test-support
$(SUPPORT)/fake_cuda$(EXT): tests/support/fake_cuda.cpp $(VENV_STAMP)
	@mkdir -p $(SUPPORT)
	g++ $(EMU_COMMON) $(DEPFLAGS) $(EMU_INCLUDES) -shared -o $@ $< $(TORCH_LIBS)

# the depfiles of everything above
-include $(wildcard build/*/*.d) $(shell find build -path '*/obj/*.d' 2>/dev/null)

# ---- entry points ------------------------------------------------------------------------------
demo: device emulated $(SUPPORT)/fake_cuda$(EXT)
	$(PY) scripts/demo.py

test: device emulated emulated-asan emulated-tsan $(SUPPORT)/fake_cuda$(EXT)
	bash scripts/run-tests.sh

# The operator suites in full on the PTX of both architectures, interpreted (build/ptx).
test-ptx: emulated
	for arch in 89 90a; do \
	  VELKOR_BACKEND=emulated VELKOR_EXECUTE=ptx:$$arch $(PY) -m pytest tests/ops/test_vornet.py \
	    tests/ops/test_ostwick.py tests/ops/test_sarvic.py -q -p no:cacheprovider || exit 1; \
	done

# On a machine with a GPU: operator tests on the device, sanitizers, bandwidth model, benchmarks
# with plots, a summary. Without one it runs what it can and says what it skipped.
gpu-check: device emulated $(SUPPORT)/fake_cuda$(EXT)
	bash scripts/gpu-check.sh

.PHONY: setup device wheel emulated emulated-asan emulated-tsan demo test gpu-check bench-emulator ptx test-ptx
