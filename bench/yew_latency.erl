%% Scheduler latency of large calls: how late a high-priority process wakes
%% while a call on a 1M-node store runs.
%%
%% Run it in a VM with one normal scheduler (`make latency' starts one with
%% +S 1:1; dirty schedulers stay at their default). A ticker process at
%% priority high waits 1 ms in a loop and records how late it wakes; a call
%% that holds the normal scheduler shows up as lateness of the ticker. Each
%% case builds its store first, then resets the ticker, makes the call and
%% reads the ticker's largest lateness. This is a measurement, not a test:
%% it prints a table and fails only when a call gives a wrong result. It
%% uses yew_test_lib from the test beams.
%%
%% callers/0,1 measures the same cases as the other calls on the store see
%% them: run it in a VM with the default schedulers. While the case's call
%% runs, a reader process looks a key of the same store up in a loop and a
%% writer process puts one, each on a scheduler of its own; the row is the
%% slowest lookup/2 and the slowest put/3 that either saw. Where ETS has the
%% case, the same reader and writer run against an ETS table while the ETS
%% call runs.
-module(yew_latency).
-export([main/0, main/1, callers/0, callers/1]).

-define(N, 1000000).
-define(SIDE, 1000).                          % 1000 x 1000 = 1M nodes
-define(TARGET_MS, 10).
-define(READER_TARGET_MS, 2).
-define(WRITER_TARGET_MS, 5).
-define(ROWS, 200000).                        % auto_gc_overwrites: rows overwritten in turn

main() -> main([]).

main(Only) ->
    io:format("yew latency: ~p normal scheduler(s), ~p dirty CPU schedulers, OTP ~s~n",
              [erlang:system_info(schedulers_online), erlang:system_info(dirty_cpu_schedulers_online),
               erlang:system_info(otp_release)]),
    Ticker = start_ticker(),
    Cases = cases(),
    %% dirty_beside_waiters needs more dirty schedulers than a VM with one
    %% normal scheduler has online (never more than normal ones): `make
    %% latency' runs it in a second VM with the default schedulers.
    Wanted = fun(dirty_beside_waiters) when Only =:= [] -> erlang:system_info(dirty_cpu_schedulers_online) > 1;
                (Name) -> Only =:= [] orelse lists:member(Name, Only)
             end,
    Rows = [run_case(Ticker, Label, F) || {Name, Label, F} <- Cases, Wanted(Name)],
    io:format("~n| call (1M nodes) | call ms | ticker late by, ms |~n|---|---:|---:|~n"),
    [io:format("| ~s | ~s | ~.1f |~n", [Label, call_ms(Ms), Late]) || {Label, Ms, Late} <- Rows],
    Worst = lists:max([Late || {_, _, Late} <- Rows]),
    io:format("~nworst ticker lateness ~.1f ms (target ~p ms)~n", [Worst, ?TARGET_MS]),
    ok.

cases() ->
    [{dbg_print, "dbg_print/2 to a file", fun dbg_print/0},
     {save, "save/2 of a 1000 x 1000 tree to a file", fun save/0},
     {load, "load/1 of that file (1M nodes, indexed)", fun load/0},
             {to_term, "to_term/1 of a 1000 x 1000 tree", fun to_term/0},
             {create_index, "create_index/3 over 1M children", fun create_index/0},
             {children, "children/2 of 1M children", fun children/0},
             {destroy_index, "destroy_index/2 over 1M children", fun destroy_index/0},
             {delete, "delete/2 of a subtree of 1M nodes", fun() -> delete([]) end},
             {dtor, "the last handle of a 1M store dropped", fun dtor/0},
             {lookup_during_gc, "lookup/2 by another process while gc/1 holds the store", fun lookup_during_gc/0},
             {gc, "gc/1 after every value was overwritten", fun gc/0},
             {dirty_beside_waiters, "an unrelated dirty call (to_term/1 of 3,000 nodes) while 40 callers wait for gc/1",
              fun dirty_beside_waiters/0},
             {delete_chunk, "delete/2 of a 1M subtree, chunk allocator", fun() -> delete([{allocator, chunk}]) end},
             {insert_indexed, "insertion of one key in the middle of 1M, indexed", fun insert_indexed/0},
             {index_growth, "the insertion that grows the hash index of 1M children", fun index_growth/0},
             {cursor_exit, "a process exits holding a cursor during a 1M delete/2", fun cursor_exit/0},
             {long_insertr, "insertr/2 of a 1M-key path", fun() -> long_path(insertr) end},
             {long_put, "put/3 of a 1M-key path", fun() -> long_path(put) end},
             {big_value, "insert/3 of a 1M-element value", fun big_value/0},
             {auto_index_crossing, "the insertion that crosses {auto_index, 1000000}", fun auto_index_crossing/0},
             {unindexed_ring, "lookup/2, insert/2, child/3 under 1M sorted children, no index",
              fun unindexed_ring/0},
             {auto_gc_overwrites, "1M put/3 overwrites of 200k rows, automatic compaction on",
              fun auto_gc_overwrites/0},
             {set_order, "set_order/3 re-sorting 1M children", fun set_order/0},
             {set_order_shuffled, "set_meta/4 re-sorting 1M indexed children that each order places elsewhere",
              fun set_order_shuffled/0}].

call_ms(none) -> "-";
call_ms(Ms) -> io_lib:format("~.1f", [Ms]).

callers() -> callers([]).

callers(Only) ->
    io:format("yew caller latency: ~p normal scheduler(s), ~p dirty CPU schedulers, OTP ~s~n",
              [erlang:system_info(schedulers_online), erlang:system_info(dirty_cpu_schedulers_online),
               erlang:system_info(otp_release)]),
    Rows = [caller_case(Name, Label, F)
            || {Name, Label, F} <- cases(), Only =:= [] orelse lists:member(Name, Only),
               not lists:member(Name, [dtor, dirty_beside_waiters])],
    io:format("~n| call (1M nodes) | slowest reader lookup/2, ms | slowest writer put/3, ms "
              "| ETS reader, ms | ETS writer, ms |~n|---|---:|---:|---:|---:|~n"),
    [io:format("| ~s | ~.1f | ~.1f | ~s | ~s |~n", [Label, R, W, call_ms(ER), call_ms(EW)])
     || {Label, R, W, ER, EW} <- Rows],
    io:format("~nslowest reader ~.1f ms (target ~p ms), slowest writer ~.1f ms (target ~p ms, "
              "to_term/1 and dbg_print/2 hold writers for their length)~n",
              [lists:max([R || {_, R, _, _, _} <- Rows]), ?READER_TARGET_MS,
               lists:max([W || {L, _, W, _, _} <- Rows, not holds_writers(L)]), ?WRITER_TARGET_MS]),
    ok.

holds_writers(Label) -> lists:prefix("to_term", Label) orelse lists:prefix("dbg_print", Label).

%% Builds the case's store (its fixture names it with probe/1), then runs
%% the call with a reader and a writer beside it; then the ETS peer, where
%% there is one.
caller_case(Name, Label, Case) ->
    _ = yew_test_lib:settled_memory(),
    {R, W} = in_process(fun() ->
        Act = Case(),
        {R, Read, Write} = get(yew_latency_probe),
        beside(fun(I) -> yew_nif:lookup(R, Read), I end,
               fun(I) -> ok = yew_nif:put(R, Write, I) end, Act)
    end),
    {ER, EW} = case ets_case(Name) of
        none -> {none, none};
        Peer ->
            _ = yew_test_lib:settled_memory(),
            in_process(fun() ->
                {T, Act} = Peer(),
                beside(fun(I) -> ets:lookup(T, probe), I end, fun(I) -> true = ets:insert(T, {probe_w, I}) end, Act)
            end)
    end,
    io:format("~s: reader ~.1f ms, writer ~.1f ms, ETS ~s / ~s ms~n", [Label, R, W, call_ms(ER), call_ms(EW)]),
    {Label, R, W, ER, EW}.

in_process(F) ->
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() -> Self ! {self(), F()} end),
    receive
        {Pid, Result} -> receive {'DOWN', Ref, _, _, _} -> Result end;
        {'DOWN', Ref, _, _, Reason} -> error({case_failed, Reason})
    end.

