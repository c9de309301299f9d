# yew: the entry points. Every target builds first.
REBAR    ?= rebar3
EBIN     := _build/default/lib/yew/ebin
TESTBEAM := _build/test-beams
ERL      := erl -noshell -pa $(EBIN) -pa $(TESTBEAM)
ASAN_LIBS := $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
SECONDS  ?= 60
# A run that hangs (a lock left held blocks a scheduler) fails after this long.
TEST_TIMEOUT ?= 1800
EUNIT_ALL := -eval 'R = eunit:test({dir, "$(TESTBEAM)"}, [verbose]), halt(case R of ok -> 0; _ -> 1 end).'
# The sanitizer VM: +Mea min routes the runtime's allocators (and so
# enif_alloc) through malloc, where the sanitizer sees them.
SAN_ERL  := erl +Mea min -noshell -pa $(EBIN) -pa $(TESTBEAM)
ASAN_ENV := LD_PRELOAD="$(ASAN_LIBS)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Put the plain build back after a sanitizer run, keeping the run's status.
RESTORE_PLAIN := rc=$$?; sh c_src/build.sh >/dev/null; exit $$rc

.PHONY: all deps build test-beams test san-build test-asan demo bench proper fuzz soak docs dialyzer snmp-beams snmp-test snmp-demo clean

all: build

deps:
	@sh scripts/ensure-deps.sh erlang-mnesia

build: deps
	$(REBAR) compile

