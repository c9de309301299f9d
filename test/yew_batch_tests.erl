%% batch/2 and put/3: writes applied under one hold of the store's lock.
-module(yew_batch_tests).
-include_lib("eunit/include/eunit.hrl").

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

%% The single call an operation stands for; a badarg it raises is the
%% batch's `badarg' in its place.
single(T, Op) ->
    [Name | Args] = tuple_to_list(Op),
    try apply(yew_nif, Name, [T | Args])
    catch error:badarg -> badarg
    end.

fixture(Opts) ->
    R = yew_nif:new(Opts),
    ok = yew_nif:insertr(R, [x, b, a]),
    ok = yew_nif:insert(R, [t, a], {1, 2, 3}),
    ok = yew_nif:insert(R, [l]),
    ok = yew_nif:set_meta(R, [l], none, sort_order),
    R.

key() -> lists:nth(rand:uniform(6), [a, b, x, t, l, {1, <<"k">>}]).
path() -> [key() || _ <- lists:seq(1, rand:uniform(4) - 1)].
value() -> lists:nth(rand:uniform(5), [1, {p, q}, "str", {1, 2, 3}, lists:seq(1, 20)]).

random_op() ->
    case rand:uniform(8) of
        1 -> {insert, [key() | path()]};
        2 -> {insert, [key() | path()], value()};
        3 -> {insertr, path()};
        4 -> {put, path(), value()};
        5 -> {set, path(), value()};
        6 -> {set_element, path(), rand:uniform(4), value()};
        7 -> {delete, [key() | path()]};
        8 -> {delete, path()}   % now and then the whole tree, through a store
    end.

%% Random batches against a twin store that gets the same operations as
%% single calls: the same results, trees, counters and cursor positions.
%% Through a cursor too, where each path starts at the cursor's node.
same_as_single_calls_test_() -> per_store_kind(fun twins/2).

%% A test for each kind of store, through the store and through a cursor.
per_store_kind(Test) ->
    [{lists:flatten(io_lib:format("~p ~p", [Opts, Via])), {timeout, 60, fun() -> Test(Opts, Via) end}}
     || Opts <- [[], [{allocator, chunk}, {default_term, {0, 0}}], [{allocator, heap}, {auto_index, 32}]],
        Via <- [store, cursor]].

%% The store, or a cursor on [a] in it.
target(R, store) -> R;
target(R, cursor) -> C = yew_nif:cursor(R), ok = yew_nif:cursor_path(C, [a]), C.

twins(Opts, Via) ->
    rand:seed(exsss, erlang:phash2({Opts, Via})),
    A = fixture(Opts),
    B = fixture(Opts),
    TA = target(A, Via),
    TB = target(B, Via),
    [begin
         Ops = [random_op() || _ <- lists:seq(1, rand:uniform(12))],
         ?assertEqual([single(TB, Op) || Op <- Ops], yew_nif:batch(TA, Ops)),
         ?assertEqual(yew_nif:to_term(B), yew_nif:to_term(A)),
         ?assertEqual(yew_test_lib:counters(B), yew_test_lib:counters(A)),
         Via =:= cursor andalso ?assertEqual(yew_nif:cursor_path(TB), yew_nif:cursor_path(TA))
     end || _ <- lists:seq(1, 300)].

%% All or none: random batches on one store, and the same batches through
%% batch/2 on a twin. When the twin gives only ok, so does the batch and the
%% stores agree; otherwise the batch names the twin's first other result and
%% leaves its store, counters and cursor (its cache too) exactly as before.
%% The twin, changed in part, is then made again from the batches that were
%% applied.
all_or_none_test_() -> per_store_kind(fun all_or_none/2).

all_or_none(Opts, Via) ->
    rand:seed(exsss, erlang:phash2({Opts, Via, all})),
    Twin = fun(Applied) ->
                   RB = fixture(Opts),
                   TB = target(RB, Via),
                   [_ = yew_nif:batch(TB, Ops) || Ops <- lists:reverse(Applied)],
                   {RB, TB}
           end,
    TA = target(A = fixture(Opts), Via),
    State = fun() -> {yew_test_lib:snapshot(A), Via =:= cursor andalso
                                                   {yew_nif:cursor_path(TA), yew_nif:cursor_cache(TA)}}
            end,
    lists:foldl(
      fun(_, {{RB, TB}, Applied}) ->
              Ops = [random_op() || _ <- lists:seq(1, rand:uniform(5))],
              Before = State(),
              Got = yew_nif:batch(TA, Ops, [all_or_none]),
              Plain = yew_nif:batch(TB, Ops),
              case lists:splitwith(fun(R) -> R =:= ok end, Plain) of
                  {_, []} ->
                      ?assertEqual(ok, Got),
                      ?assertEqual(yew_test_lib:snapshot(RB), yew_test_lib:snapshot(A)),
                      {{RB, TB}, [Ops | Applied]};
                  {Oks, [Reason | _]} ->
                      I = length(Oks) + 1,
                      ?assertEqual({error, {I, lists:nth(I, Ops), Reason}}, Got),
                      ?assertEqual(Before, State()),
                      {Twin(Applied), Applied}
              end
      end, {Twin([]), []}, lists:seq(1, 300)),
    yew_test_lib:assert_unlocked(A).