%% The slowest single Read and Write call while Act runs, each looping in a
%% process of its own.
beside(Read, Write, Act) ->
    erlang:garbage_collect(),
    Probes = [spawn_link(fun() -> probe_loop(F, 0, 0.0) end) || F <- [Read, Write]],
    timer:sleep(20),
    [P ! {reset, self()} || P <- Probes],
    [receive {reset_done, P} -> ok end || P <- Probes],
    case Act() of {_, Cleanup} -> ok; _ -> Cleanup = fun() -> ok end end,
    timer:sleep(5),
    [Slowest_read, Slowest_write] = [begin P ! {report, self()}, receive {slowest, P, S} -> S end end || P <- Probes],
    Cleanup(),
    {Slowest_read, Slowest_write}.

probe_loop(F, I, Max) ->
    receive
        {reset, From} -> From ! {reset_done, self()}, probe_loop(F, I, 0.0);
        {report, From} -> From ! {slowest, self(), Max}
    after 0 ->
        T0 = erlang:monotonic_time(microsecond),
        F(I),
        Ms = (erlang:monotonic_time(microsecond) - T0) / 1000,
        probe_loop(F, I + 1, max(Max, Ms))
    end.

%% The store a case's reader and writer work on: a key of its own each, at
%% the top, so that no case's call removes them.
probe(R) ->
    ok = yew_nif:put(R, [yew_probe], x),
    put(yew_latency_probe, {R, [yew_probe], [yew_probe_w]}).

