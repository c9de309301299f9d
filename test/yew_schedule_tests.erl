%% Large calls continue on dirty schedulers, calls that meet a busy store
%% lock wait there, large deletes free their blocks after the lock, and
%% large stores are freed by the library's thread: results, counters and
%% memory must be exactly as if everything ran in place.
-module(yew_schedule_tests).
-include_lib("eunit/include/eunit.hrl").

-define(WIDE, 3000).   % more children than a call handles in place
-define(SIDE, 60).     % 60 x 60 = 3600 nodes below [t]

counters(R) -> yew_test_lib:counters(R).

%% [p] with the children 1..?WIDE (values 2 I), and [t] with ?SIDE x ?SIDE
%% nodes below it whose values are tuples.
store(Opts) ->
    R = yew_nif:new(Opts),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [I, p], 2 * I) || I <- lists:seq(1, ?WIDE)],
    ok = yew_nif:insert(R, [t]),
    [ok = yew_nif:insert(R, [A, t], {a, A}) || A <- lists:seq(1, ?SIDE)],
    [ok = yew_nif:insert(R, [B, A, t], {A, B}) || A <- lists:seq(1, ?SIDE), B <- lists:seq(1, ?SIDE)],
    R.

wide_term() -> {p, [], [{I, [], [], 2 * I} || I <- lists:seq(1, ?WIDE)]}.

square_term() ->
    {t, [], [{A, [], [{B, [], [], {A, B}} || B <- lists:seq(1, ?SIDE)], {a, A}} || A <- lists:seq(1, ?SIDE)]}.

%% ------------------------------------------------------------ large reads

large_reads_test() ->
    R = store([]),
    ?assertEqual({root, [], [wide_term(), square_term()]}, yew_nif:to_term(R)),
    ?assertEqual(square_term(), yew_nif:to_term(R, [t])),
    ?assertEqual(lists:seq(1, ?WIDE), yew_nif:children(R, [p])),
    ?assertEqual(?WIDE, yew_nif:num_children(R, [p])),
    %% Through a cursor standing on [p]: the same answers, relative paths.
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [p]),
    ?assertEqual(wide_term(), yew_nif:to_term(C, [])),
    ?assertEqual(lists:seq(1, ?WIDE), yew_nif:children(C, [])),
    ?assertEqual([p], yew_nif:cursor_path(C)).

large_dump_test() ->
    R = store([]),
    File = filename:join("/tmp", "yew_schedule_dump_" ++ os:getpid() ++ ".txt"),
    ok = yew_nif:dbg_print(R, File),
    {ok, Text} = file:read_file(File),
    ok = file:delete(File),
    %% One line per node and one per meta record (none here).
    Nodes = 1 + 1 + ?WIDE + 1 + ?SIDE + ?SIDE * ?SIDE,
    ?assertEqual(Nodes, length(binary:matches(Text, <<"> <0x">>))).

%% ----------------------------------------------------------- large writes

large_index_and_resort_test() ->
    R = store([]),
    Before = counters(R),
    ok = yew_nif:create_index(R, [p], []),
    ?assertEqual({ok, 2 * 1234}, yew_nif:lookup(R, [1234, p])),
    ?assertEqual(element(1, Before), element(1, counters(R))),
    %% Insertion order, then a re-sort of all the children in reverse.
    ok = yew_nif:insert(R, [q]),
    ok = yew_nif:set_meta(R, [q], none, sort_order),
    [ok = yew_nif:insert(R, [I, q]) || I <- lists:seq(?WIDE, 1, -1)],
    ?assertEqual(lists:seq(?WIDE, 1, -1), yew_nif:children(R, [q])),
    ok = yew_nif:set_meta(R, [q], term, sort_order),
    ?assertEqual(lists:seq(1, ?WIDE), yew_nif:children(R, [q])),
    ?assertEqual(term, yew_nif:get_meta(R, [q], sort_order)).

