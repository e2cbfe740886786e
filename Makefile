# The two commands of the README: `make demo` and `make test`. Both install what is missing,
# configure and build first.
PRESET ?= default
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all setup configure build demo install install-evolution uninstall-evolution test test-asan test-tsan bench clean
PREFIX ?= $(HOME)/.local

all: build

setup: .setup-done
.setup-done: scripts/setup
	@./scripts/setup
	@touch $@

# Configuring prints one line; the details go to a log beside the build.
$(BUILD)/build.ninja: .setup-done CMakeLists.txt CMakePresets.json
	@mkdir -p $(BUILD)
	@echo "configure: cmake --preset $(PRESET) (log: $(BUILD)/configure.log)"
	@cmake --preset $(PRESET) >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo builds only what it runs (mailhost, the bundle, the example web).
demo: configure
	@JOBS=$(JOBS) ./scripts/demo $(BUILD)

# mailhost, the bundle, the desktop entry and the manual page under PREFIX (see the README).
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target mailhost Mirovia >$(BUILD)/install-build.log 2>&1 || { tail -n 40 $(BUILD)/install-build.log; exit 1; }
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Evolution module into Evolution's module folder (pkg-config evolution-shell-3.0
# --variable=moduledir), with the platform library and the bundle under EVOLUTION_PREFIX, as
# `make install` lays them out. Writes system folders: run as root (sudo make install-evolution).
EVOLUTION_PREFIX ?= /usr/local
install-evolution: configure
	@cmake -DMRV_EVOLUTION_PREFIX=$(EVOLUTION_PREFIX) $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target module-mirovia mailhost Mirovia >$(BUILD)/install-build.log 2>&1 || { tail -n 40 $(BUILD)/install-build.log; exit 1; }
	cmake --install $(BUILD) --prefix $(EVOLUTION_PREFIX)
	cmake --install $(BUILD) --component evolution
	@# The manifests end without a newline: one file per line, then the list is whole.
	@{ cat $(BUILD)/install_manifest_evolution.txt; echo; cat $(BUILD)/install_manifest.txt; echo; } \
	  | grep -v '^$$' > $(BUILD)/evolution-installed.txt
	@echo "install-evolution: restart Evolution (evolution --force-shutdown) to load the module"

# Removes what install-evolution installed (the list it kept in the build folder).
uninstall-evolution:
	@test -f $(BUILD)/evolution-installed.txt || { echo "uninstall-evolution: nothing recorded in $(BUILD)/evolution-installed.txt"; exit 1; }
	xargs -d '\n' rm -f -- < $(BUILD)/evolution-installed.txt
	@rm -f $(BUILD)/evolution-installed.txt

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Sanitizer runs, as CI does them.
test-asan:
	$(MAKE) test PRESET=asan
# Only the concurrency tests run under ThreadSanitizer, so only their binaries are built.
test-tsan: .setup-done
	cmake --preset tsan
	cmake --build build/tsan -j $(JOBS) --target $$(cmake --build build/tsan --target help | sed -n 's/^\(test_[a-z_]*_concurrency\):.*/\1/p')
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build/tsan --output-on-failure -L concurrency -j $(JOBS)

bench: build
	@ls $(BUILD)/bench/bench_* 2>/dev/null || echo "no benchmarks built"

clean:
	rm -rf build .setup-done out