%% Batches that make a node and then its children, or delete one and then
%% use it, judged op by op on the store as the ops before leave it.
all_or_none_cases_test_() ->
    Cases = [{[{insert, [r]}, {insert, [c, r], 1}, {set_element, [c, r], 1, x}], {error, {3, badarg}}},
             {[{insert, [r]}, {insert, [c, r], {1}}, {set_element, [c, r], 1, x}], ok},
             {[{delete, [t, a]}, {insert, [t, a]}, {set, [t, a], 1}], ok},
             {[{delete, [b, a]}, {set, [x, b, a], 1}], {error, {2, not_found}}},
             {[{delete, [b, a]}, {put, [x, b, a], 1}, {set, [x, b, a], 2}], ok},
             {[{delete, []}, {set, [t, a], 1}], {error, {2, not_found}}},
             {[{delete, []}, {insert, [k], v}, {delete, [k]}, {delete, [k]}], {error, {4, not_found}}},
             {[{set_element, [t, a], 3, z}, {set, [t, a], "ab"}, {set_element, [t, a], 1, z}], {error, {3, badarg}}},
             {[{insertr, [q, p]}, {insert, [r, q, p]}, {delete, [p]}, {insert, [s, q, p]}], {error, {4, not_found}}},
             {[{set, [nothing], 1}], {error, {1, not_found}}},
             {[], ok}],
    [{lists:flatten(io_lib:format("~p", [Ops])),
      fun() ->
              R = fixture([{allocator, chunk}]),
              Twin = fixture([{allocator, chunk}]),
              Before = yew_test_lib:snapshot(R),
              Plain = yew_nif:batch(Twin, Ops),
              case Expected of
                  ok ->
                      ?assertEqual(lists:duplicate(length(Ops), ok), Plain),
                      ?assertEqual(ok, yew_nif:batch(R, Ops, [all_or_none])),
                      ?assertEqual(yew_test_lib:snapshot(Twin), yew_test_lib:snapshot(R));
                  {error, {I, Reason}} ->
                      ?assertEqual(Reason, lists:nth(I, Plain)),
                      ?assertEqual({error, {I, lists:nth(I, Ops), Reason}}, yew_nif:batch(R, Ops, [all_or_none])),
                      ?assertEqual(Before, yew_test_lib:snapshot(R))
              end
      end} || {Ops, Expected} <- Cases].

%% Through a cursor: its node deleted by the empty path, later ops through
%% it fail; on the top node a whole-tree delete keeps it.
all_or_none_cursor_test() ->
    R = fixture([]),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [b, a]),
    Cache = yew_nif:cursor_cache(C),
    ?assertEqual({error, {2, {set, [x], 1}, not_found}}, yew_nif:batch(C, [{delete, []}, {set, [x], 1}], [all_or_none])),
    ?assertEqual({error, {2, {put, [], 1}, not_found}}, yew_nif:batch(C, [{delete, []}, {put, [], 1}], [all_or_none])),
    ?assertEqual({[b, a], Cache}, {yew_nif:cursor_path(C), yew_nif:cursor_cache(C)}),
    ?assertEqual(ok, yew_nif:batch(C, [{insert, [], v}, {delete, [x]}, {delete, []}, {insertr, [y]}], [all_or_none])),
    ?assertNot(yew_nif:is_valid(C)),
    T = yew_nif:cursor(R),
    ?assertEqual(ok, yew_nif:batch(T, [{delete, []}, {put, [k], 1}, {set, [k], 2}], [all_or_none])),
    ?assertEqual({root, [], [{k, [], [], 2}]}, yew_nif:to_term(R)).

%% Long batches run on a dirty scheduler; one that fails on its last op
%% applies none of its 20,000 others.
all_or_none_long_test() ->
    R = yew_nif:new([]),
    Ops = [{put, [I, row], I} || I <- lists:seq(1, 20000)],
    Bad = {set, [0, row], x},
    ?assertEqual({error, {20001, Bad, not_found}}, yew_nif:batch(R, Ops ++ [Bad], [all_or_none])),
    ?assertEqual({root, [], []}, yew_nif:to_term(R)),
    ?assertEqual(ok, yew_nif:batch(R, Ops ++ [{delete, [I, row]} || I <- lists:seq(1, 19990)], [all_or_none])),
    ?assertEqual(lists:seq(19991, 20000), yew_nif:children(R, [row])).