large_gc_test() ->
    R = store([{default_term, {d, "x"}}]),
    [ok = yew_nif:set(R, [I, p], {V, I}) || V <- [v, w], I <- lists:seq(1, ?WIDE)],
    {N, _, Deleted, A} = counters(R),
    ?assert(Deleted > 0),
    Term = yew_nif:to_term(R),
    ok = yew_nif:gc(R),
    ?assertMatch({N, _, 0, A}, counters(R)),
    ?assertEqual({ok, {w, 17}}, yew_nif:lookup(R, [17, p])),
    ?assertEqual(Term, yew_nif:to_term(R)).

%% A large subtree deleted at once leaves exactly the counters (node_count,
%% heap figures, allocated blocks) and index list of the same subtree
%% deleted piece by piece in small calls, for every allocator, with indexed
%% nodes inside it.
large_delete_counters_test_() ->
    [{atom_to_list(A), fun() -> large_delete_counters(A) end} || A <- [default, heap, chunk]].

large_delete_counters(Alloc) ->
    Opts = [{allocator, Alloc}, {auto_index, 32}],
    Whole = store(Opts),
    Pieces = store(Opts),
    ?assertEqual(counters(Whole), counters(Pieces)),
    ok = yew_nif:delete(Whole, [t]),
    [ok = yew_nif:delete(Pieces, [A, t]) || A <- lists:seq(1, ?SIDE)],
    ok = yew_nif:delete(Pieces, [t]),
    ?assertEqual(counters(Pieces), counters(Whole)),
    ?assertEqual(index_lists(Pieces), index_lists(Whole)),
    ?assertEqual(not_found, yew_nif:lookup(Whole, [1, 1, t])),
    ?assertEqual(wide_term(), yew_nif:to_term(Whole, [p])),
    %% The freed blocks are reused.
    ok = yew_nif:insert(Whole, [t]),
    [ok = yew_nif:insert(Whole, [I, t]) || I <- lists:seq(1, 10)],
    ?assertEqual(11, element(1, counters(Whole)) - element(1, counters(Pieces))),
    yew_test_lib:assert_unlocked(Whole).

index_lists(R) ->
    case maps:get(index_table, yew_dump:dump(R)) of
        none -> 0;
        Table -> length(Table)
    end.

large_delete_whole_tree_test_() ->
    [{atom_to_list(A), fun() -> large_delete_whole_tree(A) end} || A <- [default, heap, chunk]].

large_delete_whole_tree(Alloc) ->
    R = store([{allocator, Alloc}, {auto_index, 32}, {default_term, {d, 1}}]),
    Fresh = yew_nif:new([{allocator, Alloc}, {default_term, {d, 1}}]),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [1, t]),
    ok = yew_nif:delete(R, []),
    ?assertEqual(yew_nif:to_term(Fresh), yew_nif:to_term(R)),
    {N, Size, Deleted, _} = counters(Fresh),
    ?assertMatch({N, Size, Deleted, _}, counters(R)),
    ?assertEqual(false, yew_nif:is_valid(C)),
    ?assertEqual([], yew_nif:cursor_cache(C)),
    ok = yew_nif:insert(R, [x], 1),
    ?assertEqual({ok, 1}, yew_nif:lookup(R, [x])).

%% Deleting through a cursor: the cursor standing on the deleted node loses
%% its position, one standing elsewhere keeps it.
large_delete_at_cursor_test() ->
    R = store([]),
    On = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(On, [t]),
    Beside = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(Beside, [5, p]),
    ok = yew_nif:delete(On, []),
    ?assertEqual(false, yew_nif:is_valid(On)),
    ?assertEqual(1 + 1 + ?WIDE, element(1, counters(R))),
    ?assertEqual(ok, yew_nif:cursor_path(Beside, [5, p])),
    ?assertEqual({ok, 10}, yew_nif:lookup(Beside)),
    ok = yew_nif:insert(R, [t]),
    [ok = yew_nif:insert(R, [A, t]) || A <- lists:seq(1, ?WIDE)],
    Rel = yew_nif:cursor(R),
    ok = yew_nif:delete(Rel, [t]),
    ?assertEqual(not_found, yew_nif:lookup(R, [t])).