# Test modules compiled with erlc, so the same beams run in the plain and the
# sanitizer VM.
test-beams: build
	@mkdir -p $(TESTBEAM)
	erlc -o $(TESTBEAM) -I test test/*.erl
	@# The benchmarks are compiled too, so that a broken one fails the tests.
	@mkdir -p _build/bench && erlc -o _build/bench bench/*.erl

test: build test-beams lock-test
	timeout $(TEST_TIMEOUT) $(ERL) $(EUNIT_ALL)

# The store and cursor lock guards alone, under threads, outside the VM.
lock-test: deps
	cmake -S c_src -B _build/cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build _build/cmake --target brlock_stress
	timeout 60 _build/cmake/brlock_stress

# The NIF built with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# test beams; the targets that use it rebuild the plain NIF when they end.
san-build: deps
	YEW_SANITIZE=1 $(REBAR) compile
	@mkdir -p $(TESTBEAM) && erlc -o $(TESTBEAM) -I test test/*.erl

# The same suite against the sanitizer build.
test-asan: san-build
	timeout $(TEST_TIMEOUT) env $(ASAN_ENV) $(SAN_ERL) $(EUNIT_ALL); $(RESTORE_PLAIN)

# ThreadSanitizer: the lock stress test and the library built with
# -fsanitize=thread, the concurrency suites and a short soak in a VM with the
# TSan runtime preloaded. The runtime itself is not instrumented, so races
# inside it, and between it and the library, go unchecked; reports about
# calls the runtime makes itself are dropped (ignore_noninstrumented_modules).
# The erl start script runs under /bin/sh, which crashes with the TSan
# runtime preloaded, so the VM is started through erlexec directly.
TSAN_LIB      = $(shell gcc -print-file-name=libtsan.so)
TSAN_SECONDS ?= 10
ERL_ROOT      = $(shell erl -noshell -eval 'io:format("~s", [code:root_dir()]), halt().')
ERTS_BIN      = $(ERL_ROOT)/erts-$(shell erl -noshell -eval 'io:format("~s", [erlang:system_info(version)]), halt().')/bin
TSAN_ERL      = env ROOTDIR=$(ERL_ROOT) BINDIR=$(ERTS_BIN) EMU=beam PROGNAME=erl LD_PRELOAD=$(TSAN_LIB) \
                TSAN_OPTIONS=ignore_noninstrumented_modules=1:detect_deadlocks=0:report_signal_unsafe=0:halt_on_error=0 \
                $(ERTS_BIN)/erlexec +Mea min -noshell -pa $(EBIN) -pa $(TESTBEAM)
TSAN_SUITES  := -eval 'R = eunit:test([yew_concurrency_tests, yew_removal_concurrency_tests, yew_watch_tests, yew_long_path_tests], [verbose]), halt(case R of ok -> 0; _ -> 1 end).'

tsan-build: deps
	YEW_TSAN=1 $(REBAR) compile
	cmake --build _build/cmake-tsan --target brlock_stress
	@mkdir -p $(TESTBEAM) && erlc -o $(TESTBEAM) -I test test/*.erl

test-tsan: tsan-build
	timeout 120 _build/cmake-tsan/brlock_stress && \
	  timeout $(TEST_TIMEOUT) $(TSAN_ERL) $(TSAN_SUITES) && \
	  timeout $(TEST_TIMEOUT) $(TSAN_ERL) -eval 'yew_soak:main(["$(TSAN_SECONDS)"])'; $(RESTORE_PLAIN)

.PHONY: lock-test tsan-build test-tsan

demo: build
	@mkdir -p _build/demo && erlc -o _build/demo demo/*.erl
	@erl -noshell -pa $(EBIN) -pa _build/demo -eval 'yew_demo:main(), halt().'

bench: build
	@mkdir -p _build/bench && erlc -o _build/bench bench/*.erl
	erl +sbwt none -noshell -pa $(EBIN) -pa _build/bench -eval 'yew_bench:main(), halt().'
	$(MAKE) --no-print-directory bench-mnesia

# The reference in doc/, written afresh (edoc keeps the pages of modules
# it no longer publishes); its overview page comes from overview.edoc.
docs: build
	rm -rf doc
	$(REBAR) edoc

dialyzer: build
	$(REBAR) dialyzer

# The SNMP example: an agent of OTP's snmp application serving tables kept
# in a yew store, walked by net-snmp's command-line tools.
SNMPBEAM := _build/snmp_agent

snmp-beams: build
	@sh scripts/ensure-deps.sh erlang-snmp snmp
	@mkdir -p $(SNMPBEAM)
	erlc -o $(SNMPBEAM) -pa $(EBIN) examples/snmp_agent/*.erl

snmp-test: snmp-beams
	erl -noshell -pa $(EBIN) -pa $(SNMPBEAM) \
	  -eval 'R = eunit:test(yew_snmp_agent_tests, [verbose]), halt(case R of ok -> 0; _ -> 1 end).'

snmp-demo: snmp-beams
	@erl -noshell -pa $(EBIN) -pa $(SNMPBEAM) -eval 'yew_snmp_agent:demo(), halt().'

clean:
	$(REBAR) clean
	rm -rf _build priv/yew_nif.so doc

# Model-based property test: random command sequences against the library
# and a pure-Erlang model of it. PROPER_N sequences (make test runs fewer).
PROPER_N ?= 20000
# A fan-out of 4 in the ordered index makes deep trees out of few children.
proper: build test-beams
	YEW_ORDERED_FANOUT=4 $(ERL) -eval 'yew_model:main(["$(PROPER_N)"])'

# Bad-input fuzzing of every function: FUZZ_N calls (make test runs fewer).
# dbg_print/1 dumps go to standard error, which is dropped here.
FUZZ_N ?= 1000000
fuzz: build test-beams
	$(ERL) -eval 'yew_fuzz:main(["$(FUZZ_N)"])' 2>/dev/null

# Concurrent soak: writers and readers on shared stores, one process per
# scheduler, for SECONDS; soak-asan runs it against the sanitizer build.
soak: build test-beams
	$(ERL) -eval 'yew_soak:main(["$(SECONDS)"])'

soak-asan: san-build
	$(ASAN_ENV) $(SAN_ERL) -eval 'yew_soak:main(["$(SECONDS)"])'; $(RESTORE_PLAIN)

# Leak check: the store loop against the sanitizer build with leak detection
# on. The runtime's own allocations are reported too, so only reports whose
# stack runs through the library (yew_nif.so or its sources) count.
LSAN_ROUNDS ?= 300
test-lsan: san-build
	LD_PRELOAD="$(ASAN_LIBS)" \
	  ASAN_OPTIONS=detect_leaks=1:exitcode=0:fast_unwind_on_malloc=0:malloc_context_size=40 \
	  $(SAN_ERL) \
	  -eval 'yew_leak:main(["$(LSAN_ROUNDS)"])' >_build/lsan.out 2>_build/lsan.log; \
	  rc=0; cat _build/lsan.out; grep -q "rounds done" _build/lsan.out || rc=1; \
	  if grep -q "LeakSanitizer has encountered a fatal error" _build/lsan.log; then echo "LeakSanitizer did not run"; rc=1; fi; \
	  awk 'BEGIN { RS = "" } /leak of/ && /yew_nif|c_src\// { n++; print } END { exit n > 0 }' _build/lsan.log || rc=1; \
	  echo "lsan: $$(grep -c 'leak of' _build/lsan.log) leak reports in all, $$(awk 'BEGIN { RS = "" } /leak of/ && /yew_nif|c_src\// { n++ } END { print n + 0 }' _build/lsan.log) through the library"; \
	  sh c_src/build.sh >/dev/null; exit $$rc

.PHONY: soak-asan test-lsan

# yew_mnesia: trees in mnesia tables with a yew mirror on every node, shown
# and measured on three peer nodes of this machine (loopback only).
CLUSTERBEAM := _build/cluster

cluster-beams: build
	@mkdir -p $(CLUSTERBEAM)
	erlc -o $(CLUSTERBEAM) test/yew_cluster.erl demo/yew_cluster_demo.erl bench/yew_mnesia_bench.erl

cluster-demo: cluster-beams
	@erl -noshell -pa $(EBIN) -pa $(CLUSTERBEAM) -eval 'yew_cluster_demo:main(), halt().'

bench-mnesia: cluster-beams
	erl +sbwt none -noshell -pa $(EBIN) -pa $(CLUSTERBEAM) -eval 'yew_mnesia_bench:main(), halt().'

.PHONY: cluster-beams cluster-demo bench-mnesia

# Scheduler latency of large calls on 1M-node stores: one normal scheduler,
# a high-priority ticker, and how late it wakes per call (bench/yew_latency.erl).
latency: build test-beams
	@mkdir -p _build/bench && erlc -o _build/bench bench/yew_latency.erl
	erl +S 1:1 -noshell -pa $(EBIN) -pa $(TESTBEAM) -pa _build/bench -eval 'yew_latency:main(), halt().'
	erl -noshell -pa $(EBIN) -pa $(TESTBEAM) -pa _build/bench -eval 'yew_latency:main([dirty_beside_waiters]), halt().'
	erl -noshell -pa $(EBIN) -pa $(TESTBEAM) -pa _build/bench -eval 'yew_latency:callers(), halt().'

# Only the callers' figures: the slowest lookup/2 and put/3 of other
# processes beside each large call; CASES='[gc, delete]' picks cases.
latency-callers: build test-beams
	@mkdir -p _build/bench && erlc -o _build/bench bench/yew_latency.erl
	erl -noshell -pa $(EBIN) -pa $(TESTBEAM) -pa _build/bench -eval 'yew_latency:callers($(or $(CASES),[])), halt().'

.PHONY: latency latency-callers