%% ETS peers, at their fastest setting for the case: the table, and the
%% call on it.
ets_case(to_term) -> ets_peer(set, fun(T) -> true = length(ets:tab2list(T)) > ?N end);
ets_case(children) -> ets_peer(ordered_set, fun(T) -> true = length(ets:tab2list(T)) > ?N end);
ets_case(delete) -> ets_peer(set, fun(T) -> true = ets:delete_all_objects(T) end);
ets_case(auto_gc_overwrites) ->
    fun() ->
        T = ets_table(set),
        [true = ets:insert(T, {I, {I, 0}}) || I <- lists:seq(1, ?ROWS)],
        {T, fun() -> overwrite(fun(I, V) -> true = ets:insert(T, {I, V}) end) end}
    end;
ets_case(_) -> none.

ets_table(Type) ->
    T = ets:new(yew_latency_peer, [Type, public, {read_concurrency, true}, {write_concurrency, true}]),
    true = ets:insert(T, {probe, x}),
    T.

ets_peer(Type, Call) ->
    fun() ->
        T = ets_table(Type),
        ets_fill(T, 1),
        {T, fun() -> timed(fun() -> Call(T) end) end}
    end.

ets_fill(_, I) when I > ?N -> ok;
ets_fill(T, I) -> true = ets:insert(T, {I, I, t}), ets_fill(T, I + 1).

%% 1M overwrites, ?ROWS rows in turn, each value new.
overwrite(Put) ->
    lists:foreach(fun(I) -> Put(I rem ?ROWS + 1, {I, <<"value">>}) end, lists:seq(1, ?N)).

%% A case is a fun that builds its fixture and returns the timed action:
%% a fun giving the call's time in ms (or none when there is no single call),
%% or that and a clean-up fun to run once the ticker has been read.
run_case(Ticker, Label, Case) ->
    _ = yew_test_lib:settled_memory(),  % the previous case's store may still be being freed
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() ->
        Act = Case(),
        erlang:garbage_collect(),
        timer:sleep(50),
        Ticker ! {reset, self()},
        receive reset_done -> ok end,
        {Ms, Cleanup} = case Act() of {_, _} = WithCleanup -> WithCleanup; Time -> {Time, fun() -> ok end} end,
        timer:sleep(20),
        Ticker ! {report, self()},
        Late = receive {late, L} -> L end,
        Cleanup(),
        Self ! {self(), Ms, Late}
    end),
    receive
        {Pid, Ms, Late} ->
            receive {'DOWN', Ref, _, _, _} -> ok end,
            io:format("~s: call ~s ms, ticker late by ~.1f ms~n", [Label, call_ms(Ms), Late]),
            {Label, Ms, Late};
        {'DOWN', Ref, _, _, Reason} -> error({case_failed, Label, Reason})
    end.