%% ------------------------------------------------- busy locks and cursors

%% Readers and cursor users beside a writer that holds the lock for long
%% stretches (gc/1 and large deletes of a big store): every answer is right
%% and nothing is left locked.
readers_beside_long_writer_test_() ->
    {timeout, 120, fun readers_beside_long_writer/0}.

readers_beside_long_writer() ->
    R = big_store(200),
    Self = self(),
    Writer = spawn_link(fun() ->
        [begin ok = yew_nif:gc(R), ok = yew_nif:delete(R, [x]), ok = yew_nif:insert(R, [x]) end
         || _ <- lists:seq(1, 4)],
        Self ! {self(), done}
    end),
    Readers = [spawn_link(fun() -> Self ! {self(), read_until(R, Writer, 0)} end) || _ <- lists:seq(1, 4)],
    receive {Writer, done} -> ok end,
    Counts = [receive {P, N} -> N end || P <- Readers],
    ?assert(lists:all(fun(N) -> N > 0 end, Counts)),
    yew_test_lib:assert_unlocked(R).

read_until(R, Writer, N) ->
    {ok, {7, 3}} = yew_nif:lookup(R, [3, 7, t]),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [7, t]),
    {ok, 8} = yew_nif:next(C),
    [{node_count, _} | _] = yew_nif:info(R),
    case is_process_alive(Writer) of
        true -> read_until(R, Writer, N + 1);
        false -> N + 1
    end.

%% Callers that wait for a store held for long (gc/1 of 1M nodes) do not
%% keep the dirty schedulers from other work: with three times as many
%% waiters as there are dirty schedulers, an unrelated call that always
%% runs on one (to_term/1 of a 3,000-node store) takes a small part of the
%% hold. Were the waiters to keep the schedulers, it would wait for gc/1.
waiters_leave_dirty_schedulers_test_() ->
    {timeout, 120, fun waiters_leave_dirty_schedulers/0}.

waiters_leave_dirty_schedulers() ->
    R = big_store(1000),
    Small = yew_nif:new([]),
    ok = yew_nif:insert(Small, [s]),
    [ok = yew_nif:insert(Small, [I, s], I) || I <- lists:seq(1, 3000)],
    Self = self(),
    spawn_link(fun() -> {Us, ok} = timer:tc(yew_nif, gc, [R]), Self ! {gc_us, Us} end),
    timer:sleep(5),
    Waiters = [spawn_link(fun() -> Self ! {waiting, self()}, {ok, _} = yew_nif:lookup(R, [1, 1, t]) end)
               || _ <- lists:seq(1, 3 * erlang:system_info(dirty_cpu_schedulers_online))],
    [receive {waiting, W} -> ok end || W <- Waiters],
    timer:sleep(5),
    {CallUs, {s, [], Children}} = timer:tc(yew_nif, to_term, [Small, [s]]),
    ?assertEqual(3000, length(Children)),
    GcUs = receive {gc_us, G} -> G end,
    ?assert(CallUs * 4 < GcUs).

%% A 1000 x Side tree under [t], and [x] with 100 x Side nodes below it.
big_store(Side) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [t]),
    [begin
         ok = yew_nif:insert(R, [A, t]),
         [ok = yew_nif:insert(R, [B, A, t], {A, B}) || B <- lists:seq(1, Side)]
     end || A <- lists:seq(1, 1000)],
    ok = yew_nif:insert(R, [x]),
    R.

%% Processes that exit holding cursors while a long delete holds the lock:
%% their destructors cannot take it, and the next writer unlinks them.
cursors_dropped_during_long_delete_test_() ->
    {timeout, 120, fun() -> [cursors_dropped(Drop) || Drop <- [keep_store, drop_store]] end}.

