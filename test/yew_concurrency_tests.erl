%% Many processes navigating their own cursors (and one shared cursor) of one
%% store while others insert into it.
-module(yew_concurrency_tests).
-include_lib("eunit/include/eunit.hrl").

-define(Y, yew_nif).
-define(NAVIGATORS, 8).
-define(INSERTERS, 2).
-define(RUN_MS, 3000).
-define(TABLE, [col, table]).
-define(ROWS, 300).

navigate_while_inserting_test_() ->
    {timeout, 60, fun navigate_while_inserting/0}.

navigate_while_inserting() ->
    R = ?Y:new([]),
    ok = ?Y:insertr(R, ?TABLE),
    ok = ?Y:set_meta(R, ?TABLE, snmp, sort_order),
    [ok = ?Y:insert(R, [row(0, I) | ?TABLE], I) || I <- lists:seq(1, ?ROWS)],
    [ok = ?Y:insertr(R, random_path()) || _ <- lists:seq(1, 200)],
    Shared = ?Y:cursor(R),
    Deadline = erlang:monotonic_time(millisecond) + ?RUN_MS,
    Self = self(),
    Spawn = fun(F) ->
                spawn_monitor(fun() -> Self ! {done, self(), F()} end)
            end,
    Workers = [Spawn(fun() -> insert_loop(R, N, Deadline, 0) end) || N <- lists:seq(1, ?INSERTERS)] ++
              [Spawn(fun() -> navigate_loop(R, Shared, Deadline, #{}) end) || _ <- lists:seq(1, ?NAVIGATORS)],
    Results = [collect(W) || W <- Workers],
    {Inserted, Stats} = lists:split(?INSERTERS, Results),
    %% Every process did some work (the counts vary with the machine).
    [?assert(N > 0) || N <- Inserted],
    [?assert(maps:get(walks, S) > 0 andalso maps:get(ops, S) >= 20) || S <- Stats],
    %% The tree is whole: the counted nodes are the nodes reachable from the top.
    ?assertEqual(proplists:get_value(node_count, ?Y:info(R)), count_nodes(?Y:to_term(R))),
    Rows = ?Y:children(R, ?TABLE),
    ?assertEqual(?ROWS + lists:sum(Inserted), length(Rows)),
    ?assertEqual(Rows, lists:sort(fun(A, B) -> ?Y:cmp_keys(snmp, A, B) =< 0 end, Rows)),
    ?assert(?Y:is_valid(Shared) orelse ?Y:cursor_path(Shared) =:= not_found).

collect({Pid, Ref}) ->
    receive
        {done, Pid, Result} ->
            receive {'DOWN', Ref, process, Pid, _} -> ok end,
            Result;
        {'DOWN', Ref, process, Pid, Reason} ->
            error({worker_failed, Reason})
    end.

row(Owner, I) -> {Owner, integer_to_binary(I)}.

%% Paths in a small key space, so that inserters and navigators meet.
random_path() ->
    [rand:uniform(4) || _ <- lists:seq(1, rand:uniform(20))].

insert_loop(R, N, Deadline, Count) ->
    ok = ?Y:insert(R, [row(N, Count) | ?TABLE], {N, Count}),
    ok = ?Y:insertr(R, random_path()),
    C = ?Y:cursor(R),
    case ?Y:cursor_path(C, random_path()) of
        ok -> ok = ?Y:insertr(C, random_path());
        not_found -> ok
    end,
    ok = ?Y:set(R, ?TABLE, Count),
    case erlang:monotonic_time(millisecond) < Deadline of
        true -> insert_loop(R, N, Deadline, Count + 1);
        false -> Count + 1
    end.

navigate_loop(R, Shared, Deadline, Stats) ->
    C = ?Y:cursor(R),
    Walker = ?Y:cursor(R),
    ok = ?Y:cursor_path(Walker, ?TABLE),
    walk_table(Walker),
    navigate_loop(R, C, Walker, Shared, Deadline, bump(walks, Stats)).

%% At least one round runs, however late the process starts.
navigate_loop(R, C, Walker, Shared, Deadline, Stats) ->
    [step(R, C, rand:uniform(13)) || _ <- lists:seq(1, 20)],
    S0 = bump(ops, Stats, 20),
    S1 = case rand:uniform(40) of
             1 -> walk_table(Walker), bump(walks, S0);
             _ -> S0
         end,
    [shared_step(R, Shared, rand:uniform(5)) || _ <- lists:seq(1, 10)],
    S2 = bump(ops, S1, 10),
    case erlang:monotonic_time(millisecond) < Deadline of
        true -> navigate_loop(R, C, Walker, Shared, Deadline, S2);
        false -> S2
    end.

bump(K, M) -> bump(K, M, 1).
bump(K, M, N) -> maps:update_with(K, fun(V) -> V + N end, N, M).

%% One call on the process's own cursor, checked against its documented
%% results, and then the cursor's own consistency.
step(R, C, Op) ->
    case Op of
        1 -> key_or(?Y:child(C, rand:uniform(9) - 5), [undefined, not_found]);
        2 -> key_or(?Y:next(C), [undefined, not_found]);
        3 -> key_or(?Y:prev(C), [undefined, not_found]);
        4 -> key_or(?Y:parent(C), [undefined, not_found]);
        5 -> one_of(?Y:cursor_path(C, random_path()), [ok, not_found]);
        6 -> one_of(?Y:cursor_path(C, []), [ok]);
        7 -> key_or(?Y:child(C, [rand:uniform(4)], rand:uniform(1 bsl 40)), [undefined, not_found]);
        8 -> key_or(?Y:next(C, [rand:uniform(5) - 1]), [undefined, not_found]);
        9 -> lookup_result(?Y:lookup(C, [rand:uniform(4)]));
        10 -> ?assert(is_integer(?Y:num_children(C, [])) orelse not ?Y:is_valid(C));
        11 -> key_or(?Y:next(R, [rand:uniform(4) | tl(random_path())]), [undefined, not_found]);
        12 -> key_or(?Y:child(C, 0), [undefined, not_found]);
        13 -> ?assert(is_list(proplists:get_value(cursors, ?Y:info(C))))
    end,
    check_cursor(R, C).

%% The shared cursor moves under other processes' feet: each call's result
%% must still be a documented one and every path it reports must exist.
shared_step(R, S, Op) ->
    case Op of
        1 -> key_or(?Y:child(S, rand:uniform(3) - 1), [undefined, not_found]);
        2 -> key_or(?Y:next(S), [undefined, not_found]);
        3 -> key_or(?Y:parent(S), [undefined, not_found]);
        4 -> key_or(?Y:child(S, [], -1), [undefined, not_found]);
        5 -> one_of(?Y:cursor_path(S, random_path()), [ok, not_found])
    end,
    Cache = ?Y:cursor_cache(S),
    ?assert(is_list(Cache) andalso length(Cache) =< 16),
    ?assertNotEqual(not_found, ?Y:lookup(R, Cache)),
    case ?Y:cursor_path(S) of
        not_found -> ok;
        Path -> ?assert(length(Path) =< 16), ?assertNotEqual(not_found, ?Y:lookup(R, Path))
    end.

key_or({ok, _}, _) -> ok;
key_or(Other, Allowed) -> one_of(Other, Allowed).

one_of(X, Allowed) ->
    ?assert(lists:member(X, Allowed)).

lookup_result(ok) -> ok;
lookup_result({ok, _}) -> ok;
lookup_result(X) -> one_of(X, [not_found]).

%% Nothing is deleted, so a valid cursor's path always leads to a node, and
%% its position is a part of its chain.
check_cursor(R, C) ->
    Cache = ?Y:cursor_cache(C),
    ?assert(length(Cache) =< 16),
    case ?Y:cursor_path(C) of
        not_found ->
            ?assertNot(?Y:is_valid(C)),
            ok = ?Y:cursor_path(C, []);
        Path ->
            ?assert(length(Path) =< length(Cache)),
            ?assertEqual(Path, lists:nthtail(length(Cache) - length(Path), Cache)),
            ?assertNotEqual(not_found, ?Y:lookup(R, Path)),
            ?assertNotEqual(not_found, ?Y:lookup(R, Cache))
    end.

%% A get-next walk over the table: keys strictly ascending, ending in undefined.
walk_table(W) ->
    Keys = walk(W, {}, []),
    ?assert(length(Keys) >= ?ROWS),
    ?assertEqual([?TABLE], lists:usort([?Y:cursor_path(W)])),
    ascending(Keys).

walk(W, Key, Acc) ->
    case ?Y:next(W, [Key]) of
        {ok, K} -> walk(W, K, [K | Acc]);
        undefined -> lists:reverse(Acc)
    end.

ascending([A, B | T]) ->
    ?assert(?Y:cmp_keys(snmp, A, B) < 0),
    ascending([B | T]);
ascending(_) ->
    ok.

count_nodes(Term) -> count_nodes([Term], 0).

count_nodes([], N) -> N;
count_nodes([{_, [], Children} | T], N) -> count_nodes(Children ++ T, N + 1);
count_nodes([{_, [], Children, _} | T], N) -> count_nodes(Children ++ T, N + 1).

%% Writers go before new readers: a writer gets through while one reader per
%% scheduler reads the same store without pause, and every reader sees
%% either all of a writer's pair of nodes or none of it. get_meta/3 reads
%% beside them.
writer_among_readers_test_() ->
    {timeout, 60, fun writer_among_readers/0}.

-define(PAIRS, 20000).

writer_among_readers() ->
    R = ?Y:new([{auto_index, 32}]),
    [ok = ?Y:insertr(R, [K, p]) || K <- lists:seq(1, 100)],
    ok = ?Y:set_meta(R, [p], snmp, sort_order),
    Self = self(),
    Readers = [spawn_link(fun() -> Self ! {read, self(), read_loop(R, Self, 0)} end)
               || _ <- lists:seq(1, erlang:system_info(schedulers_online))],
    [receive {reading, P} -> ok end || P <- Readers],
    %% Each step sets a then b under the exclusive lock of one call each, so
    %% a reader may see a ahead of b but never b ahead of a.
    [begin ok = ?Y:insert(R, [a], N), ok = ?Y:insert(R, [b], N) end || N <- lists:seq(1, ?PAIRS)],
    [P ! stop || P <- Readers],
    Reads = [receive {read, P, Count} -> Count end || P <- Readers],
    [?assert(N > 2) || N <- Reads],
    ?assertEqual({ok, ?PAIRS}, ?Y:lookup(R, [b])).

read_loop(R, Parent, 1) ->
    Parent ! {reading, self()},
    read_loop(R, Parent, 2);
read_loop(R, Parent, N) ->
    receive stop -> N
    after 0 ->
        B = value(?Y:lookup(R, [b])),
        A = value(?Y:lookup(R, [a])),
        ?assert(A >= B),
        ok = ?Y:lookup(R, [rand:uniform(100), p]),
        snmp = ?Y:get_meta(R, [p], sort_order),
        read_loop(R, Parent, N + 1)
    end.

value({ok, V}) -> V;
value(ok) -> 0;
value(not_found) -> 0.

%% ---------------------------------------------------------------------------
%% Many writers at once: one per scheduler and more, each running random
%% put/3, insert/2,3, set/3 and update_counter/3,4 calls on nodes of its own
%% (values small and large, integers small and beyond 64 bits, tuples, nodes
%% missing or without a value) and adding to shared counters. Each writer's
%% results must be those of a serial replay of its own calls, the tree must
%% end as the replays say, and every shared counter must have handed out
%% each of its values exactly once. Once unwatched, once with a watch on the
%% shared counters (whose writes each call then does itself).

-define(MANY_WRITERS, 20).
-define(WRITER_CALLS, 3000).
-define(OWN_KEYS, 24).
-define(SHARED_COUNTERS, 4).

many_writers_test_() ->
    [{timeout, 120, {atom_to_list(W), fun() -> many_writers(W) end}} || W <- [unwatched, watched]].

many_writers(Watched) ->
    R = ?Y:new([{auto_index, 8}]),
    ok = ?Y:insert(R, [shared]),
    [ok = ?Y:insert(R, [S, shared], 0) || S <- lists:seq(1, ?SHARED_COUNTERS)],
    Sink = spawn_link(fun Drain() -> receive _ -> Drain() end end),
    case Watched of
        watched -> {ok, _} = ?Y:watch(R, [shared], [{pid, Sink}]);
        unwatched -> ok
    end,
    Self = self(),
    Pids = [spawn_link(fun() ->
                           P = {w, I},
                           ok = ?Y:insert(R, [P]),
                           rand:seed(exsss, {I, 7, 11}),
                           Calls = [random_call() || _ <- lists:seq(1, ?WRITER_CALLS)],
                           receive go -> ok end,
                           Results = [writer_call(R, P, C) || C <- Calls],
                           Self ! {wrote, self(), P, Calls, Results}
                       end) || I <- lists:seq(1, ?MANY_WRITERS)],
    [Pid ! go || Pid <- Pids],
    Done = [receive {wrote, Pid, P, Calls, Results} -> {P, Calls, Results} end || Pid <- Pids],
    Given = lists:foldl(
        fun({P, Calls, Results}, Acc) ->
            Model = replay(Calls, Results, #{}),
            check_tree(R, P, Model),
            [{S, V} || {{shared, S}, V} <- lists:zip(Calls, Results)] ++ Acc
        end, [], Done),
    [begin
         Values = lists:sort([V || {S1, V} <- Given, S1 =:= S]),
         ?assertEqual(lists:seq(1, length(Values)), Values),
         ?assertEqual({ok, length(Values)}, ?Y:lookup(R, [S, shared]))
     end || S <- lists:seq(1, ?SHARED_COUNTERS)].

random_call() ->
    K = rand:uniform(?OWN_KEYS),
    case rand:uniform(10) of
        1 -> {put, K, random_value()};
        2 -> {put_below, K, random_value()};
        3 -> {insert, K};
        4 -> {insert, K, random_value()};
        5 -> {set, K, random_value()};
        6 -> {counter, K, random_increment()};
        7 -> {counter, K, {rand:uniform(3), random_increment()}};
        8 -> {insert_missing, K};
        9 -> {shared, rand:uniform(?SHARED_COUNTERS)};
        10 -> {counter_or_make, K, random_increment(), rand:uniform(5)}
    end.

random_value() ->
    case rand:uniform(6) of
        1 -> rand:uniform(100);
        2 -> 1 bsl 62 + rand:uniform(100);  % sums past 64 bits follow
        3 -> {rand:uniform(9), rand:uniform(9)};
        4 -> lists:seq(1, 400);  % more than a small term
        5 -> atom;
        6 -> -(1 bsl 80)
    end.

random_increment() ->
    case rand:uniform(4) of
        4 -> 1 bsl 63;
        _ -> rand:uniform(21) - 11
    end.

writer_call(R, P, C) ->
    try
        case C of
            {put, K, V} -> ?Y:put(R, [K, P], V);
            {put_below, K, V} -> ?Y:put(R, [x, K, P], V);
            {insert, K} -> ?Y:insert(R, [K, P]);
            {insert, K, V} -> ?Y:insert(R, [K, P], V);
            {set, K, V} -> ?Y:set(R, [K, P], V);
            {counter, K, Incr} -> ?Y:update_counter(R, [K, P], Incr);
            {counter_or_make, K, Incr, Default} -> ?Y:update_counter(R, [K, P], Incr, Default);
            {insert_missing, K} -> ?Y:insert(R, [K, missing, P]);
            {shared, S} -> ?Y:update_counter(R, [S, shared], 1)
        end
    catch error:badarg -> badarg
    end.

%% The serial replay of one writer's calls on its own nodes: a map from key
%% (or {x, Key} for the node below one) to its value, none for a node
%% without one. Each result must be the replay's.
replay([], [], M) -> M;
replay([C | Cs], [Got | Rs], M) ->
    {Want, M1} = model_call(C, M),
    Want =:= any orelse ?assertEqual({C, Want}, {C, Got}),
    replay(Cs, Rs, M1).

model_call({put, K, V}, M) -> {ok, M#{K => V}};
model_call({put_below, K, V}, M) -> {ok, maps:merge(#{K => none}, M#{{x, K} => V})};
model_call({insert, K}, M) -> {ok, maps:merge(#{K => none}, M)};
model_call({insert, K, V}, M) -> {ok, M#{K => V}};
model_call({set, K, V}, M) when is_map_key(K, M) -> {ok, M#{K => V}};
model_call({set, _, _}, M) -> {not_found, M};
model_call({counter, K, Incr}, M) when is_map_key(K, M) ->
    case add(maps:get(K, M), Incr) of
        {ok, Sum, New} -> {Sum, M#{K => New}};
        badarg -> {badarg, M}
    end;
model_call({counter, _, _}, M) -> {not_found, M};
model_call({counter_or_make, K, Incr, Default}, M) ->
    model_call({counter, K, Incr}, maps:merge(#{K => Default}, M));
model_call({insert_missing, _}, M) -> {not_found, M};
model_call({shared, _}, M) -> {any, M}.

add(V, {Pos, Incr}) when is_tuple(V), Pos =< tuple_size(V), is_integer(element(Pos, V)) ->
    Sum = element(Pos, V) + Incr,
    {ok, Sum, setelement(Pos, V, Sum)};
add(V, Incr) when is_integer(V), is_integer(Incr) -> {ok, V + Incr, V + Incr};
add(_, _) -> badarg.

check_tree(R, P, Model) ->
    Own = lists:sort([K || K <- maps:keys(Model), is_integer(K)]),
    ?assertEqual(Own, lists:sort(?Y:children(R, [P]))),
    [?assertEqual({K, lookup_of(V)}, {K, ?Y:lookup(R, path(K, P))}) || {K, V} <- maps:to_list(Model)].

path({x, K}, P) -> [x, K, P];
path(K, P) -> [K, P].

lookup_of(none) -> ok;
lookup_of(V) -> {ok, V}.

%% Counters go up in place beside readers, but a read of a whole subtree is
%% still one moment: each writer adds to b and then to a, so at every moment
%% b is at least a, and so in every to_term/2, which reads b, then the keys
%% between (a1, a2, ...), then a (it builds the list from the last child):
%% a small subtree, and one large enough to be read on a dirty scheduler.
snapshot_beside_counters_test_() ->
    [{timeout, 60, {integer_to_list(Ballast), fun() -> snapshot_beside_counters(Ballast) end}}
     || Ballast <- [100, 3000]].

snapshot_beside_counters(Ballast) ->
    R = ?Y:new([]),
    ok = ?Y:insert(R, [t]),
    ok = ?Y:insert(R, [a, t], 0),
    ok = ?Y:insert(R, [b, t], 0),
    [ok = ?Y:insert(R, [list_to_atom("a" ++ integer_to_list(I)), t]) || I <- lists:seq(1, Ballast)],
    Self = self(),
    Writers = [spawn_link(fun() -> counter_pairs(R, Self) end) || _ <- lists:seq(1, 4)],
    Snapshots = [snapshot_pair(R) || _ <- lists:seq(1, 300000 div Ballast)],
    [W ! stop || W <- Writers],
    Added = lists:sum([receive {pairs, W, N} -> N end || W <- Writers]),
    ?assert(Added > 0),
    [?assert(B >= A) || {A, B} <- Snapshots],
    ?assertEqual({ok, Added}, ?Y:lookup(R, [a, t])).

counter_pairs(R, Parent) -> counter_pairs(R, Parent, 0).

counter_pairs(R, Parent, N) ->
    receive
        stop -> Parent ! {pairs, self(), N}
    after 0 ->
        _ = ?Y:update_counter(R, [b, t], 1),
        _ = ?Y:update_counter(R, [a, t], 1),
        counter_pairs(R, Parent, N + 1)
    end.

snapshot_pair(R) ->
    {t, [], Children} = ?Y:to_term(R, [t]),
    {a, [], [], A} = lists:keyfind(a, 1, Children),
    {b, [], [], B} = lists:keyfind(b, 1, Children),
    {A, B}.