%% ---------------------------------------------------------------------------
%% The ticker.

start_ticker() ->
    spawn(fun() -> process_flag(priority, high), tick(0) end).

tick(Max) ->
    T0 = erlang:monotonic_time(microsecond),
    receive
        {reset, From} -> From ! reset_done, tick(0);
        {report, From} -> From ! {late, Max / 1000}, tick(Max)
    after 1 ->
        Late = erlang:monotonic_time(microsecond) - T0 - 1000,
        tick(max(Max, Late))
    end.

timed(F) ->
    T0 = erlang:monotonic_time(microsecond),
    F(),
    (erlang:monotonic_time(microsecond) - T0) / 1000.

%% ---------------------------------------------------------------------------
%% Fixtures.

%% ?SIDE x ?SIDE nodes under Path, each leaf with a small value.
square(R, Path) ->
    probe(R),
    ok = yew_nif:insert(R, Path),
    lists:foreach(fun(A) ->
        ok = yew_nif:insert(R, [A | Path], A),
        lists:foreach(fun(B) -> ok = yew_nif:insert(R, [B, A | Path], {A, B}) end, lists:seq(1, ?SIDE))
    end, lists:seq(1, ?SIDE)).

%% ?N children 1..?N under [p].
wide(Opts) ->
    R = yew_nif:new(Opts),
    probe(R),
    ok = yew_nif:insert(R, [p]),
    wide_fill(R, 1),
    R.

wide_fill(_, I) when I > ?N -> ok;
wide_fill(R, I) -> ok = yew_nif:insert(R, [I, p], I), wide_fill(R, I + 1).

%% ---------------------------------------------------------------------------
%% Cases.

dbg_print() ->
    R = yew_nif:new([]),
    square(R, [t]),
    File = filename:join("/tmp", "yew_latency_" ++ os:getpid() ++ ".txt"),
    fun() ->
        {timed(fun() -> ok = yew_nif:dbg_print(R, File) end), fun() -> ok = file:delete(File) end}
    end.

save() ->
    R = yew_nif:new([{auto_index, 32}]),
    square(R, [t]),
    File = store_file(),
    fun() ->
        {timed(fun() -> ok = yew_nif:save(R, File) end), fun() -> ok = file:delete(File) end}
    end.

load() ->
    R = yew_nif:new([{auto_index, 32}]),
    square(R, [t]),
    File = store_file(),
    ok = yew_nif:save(R, File),
    fun() ->
        {timed(fun() -> {ok, _} = yew_nif:load(File) end), fun() -> ok = file:delete(File) end}
    end.

store_file() -> filename:join("/tmp", "yew_latency_" ++ os:getpid() ++ ".store").

to_term() ->
    R = yew_nif:new([]),
    square(R, [t]),
    fun() ->
        timed(fun() -> {root, [], Top} = yew_nif:to_term(R), {t, [], L} = lists:keyfind(t, 1, Top), ?SIDE = length(L) end)
    end.

create_index() ->
    R = wide([]),
    fun() -> timed(fun() -> ok = yew_nif:create_index(R, [p], 0) end) end.

destroy_index() ->
    R = wide([]),
    ok = yew_nif:create_index(R, [p], 0),
    fun() -> timed(fun() -> ok = yew_nif:destroy_index(R, [p]) end) end.

children() ->
    R = wide([]),
    fun() -> timed(fun() -> ?N = length(yew_nif:children(R, [p])) end) end.