cursors_dropped(Drop) ->
    Self = self(),
    Owner = spawn(fun() ->
        R = big_store(300),
        Holders = [spawn(fun() -> C = yew_nif:cursor(R), ok = yew_nif:cursor_path(C, [I, t]),
                                  receive stop -> yew_nif:is_valid(C) end
                         end) || I <- lists:seq(1, 20)],
        wait_cursors(R, 20),
        Deleter = spawn(fun() -> Self ! {deleted, yew_nif:delete(R, [t])} end),
        timer:sleep(1),
        [H ! stop || H <- Holders],
        case Drop of
            keep_store -> Self ! {store, R};
            drop_store -> Self ! {store, none}
        end,
        _ = Deleter
    end),
    ?assertEqual(ok, receive {deleted, Result} -> Result end),
    receive {store, Kept} -> ok end,
    case Kept of
        none -> ok;
        R ->
            ok = yew_nif:insert(R, [y]),  % a writer: unlinks what is left
            ?assertEqual([], wait_cursors(R, 0)),
            ?assertEqual({3, 3}, {element(1, counters(R)), element(4, counters(R))})
    end,
    _ = Owner.

wait_cursors(R, N) -> wait_cursors(R, N, 500).

wait_cursors(R, N, Tries) ->
    Cursors = proplists:get_value(cursors, yew_nif:info(R)),
    case length(Cursors) =:= N orelse Tries =:= 0 of
        true -> Cursors;
        false -> timer:sleep(10), wait_cursors(R, N, Tries - 1)
    end.

%% ------------------------------------------------------- dropped stores

%% A large store whose last handle goes is freed by the library's thread:
%% the memory comes back soon after, and stores dropped while others are
%% being freed are safe.
dropped_store_memory_returns_test_() ->
    {timeout, 120, fun dropped_store_memory_returns/0}.

dropped_store_memory_returns() ->
    %% The sanitizer VM (+Mea min) keeps no memory figures; the stores are
    %% still built and dropped there, for the sanitizer to watch.
    Measured = try erlang:memory(system) of _ -> true catch error:notsup -> false end,
    M0 = case Measured of
             true -> yew_test_lib:settled_memory();
             false -> 0
         end,
    Self = self(),
    Owners = [spawn(fun() ->
                  R = big_store(100),
                  _ = yew_nif:cursor(R),
                  Self ! {built, self()},
                  receive stop -> yew_nif:is_root(R) end
              end) || _ <- lists:seq(1, 3)],
    [receive {built, O} -> ok end || O <- Owners],
    M1 = case Measured of
             true -> erlang:memory(system);
             false -> 0
         end,
    [O ! stop || O <- Owners],
    case Measured of
        true ->
            ?assert(M1 - M0 > 10000000),
            ?assert(memory_falls_below(M0 + (M1 - M0) div 10, 500));
        false ->
            yew_test_lib:assert_unlocked(big_store(10))
    end.

memory_falls_below(_, 0) -> false;
memory_falls_below(Limit, Tries) ->
    case erlang:memory(system) < Limit of
        true -> true;
        false -> timer:sleep(20), memory_falls_below(Limit, Tries - 1)
    end.

%% ------------------------------------------- work judged before it starts

%% Where a call ran: {Result, dirty} when any part of it ran on a dirty
%% scheduler, {Result, normal} otherwise. The call runs in a process of its
%% own whose scheduling is traced: a dirty scheduler reports itself as 0.
where(F) ->
    Self = self(),
    P = spawn(fun() -> receive go -> ok end, Self ! {self(), F()}, receive stop -> ok end end),
    1 = erlang:trace(P, true, [running, scheduler_id, {tracer, Self}]),
    P ! go,
    Result = receive {P, R} -> R end,
    erlang:trace(P, false, [running]),
    Ins = trace_ins(P, erlang:trace_delivered(P), []),
    P ! stop,
    Dirty = lists:any(fun({{yew_nif, _, _}, 0}) -> true; (_) -> false end, Ins),
    {Result, case Dirty of true -> dirty; false -> normal end}.

%% The "in" events of P's trace, up to the marker that follows them.
trace_ins(P, Ref, Acc) ->
    receive
        {trace, P, in, MFA, Sched} -> trace_ins(P, Ref, [{MFA, Sched} | Acc]);
        {trace, P, _, _, _} -> trace_ins(P, Ref, Acc);
        {trace_delivered, P, Ref} -> lists:reverse(Acc)
    end.

