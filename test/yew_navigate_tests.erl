%% Cursor navigation: next/1, prev/1, parent/1, child/2,3, next/2 and prev/2,
%% and what each does to the cursor's position and cached chain.
-module(yew_navigate_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-define(Y, yew_nif).

%% top: a, b, c;  a: a1, a2;  a1: a11;  b: b1.
fixture() ->
    R = ?Y:new([]),
    ok = ?Y:insertr(R, [a11, a1, a]),
    ok = ?Y:insertr(R, [a2, a]),
    ok = ?Y:insertr(R, [b1, b]),
    ok = ?Y:insert(R, [c]),
    R.

placed(R, Path) ->
    C = ?Y:cursor(R),
    ok = ?Y:cursor_path(C, Path),
    C.

state(C) -> {?Y:cursor_path(C), ?Y:cursor_cache(C)}.

deep_path(N) -> [{k, I} || I <- lists:seq(N, 1, -1)].

top_node_test() ->
    C = ?Y:cursor(fixture()),
    ?assertEqual(not_found, ?Y:next(C)),
    ?assertEqual(not_found, ?Y:prev(C)),
    ?assertEqual(undefined, ?Y:parent(C)),
    ?assertEqual({[], []}, state(C)).

parent_test() ->
    R = fixture(),
    C = placed(R, [a11, a1, a]),
    ?assertEqual({ok, a1}, ?Y:parent(C)),
    ?assertEqual({ok, a}, ?Y:parent(C)),
    ?assertEqual({ok, root}, ?Y:parent(C)),
    ?assertEqual(undefined, ?Y:parent(C)),
    %% Climbing leaves the whole chain cached.
    ?assertEqual({[], [a11, a1, a]}, state(C)).

siblings_test() ->
    R = fixture(),
    C = placed(R, [a]),
    ?assertEqual(undefined, ?Y:prev(C)),
    ?assertEqual({[a], [a]}, state(C)),
    Steps = [{next, {ok, b}}, {next, {ok, c}}, {next, undefined}, {prev, {ok, b}},
             {prev, {ok, a}}, {prev, undefined}, {next, {ok, b}}],
    [?assertEqual(Want, ?Y:Step(C)) || {Step, Want} <- Steps],
    ?assertEqual({[b], [b]}, state(C)),
    %% A single child has neither neighbour.
    D = placed(R, [b1, b]),
    ?assertEqual(undefined, ?Y:next(D)),
    ?assertEqual(undefined, ?Y:prev(D)),
    ?assertEqual({[b1, b], [b1, b]}, state(D)).

sibling_step_cuts_chain_test() ->
    R = fixture(),
    C = placed(R, [a11, a1, a]),
    {ok, a1} = ?Y:parent(C),
    {ok, a} = ?Y:parent(C),
    ?assertEqual({[a], [a11, a1, a]}, state(C)),
    ?assertEqual({ok, b}, ?Y:next(C)),
    ?assertEqual({[b], [b]}, state(C)),
    ?assertEqual({ok, b1}, ?Y:child(C, 0)),
    {ok, b} = ?Y:parent(C),
    ?assertEqual({ok, a}, ?Y:prev(C)),
    ?assertEqual({[a], [a]}, state(C)).

%% The child chosen by N, computed from the list of children.
expected_child(Keys, N) ->
    Count = length(Keys),
    I = case N >= 0 of
            true -> N rem Count;
            false -> (Count - ((-N) rem Count)) rem Count
        end,
    lists:nth(I + 1, Keys).

child_choice_test_() ->
    Ns = [0, 1, 2, 3, 4, 7, -1, -2, -3, -4, -7, 1000000000000000000, -1000000000000000000,
          -(1 bsl 63), (1 bsl 63) - 1],
    %% Rings of several sizes, with and without a meta record and an index.
    Shapes = [{1, plain}, {3, plain}, {7, plain}, {3, none}, {5, snmp}, {40, indexed}],
    [{lists:flatten(io_lib:format("~p children, ~p", [Count, Shape])),
      fun() ->
          {R, Keys} = ring(Count, Shape),
          [begin
               Want = {ok, expected_child(Keys, N)},
               ?assertEqual({N, Want}, {N, ?Y:child(R, [p], N)}),
               C = placed(R, [p]),
               ?assertEqual({N, Want}, {N, ?Y:child(C, N)}),
               {ok, K} = Want,
               ?assertEqual([K, p], ?Y:cursor_path(C))
           end
           || N <- Ns]
      end}
     || {Count, Shape} <- Shapes].

ring(Count, Shape) ->
    R = ?Y:new([]),
    ok = ?Y:insert(R, [p]),
    case Shape of
        none -> ok = ?Y:set_meta(R, [p], none, sort_order);
        snmp -> ok = ?Y:set_meta(R, [p], snmp, sort_order);
        indexed -> ok = ?Y:create_index(R, [p], []);
        plain -> ok
    end,
    %% Inserted in descending order, so that order none differs from term order.
    [ok = ?Y:insert(R, [{I}, p]) || I <- lists:seq(Count, 1, -1)],
    Keys = ?Y:children(R, [p]),
    ?assertEqual(Count, length(Keys)),
    {R, Keys}.

child_bad_arguments_test() ->
    R = fixture(),
    C = ?Y:cursor(R),
    Bad = [1 bsl 63, -(1 bsl 63) - 1, 1.0, a, "1"],
    [?assertError(badarg, ?Y:child(C, N)) || N <- Bad],
    [?assertError(badarg, ?Y:child(T, 0)) || T <- [R, a, []]],
    [?assertError(badarg, ?Y:child(C, [], N)) || N <- Bad],
    [?assertError(badarg, ?Y:child(R, [a], N)) || N <- Bad],
    ?assertError(badarg, ?Y:child(R, [a | b], 0)),
    ?assertError(badarg, ?Y:child(a, [], 0)),
    ?assertEqual({[], []}, state(C)).

child_on_leaf_test() ->
    R = fixture(),
    C = placed(R, [a2, a]),
    ?assertEqual(undefined, ?Y:child(C, 0)),
    ?assertEqual(undefined, ?Y:child(C, -1)),
    ?assertEqual({[a2, a], [a2, a]}, state(C)),
    ?assertEqual(undefined, ?Y:child(R, [c], 0)),
    ?assertEqual(undefined, ?Y:child(C, [], 5)).

child_chain_rules_test() ->
    R = fixture(),
    C = ?Y:cursor(R),
    {ok, a} = ?Y:child(C, 0),
    {ok, a1} = ?Y:child(C, 0),
    {ok, a} = ?Y:parent(C),
    {ok, root} = ?Y:parent(C),
    ?assertEqual({ok, a}, ?Y:child(C, 0)),
    %% Entry 0 already held a: the chain below it stays.
    ?assertEqual({[a], [a1, a]}, state(C)),
    {ok, root} = ?Y:parent(C),
    ?assertEqual({ok, b}, ?Y:child(C, 1)),
    ?assertEqual({[b], [b]}, state(C)),
    %% Descending past the end of the chain extends it.
    ?assertEqual({ok, b1}, ?Y:child(C, 0)),
    ?assertEqual({[b1, b], [b1, b]}, state(C)).

descend_to_capacity_test() ->
    R = ?Y:new([]),
    P17 = deep_path(17),
    ok = ?Y:insertr(R, P17),
    C = ?Y:cursor(R),
    [?assertEqual({ok, {k, I}}, ?Y:child(C, 0)) || I <- lists:seq(1, 16)],
    P16 = tl(P17),
    ?assertEqual({P16, P16}, state(C)),
    ?assertEqual(not_found, ?Y:child(C, 0)),
    ?assert(?Y:is_valid(C)),
    ?assertEqual({P16, P16}, state(C)),
    %% The 17th level is still readable from there, just not held.
    ?assertEqual({ok, {k, 17}}, ?Y:child(C, [], 0)),
    ?assertEqual(undefined, ?Y:next(C)),
    ?assertEqual({ok, {k, 15}}, ?Y:parent(C)),
    ?assertEqual({ok, {k, 16}}, ?Y:child(C, 0)),
    ?assertEqual({P16, P16}, state(C)).

child3_test_() ->
    R = fixture(),
    [{"through a store root",
      fun() ->
          ?assertEqual({ok, a1}, ?Y:child(R, [a], 0)),
          ?assertEqual({ok, c}, ?Y:child(R, [], -1)),
          ?assertEqual({ok, a11}, ?Y:child(R, [a1, a], 0)),
          ?assertEqual(not_found, ?Y:child(R, [zz], 0)),
          ?assertEqual(not_found, ?Y:child(R, [a1, zz], 0))
      end},
     {"on the top node: no move, nothing cached",
      fun() ->
          C = ?Y:cursor(R),
          ?assertEqual({ok, b}, ?Y:child(C, [], 1)),
          ?assertEqual({[], []}, state(C))
      end},
     {"below the current node: cached at the next entry, no move",
      fun() ->
          C = placed(R, [a]),
          ?assertEqual({ok, a1}, ?Y:child(C, [], 0)),
          ?assertEqual({[a], [a1, a]}, state(C)),
          ?assertEqual({ok, a11}, ?Y:child(C, [a1], 0)),
          ?assertEqual({[a], [a11, a1, a]}, state(C)),
          %% The same child again keeps the chain below it ...
          ?assertEqual({ok, a1}, ?Y:child(C, [], -2)),
          ?assertEqual({[a], [a11, a1, a]}, state(C)),
          %% ... another one replaces the entry and cuts the chain.
          ?assertEqual({ok, a2}, ?Y:child(C, [], 1)),
          ?assertEqual({[a], [a2, a]}, state(C))
      end},
     {"path from the top through a cursor",
      fun() ->
          C = ?Y:cursor(R),
          ?assertEqual({ok, b1}, ?Y:child(C, [b], 0)),
          ?assertEqual({[], [b1, b]}, state(C)),
          ?assertEqual(not_found, ?Y:child(C, [zz], 0)),
          ?assertEqual(undefined, ?Y:child(C, [b1, b], 0)),
          ?assertEqual({[], [b1, b]}, state(C))
      end}].

child3_deep_test() ->
    R = ?Y:new([]),
    P20 = deep_path(20),
    ok = ?Y:insertr(R, P20),
    P16 = lists:nthtail(4, P20),
    C = ?Y:cursor(R),
    %% Node at level 18: its child is answered, nothing beyond 16 is held.
    ?assertEqual({ok, {k, 19}}, ?Y:child(C, lists:nthtail(2, P20), 0)),
    ?assertEqual({[], P16}, state(C)),
    %% From a cursor at 16 levels: the node found is entry 15, its child would
    %% go to entry 16, which does not exist.
    D = placed(R, P16),
    ?assertEqual({ok, {k, 17}}, ?Y:child(D, [], 0)),
    ?assertEqual({ok, {k, 18}}, ?Y:child(D, [{k, 17}], 0)),
    ?assertEqual({P16, P16}, state(D)).

%% next/2 and prev/2 through the store, as mirrors of each other: under a
%% sorted parent the key need not be a child; under none it must be.
beside_store_root_test_() ->
    Sorted = ?Y:new([]),
    ok = ?Y:insert(Sorted, [p]),
    [ok = ?Y:insert(Sorted, [K, p]) || K <- [5, 1, 3]],
    Unsorted = ?Y:new([]),
    ok = ?Y:insert(Unsorted, [p]),
    ok = ?Y:set_meta(Unsorted, [p], none, sort_order),
    [ok = ?Y:insert(Unsorted, [K, p]) || K <- [5, 1, 3]],
    Cases = [{next, Sorted, 1, {ok, 3}}, {next, Sorted, 2, {ok, 3}}, {next, Sorted, 0, {ok, 1}},
             {next, Sorted, 3, {ok, 5}}, {next, Sorted, 5, undefined}, {next, Sorted, 6, not_found},
             {next, Sorted, 1.0, {ok, 3}}, {next, Sorted, a, not_found},
             {next, Unsorted, 5, {ok, 1}}, {next, Unsorted, 1, {ok, 3}}, {next, Unsorted, 3, undefined},
             {next, Unsorted, 2, not_found}, {next, Unsorted, 0, not_found}, {next, Unsorted, 1.0, not_found},
             {prev, Sorted, 5, {ok, 3}}, {prev, Sorted, 4, {ok, 3}}, {prev, Sorted, 6, {ok, 5}},
             {prev, Sorted, 3, {ok, 1}}, {prev, Sorted, 1, undefined}, {prev, Sorted, 0, not_found},
             {prev, Sorted, 5.0, {ok, 3}}, {prev, Sorted, a, {ok, 5}}, {prev, Sorted, 1.0, undefined},
             {prev, Unsorted, 3, {ok, 1}}, {prev, Unsorted, 1, {ok, 5}}, {prev, Unsorted, 5, undefined},
             {prev, Unsorted, 2, not_found}, {prev, Unsorted, 6, not_found}, {prev, Unsorted, 3.0, not_found}],
    [?_assertEqual({F, K, Want}, {F, K, ?Y:F(R, [K, p])}) || {F, R, K, Want} <- Cases] ++
        [?_assertEqual(not_found, ?Y:F(Sorted, [1, zz])) || F <- [next, prev]] ++
        [?_assertEqual({ok, p}, ?Y:next(Sorted, [a])),
         ?_assertEqual({ok, p}, ?Y:prev(Sorted, [zz])),
         ?_assertEqual(undefined, ?Y:next(Sorted, [p])),
         ?_assertEqual(undefined, ?Y:prev(Sorted, [p])),
         ?_assertError(badarg, ?Y:next(Sorted))] ++
        [?_assertError(badarg, ?Y:F(T, P)) || F <- [next, prev],
                                              {T, P} <- [{Sorted, []}, {Sorted, [1 | p]}, {a, [1, p]}, {1, 2}]].

%% next(C, []) is next(C) and prev(C, []) is prev(C), in result and effect,
%% also at the end of a level and on the top node.
beside_empty_path_is_step_test_() ->
    [fun() ->
         R = fixture(),
         [C, D] = [placed(R, [Start]) || _ <- [1, 2]],
         [{ok, _} = ?Y:child(X, [], 0) || X <- [C, D]],
         Results = [{?Y:F(C, []), ?Y:F(D), state(C), state(D)} || _ <- lists:seq(1, 3)],
         ?assertEqual([{Answer, Answer, {[At], [At]}, {[At], [At]}} || {Answer, At} <- Want], Results),
         T = ?Y:cursor(R),
         ?assertEqual(not_found, ?Y:F(T, [])),
         ?assertEqual({[], []}, state(T))
     end
     || {F, Start, Want} <- [{next, a, [{{ok, b}, b}, {{ok, c}, c}, {undefined, c}]},
                             {prev, b, [{{ok, a}, a}, {undefined, a}, {undefined, a}]}]].

%% Through a cursor the answer is cached at the key's level, whatever the
%% direction; a search that answers nothing leaves the chain as it was.
beside_through_cursor_caches_answer_test_() ->
    [fun() ->
         R = fixture(),
         ok = ?Y:insert(R, [a3, a]),
         C = placed(R, [a]),
         [?assertEqual({K, Want, Chain}, {K, ?Y:F(C, [K]), ?Y:cursor_cache(C)}) || {K, Want, Chain} <- Steps],
         ?assertEqual([a], ?Y:cursor_path(C)),
         %% From the top, the parent's level is cached too.
         T = ?Y:cursor(R),
         ?assertEqual({ok, a2}, ?Y:F(T, [Mid, a])),
         ?assertEqual({[], [a2, a]}, state(T))
     end
     || {F, Mid, Steps} <- [{next, a1, [{a1, {ok, a2}, [a2, a]}, {a2, {ok, a3}, [a3, a]},
                                {a3, undefined, [a3, a]}, {0, {ok, a1}, [a1, a]},
                                {zz, not_found, [a1, a]}]},
                         {prev, a3, [{a3, {ok, a2}, [a2, a]}, {a2, {ok, a1}, [a1, a]},
                               {a1, undefined, [a1, a]}, {zz, {ok, a3}, [a3, a]},
                               {0, not_found, [a3, a]}]}]] ++
    %% With the parent beyond 16 levels nothing is cached.
    [fun() ->
         Deep = ?Y:new([]),
         P18 = deep_path(18),
         ok = ?Y:insertr(Deep, P18),
         ok = ?Y:insert(Deep, [{k, 19} | tl(P18)]),
         D = ?Y:cursor(Deep),
         ?assertEqual(Want, ?Y:F(D, [K | tl(P18)])),
         ?assertEqual({[], lists:nthtail(2, P18)}, state(D))
     end
     || {F, K, Want} <- [{next, {k, 18}, {ok, {k, 19}}}, {prev, {k, 19}, {ok, {k, 18}}}]].

%% Repeated get-next through a cursor walks every following child in order,
%% and repeated get-previous every preceding one, in reverse.
get_next_walk_test() ->
    R = fixture(),
    C = placed(R, [a]),
    ok = ?Y:insert(R, [a0, a]),
    ok = ?Y:insert(R, [a3, a]),
    Walk = walk(C, [], 0, []),
    ?assertEqual([a0, a1, a2, a3], Walk),
    ?assertEqual({[a], [a3, a]}, state(C)),
    ?assertEqual([a3, a2, a1, a0], walk(prev, C, [], zz, [])),
    ?assertEqual({[a], [a0, a]}, state(C)).

walk(C, Parent, Key, Acc) -> walk(next, C, Parent, Key, Acc).

walk(F, C, Parent, Key, Acc) ->
    case ?Y:F(C, [Key | Parent]) of
        {ok, K} ->
            [K, _ | _] = ?Y:cursor_cache(C),
            walk(F, C, Parent, K, [K | Acc]);
        undefined ->
            lists:reverse(Acc)
    end.

snmp_table_walk_test_() ->
    {timeout, 60,
     fun() ->
         R = ?Y:new([]),
         Table = [col, table],
         ok = ?Y:insertr(R, Table),
         ok = ?Y:set_meta(R, Table, snmp, sort_order),
         Rows = [{I rem 7, list_to_binary(lists:duplicate(I rem 5, $x) ++ integer_to_list(I))}
                 || I <- lists:seq(1, 1000)],
         Shuffled = [K || {_, K} <- lists:sort([{rand:uniform(), K} || K <- Rows])],
         [ok = ?Y:insert(R, [K | Table], {row, K}) || K <- Shuffled],
         Want = lists:sort(fun(A, B) -> ?Y:cmp_keys(snmp, A, B) =< 0 end, Rows),
         ?assertEqual(Want, ?Y:children(R, Table)),
         %% From the column's node, starting below the first row.
         C = placed(R, Table),
         ?assertEqual(Want, walk(C, [], {}, [])),
         ?assertEqual({Table, [lists:last(Want) | Table]}, state(C)),
         %% From the top node, with the whole path each time.
         T = ?Y:cursor(R),
         ?assertEqual(Want, walk(T, Table, {}, [])),
         ?assertEqual({[], [lists:last(Want) | Table]}, state(T)),
         %% The same answers through the store root.
         ?assertEqual(Want, walk_root(R, Table, {}, [])),
         %% Backwards from above the last row, through each target.
         Top = {7, <<>>},
         ?assertEqual(lists:reverse(Want), walk(prev, C, [], Top, [])),
         ?assertEqual({Table, [hd(Want) | Table]}, state(C)),
         ?assertEqual(lists:reverse(Want), walk(prev, T, Table, Top, [])),
         ?assertEqual(lists:reverse(Want), walk_root(prev, R, Table, Top, [])),
         %% Keys that are no row continue with the first row after them.
         [begin
              After = [X || X <- Want, ?Y:cmp_keys(snmp, X, K) > 0],
              ?assertEqual({K, {ok, hd(After)}}, {K, ?Y:next(C, [K])}),
              ?assertEqual({K, {ok, hd(After)}}, {K, ?Y:next(R, [K | Table])})
          end
          || K <- [{3, <<"xx">>}, {0, <<>>}, {5, <<"zzzzzzzzzzzzz">>}, 4, {1}]],
         %% and go back to the last row before them.
         [begin
              Before = [X || X <- Want, ?Y:cmp_keys(snmp, X, K) < 0],
              ?assertEqual({K, {ok, lists:last(Before)}}, {K, ?Y:prev(C, [K])}),
              ?assertEqual({K, {ok, lists:last(Before)}}, {K, ?Y:prev(R, [K | Table])})
          end
          || K <- [{3, <<"xx">>}, {7, <<>>}, {5, <<"zzzzzzzzzzzzz">>}, {2, <<>>}, {6, <<"zzzzzzzzzzzzzzzzzzzz">>}]],
         ?assertEqual(not_found, ?Y:next(C, [{7, <<>>}])),
         ?assertEqual(undefined, ?Y:next(C, [lists:last(Want)])),
         ?assertEqual(not_found, ?Y:prev(C, [{0, <<>>}])),
         ?assertEqual(undefined, ?Y:prev(C, [hd(Want)]))
     end}.

walk_root(R, Parent, Key, Acc) -> walk_root(next, R, Parent, Key, Acc).

walk_root(F, R, Parent, Key, Acc) ->
    case ?Y:F(R, [Key | Parent]) of
        {ok, K} -> walk_root(F, R, Parent, K, [K | Acc]);
        undefined -> lists:reverse(Acc)
    end.

non_cursor_badarg_test_() ->
    R = fixture(),
    [?_assertError(badarg, ?Y:F(T)) || F <- [next, prev, parent], T <- [R, a, [], make_ref()]].

not_valid_cursor_test() ->
    R = fixture(),
    C = yew_test_lib:invalidate(R, placed(R, [a11, a1, a]), [a2, a]),
    Before = ?Y:cursor_cache(C),
    ?assertEqual(lists:duplicate(9, not_found),
                 [?Y:next(C), ?Y:prev(C), ?Y:parent(C), ?Y:child(C, 0),
                  ?Y:child(C, [], 0), ?Y:next(C, []), ?Y:next(C, [a2]), ?Y:prev(C, []), ?Y:prev(C, [a2])]),
    ?assertEqual(Before, ?Y:cursor_cache(C)),
    ?assertEqual(not_found, ?Y:cursor_path(C)).

%% Walking backwards with prev/2 from the last child gives the reverse of
%% walking forwards with next/2 from the first, under every sort order, with
%% and without an index, through the store and through a cursor; and under a
%% sorted order prev/2 of any key is the last child before it.
prev_walk_mirrors_next_test_() ->
    {timeout, 120,
     ?_assert(proper:quickcheck(prop_prev_walk_mirrors_next(), [{numtests, 300}, quiet]))}.

prop_prev_walk_mirrors_next() ->
    ?FORALL({Order, Indexed, Resorted, Keys, Probes},
            {oneof([term, none, snmp, snmp_implied]), bool(), bool(),
             ?LET(N, choose(0, 300), vector(N, walk_key())), list(walk_key())},
            begin
                R = ?Y:new([]),
                ok = ?Y:insert(R, [p]),
                %% Children made unsorted and then sorted keep keys that
                %% compare equal (1 and 1.0) side by side: a walk visits each.
                ok = ?Y:set_meta(R, [p], case Resorted of true -> none; false -> Order end, sort_order),
                Indexed andalso (ok = ?Y:create_index(R, [p], [])),
                [ok = ?Y:insertr(R, [K, p]) || K <- Keys],
                ok = ?Y:set_meta(R, [p], Order, sort_order),
                Kids = ?Y:children(R, [p]),
                C = placed(R, [p]),
                Targets = [fun(F, K) -> ?Y:F(R, [K, p]) end, fun(F, K) -> ?Y:F(C, [K]) end],
                Walk = fun(F, Ask) ->
                           End = case F of next -> 0; prev -> -1 end,
                           ends_walk(?Y:child(R, [p], End), fun(K) -> Ask(F, K) end, length(Kids) + 1)
                       end,
                Before = fun(K) -> [X || X <- Kids, ?Y:cmp_keys(Order, X, K) < 0] end,
                Equal = fun(K) -> lists:any(fun(X) -> ?Y:cmp_keys(Order, X, K) =:= 0 end, Kids) end,
                Want = fun(K) ->
                           case {Before(K), Equal(K)} of
                               {[], true} -> undefined;
                               {[], false} -> not_found;
                               {Bs, _} -> {ok, lists:last(Bs)}
                           end
                       end,
                lists:all(fun(Ask) -> Walk(next, Ask) =:= Kids andalso Walk(prev, Ask) =:= lists:reverse(Kids) end,
                          Targets)
                    andalso lists:all(fun(K) -> lists:all(fun(Ask) -> Ask(prev, K) =:= Want(K) end, Targets) end,
                                      [K || Order =/= none, not Resorted, K <- Probes])
            end).

walk_key() ->
    oneof([integer(-50, 50), float(-50.0, 50.0), elements([a, b, c, d]), {integer(0, 9), binary(2)}, binary(3),
           elements([1, 1.0, 2, 2.0, {1, <<"ab">>}, {1.0, <<"ab">>}])]).

%% The keys met from the child End onwards, each the answer of Step on the
%% one before, End included; no more than Max of them (a walk that goes round
%% in circles stops there).
ends_walk(undefined, _, _) -> [];
ends_walk({ok, End}, Step, Max) -> [End | ends_walk_on(End, Step, Max - 1)].

ends_walk_on(_, _, 0) -> [];
ends_walk_on(K, Step, Max) ->
    case Step(K) of
        {ok, K2} -> [K2 | ends_walk_on(K2, Step, Max - 1)];
        undefined -> []
    end.