delete(Opts) ->
    R = yew_nif:new(Opts),
    square(R, [t]),
    fun() ->
        Ms = timed(fun() -> ok = yew_nif:delete(R, [t]) end),
        [{node_count, Left} | _] = yew_nif:info(R),
        true = Left < 4,                % the top node and the probes' keys
        Ms
    end.

%% The store lives in a process of its own; the case ends that process, and
%% the store's destructor runs as its heap goes.
dtor() ->
    Self = self(),
    Owner = spawn(fun() ->
        R = yew_nif:new([]),
        square(R, [t]),
        Self ! {built, self()},
        receive stop -> ok end,
        is_reference(R) orelse yew_nif:is_root(R)
    end),
    receive {built, Owner} -> ok end,
    fun() ->
        Ref = monitor(process, Owner),
        Owner ! stop,
        receive {'DOWN', Ref, _, _, _} -> ok end,
        _ = yew_test_lib:settled_memory(),  % the ticker watches the whole free
        none
    end.

lookup_during_gc() ->
    R = overwritten(),
    fun() ->
        Self = self(),
        Reader = spawn(fun() ->
            receive go -> ok end,
            timer:sleep(5),
            Self ! {lookup_ms, timed(fun() -> {ok, _} = yew_nif:lookup(R, [1, 1, t]) end)}
        end),
        Gc = spawn(fun() -> receive go -> ok end, ok = yew_nif:gc(R), Self ! gc_done end),
        Reader ! go,
        Gc ! go,
        Ms = receive {lookup_ms, M} -> M end,
        receive gc_done -> ok end,
        Ms
    end.

%% 40 processes look up a store that gc/1 holds (about 250 ms on 1M
%% overwritten nodes), more than there are dirty schedulers; meanwhile
%% another process times to_term/1 of an unrelated 3,000-node store, which
%% always runs on a dirty scheduler. Waiters must not hold the dirty
%% schedulers, so the call takes about what it takes alone.
dirty_beside_waiters() ->
    R = overwritten(),
    Small = yew_nif:new([]),
    ok = yew_nif:insert(Small, [s]),
    [ok = yew_nif:insert(Small, [I, s], I) || I <- lists:seq(1, 3000)],
    fun() ->
        Self = self(),
        Gc = spawn(fun() -> ok = yew_nif:gc(R), Self ! gc_done end),
        timer:sleep(20),
        Waiters = [spawn(fun() -> {ok, _} = yew_nif:lookup(R, [1, 1, t]), Self ! {waited, self()} end)
                   || _ <- lists:seq(1, 40)],
        timer:sleep(20),
        Ms = timed(fun() -> {s, [], _} = yew_nif:to_term(Small, [s]) end),
        Held = receive gc_done -> false after 0 -> true end,
        [receive {waited, W} -> ok end || W <- Waiters],
        case Held of
            true -> receive gc_done -> ok end;
            false -> io:format("  (gc/1 ended before the call: the row measures nothing)~n")
        end,
        _ = Gc,
        Ms
    end.

gc() ->
    R = overwritten(),
    fun() -> timed(fun() -> ok = yew_nif:gc(R) end) end.

overwritten() ->
    R = yew_nif:new([]),
    square(R, [t]),
    lists:foreach(fun(A) ->
        lists:foreach(fun(B) -> ok = yew_nif:set(R, [B, A, t], {B, A}) end, lists:seq(1, ?SIDE))
    end, lists:seq(1, ?SIDE)),
    R.

insert_indexed() ->
    R = wide([{auto_index, 32}]),
    fun() -> timed(fun() -> ok = yew_nif:insert(R, [?N / 2 + 0.5, p], x) end) end.

%% Children added one by one from none under {auto_index, 32}: the parent's
%% hash table grows by 7/4 whenever its items reach its size, moving every
%% entry, and the growth past 1M comes with child 1,016,879.
-define(GROWTH_AT, 1016879).

index_growth() ->
    R = yew_nif:new([{auto_index, 32}]),
    probe(R),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [I, p], I) || I <- lists:seq(1, ?GROWTH_AT - 1)],
    fun() -> timed(fun() -> ok = yew_nif:insert(R, [?GROWTH_AT, p], x) end) end.