%% An operation refused on its arguments alone: badarg, and none of the
%% batch's operations is applied, wherever the bad one stands.
malformed_test_() ->
    Good = [{put, [n, m], 1}, {set, [t, a], 2}, {delete, [x, b, a]}],
    BadOps = [{insert, []}, {insert, [a] ++ improper}, {set, [a]}, {set, [a], 1, 2}, {put, [a]},
              {set_element, [t, a], 0, x}, {set_element, [t, a], 1.0, x}, {set_element, [t, a], 1 bsl 40, x},
              {delete, [a], x}, {delete, a}, {frob, [a]}, {"insert", [a]}, insert, [], {}, {insert}],
    [{lists:flatten(io_lib:format("~p at ~p", [Bad, At])),
      fun() ->
              R = fixture([]),
              Before = yew_test_lib:snapshot(R),
              Ops = lists:sublist(Good, At) ++ [Bad | lists:nthtail(At, Good)],
              ?assertError(badarg, yew_nif:batch(R, Ops)),
              ?assertEqual(Before, yew_test_lib:snapshot(R)),
              yew_test_lib:assert_unlocked(R)
      end} || Bad <- BadOps, At <- [0, 3]] ++
    [?_assertError(badarg, yew_nif:batch(T, Ops))
     || {T, Ops} <- [{foo, []}, {make_ref(), [{insertr, [a]}]}, {fixture([]), [{insertr, [a]} | tail]},
                     {fixture([]), {insertr, [a]}}]] ++
    [?_assertError(badarg, yew_nif:batch(fixture([]), [{insertr, [a]}], Opts))
     || Opts <- [all_or_none, [all_or_none | x], [atomic], [{all_or_none, true}]]].

%% Through a cursor the empty path names the cursor's node, so {insert, []}
%% is an operation there.
cursor_empty_path_test() ->
    R = fixture([]),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [b, a]),
    ?assertEqual([ok, ok, ok], yew_nif:batch(C, [{insert, [], v}, {put, [y], 1}, {set, [x], 2}])),
    ?assertEqual({b, [], [{x, [], [], 2}, {y, [], [], 1}], v}, yew_nif:to_term(R, [b, a])).

%% A set_element that finds no element changes nothing, and the others are
%% applied.
element_failure_test() ->
    R = fixture([]),
    ?assertEqual([ok, badarg, badarg, ok, not_found],
                 yew_nif:batch(R, [{set_element, [t, a], 3, z}, {set_element, [t, a], 4, z},
                                   {set_element, [a], 1, z}, {set_element, [t, a], 1, y},
                                   {set_element, [q], 1, z}])),
    ?assertEqual({ok, {y, 2, z}}, yew_nif:lookup(R, [t, a])).

%% Whole-tree deletes inside a batch, with terms stored before, between and
%% after them (each delete lets go of an environment).
whole_tree_deletes_test() ->
    R = fixture([{default_term, {d}}]),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [x, b, a]),
    Ops = [{put, [k], <<"before">>}, {delete, []}, {put, [k], <<"between">>}, {delete, []},
           {put, [j, k], "after"}],
    ?assertEqual([ok, ok, ok, ok, ok], yew_nif:batch(R, Ops)),
    ?assertEqual({root, [], [{k, [], [{j, [], [], "after"}], {d}}], {d}}, yew_nif:to_term(R)),
    ?assertNot(yew_nif:is_valid(C)),
    ok = yew_nif:gc(R),
    ?assertEqual({ok, "after"}, yew_nif:lookup(R, [j, k])).

%% A batch long enough to leave the normal scheduler.
long_batch_test() ->
    R = yew_nif:new([]),
    N = 20000,
    Ops = [{put, [I rem 100, row], I} || I <- lists:seq(1, N)] ++ [{delete, [I, row]} || I <- lists:seq(0, 49)],
    Results = yew_nif:batch(R, Ops),
    ?assertEqual(lists:duplicate(N + 50, ok), Results),
    ?assertEqual(lists:seq(50, 99), yew_nif:children(R, [row])),
    ?assertEqual({ok, N - 1}, yew_nif:lookup(R, [99, row])).

%% One writer updates two keys together in batches while readers dump the
%% subtree: no reader ever sees one key changed without the other. (With
%% two single set/3 calls instead, thousands of the dumps are torn.)
no_torn_reads_test_() ->
    [{timeout, 60, fun() -> ?assertMatch({0, Dumps} when Dumps >= 200000, torn_reads(How)) end}
     || How <- [batch, all_or_none]].