-define(LONG, 3000).          % keys in a path: more than a call takes in place
-define(RING, 20000).         % children walked past: more than a call's ring steps
-define(BIG, 20000).          % elements of a value: more words than a call copies

long_path() -> [{k, I} || I <- lists:seq(1, ?LONG)].

%% [w] with the children 1..?RING, sorted and without an index.
ring_store() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [w]),
    [ok = yew_nif:insert(R, [I, w], I) || I <- lists:seq(1, ?RING)],
    R.

catch_badarg(F) ->
    try F() catch error:badarg -> badarg end.

%% {Where, Call, Result} in turn: each call runs where it must (any: not
%% asserted) and gives its result.
run_cases(Cases) ->
    [begin
         {Got, At} = where(fun() -> catch_badarg(F) end),
         ?assertEqual({I, Where, Expected}, {I, case Where of any -> any; _ -> At end, Got})
     end || {I, {Where, F, Expected}} <- lists:zip(lists:seq(1, length(Cases)), Cases)].

%% Every call whose work grows with the data moves before it changes
%% anything, and answers exactly as it would in place; small calls stay.
judged_calls_test_() ->
    {timeout, 120, fun judged_calls/0}.

judged_calls() ->
    Big = lists:seq(1, ?BIG),
    R = ring_store(),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [w]),
    run_cases(
        [%% Long paths.
         {dirty, fun() -> yew_nif:insertr(R, long_path()) end, ok},
         {dirty, fun() -> yew_nif:put(R, [v | long_path()], x) end, ok},
         {dirty, fun() -> yew_nif:lookup(R, [v | long_path()]) end, {ok, x}},
         {dirty, fun() -> yew_nif:insertr(C, long_path()) end, ok},
         {normal, fun() -> yew_nif:insertr(R, [c, b, a]) end, ok},
         %% Large terms to copy.
         {dirty, fun() -> yew_nif:insert(R, [big], Big) end, ok},
         {dirty, fun() -> yew_nif:set(R, [b, a], Big) end, ok},
         {dirty, fun() -> yew_nif:put(R, [e, d], list_to_tuple(Big)) end, ok},
         {dirty, fun() -> yew_nif:set_element(R, [e, d], 1, maps:from_list([{I, I} || I <- Big])) end, ok},
         {dirty, fun() -> yew_nif:insert(R, [{key, Big}]) end, ok},
         {normal, fun() -> yew_nif:insert(R, [small], lists:seq(1, 100)) end, ok},
         {any, fun() -> {yew_nif:lookup(R, [big]), yew_nif:lookup(R, [b, a])} end, {{ok, Big}, {ok, Big}}},
         {any, fun() -> yew_nif:exists(R, [{key, Big}]) end, true},
         %% Walks along a ring of ?RING children without an index.
         {dirty, fun() -> yew_nif:lookup(R, [?RING - 1, w]) end, {ok, ?RING - 1}},
         {dirty, fun() -> yew_nif:exists(R, [?RING - 0.25, w]) end, false},
         {dirty, fun() -> yew_nif:insert(R, [?RING - 0.5, w], y) end, ok},
         {dirty, fun() -> yew_nif:lookup(C, [?RING - 0.5]) end, {ok, y}},
         {dirty, fun() -> yew_nif:child(R, [w], ?RING div 2) end, {ok, ?RING div 2 + 1}},
         {dirty, fun() -> yew_nif:next(R, [?RING - 2, w]) end, {ok, ?RING - 1}},
         {dirty, fun() -> yew_nif:prev(R, [2, w]) end, {ok, 1}},
         {normal, fun() -> yew_nif:prev(R, [?RING + 1, w]) end, {ok, ?RING}},
         {dirty, fun() -> yew_nif:delete(R, [?RING - 0.5, w]) end, ok},
         {dirty, fun() -> yew_nif:child(C, ?RING div 2) end, {ok, ?RING div 2 + 1}},
         {normal, fun() -> yew_nif:lookup(R, [3, w]) end, {ok, 3}},
         {normal, fun() -> yew_nif:insert(R, [3.5, w]) end, ok},
         {normal, fun() -> yew_nif:child(R, [a], 0) end, {ok, b}}]),
    ?assertEqual(?RING + 2, yew_nif:num_children(R, [w])),  % 3.5 and {k, 1}
    yew_test_lib:assert_unlocked(R).