%% A process that holds a cursor of the store exits while another deletes
%% a 1M subtree: the cursor's destructor meets the store lock held.
cursor_exit() ->
    R = yew_nif:new([]),
    square(R, [t]),
    Self = self(),
    Holder = spawn(fun() ->
        C = yew_nif:cursor(R),
        Self ! {cursor, self()},
        receive stop -> ok end,
        yew_nif:is_cursor(C)
    end),
    receive {cursor, Holder} -> ok end,
    fun() ->
        Deleter = spawn(fun() -> Self ! {deleted, timed(fun() -> ok = yew_nif:delete(R, [t]) end)} end),
        timer:sleep(2),
        Ref = monitor(process, Holder),
        Holder ! stop,
        receive {'DOWN', Ref, _, _, _} -> ok end,
        receive {deleted, Ms} -> ok end,
        _ = Deleter,
        Ms
    end.

%% A path of ?N new keys, made by insertr/2 or put/3.
long_path(How) ->
    R = yew_nif:new([]),
    probe(R),
    Path = lists:seq(1, ?N),
    fun() ->
        timed(fun() ->
            ok = case How of insertr -> yew_nif:insertr(R, Path); put -> yew_nif:put(R, Path, v) end
        end)
    end.

big_value() ->
    R = yew_nif:new([]),
    probe(R),
    V = lists:seq(1, ?N),
    fun() -> timed(fun() -> ok = yew_nif:insert(R, [v], V) end) end.

%% ?N - 1 children, then the one that makes the parent build its index.
auto_index_crossing() ->
    R = yew_nif:new([{auto_index, ?N}]),
    probe(R),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [I, p]) || I <- lists:seq(1, ?N - 1)],
    fun() -> timed(fun() -> ok = yew_nif:insert(R, [?N, p]) end) end.

%% ?N children of a sorted parent without index: a lookup near the end, an
%% insertion there, and the child in the middle, each walking the ring.
unindexed_ring() ->
    R = wide([]),
    fun() ->
        timed(fun() ->
            {ok, _} = yew_nif:lookup(R, [?N - 1, p]),
            ok = yew_nif:insert(R, [?N - 0.5, p]),
            {ok, _} = yew_nif:child(R, [p], ?N div 2)
        end)
    end.

%% ?ROWS rows under [rows], indexed, then a stream of overwrites: automatic
%% compaction runs several times on the way. The call is the whole stream.
auto_gc_overwrites() ->
    R = yew_nif:new([{auto_index, 32}]),
    probe(R),
    ok = yew_nif:insert(R, [rows]),
    [ok = yew_nif:insert(R, [I, rows], {I, 0}) || I <- lists:seq(1, ?ROWS)],
    fun() -> timed(fun() -> overwrite(fun(I, V) -> ok = yew_nif:put(R, [I, rows], V) end) end) end.

%% 1M children in term order, re-sorted to SNMP order.
set_order() ->
    R = wide([]),
    fun() -> timed(fun() -> ok = yew_nif:set_meta(R, [p], snmp, sort_order) end) end.

%% 1M children made in random order under an indexed term parent, keyed
%% {Bin} with binaries of 1 to 3 bytes, which term order sorts byte by byte
%% and SNMP order shorter first: the re-sort moves nearly every child, and
%% its ring and ordered index are made anew over nodes scattered in memory.
set_order_shuffled() ->
    R = yew_nif:new([{auto_index, 32}]),
    probe(R),
    ok = yew_nif:insert(R, [p]),
    rand:seed(exsss, {1, 2, 3}),
    Keys = [{binary:encode_unsigned(I)} || I <- lists:seq(1, ?N)],
    [ok = yew_nif:insert(R, [K, p], x) || {_, K} <- lists:sort([{rand:uniform(), K} || K <- Keys])],
    fun() -> timed(fun() -> ok = yew_nif:set_meta(R, [p], snmp, sort_order) end) end.
