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
-module(yew_latency).
-export([main/0, main/1]).

-define(N, 1000000).
-define(SIDE, 1000).                          % 1000 x 1000 = 1M nodes
-define(TARGET_MS, 10).

main() -> main([]).

main(Only) ->
    io:format("yew latency: ~p normal scheduler(s), ~p dirty CPU schedulers, OTP ~s~n",
              [erlang:system_info(schedulers_online), erlang:system_info(dirty_cpu_schedulers_online),
               erlang:system_info(otp_release)]),
    Ticker = start_ticker(),
    Cases = [{dbg_print, "dbg_print/2 to a file", fun dbg_print/0},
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
             {cursor_exit, "a process exits holding a cursor during a 1M delete/2", fun cursor_exit/0},
             {long_insertr, "insertr/2 of a 1M-key path", fun() -> long_path(insertr) end},
             {long_put, "put/3 of a 1M-key path", fun() -> long_path(put) end},
             {big_value, "insert/3 of a 1M-element value", fun big_value/0},
             {auto_index_crossing, "the insertion that crosses {auto_index, 1000000}", fun auto_index_crossing/0},
             {unindexed_ring, "lookup/2, insert/2, child/3 under 1M sorted children, no index",
              fun unindexed_ring/0}],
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

call_ms(none) -> "-";
call_ms(Ms) -> io_lib:format("~.1f", [Ms]).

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
    ok = yew_nif:insert(R, Path),
    lists:foreach(fun(A) ->
        ok = yew_nif:insert(R, [A | Path], A),
        lists:foreach(fun(B) -> ok = yew_nif:insert(R, [B, A | Path], {A, B}) end, lists:seq(1, ?SIDE))
    end, lists:seq(1, ?SIDE)).

%% ?N children 1..?N under [p].
wide(Opts) ->
    R = yew_nif:new(Opts),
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
    fun() -> timed(fun() -> {root, [], [{t, [], L}]} = yew_nif:to_term(R), ?SIDE = length(L) end) end.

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
        [{node_count, 1} | _] = yew_nif:info(R),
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
    Path = lists:seq(1, ?N),
    fun() ->
        timed(fun() ->
            ok = case How of insertr -> yew_nif:insertr(R, Path); put -> yew_nif:put(R, Path, v) end
        end)
    end.

big_value() ->
    R = yew_nif:new([]),
    V = lists:seq(1, ?N),
    fun() -> timed(fun() -> ok = yew_nif:insert(R, [v], V) end) end.

%% ?N - 1 children, then the one that makes the parent build its index.
auto_index_crossing() ->
    R = yew_nif:new([{auto_index, ?N}]),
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
