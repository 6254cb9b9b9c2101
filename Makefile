# Thin wrappers: install missing Debian packages, configure, build, run.
BUILD ?= build/release
ASAN  ?= build/asan
TSAN  ?= build/tsan
JOBS  ?= 2

.PHONY: all deps build test test-asan test-tsan demo bench screenshots clean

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
	@cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threaded

demo: build
	@if [ -x tests/lab/demo.sh ]; then ./tests/lab/demo.sh $(BUILD); else echo "Built everything in $(BUILD). The namespace demo comes with the gateway and pelvo-cli."; fi

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

screenshots: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELVO_BUILD_APP=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pelvo-screenshots
	@mkdir -p build/screenshots
	@xvfb-run -a $(BUILD)/app/pelvo-screenshots build/screenshots

clean:
	rm -rf build
