%% yew_mnesia on a real cluster: three peer nodes on the loopback interface,
%% mnesia with disc_copies on all three, a mirror on every node. Each case
%% uses its own table. The expected tree is built from the table's records
%% by plain inserts (not by the mirror's code) and compared with to_term/1
%% of every mirror.
-module(yew_mnesia_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([run_write/2, views/1]).

cluster_test_() ->
    {setup, fun() -> yew_cluster:start("yewmt", 3) end,
     fun(C) -> yew_cluster:stop(cluster(C)), persistent_term:erase({?MODULE, cluster}) end,
     fun(C) ->
             [{timeout, 120, {Name, fun() -> F(C) end}}
              || {Name, F} <- [{"examples of the documentation", fun examples/1},
                               {"bad arguments and missing nodes", fun bad_input/1},
                               {"no such table, no copy to read, no mirror: refused at once", fun refused/1},
                               {"keys equal by value: one node, deleted with its whole subtree", fun equal_keys/1},
                               {"keys equal by value: table, live mirror and reloaded mirror agree (property)", fun equal_keys_prop/1},
                               {"writes reach the other mirrors in order; sync reads your writes", fun in_order/1},
                               {"a watch on a mirror hears of writes made on another node", fun mirror_watched/1},
                               {"a batch that takes a value from a node with children", fun value_taken_away/1},
                               {"a transaction that takes a value away and leaves nodes below it reloads", fun value_taken_away_partly/1},
                               {"a reader of a mirror sees each transaction whole or not at all", fun whole_transactions/1},
                               {"writes outside a transaction are applied as they come", fun dirty_writes/1},
                               {"a node halted mid-stream comes back equal to the table", fun(X) -> node_restart(X, halt) end},
                               {"a node stopped mid-stream comes back equal to the table", fun(X) -> node_restart(X, stop) end},
                               {"a killed mirror is restarted and catches up", fun mirror_killed/1},
                               {"mnesia restarted under a mirror", fun mnesia_restart/1},
                               {"a mirror that falls behind reloads", fun backlog/1},
                               {"a load of several chunks, under writes", fun load_chunks/1},
                               {"random writes from every node", fun random_load/1},
                               {"writers of keys equal by value on every node at once", fun equal_keys_writers/1}]]
     end}.

%% Two nodes that do not connect again by themselves once cut apart, so
%% that a partition lasts until the test heals it.
partition_test_() ->
    {setup, fun() -> yew_cluster:start("yewmp", 2, ["-connect_all", "false", "-kernel", "dist_auto_connect", "once"]) end,
     fun yew_cluster:stop/1,
     fun(C) -> {timeout, 60, {"a partition healed: mirrors follow their own side, then the master", fun() -> partition(C) end}} end}.

%% One node whose yew application starts at boot, before mnesia runs, with
%% two mirrors named in its environment.
configured_test_() ->
    Args = ["-yew", "mirrors", "[cfg_a, {cfg_b, [{allocator, heap}]}]",
            "-eval", "{ok, _} = application:ensure_all_started(yew)"],
    {setup, fun() -> yew_cluster:start("yewmc", 1, Args) end,
     fun(C) -> yew_cluster:stop(persistent_term:get({?MODULE, configured}, C)),
               persistent_term:erase({?MODULE, configured}) end,
     fun(C) -> {timeout, 120, {"mirrors named in the environment wait for mnesia and their table, and come back after a restart",
                               fun() -> configured(C) end}} end}.

configured(C) ->
    [A] = yew_cluster:members(C),
    %% Started, waiting for tables that do not exist yet, without a store
    %% and without spinning.
    Pids = [mirror_pid(A, T) || T <- [cfg_a, cfg_b]],
    ?assert(lists:all(fun is_pid/1, Pids)),
    ?assertMatch({'EXIT', {{no_mirror, cfg_a}, _}}, erpc:call(A, fun() -> catch yew_mnesia:store(cfg_a) end)),
    Reductions = fun() -> lists:sum([R || P <- Pids, {reductions, R} <- [erpc:call(A, erlang, process_info, [P, reductions])]]) end,
    R0 = Reductions(),
    timer:sleep(2000),
    ?assert(Reductions() - R0 < 200000),
    [ok = erpc:call(A, yew_mnesia, create_table, [T, [{disc_copies, [A]}]]) || T <- [cfg_a, cfg_b]],
    ok = erpc:call(A, yew_mnesia, put, [cfg_a, [x, a], 1]),
    ok = erpc:call(A, yew_mnesia, put, [cfg_b, [y], 2]),
    Read = fun() -> erpc:call(A, fun() ->
                        [ok = yew_mnesia:sync(T) || T <- [cfg_a, cfg_b]],
                        {yew_nif:lookup(yew_mnesia:store(cfg_a), [x, a]), yew_nif:lookup(yew_mnesia:store(cfg_b), [y]),
                         [proplists:get_value(allocator, yew_nif:info(yew_mnesia:store(T))) || T <- [cfg_a, cfg_b]]}
                    end) end,
    ?assertEqual({{ok, 1}, {ok, 2}, [chunk, heap]}, Read()),
    ?assertMatch({error, {already_started, _}}, erpc:call(A, yew_mnesia, mirror, [cfg_a])),
    %% The node stopped and started again: the mirrors start with it and
    %% load the table from disc once mnesia runs (peer:stop/1 halts the
    %% node, so the log is synced first).
    ok = erpc:call(A, mnesia, sync_log, []),
    C1 = yew_cluster:start_node(yew_cluster:stop_node(C, A), A),
    persistent_term:put({?MODULE, configured}, C1),
    ok = erpc:call(A, mnesia, wait_for_tables, [[cfg_a, cfg_b], 30000]),
    ?assertEqual({{ok, 1}, {ok, 2}, [chunk, heap]}, Read()),
    %% Entries that are not tables with store options stop the application
    %% from starting.
    ok = erpc:call(A, application, stop, [yew]),
    [?assertMatch({Bad, {error, {{bad_mirrors, Entry}, _}}},
                  {Bad, erpc:call(A, fun() -> ok = application:set_env(yew, mirrors, Bad), application:start(yew) end)})
     || {Bad, Entry} <- [{cfg_a, cfg_a}, {[cfg_a, "b"], "b"}, {[{cfg_a, x}], {cfg_a, x}}, {[cfg_a | cfg_b], cfg_b},
                         {[cfg_a, {cfg_a, []}], cfg_a}]].

%% ---------------------------------------------------------------------------
%% Cases

examples(C) ->
    [A | _] = yew_cluster:members(C),
    Examples = yew_test_lib:doc_examples(yew_mnesia),
    Exported = [lists:flatten(io_lib:format("~s/~p", [F, Ar]))
                || {F, Ar} <- yew_mnesia:module_info(exports), F =/= module_info],
    ?assertEqual([], Exported -- [L || {L, _} <- Examples]),
    lists:foreach(fun({Label, Text}) -> run_example(A, Label, Text) end, Examples),
    %% The README's example (an erl block: it needs mnesia, which the
    %% README's erlang blocks do not have) makes the table hosts.
    [Readme] = readme_examples(),
    run_example(A, "README", Readme),
    ok = erpc:call(A, yew_mnesia, stop_mirror, [hosts]),
    {atomic, ok} = erpc:call(A, mnesia, delete_table, [hosts]).

bad_input(C) ->
    [A | _] = Nodes = yew_cluster:members(C),
    T = new_table(Nodes),
    Badarg = [{put, [T, [], 1]}, {put, [T, notalist, 1]}, {put, [T, [a | b], 1]}, {put, ["t", [a], 1]},
              {delete, [T, []]}, {set_meta, [T, [a], {sort_order, tree}]}, {set_meta, [T, [a], {indexed, 1}]},
              {set_meta, [T, [a], snmp]}, {set_meta, [T, [a], {sort_order, none}]}, {batch, [T, [{put, [a]}]]}, {batch, [T, [{put, [a], 1} | x]]},
              {create_table, [T, [{type, set}]]}, {create_table, [T, [disc_copies]]},
              {mirror, [T, notalist]}, {store, ["t"]}, {sync, [1]}],
    [?assertMatch({F, {'EXIT', {badarg, _}}},
                  {F, erpc:call(A, fun() -> catch apply(yew_mnesia, F, Args) end)}) || {F, Args} <- Badarg],
    ?assertEqual(not_found, erpc:call(A, yew_mnesia, delete, [T, [a]])),
    ?assertEqual(false, erpc:call(A, yew_mnesia, set_meta, [T, [a], {sort_order, snmp}])),
    %% A batch is all or nothing.
    ?assertEqual({error, {not_found, {set_meta, [c], {indexed, true}}}},
                 erpc:call(A, yew_mnesia, batch, [T, [{put, [b, a], 1}, {set_meta, [c], {indexed, true}}]])),
    ?assertEqual([], erpc:call(A, mnesia, dirty_all_keys, [T])),
    %% No mirror without a local copy of the table.
    [_, B | _] = Nodes,
    Local = list_to_atom(atom_to_list(T) ++ "_local"),
    ok = erpc:call(A, yew_mnesia, create_table, [Local, [{ram_copies, [A]}]]),
    ?assertEqual({error, {no_local_copy, Local}}, erpc:call(B, yew_mnesia, mirror, [Local])),
    ?assertEqual({error, not_mirrored}, erpc:call(B, yew_mnesia, sync, [Local, 1000])),
    ?assertEqual({error, {not_a_tree_table, schema}}, erpc:call(B, yew_mnesia, mirror, [schema])),
    %% Records written behind the module's back that are not nodes are
    %% skipped, by the running mirror and by a load.
    MirrorOfB = mirror_pid(B, T),
    Junk = [{yew_node, notalist, undefined, term, false}, {yew_node, [a | b], undefined, term, false},
            {yew_node, [j1], 1, term, false}, {yew_node, [j2], undefined, tree, false},
            {yew_node, [j3], undefined, term, maybe}],
    [ok = erpc:call(A, mnesia, dirty_write, [T, J]) || J <- Junk],
    ok = erpc:call(A, yew_mnesia, put, [T, [ok], 1]),
    ok = erpc:call(A, yew_mnesia, stop_mirror, [T]),
    {ok, _} = erpc:call(A, yew_mnesia, mirror, [T]),
    [?assertEqual({X, {root, [], [{ok, [], [], 1}]}},
                  {X, erpc:call(X, fun() -> ok = yew_mnesia:sync(T), yew_nif:to_term(yew_mnesia:store(T)) end)})
     || X <- Nodes],
    ?assertEqual(MirrorOfB, mirror_pid(B, T)).

mirror_pid(Node, T) ->
    erpc:call(Node, erlang, whereis, [list_to_atom("yew_mnesia_" ++ atom_to_list(T))]).

%% A mirror of a table that does not exist, or whose only copy is on a node
%% where mnesia is stopped, is refused without waiting for the table; the
%% store of a table without a mirror here is an error that names it.
refused(C) ->
    [A, B, D] = yew_cluster:members(cluster(C)),
    Missing = list_to_atom("missing" ++ integer_to_list(erlang:unique_integer([positive]))),
    ?assertEqual({error, {no_such_table, Missing}}, erpc:call(A, yew_mnesia, mirror, [Missing])),
    ?assertEqual({error, {no_such_table, Missing}}, erpc:call(A, yew_mnesia, mirror, [Missing, []])),
    ?assertEqual(not_found, erpc:call(A, yew_mnesia, stop_mirror, [Missing])),
    T = list_to_atom("refused" ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = erpc:call(A, yew_mnesia, create_table, [T, [{ram_copies, [D]}]]),
    [?assertMatch({X, {'EXIT', {{no_mirror, Tab}, _}}},
                  {X, erpc:call(A, fun() -> catch yew_mnesia:store(Tab) end)})
     || {X, Tab} <- [{missing, Missing}, {not_mirrored, T}]],
    stopped = erpc:call(D, mnesia, stop, []),
    ?assertEqual({error, {no_local_copy, T}}, erpc:call(B, yew_mnesia, mirror, [T])),
    ok = erpc:call(D, mnesia, start, []),
    ok = erpc:call(D, mnesia, wait_for_tables, [erpc:call(D, mnesia, system_info, [local_tables]), 30000]),
    {atomic, ok} = erpc:call(A, mnesia, delete_table, [T]).

%% Keys equal by value (1 and 1.0) name one record of the ordered_set, and
%% so one node. Each case: its writes, their results, and the records the
%% table holds after them, exactly (a record keeps the key it was first
%% written with; a new node takes the keys of the records above it). The
%% live mirror and a reloaded one show the tree of those records.
equal_keys(C) ->
    [A | _] = yew_cluster:members(cluster(C)),
    Cases = [{"a delete by an equal key takes the whole subtree",
              [{put, [a, 1.0], v}, {delete, [1]}], [ok, ok], []},
             {"no orphan is left below an equal key",
              [{put, [a, 1.0], v}, {put, [b, 1], w}, {delete, [1.0]}], [ok, ok, ok], []},
             {"a delete by an equal key deep in the path",
              [{put, [x, {1}, a], v}, {put, [y, {1.0}, a], w}, {delete, [{1.0}, a]}], [ok, ok, ok],
              [{[a], undefined}]},
             {"a new node under an equal key takes its parent's key",
              [{put, [a, 1.0], v}, {put, [b, 1], w}], [ok, ok],
              [{[1.0], undefined}, {[1.0, a], {value, v}}, {[1.0, b], {value, w}}]},
             {"a put and a set_meta by an equal key keep the record's key",
              [{put, [{1.0}], v}, {put, [{1}], w}, {set_meta, [{1}], {sort_order, snmp}}], [ok, ok, ok],
              [{[{1.0}], {value, w}}]},
             {"one batch puts, deletes by an equal key and puts again",
              [{batch, [{put, [a, 1.0], v}, {delete, [1]}, {put, [b, 1], w}]}], [ok],
              [{[1.0], undefined}, {[1.0, b], {value, w}}]},
             {"one batch puts and deletes by an equal key",
              [{batch, [{put, [x, 1], v}, {delete, [1.0]}]}], [ok], []},
             {"one batch puts below a node by an equal key",
              [{batch, [{put, [1.0], v}, {put, [x, 1], w}, {set_meta, [1], {indexed, true}}]}], [ok],
              [{[1.0], {value, v}}, {[1.0, x], {value, w}}]}],
    lists:foreach(
      fun({Label, Writes, Results, Expected}) ->
              T = local_table(A),
              ?assertEqual({Label, Results}, {Label, [erpc:call(A, ?MODULE, run_write, [T, W]) || W <- Writes]}),
              {Records, Live, Reloaded} = erpc:call(A, ?MODULE, views, [T]),
              ok = drop_table(A, T),
              ?assertEqual({Label, Expected}, {Label, [{P, V} || {yew_node, P, V, _, _} <- Records]}),
              ?assertEqual({Label, tree_of(Records)}, {Label, Live}),
              ?assertEqual({Label, Live}, {Label, Reloaded})
      end, Cases).

%% Random puts, deletes, set_metas and batches over keys equal by value,
%% against a model of the table whose keys compare as the ordered_set's do
%% (with ==): the results and the records match the model, and the live
%% mirror and a reloaded one show the tree of the records.
equal_keys_prop(C) ->
    [A | _] = yew_cluster:members(cluster(C)),
    ?assert(erpc:call(A, proper, quickcheck, [prop_equal_keys(), [{numtests, 100}, quiet]], 110000)).

prop_equal_keys() ->
    ?FORALL(Writes, list(ek_write()),
            begin
                T = local_table(node()),
                Results = [run_write(T, W) || W <- Writes],
                {Records, Live, Reloaded} = views(T),
                ok = drop_table(node(), T),
                {Expected, Model} = lists:mapfoldl(fun model_write/2, orddict:new(), Writes),
                Table = [{P, {V, O, I}} || {yew_node, P, V, O, I} <- Records],
                ?WHENFAIL(io:format("results ~p~nmodel ~p~nrecords ~p~nlive ~p~nreloaded ~p~n",
                                    [Results, Model, Records, Live, Reloaded]),
                          Results =:= Expected andalso Table == Model andalso
                              Live =:= tree_of(Records) andalso Reloaded =:= Live)
            end).

ek_key() -> elements([1, 1.0, {1}, {1.0}, a]).

ek_path() -> ?LET(N, range(1, 3), vector(N, ek_key())).

ek_op() ->
    frequency([{4, {put, ek_path(), range(1, 5)}},
               {3, {delete, ek_path()}},
               {1, {set_meta, ek_path(), elements([{sort_order, snmp}, {sort_order, term},
                                                   {indexed, true}, {indexed, false}])}}]).

ek_write() -> frequency([{4, ek_op()}, {1, {batch, list(ek_op())}}]).

%% The model: an orddict (its keys compare with ==) from top-down path to
%% {Value, SortOrder, Indexed}. A batch that meets a missing node changes
%% nothing.
model_write({batch, Ops}, M) ->
    model_batch(Ops, M, M);
model_write(Op, M) ->
    case model_op(Op, M) of
        {ok, M1} -> {ok, M1};
        not_found when element(1, Op) =:= delete -> {not_found, M};
        not_found -> {false, M}
    end.

model_batch([], _, Acc) -> {ok, Acc};
model_batch([Op | Ops], M, Acc) ->
    case model_op(Op, Acc) of
        {ok, Acc1} -> model_batch(Ops, M, Acc1);
        not_found -> {{error, {not_found, Op}}, M}
    end.

model_op({put, Path, V}, M) ->
    Top = lists:reverse(Path),
    Above = [lists:sublist(Top, N) || N <- lists:seq(1, length(Top) - 1)],
    M1 = lists:foldl(fun(P, Acc) -> orddict:update(P, fun(X) -> X end, {undefined, term, false}, Acc) end, M, Above),
    {ok, orddict:update(Top, fun({_, O, I}) -> {{value, V}, O, I} end, {{value, V}, term, false}, M1)};
model_op({delete, Path}, M) ->
    Top = lists:reverse(Path),
    case orddict:is_key(Top, M) of
        true -> {ok, orddict:filter(fun(K, _) -> not starts_with(K, Top) end, M)};
        false -> not_found
    end;
model_op({set_meta, Path, Meta}, M) ->
    Top = lists:reverse(Path),
    case {orddict:find(Top, M), Meta} of
        {{ok, {V, _, I}}, {sort_order, O}} -> {ok, orddict:store(Top, {V, O, I}, M)};
        {{ok, {V, O, _}}, {indexed, I}} -> {ok, orddict:store(Top, {V, O, I}, M)};
        {error, _} -> not_found
    end.

%% Whether the list K begins with the keys of Top, each equal by value.
starts_with(_, []) -> true;
starts_with([K | Ks], [T | Ts]) when K == T -> starts_with(Ks, Ts);
starts_with(_, _) -> false.

%% On the table's node: its records, the tree of its live mirror, and the
%% tree of a mirror started again (a fresh load).
views(T) ->
    ok = yew_mnesia:sync(T),
    Records = lists:sort(mnesia:dirty_select(T, [{'_', [], ['$_']}])),
    Live = yew_nif:to_term(yew_mnesia:store(T)),
    ok = yew_mnesia:stop_mirror(T),
    {ok, _} = yew_mnesia:mirror(T),
    {Records, Live, yew_nif:to_term(yew_mnesia:store(T))}.

run_write(T, {put, P, V}) -> yew_mnesia:put(T, P, V);
run_write(T, {delete, P}) -> yew_mnesia:delete(T, P);
run_write(T, {set_meta, P, M}) -> yew_mnesia:set_meta(T, P, M);
run_write(T, {batch, Ops}) -> yew_mnesia:batch(T, Ops).

%% A table with one copy, in RAM on Node, and its mirror there.
local_table(Node) ->
    T = list_to_atom("l" ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = erpc:call(Node, yew_mnesia, create_table, [T, [{ram_copies, [Node]}]]),
    {ok, _} = erpc:call(Node, yew_mnesia, mirror, [T]),
    T.

drop_table(Node, T) ->
    ok = erpc:call(Node, yew_mnesia, stop_mirror, [T]),
    {atomic, ok} = erpc:call(Node, mnesia, delete_table, [T]),
    ok.


%% One writer on the first node; watchers on the other two sample their
%% mirror while it writes. The keys under `log' must always be 1..K for some
%% K, and the counter must never go back.
in_order(C) ->
    [A | Others] = Nodes = yew_cluster:members(C),
    T = new_table(Nodes),
    N = 400,
    ok = erpc:call(A, yew_mnesia, put, [T, [log], start]),
    [ok = erpc:call(X, yew_mnesia, sync, [T]) || X <- Nodes],
    Self = self(),
    Watchers = [spawn_link(X, fun() -> Self ! {self(), watch(T, N, [], 0)} end) || X <- Others],
    ok = erpc:call(A, fun() ->
        lists:foreach(fun(I) -> ok = yew_mnesia:put(T, [I, log], I), ok = yew_mnesia:put(T, [counter], I) end,
                      lists:seq(1, N))
    end),
    [receive {W, Result} -> ?assertEqual({ok, N}, Result) after 30000 -> error(watcher_timeout) end
     || W <- Watchers],
    %% Read-your-writes: a write on one node, sync on another, read there.
    Pairs = [{lists:nth(I rem 3 + 1, Nodes), lists:nth((I + 1) rem 3 + 1, Nodes), I} || I <- lists:seq(1, 60)]
            ++ [{X, X, I} || X <- Nodes, I <- [61, 62]],
    [begin
         ok = erpc:call(W, yew_mnesia, put, [T, [ryw], I]),
         ?assertEqual({ok, I}, erpc:call(R, fun() -> ok = yew_mnesia:sync(T), yew_nif:lookup(yew_mnesia:store(T), [ryw]) end))
     end || {W, R, I} <- Pairs],
    assert_mirrors_equal_table(T, Nodes).

%% A process on the second node watches its mirror and passes on what it
%% hears; the first node writes.
mirror_watched(C) ->
    [A, B | _] = Nodes = yew_cluster:members(C),
    T = new_table(Nodes),
    ok = erpc:call(A, yew_mnesia, put, [T, [mtu, eth0], 1500]),
    [ok = erpc:call(X, yew_mnesia, sync, [T]) || X <- Nodes],
    Self = self(),
    Watcher = spawn_link(B, fun() ->
                      {ok, W} = yew_nif:watch(yew_mnesia:store(T), [eth0], [values]),
                      Self ! watching,
                      (fun Pass() -> receive {yew_watch, W, Es} -> Self ! {heard, Es}, Pass() end end)()
                  end),
    receive watching -> ok after 10000 -> error(no_watch) end,
    ok = erpc:call(A, yew_mnesia, put, [T, [mtu, eth0], 9000]),
    ok = erpc:call(A, yew_mnesia, put, [T, [other], 1]),
    ?assert(heard({set, [mtu], {value, 9000}})),
    unlink(Watcher),
    exit(Watcher, kill).

heard(Event) ->
    receive {heard, Es} -> lists:member(Event, Es) orelse heard(Event)
    after 10000 -> false
    end.

watch(T, N, _Seen, Last) ->
    S = yew_mnesia:store(T),
    Keys = yew_nif:children(S, [log]),
    Counter = case yew_nif:lookup(S, [counter]) of {ok, V} -> V; not_found -> 0 end,
    K = length(Keys),
    InOrder = Keys =:= lists:seq(1, K),
    if
        not InOrder -> {out_of_order, Keys};
        Counter < Last -> {counter_went_back, Last, Counter};
        K =:= N -> {ok, K};
        true -> watch(T, N, Keys, Counter)
    end.

%% [a] has a value and children; one batch deletes it and writes below it,
%% so [a] comes back without a value. yew cannot take a value away from a
%% node with children, so the mirrors reload; the result must be exact.
value_taken_away(C) ->
    [A | _] = Nodes = yew_cluster:members(C),
    T = new_table(Nodes),
    ok = erpc:call(A, yew_mnesia, batch, [T, [{put, [a], 1}, {put, [b, a], 2}, {put, [c, a], 3}, {put, [z], 9}]]),
    [ok = erpc:call(X, yew_mnesia, sync, [T]) || X <- Nodes],
    Stores = [store_of(X, T) || X <- Nodes],
    ok = erpc:call(A, yew_mnesia, batch, [T, [{delete, [a]}, {put, [d, a], 4}, {put, [e, a], 5}]]),
    %% And one that leaves a node with no children and no value.
    ok = erpc:call(A, yew_mnesia, batch, [T, [{delete, [z]}, {put, [y, z], 1}, {delete, [y, z]}]]),
    assert_mirrors_equal_table(T, Nodes),
    [?assertEqual({ok, [ok, {ok, 4}, {ok, 5}, ok]},
                  {ok, erpc:call(X, fun() -> S = yew_mnesia:store(T),
                                             [yew_nif:lookup(S, P) || P <- [[a], [d, a], [e, a], [z]]] end)})
     || X <- Nodes],
    %% The transaction deletes or writes every node below [a]: the mirrors
    %% apply it in place, without a reload.
    ?assertEqual(Stores, [store_of(X, T) || X <- Nodes]).

%% Transactions written to the table directly that take the value of [a]
%% away. When one leaves a node below [a] as it was, rebuilding [a] in
%% place would lose that node, so the mirrors reload; when it writes again
%% every node below, they apply it in place. Either way they show the table.
value_taken_away_partly(C) ->
    [A | _] = Nodes = yew_cluster:members(cluster(C)),
    Node = fun(Top, V) -> {yew_node, Top, V, term, false} end,
    Cases = [{"the child left", [], true},
             {"the child written again, its child left", [Node([a, b], {value, 3})], true},
             {"all below written again", [Node([a, b], {value, 3}), Node([a, b, c], {value, 5})], false}],
    lists:foreach(
      fun({Label, Rewritten, Reloads}) ->
              T = new_table(Nodes),
              ok = erpc:call(A, yew_mnesia, batch, [T, [{put, [a], 1}, {put, [b, a], 2}, {put, [c, b, a], 4}]]),
              [ok = erpc:call(X, yew_mnesia, sync, [T]) || X <- Nodes],
              Stores = [store_of(X, T) || X <- Nodes],
              {atomic, ok} = erpc:call(A, mnesia, transaction,
                                       [fun() -> [ok = mnesia:write(T, R, write) || R <- [Node([a], undefined) | Rewritten]], ok end]),
              assert_mirrors_equal_table(T, Nodes),
              ?assertEqual({Label, [Reloads || _ <- Nodes]},
                           {Label, [S =/= store_of(X, T) || {X, S} <- lists:zip(Nodes, Stores)]})
      end, Cases).

%% One node writes transactions of ?TX_ROWS rows under [tx], all set to the
%% transaction's number; every 5th also takes the value of [tx] away and
%% writes every row again, every 7th deletes the rows and writes them again.
%% Readers on every node take the subtree [tx] of their mirror in one call
%% and must find every row, each with one number, and [tx] with that number
%% or none.
-define(TX_ROWS, 8).

whole_transactions(C) ->
    [A | _] = Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes),
    N = 300,
    Self = self(),
    Readers = [spawn_link(X, fun() -> Self ! {self(), read_whole(T, N, 0, 0)} end) || X <- Nodes],
    ok = erpc:call(A, fun() -> [ok = yew_mnesia:batch(T, tx_ops(I)) || I <- lists:seq(1, N)], ok end),
    [receive {R, Result} -> ?assertMatch({X, {0, Snapshots}} when Snapshots > 0, {X, Result})
     after 60000 -> error(reader_timeout) end
     || {X, R} <- lists:zip(Nodes, Readers)],
    assert_mirrors_equal_table(T, Nodes).

tx_ops(I) ->
    Rows = [{put, [J, tx], I} || J <- lists:seq(1, ?TX_ROWS)],
    if
        I rem 5 =:= 0 -> [{delete, [tx]} | Rows];
        I rem 7 =:= 0 -> [{delete, [J, tx]} || J <- lists:seq(1, ?TX_ROWS)] ++ [{put, [tx], I} | Rows];
        true -> [{put, [tx], I} | Rows]
    end.

%% {Torn, Snapshots} once the rows hold N.
read_whole(T, N, Torn, Seen) ->
    {Torn1, Done} = case yew_nif:to_term(yew_mnesia:store(T), [tx]) of
                        [] -> {Torn, false};
                        Snapshot -> case whole(Snapshot) of
                                        {ok, I} -> {Torn, I =:= N};
                                        torn -> {Torn + 1, false}
                                    end
                    end,
    case Done of
        true -> {Torn1, Seen + 1};
        false -> read_whole(T, N, Torn1, Seen + 1)
    end.

whole(Snapshot) ->
    {Top, Rows} = case Snapshot of
                      {tx, [], R} -> {[], R};
                      {tx, [], R, V} -> {[V], R}
                  end,
    case lists:usort([V || {_, [], [], V} <- Rows] ++ Top) of
        [I] when length(Rows) =:= ?TX_ROWS -> {ok, I};
        _ -> torn
    end.

%% Dirty writes have no activity that completes: each is applied alone as
%% it arrives, the ones of one process (which share one activity id) too,
%% also while a transaction of the same process is open.
dirty_writes(C) ->
    [A, B | _] = Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes),
    Stores = [store_of(X, T) || X <- Nodes],
    ok = erpc:call(A, fun() ->
        ok = mnesia:dirty_write(T, {yew_node, [d1], {value, 1}, term, false}),
        ok = mnesia:activity(sync_dirty, fun() -> [mnesia:write(T, {yew_node, [K], {value, K}, term, false}, write)
                                                   || K <- [d2, d3]], ok end),
        {atomic, ok} = mnesia:transaction(fun() ->
            ok = mnesia:write(T, {yew_node, [t1], {value, t}, term, false}, write),
            ok = mnesia:dirty_write(T, {yew_node, [d4], {value, 4}, term, false})
        end),
        ok
    end),
    ok = erpc:call(B, yew_mnesia, sync, [T]),
    ?assertEqual([d1, d2, d3, d4, t1], erpc:call(B, fun() -> yew_nif:children(yew_mnesia:store(T), []) end)),
    assert_mirrors_equal_table(T, Nodes),
    ?assertEqual(Stores, [store_of(X, T) || X <- Nodes]).

%% A writer on the first node keeps writing while the third is halted (or
%% stopped) and started again; every write that returned ok is in every
%% mirror, once, and nothing else is.
node_restart(C, How) ->
    C0 = cluster(C),
    [A, _, D] = Nodes = yew_cluster:members(C0),
    T = new_table(Nodes),
    Writer = start_writer(A, T),
    wait_rows(A, T, 100),
    C1 = case How of
             halt -> yew_cluster:halt_node(C0, D);
             stop -> yew_cluster:stop_node(C0, D)
         end,
    Down = rows(A, T),
    wait_rows(A, T, Down + 100),            % writes go on while it is down
    C2 = yew_cluster:start_node(C1, D),
    {ok, _} = erpc:call(D, yew_mnesia, mirror, [T]),
    wait_rows(A, T, rows(A, T) + 100),
    Written = stop_writer(Writer),
    [ok = erpc:call(X, yew_mnesia, sync, [T]) || X <- Nodes],
    [?assertEqual({X, Written}, {X, erpc:call(X, fun() -> yew_nif:children(yew_mnesia:store(T), [rows]) end)})
     || X <- Nodes],
    assert_mirrors_equal_table(T, Nodes),
    %% The restarted node is the same node again, for the later cases.
    ?assertEqual(Nodes, yew_cluster:members(C2)),
    ok = update_cluster(C2).

mirror_killed(C) ->
    [A, B | _] = Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes),
    Writer = start_writer(A, T),
    wait_rows(A, T, 100),
    Old = mirror_pid(B, T),
    true = erpc:call(B, erlang, exit, [Old, kill]),
    yew_cluster:wait(fun() -> not lists:member(mirror_pid(B, T), [Old, undefined]) end, 10000, mirror_restarted),
    wait_rows(A, T, rows(A, T) + 100),
    Written = stop_writer(Writer),
    ok = erpc:call(B, yew_mnesia, sync, [T]),
    ?assertEqual(Written, erpc:call(B, fun() -> yew_nif:children(yew_mnesia:store(T), [rows]) end)),
    assert_mirrors_equal_table(T, Nodes).

%% mnesia stops under the second node's mirror (its subscription goes with
%% it) while the first node writes; the mirror keeps its last store, and
%% reloads once mnesia is back.
mnesia_restart(C) ->
    [A, B | _] = Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes),
    ok = erpc:call(A, yew_mnesia, put, [T, [before], 1]),
    ok = erpc:call(B, yew_mnesia, sync, [T]),
    stopped = erpc:call(B, mnesia, stop, []),
    ok = erpc:call(A, yew_mnesia, put, [T, [during], 2]),
    ?assertEqual([before], erpc:call(B, fun() -> yew_nif:children(yew_mnesia:store(T), []) end)),
    ok = erpc:call(B, mnesia, start, []),
    ok = erpc:call(B, mnesia, wait_for_tables, [[T], 30000]),
    ok = erpc:call(B, yew_mnesia, sync, [T]),
    ?assertEqual([before, during], erpc:call(B, fun() -> yew_nif:children(yew_mnesia:store(T), []) end)),
    assert_mirrors_equal_table(T, Nodes).

%% The second node's mirror, started with a backlog limit of 50 messages,
%% is suspended while 200 writes come in; when it resumes it finds itself
%% behind, reloads into a new store and drops the queued events.
backlog(C) ->
    [A, B | _] = Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes),
    ok = erpc:call(B, yew_mnesia, stop_mirror, [T]),
    ok = erpc:call(B, application, set_env, [yew, mirror_backlog, 50]),
    {ok, Pid} = erpc:call(B, yew_mnesia, mirror, [T]),
    ok = erpc:call(B, application, unset_env, [yew, mirror_backlog]),
    Before = store_of(B, T),
    ok = erpc:call(B, sys, suspend, [Pid]),
    [ok = erpc:call(A, yew_mnesia, put, [T, [I], I]) || I <- lists:seq(1, 200)],
    ok = erpc:call(B, sys, resume, [Pid]),
    ok = erpc:call(B, yew_mnesia, sync, [T]),
    ?assertNotEqual(Before, store_of(B, T)),
    ?assertEqual(lists:seq(1, 200), erpc:call(B, fun() -> yew_nif:children(yew_mnesia:store(T), []) end)),
    assert_mirrors_equal_table(T, Nodes).

%% 60 parents in snmp order with 60 rows each: 3,660 records, several
%% chunks of the load, while another node writes on. Every node's mirror
%% is started again, one with other store options.
load_chunks(C) ->
    [A, B, D] = Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes),
    [ok = erpc:call(A, yew_mnesia, batch,
                    [T, [{put, [{P}], P}, {set_meta, [{P}], {sort_order, snmp}}, {set_meta, [{P}], {indexed, true}} |
                         [{put, [{R, <<"r">>}, {P}], R} || R <- lists:seq(1, 60)]]])
     || P <- lists:seq(1, 60)],
    Writer = start_writer(D, T),
    ok = erpc:call(B, yew_mnesia, stop_mirror, [T]),
    {ok, _} = erpc:call(B, yew_mnesia, mirror, [T, [{allocator, heap}]]),
    [begin ok = erpc:call(X, yew_mnesia, stop_mirror, [T]), {ok, _} = erpc:call(X, yew_mnesia, mirror, [T]) end
     || X <- [A, D]],
    _ = stop_writer(Writer),
    ?assertEqual(60, erpc:call(B, fun() -> yew_nif:num_children(yew_mnesia:store(T), [{60}]) end)),
    assert_mirrors_equal_table(T, Nodes).

%% Both sides of a split write; when they meet again mnesia reports an
%% inconsistent database and each mirror reloads its own node's table. The
%% user's choice (here: the first node is the master; mnesia restarted on
%% the second) then brings both mirrors to the master's table.
partition(C) ->
    [A, B] = Nodes = yew_cluster:members(C),
    T = new_table(Nodes),
    ok = erpc:call(A, yew_mnesia, put, [T, [both], 0]),
    Before = [{X, store_of(X, T)} || X <- Nodes],
    true = erpc:call(B, erlang, disconnect_node, [A]),
    [yew_cluster:wait(fun() -> erpc:call(X, mnesia, system_info, [running_db_nodes]) =:= [X] end, 10000, split)
     || X <- Nodes],
    ok = erpc:call(A, yew_mnesia, put, [T, [a_side], 1]),
    ok = erpc:call(B, yew_mnesia, put, [T, [b_side], 2]),
    true = erpc:call(B, net_kernel, connect_node, [A]),
    [yew_cluster:wait(fun() -> store_of(X, T) =/= S end, 10000, {reloaded, X}) || {X, S} <- Before],
    [?assertEqual({X, Keys}, {X, erpc:call(X, fun() -> ok = yew_mnesia:sync(T), yew_nif:children(yew_mnesia:store(T), []) end)})
     || {X, Keys} <- [{A, [a_side, both]}, {B, [b_side, both]}]],
    stopped = erpc:call(B, mnesia, stop, []),
    ok = erpc:call(B, mnesia, set_master_nodes, [[A]]),
    ok = erpc:call(B, mnesia, start, []),
    ok = erpc:call(B, mnesia, wait_for_tables, [[T], 30000]),
    assert_mirrors_equal_table(T, Nodes),
    ?assertEqual([a_side, both], erpc:call(B, fun() -> yew_nif:children(yew_mnesia:store(T), []) end)).

store_of(Node, T) ->
    erpc:call(Node, yew_mnesia, store, [T]).

%% Every node runs its own random sequence of puts, deletes, set_metas and
%% batches at the same time, on a small alphabet so that paths collide.
random_load(C) ->
    Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes),
    Seed = erlang:phash2(erlang:monotonic_time()),
    Self = self(),
    Workers = [spawn_link(X, fun() -> rand:seed(exsss, {Seed, I, 7}), Self ! {self(), random_ops(T, 250)} end)
               || {I, X} <- lists:zip(lists:seq(1, length(Nodes)), Nodes)],
    [receive {W, done} -> ok after 60000 -> error({worker_timeout, Seed}) end || W <- Workers],
    ?assert(length(erpc:call(hd(Nodes), mnesia, dirty_all_keys, [T])) > 0),
    assert_mirrors_equal_table(T, Nodes).

%% Each node writes the one node [{1}], as {1} or {1.0}, at the same time:
%% the writes wait for each other as writes of one record do (mnesia's
%% locks go by exact key), and every copy of the table ends the same.
equal_keys_writers(C) ->
    Nodes = yew_cluster:members(cluster(C)),
    T = new_table(Nodes, ram_copies),
    Self = self(),
    Writers = [spawn_link(X, fun() -> Self ! {self(), write_equal(T, K, 200)} end)
               || {X, K} <- lists:zip(Nodes, [{1}, {1.0}, {1}])],
    [receive {W, Result} -> ?assertEqual(done, Result) after 30000 -> error(writer_timeout) end || W <- Writers],
    assert_mirrors_equal_table(T, Nodes).

write_equal(_T, _K, 0) ->
    done;
write_equal(T, K, N) ->
    ok = yew_mnesia:put(T, [K], {node(), N}),
    write_equal(T, K, N - 1).

random_ops(_T, 0) ->
    done;
random_ops(T, N) ->
    _ = run_write(T, case rand:uniform(10) of
                         10 -> {batch, [random_op() || _ <- lists:seq(1, rand:uniform(5))]};
                         _ -> random_op()
                     end),
    random_ops(T, N - 1).

random_op() ->
    P = random_path(),
    case rand:uniform(8) of
        N when N =< 4 -> {put, P, rand:uniform(100)};
        N when N =< 6 -> {delete, P};
        7 -> {set_meta, P, {sort_order, pick([term, snmp, snmp_implied])}};
        8 -> {set_meta, P, {indexed, pick([true, false])}}
    end.

%% Keys that every sort order but none can place: tuples of integers and
%% binaries, and atoms; {1} and {1.0} are one key, written from several
%% nodes at once.
random_path() ->
    [pick([{1}, {1.0}, {2, <<"a">>}, {<<"b">>}, {<<"bb">>}, {3}, a, b]) || _ <- lists:seq(1, rand:uniform(3))].

pick(L) -> lists:nth(rand:uniform(length(L)), L).

%% ---------------------------------------------------------------------------
%% Helpers

%% A table with disc_copies (or Copies) on every node and a mirror on every
%% node.
new_table(Nodes) ->
    new_table(Nodes, disc_copies).

new_table(Nodes, Copies) ->
    T = list_to_atom("t" ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = erpc:call(hd(Nodes), yew_mnesia, create_table, [T, [{Copies, Nodes}]]),
    [{ok, _} = erpc:call(X, yew_mnesia, mirror, [T]) || X <- Nodes],
    T.

%% After sync on every node: the table is the same everywhere, and every
%% mirror's tree is the tree built from it.
assert_mirrors_equal_table(T, Nodes) ->
    [ok = erpc:call(X, yew_mnesia, sync, [T]) || X <- Nodes],
    Records = [{X, lists:sort(erpc:call(X, mnesia, dirty_select, [T, [{'_', [], ['$_']}]]))} || X <- Nodes],
    [{_, Expected} | _] = Records,
    [?assertEqual({X, Expected}, {X, R}) || {X, R} <- Records],
    Tree = tree_of(Expected),
    [?assertEqual({X, Tree}, {X, erpc:call(X, fun() -> yew_nif:to_term(yew_mnesia:store(T)) end)}) || X <- Nodes],
    ok.

%% The tree of a table's records, built with plain inserts, parents first.
tree_of(Records) ->
    R = yew_nif:new([]),
    ByDepth = lists:sort([{length(P), R0} || {yew_node, P, _, _, _} = R0 <- Records]),
    lists:foreach(fun({_, {yew_node, Top, Value, Order, _Indexed}}) ->
                          Path = lists:reverse(Top),
                          ok = case Value of
                                   {value, V} -> yew_nif:insert(R, Path, V);
                                   undefined -> yew_nif:insert(R, Path)
                               end,
                          ok = yew_nif:set_meta(R, Path, Order, sort_order)
                  end, ByDepth),
    yew_nif:to_term(R).

%% A process on Node that writes [I, rows] = I for I = 1, 2, ... until
%% stopped; it answers with the keys whose writes returned ok.
start_writer(Node, T) ->
    Self = self(),
    spawn_link(Node, fun() -> write_rows(T, Self, 1) end).

write_rows(T, Parent, I) ->
    receive
        {stop, Parent} -> Parent ! {self(), lists:seq(1, I - 1)}
    after 0 ->
        ok = yew_mnesia:put(T, [I, rows], I),
        write_rows(T, Parent, I + 1)
    end.

stop_writer(W) ->
    W ! {stop, self()},
    receive {W, Written} -> Written after 30000 -> error(writer_timeout) end.

rows(Node, T) ->
    erpc:call(Node, mnesia, table_info, [T, size]).

wait_rows(Node, T, N) ->
    yew_cluster:wait(fun() -> rows(Node, T) >= N end, 30000, {rows, N}).

%% The cases that restart a node hand the new cluster record (the peer's
%% new controlling process) on to the later ones and to the clean-up, in a
%% persistent term for the length of the run.
update_cluster(C) ->
    persistent_term:put({?MODULE, cluster}, C).

cluster(C) ->
    persistent_term:get({?MODULE, cluster}, C).

readme_examples() ->
    Source = proplists:get_value(source, yew_mnesia:module_info(compile)),
    {ok, Bin} = file:read_file(filename:join(filename:dirname(filename:dirname(Source)), "README.md")),
    {match, Found} = re:run(Bin, "```erl\n(.*?)```\n", [global, dotall, {capture, [1], list}]),
    [Text || [Text] <- Found].

%% Runs one example on Node with T bound to a fresh table that has a copy
%% there (unless the example creates T itself); drops the table after.
run_example(Node, Label, Text) ->
    T = list_to_atom("ex" ++ integer_to_list(erlang:unique_integer([positive]))),
    _ = string:find(Text, "create_table(T,") =:= nomatch andalso
        (ok = erpc:call(Node, yew_mnesia, create_table, [T, [{ram_copies, [Node]}]])),
    {ok, Tokens, _} = erl_scan:string(Text),
    {ok, Exprs} = erl_parse:parse_exprs(Tokens),
    Result = erpc:call(Node, fun() -> catch erl_eval:exprs(Exprs, erl_eval:add_binding('T', T, erl_eval:new_bindings())) end),
    _ = erpc:call(Node, yew_mnesia, stop_mirror, [T]),
    _ = erpc:call(Node, mnesia, delete_table, [T]),
    ?assertMatch({_, {value, _, _}}, {Label, Result}).
