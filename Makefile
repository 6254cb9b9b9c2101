# Thin wrappers: install missing Debian packages, configure, build, run.
BUILD ?= build/release
ASAN  ?= build/asan
TSAN  ?= build/tsan
JOBS  ?= 2
FUZZ  ?= build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= control server peer frames service tunnel gateway device_list

.PHONY: all deps build test test-asan test-tsan demo bench screenshots fuzz fuzz-ci fuzz-build clean

all: build

deps:
	@./scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELVO_SANITIZE=address -DPELVO_BUILD_APP=OFF >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@cd $(ASAN) && ctest --output-on-failure -j $(JOBS) -L unit

test-tsan: deps
	@cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELVO_SANITIZE=thread -DPELVO_BUILD_APP=OFF >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)
	@cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L 'unit|integration'

demo: build
	@if [ -x tests/lab/demo.sh ]; then ./tests/lab/demo.sh $(BUILD); else echo "Built everything in $(BUILD). The namespace demo comes with the gateway and pelvo-cli."; fi

bench: build
	@for b in $(BUILD)/bench/bench_*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b" || echo "$$b failed"; fi; done
	@./bench/bench_vpn_lab.sh $(BUILD)

screenshots: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELVO_BUILD_APP=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pelvo-screenshots
	@mkdir -p build/screenshots
	@xvfb-run -a $(BUILD)/app/pelvo-screenshots build/screenshots

# Fuzz targets, one at a time, FUZZ_SECONDS each. Handlers send to addresses
# and resolve names they read, so every run gets a network namespace of its
# own with nothing but lo. New inputs go to $(FUZZ)/corpus, crashes to
# $(FUZZ)/crashes; the seeds in fuzz/corpus are only read.
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DPELVO_FUZZ=ON -DPELVO_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@mkdir -p $(FUZZ)/crashes $(FUZZ)/logs; failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ)/corpus/$$t; \
	  printf '== fuzz_%s, %s s: ' $$t $(FUZZ_SECONDS); \
	  if unshare --net sh -c 'ip link set lo up; exec "$$0" "$$@"' $(FUZZ)/fuzz/fuzz_$$t \
	       -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	       -artifact_prefix=$(FUZZ)/crashes/$$t- $(FUZZ)/corpus/$$t fuzz/corpus/$$t >$(FUZZ)/logs/$$t.log 2>&1; then \
	    grep -E '^#[0-9]+[[:space:]]+DONE' $(FUZZ)/logs/$$t.log | tail -1; \
	  else \
	    echo "FAILED, log in $(FUZZ)/logs/$$t.log"; tail -n 40 $(FUZZ)/logs/$$t.log; failed="$$failed $$t"; \
	  fi; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz failures:$$failed"; exit 1; fi

# Every target for 60 s: the CI run.
fuzz-ci:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=60

clean:
	rm -rf build