%% {Torn, Dumps}: 100 readers dump the subtree until the writer has made
%% 2,000 updates of both keys and each reader has made 2,000 dumps.
torn_reads(How) ->
    R = yew_nif:new([]),
    [ok, ok] = yew_nif:batch(R, [{put, [version, config], 0}, {put, [port, config], 0}]),
    Done = atomics:new(1, []),
    Self = self(),
    Writer = spawn_link(fun() -> write_loop(R, How, Done, 1), Self ! {written, self()} end),
    Readers = [spawn_link(fun() -> Self ! {read, self(), read_loop(R, Done, 0, 0)} end) || _ <- lists:seq(1, 100)],
    receive {written, Writer} -> ok end,
    lists:foldl(fun(P, {T, D}) -> receive {read, P, {T1, D1}} -> {T + T1, D + D1} end end, {0, 0}, Readers).

write_loop(_, _, Done, 2001) -> atomics:put(Done, 1, 1);
write_loop(R, batch, Done, N) ->
    [ok, ok] = yew_nif:batch(R, [{set, [version, config], N}, {set, [port, config], N}]),
    write_loop(R, batch, Done, N + 1);
%% A batch that fails on its last op, then one that succeeds.
write_loop(R, all_or_none, Done, N) ->
    Op = {set, [nothing, config], 0},
    {error, {2, Op, not_found}} = yew_nif:batch(R, [{set, [version, config], -N}, Op], [all_or_none]),
    ok = yew_nif:batch(R, [{set, [version, config], N}, {set, [port, config], N}], [all_or_none]),
    write_loop(R, all_or_none, Done, N + 1);
write_loop(R, single, Done, N) ->
    ok = yew_nif:set(R, [version, config], N),
    ok = yew_nif:set(R, [port, config], N),
    write_loop(R, single, Done, N + 1).

read_loop(R, Done, Torn0, Dumps0) ->
    {config, [], [{port, [], [], P}, {version, [], [], V}]} = yew_nif:to_term(R, [config]),
    Torn = Torn0 + case P =:= V of true -> 0; false -> 1 end,
    Dumps = Dumps0 + 1,
    case Dumps >= 2000 andalso atomics:get(Done, 1) =:= 1 of
        true -> {Torn, Dumps};
        false -> read_loop(R, Done, Torn, Dumps)
    end.

%% put/3: the missing ancestors, then the value, as insertr/2 and set/3.
put_test_() ->
    [{"creates ancestors and stores",
      fun() ->
              R = yew_nif:new([]),
              ?assertEqual(ok, yew_nif:put(R, [c, b, a], {v})),
              ?assertEqual(4, info(R, node_count)),
              ?assertEqual({a, [], [{b, [], [{c, [], [], {v}}]}]}, yew_nif:to_term(R, [a])),
              ?assertEqual(ok, yew_nif:put(R, [b, a], 1)),
              ?assertEqual(ok, yew_nif:put(R, [c, b, a], w)),
              ?assertEqual(4, info(R, node_count)),
              ?assertEqual({a, [], [{b, [], [{c, [], [], w}], 1}]}, yew_nif:to_term(R, [a])),
              ?assertEqual(ok, yew_nif:put(R, [], top)),
              ?assertEqual({ok, top}, yew_nif:lookup(R))
      end},
     {"same as insertr and set",
      fun() ->
              Opts = [{default_term, {0, 0}}, {allocator, chunk}],
              A = yew_nif:new(Opts),
              B = yew_nif:new(Opts),
              Paths = [[c, b, a], [b, a], [d, a], [{1}, d, a], [], [e]],
              [begin
                   ok = yew_nif:put(A, P, {P}),
                   ok = yew_nif:insertr(B, P),
                   ok = yew_nif:set(B, P, {P})
               end || P <- Paths],
              ?assertEqual(yew_nif:to_term(B), yew_nif:to_term(A)),
              ?assertEqual(yew_test_lib:counters(B), yew_test_lib:counters(A))
      end},
     {"through a cursor",
      fun() ->
              R = yew_nif:new([]),
              ok = yew_nif:insertr(R, [b, a]),
              C = yew_nif:cursor(R),
              ok = yew_nif:cursor_path(C, [b, a]),
              ?assertEqual(ok, yew_nif:put(C, [y, x], 1)),
              ?assertEqual(ok, yew_nif:put(C, [], 2)),
              ?assertEqual({b, [], [{x, [], [{y, [], [], 1}]}], 2}, yew_nif:to_term(R, [b, a])),
              ?assertEqual([x, b, a], yew_nif:cursor_cache(C) -- [y]),
              ok = yew_nif:delete(R, [a]),
              Before = yew_test_lib:snapshot(R),
              ?assertEqual(not_found, yew_nif:put(C, [z], 1)),
              ?assertEqual(Before, yew_test_lib:snapshot(R))
      end},
     {"bad arguments",
      [?_assertError(badarg, yew_nif:put(T, P, 1))
       || {T, P} <- [{foo, [a]}, {make_ref(), []}, {yew_nif:new([]), [a | b]}, {yew_nif:new([]), a}]]}].