%% The insertion that brings a parent of more children than a call indexes
%% in place to its automatic-index threshold builds the index on a dirty
%% scheduler; the insertions before and after it stay, and so does a
%% lookup once the index is there.
auto_index_crossing_test() ->
    Threshold = 2500,
    R = yew_nif:new([{auto_index, Threshold}]),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [I, p]) || I <- lists:seq(1, Threshold - 2)],
    run_cases(
        [{normal, fun() -> yew_nif:insert(R, [Threshold - 1, p]) end, ok},
         {dirty, fun() -> yew_nif:insert(R, [Threshold, p], v) end, ok},
         {normal, fun() -> yew_nif:insert(R, [Threshold + 1, p]) end, ok},
         {normal, fun() -> yew_nif:lookup(R, [Threshold, p]) end, {ok, v}},
         {normal, fun() -> yew_nif:exists(R, [Threshold div 2 + 0.5, p]) end, false}]),
    ?assertEqual(lists:seq(1, Threshold + 1), yew_nif:children(R, [p])).

%% batch/2 judges its ops before it applies any: long paths and large terms
%% when it decodes them, its walks under the lock before the first op; a
%% batch that would do too much moves whole, with the results and effects
%% of a batch that ran there from the start.
judged_batch_test_() ->
    {timeout, 120, fun judged_batch/0}.

judged_batch() ->
    R = ring_store(),
    Crossing = yew_nif:new([{auto_index, 2500}]),
    ok = yew_nif:insert(Crossing, [p]),
    [ok = yew_nif:insert(Crossing, [I, p]) || I <- lists:seq(1, 2499)],
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [w]),
    Big = lists:seq(1, ?BIG),
    run_cases(
        [{normal, fun() -> yew_nif:batch(R, [{put, [x], 1}, {insert, [3, w], t}, {set, [5, w], f}]) end,
          [ok, ok, ok]},
         {dirty, fun() -> yew_nif:batch(R, [{put, [x], 2}, {insertr, long_path()}]) end, [ok, ok]},
         {dirty, fun() -> yew_nif:batch(R, [{put, [x], 3}, {set, [x], Big}]) end, [ok, ok]},
         {dirty, fun() -> yew_nif:batch(R, [{put, [x], 4}, {set, [?RING - 1, w], v}]) end, [ok, ok]},
         {dirty, fun() -> yew_nif:batch(C, [{insert, [?RING - 0.5], y}, {delete, [?RING - 2]}]) end, [ok, ok]},
         {dirty, fun() -> yew_nif:batch(Crossing, [{put, [x], 1}, {insert, [2500, p], z}]) end, [ok, ok]},
         {normal, fun() -> yew_nif:batch(Crossing, [{insert, [2501, p]}, {set, [1250, p], h}]) end, [ok, ok]}]),
    ?assertEqual({ok, 4}, yew_nif:lookup(R, [x])),
    ?assertEqual({ok, v}, yew_nif:lookup(R, [?RING - 1, w])),
    ?assertEqual({ok, y}, yew_nif:lookup(R, [?RING - 0.5, w])),
    ?assertEqual(not_found, yew_nif:lookup(R, [?RING - 2, w])),
    ?assertEqual({ok, t}, yew_nif:lookup(R, [3, w])),
    ?assertEqual({ok, z}, yew_nif:lookup(Crossing, [2500, p])),
    ?assertEqual({ok, h}, yew_nif:lookup(Crossing, [1250, p])),
    ?assertEqual(ok, yew_nif:lookup(R, long_path())),
    yew_test_lib:assert_unlocked(R).
