%% Folds, selects, counts, select-deletes and subtree sizes of the yew
%% module: their results against the children they walk, against ETS for
%% the same objects, and while the tree changes under them.
-module(yew_fold_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-define(Y, yew_nif).

%% top
%% ├── cfg                (term order)
%% │   ├── 1 = one
%% │   ├── a = {1, 2}
%% │   │   └── x = 5
%% │   ├── b              (no value)
%% │   └── c = 3
%% └── empty
fixture() ->
    R = ?Y:new([]),
    ok = ?Y:insert(R, [cfg]),
    ok = ?Y:insert(R, [a, cfg], {1, 2}),
    ok = ?Y:insert(R, [x, a, cfg], 5),
    ok = ?Y:insert(R, [c, cfg], 3),
    ok = ?Y:insert(R, [b, cfg]),
    ok = ?Y:insert(R, [1, cfg], one),
    ok = ?Y:insert(R, [empty]),
    R.

objects(T, Path) ->
    case yew:fold(fun(O, Acc) -> [O | Acc] end, [], T, Path) of
        not_found -> not_found;
        L -> lists:reverse(L)
    end.

try_call(F) ->
    try F() catch error:badarg -> badarg end.

%% {Call, Result} on the fixture.
results_test_() ->
    R = fixture(),
    All = [{'_', [], ['$_']}],
    Cases =
        [{fun() -> objects(R, [cfg]) end, [{1, one}, {a, {1, 2}}, {b}, {c, 3}]},
         {fun() -> objects(R, [a, cfg]) end, [{x, 5}]},
         {fun() -> objects(R, [empty]) end, []},
         {fun() -> objects(R, [x, a, cfg]) end, []},
         {fun() -> objects(R, []) end, [{cfg}, {empty}]},
         {fun() -> objects(R, [nosuch]) end, not_found},
         {fun() -> objects(R, [b, nosuch]) end, not_found},
         {fun() -> yew:select(R, [cfg], All) end, [{1, one}, {a, {1, 2}}, {b}, {c, 3}]},
         %% a head of arity 2 passes the child without a value over
         {fun() -> yew:select(R, [cfg], [{{'$1', '_'}, [], ['$1']}]) end, [1, a, c]},
         {fun() -> yew:select(R, [cfg], [{{'$1'}, [], ['$1']}]) end, [b]},
         {fun() -> yew:select(R, [cfg], [{{'$1', '$2'}, [{is_integer, '$2'}], [{{'$2', '$1'}}]}]) end,
          [{3, c}]},
         %% the first clause that matches gives the result
         {fun() -> yew:select(R, [cfg], [{{'$1', {'_', '_'}}, [], [pair]}, {{'$1', '_'}, [], ['$1']}]) end,
          [1, pair, c]},
         {fun() -> yew:select(R, [cfg], []) end, []},
         {fun() -> yew:select(R, [empty], All) end, []},
         {fun() -> yew:select(R, [nosuch], All) end, not_found},
         {fun() -> yew:select_count(R, [cfg], [{'_', [], [true]}]) end, 4},
         %% only the result true counts
         {fun() -> yew:select_count(R, [cfg], [{'_', [], ['$_']}]) end, 0},
         {fun() -> yew:select_count(R, [cfg], [{{'_', '$1'}, [{is_atom, '$1'}], [true]}]) end, 1},
         {fun() -> yew:select_count(R, [nosuch], [{'_', [], [true]}]) end, not_found},
         {fun() -> yew:select_delete(R, [nosuch], [{'_', [], [true]}]) end, not_found},
         {fun() -> yew:size(R, []) end, 8},
         {fun() -> yew:size(R, [cfg]) end, 6},
         {fun() -> yew:size(R, [a, cfg]) end, 2},
         {fun() -> yew:size(R, [b, cfg]) end, 1},
         {fun() -> yew:size(R, [nosuch]) end, not_found},
         %% malformed arguments
         {fun() -> yew:fold(fun(_, A) -> A end, 0, not_a_store, []) end, badarg},
         {fun() -> yew:fold(fun(_, A) -> A end, 0, R, [cfg | improper]) end, badarg},
         {fun() -> yew:fold(fun(_, A) -> A end, 0, R, cfg) end, badarg},
         {fun() -> yew:fold(fun(A) -> A end, 0, R, [cfg]) end, badarg},
         {fun() -> yew:fold(not_a_fun, 0, R, [cfg]) end, badarg},
         {fun() -> yew:select(R, [cfg], not_a_match_spec) end, badarg},
         {fun() -> yew:select(R, [cfg], [{'_', [], ['$_']} | improper]) end, badarg},
         {fun() -> yew:select(R, [cfg], [{'_', [{bad_guard, '$1'}], [true]}]) end, badarg},
         {fun() -> yew:select_count(R, [cfg], [{'_'}]) end, badarg},
         {fun() -> yew:select_delete(R, [cfg], [{'_', [], [true]}, x]) end, badarg},
         %% a bad match_spec is refused even for a missing node
         {fun() -> yew:select(R, [nosuch], bad) end, badarg},
         {fun() -> yew:select(make_ref(), [cfg], All) end, badarg},
         {fun() -> yew:size(R, [a | cfg]) end, badarg},
         {fun() -> yew:size(self(), []) end, badarg}],
    [{lists:flatten(io_lib:format("case ~b", [N])), ?_assertEqual(Expected, try_call(F))}
     || {N, {F, Expected}} <- lists:zip(lists:seq(1, length(Cases)), Cases)].

%% Through a cursor the path starts at the cursor's node; a cursor that has
%% lost its position finds no node. The caller's cursor does not move.
cursor_target_test() ->
    R = fixture(),
    C = ?Y:cursor(R),
    ok = ?Y:cursor_path(C, [cfg]),
    ?assertEqual([{x, 5}], objects(C, [a])),
    ?assertEqual([{1, one}, {a, {1, 2}}, {b}, {c, 3}], objects(C, [])),
    ?assertEqual(6, yew:size(C, [])),
    ?assertEqual(1, yew:select_count(C, [a], [{'_', [], [true]}])),
    ?assertEqual([cfg], ?Y:cursor_path(C)),
    ok = ?Y:cursor_path(C, [x, a, cfg]),
    ok = ?Y:delete(R, [a, cfg]),
    ?assertEqual(not_found, objects(C, [])),
    ?assertEqual(not_found, yew:size(C, [])),
    ?assertEqual(not_found, yew:select(C, [], [{'_', [], ['$_']}])),
    ?assertEqual(badarg, try_call(fun() -> yew:size(C, [a | b]) end)).

%% Every sort order: the walk gives the children in the order children/2
%% lists them.
orders_test() ->
    Keys = [{<<"b">>, 2}, {<<"ab">>, 1}, {<<"a">>, 10}, {<<"a">>, 9}, 7, x],
    [begin
         R = ?Y:new([]),
         ok = ?Y:insert(R, [t]),
         ok = ?Y:set_meta(R, [t], Order, sort_order),
         [ok = ?Y:insert(R, [K, t], {v, K}) || K <- Keys],
         Children = ?Y:children(R, [t]),
         ?assertEqual({Order, [{K, {v, K}} || K <- Children]}, {Order, objects(R, [t])}),
         ?assertEqual({Order, Children}, {Order, yew:select(R, [t], [{{'$1', '_'}, [], ['$1']}])})
     end || Order <- [term, none, snmp, snmp_implied]].

%% select_delete removes the matching children with their subtrees and
%% nothing else; the store's node count agrees.
select_delete_test() ->
    R = fixture(),
    Before = proplists:get_value(node_count, ?Y:info(R)),
    %% a (with its child x) and c have values that are not atoms
    ?assertEqual(2, yew:select_delete(R, [cfg], [{{'_', '$1'}, [{'not', {is_atom, '$1'}}], [true]}])),
    ?assertEqual([1, b], ?Y:children(R, [cfg])),
    ?assertEqual(Before - 3, proplists:get_value(node_count, ?Y:info(R))),
    ?assertEqual(0, yew:select_delete(R, [cfg], [{'_', [], [false]}])),
    ?assertEqual(2, yew:select_delete(R, [cfg], [{'_', [], [true]}])),
    ?assertEqual([], ?Y:children(R, [cfg])).

%% select_delete of every child, on a node large enough that a search from
%% the first child at each step would show, under each order.
select_delete_all_test_() ->
    {timeout, 60,
     fun() ->
             N = 20000,
             [begin
                  R = ?Y:new([{auto_index, 64}]),
                  ok = ?Y:insert(R, [t]),
                  ok = ?Y:set_meta(R, [t], Order, sort_order),
                  [ok = ?Y:insert(R, [{I}, t], I) || I <- lists:seq(1, N)],
                  ?assertEqual({Order, N div 2},
                               {Order, yew:select_delete(R, [t], [{{'_', '$1'}, [{'=:=', {'rem', '$1', 2}, 0}], [true]}])}),
                  ?assertEqual([{I} || I <- lists:seq(1, N, 2)], ?Y:children(R, [t])),
                  ?assertEqual(N div 2, yew:select_delete(R, [t], [{'_', [], [true]}])),
                  ?assertEqual(0, ?Y:num_children(R, [t]))
              end || Order <- [term, none, snmp]]
     end}.

%% ---------------------------------------------------------------------------
%% Changes made by the fold's own fun

%% Under each order, a fun that deletes the child it is given, the one after
%% it, or inserts new children.
fun_changes_tree_test() ->
    [fun_changes_tree(Order) || Order <- [term, none, snmp]].

fun_changes_tree(Order) ->
    New = fun() ->
                  R = ?Y:new([]),
                  ok = ?Y:insert(R, [t]),
                  ok = ?Y:set_meta(R, [t], Order, sort_order),
                  [ok = ?Y:insert(R, [{I}, t], I) || I <- lists:seq(1, 40)],
                  R
          end,
    Keys = [{I} || I <- lists:seq(1, 40)],
    %% deleting the current child: every child is still seen once
    R1 = New(),
    Seen1 = yew:fold(fun({K, _}, Acc) -> ok = ?Y:delete(R1, [K, t]), [K | Acc] end, [], R1, [t]),
    ?assertEqual({Order, Keys}, {Order, lists:reverse(Seen1)}),
    ?assertEqual(0, ?Y:num_children(R1, [t])),
    %% deleting the child after the current one: every other child is seen
    R2 = New(),
    Seen2 = yew:fold(fun({{I} = K, _}, Acc) -> _ = ?Y:delete(R2, [{I + 1}, t]), [K | Acc] end,
                     [], R2, [t]),
    ?assertEqual({Order, [{I} || I <- lists:seq(1, 40, 2)]}, {Order, lists:reverse(Seen2)}),
    %% deleting the current child and the next: every other child is seen,
    %% though nothing the walk saw is left to go on from
    R5 = New(),
    Seen5 = yew:fold(fun({{I} = K, _}, Acc) ->
                             ok = ?Y:delete(R5, [K, t]),
                             _ = ?Y:delete(R5, [{I + 1}, t]),
                             [K | Acc]
                     end, [], R5, [t]),
    ?assertEqual({Order, [{I} || I <- lists:seq(1, 40, 2)]}, {Order, lists:reverse(Seen5)}),
    ?assertEqual(0, ?Y:num_children(R5, [t])),
    %% inserting children: a key already passed is never seen (again)
    R3 = New(),
    Seen3 = yew:fold(fun({{I} = K, _}, Acc) ->
                             ok = ?Y:insert(R3, [{-I}, t], new),
                             [K | Acc]
                     end, [], R3, [t]),
    Expected3 = case Order of
                    none -> Keys ++ [{-I} || I <- lists:seq(1, 40)];   % linked last, seen
                    _ -> Keys                                         % sorted first, not seen
                end,
    ?assertEqual({Order, Expected3}, {Order, lists:reverse(Seen3)}),
    %% deleting the node itself ends the fold
    R4 = New(),
    Seen4 = yew:fold(fun({{3} = K, _}, Acc) -> ok = ?Y:delete(R4, [t]), [K | Acc];
                        ({K, _}, Acc) -> [K | Acc]
                     end, [], R4, [t]),
    ?assertEqual({Order, [{1}, {2}, {3}]}, {Order, lists:reverse(Seen4)}).

%% Under the order none, when the current child and the children just
%% before it are gone, the walk goes on after the newest seen child left.
none_order_recovery_test() ->
    R = ?Y:new([]),
    ok = ?Y:insert(R, [t]),
    ok = ?Y:set_meta(R, [t], none, sort_order),
    [ok = ?Y:insert(R, [K, t]) || K <- [e, d, c, b, a]],
    Seen = yew:fold(fun({c} = O, Acc) ->
                            ok = ?Y:delete(R, [c, t]),
                            ok = ?Y:delete(R, [b, t]),   % the child to be visited next
                            [O | Acc];
                       ({d} = O, Acc) ->
                            ok = ?Y:delete(R, [d, t]),
                            [O | Acc];
                       (O, Acc) -> [O | Acc]
                    end, [], R, [t]),
    ?assertEqual([{e}, {d}, {c}, {a}], lists:reverse(Seen)).

%% ---------------------------------------------------------------------------
%% Other processes changing the tree during walks

%% A writer inserts and deletes random rows while readers fold: under a
%% sorted order each fold sees keys in strictly ascending order, and every
%% row that was there for the whole fold.
concurrent_writers_test_() ->
    {timeout, 60, fun concurrent_writers/0}.

concurrent_writers() ->
    [concurrent_writers(Order) || Order <- [term, snmp, none]].

concurrent_writers(Order) ->
    R = ?Y:new([{auto_index, 32}]),
    ok = ?Y:insert(R, [t]),
    ok = ?Y:set_meta(R, [t], Order, sort_order),
    Stable = [{2 * I} || I <- lists:seq(1, 300)],
    [ok = ?Y:insert(R, [K, t], stable) || K <- Stable],
    Stop = atomics:new(1, []),
    Writer = spawn_link(fun() -> churn(R, Stop) end),
    Folds = [begin
                 Seen = lists:reverse(yew:fold(fun({K, _}, Acc) -> [K | Acc] end, [], R, [t])),
                 case Order of
                     %% a key deleted and inserted again is a new child, linked last
                     none -> ok;
                     _ -> ?assertEqual({Order, Seen}, {Order, lists:usort(fun(A, B) -> ?Y:cmp_keys(Order, A, B) =< 0 end, Seen)})
                 end,
                 ?assertEqual([], Stable -- Seen),
                 length(Seen)
             end || _ <- lists:seq(1, 30)],
    atomics:put(Stop, 1, 1),
    unlink(Writer),
    ?assert(lists:max(Folds) > 300),
    ok.

churn(R, Stop) ->
    case atomics:get(Stop, 1) of
        1 -> ok;
        0 ->
            K = {2 * rand:uniform(300) + 1},
            _ = case rand:uniform(2) of
                    1 -> ?Y:insert(R, [K, t], churn);
                    2 -> ?Y:delete(R, [K, t])
                end,
            churn(R, Stop)
    end.

%% ---------------------------------------------------------------------------
%% Deep trees

%% Nodes below the levels a cursor caches are walked all the same.
deep_node_test() ->
    R = ?Y:new([]),
    Deep = [K || K <- lists:seq(40, 1, -1)],
    ok = ?Y:insertr(R, Deep),
    [ok = ?Y:insert(R, [{child, I} | Deep], I) || I <- lists:seq(1, 50)],
    Expected = [{{child, I}, I} || I <- lists:seq(1, 50)],
    ?assertEqual(Expected, objects(R, Deep)),
    ?assertEqual(51, yew:size(R, Deep)),
    ?assertEqual(40 + 50 + 1, yew:size(R, [])),
    ?assertEqual(25, yew:select_delete(R, Deep, [{{'_', '$1'}, [{'>', '$1', 25}], [true]}])),
    ?assertEqual(lists:sublist(Expected, 25), objects(R, Deep)),
    C = ?Y:cursor(R),
    ok = ?Y:cursor_path(C, lists:nthtail(30, Deep)),
    ?assertEqual(lists:sublist(Expected, 25), objects(C, lists:sublist(Deep, 30))).

%% A chain thousands of levels deep, and a wide tree: size agrees with the
%% nodes of to_term/2.
size_test_() ->
    {timeout, 60,
     fun() ->
             R = ?Y:new([]),
             Chain = lists:seq(1, 3000),
             ok = ?Y:insertr(R, lists:reverse(Chain)),
             ?assertEqual(3001, yew:size(R, [])),
             ?assertEqual(2001, yew:size(R, lists:reverse(lists:seq(1, 1000)))),
             W = ?Y:new([]),
             [ok = ?Y:insertr(W, [rand:uniform(5) || _ <- lists:seq(1, rand:uniform(8))])
              || _ <- lists:seq(1, 500)],
             ?assertEqual(count(?Y:to_term(W)), yew:size(W, [])),
             ?assertEqual(count(?Y:to_term(W)), yew:size(?Y:cursor(W), [])),   % walked
             [?assertEqual(count(?Y:to_term(W, [K])), yew:size(W, [K]))
              || K <- ?Y:children(W, [])]
     end}.

count(Term) -> count([Term], 0).

count([], N) -> N;
count([T | Rest], N) -> count(element(3, T) ++ Rest, N + 1).

%% ---------------------------------------------------------------------------
%% Against ETS: for random children and match specifications, select and
%% select_count over a term-ordered node give what ets:select and
%% ets:select_count give over an ordered_set of the same objects.

ets_agreement_test_() ->
    {timeout, 60, ?_assert(proper:quickcheck(prop_matches_ets(), [{numtests, 300}, quiet]))}.

prop_matches_ets() ->
    ?FORALL({Children0, MatchSpec}, {list({key(), oneof([none, value()])}), match_spec()},
            begin
                Children = lists:ukeysort(1, Children0),   % one value per key
                R = ?Y:new([]),
                ok = ?Y:insert(R, [t]),
                E = ets:new(t, [ordered_set]),
                [case V of
                     none -> ok = ?Y:insert(R, [K, t]), ets:insert(E, {K});
                     _ -> ok = ?Y:insert(R, [K, t], V), ets:insert(E, {K, V})
                 end || {K, V} <- Children],
                Same = yew:select(R, [t], MatchSpec) =:= ets:select(E, MatchSpec)
                    andalso yew:select_count(R, [t], MatchSpec) =:= ets:select_count(E, MatchSpec)
                    andalso yew:fold(fun(O, A) -> [O | A] end, [], R, [t]) =:= ets:foldl(fun(O, A) -> [O | A] end, [], E),
                Deleted = yew:select_delete(R, [t], MatchSpec),
                Same2 = Deleted =:= ets:select_delete(E, MatchSpec)
                    andalso ?Y:children(R, [t]) =:= [element(1, O) || O <- ets:tab2list(E)],
                ets:delete(E),
                Same andalso Same2
            end).

key() -> oneof([range(1, 30), elements([a, b, c, d]), {range(1, 5), elements([x, y])}]).
value() -> oneof([range(-5, 5), elements([on, off]), {range(1, 3), range(1, 3)}]).

match_spec() ->
    elements([[{'_', [], ['$_']}],
              [{'_', [], [true]}],
              [{{'$1', '$2'}, [{is_integer, '$2'}, {'>', '$2', 0}], [true]}],
              [{{'$1', '$2'}, [{is_integer, '$2'}], [{{'$2', '$1'}}]}],
              [{{'$1'}, [], [true]}],
              [{{'$1', on}, [], ['$1']}, {{'$1', off}, [], [false]}],
              [{{{'$1', x}, '_'}, [], [true]}, {{'_', {'$1', '$1'}}, [], ['$1']}],
              [{{'$1', '_'}, [{is_atom, '$1'}], [true]}],
              []]).
