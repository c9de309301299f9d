%% Cursor navigation: next/1, prev/1, parent/1, child/2,3, next/2 and prev/2,
%% and what each does to the cursor's position and cached chain.
-module(yew_navigate_tests).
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

next2_store_root_test_() ->
    Sorted = ?Y:new([]),
    ok = ?Y:insert(Sorted, [p]),
    [ok = ?Y:insert(Sorted, [K, p]) || K <- [5, 1, 3]],
    Unsorted = ?Y:new([]),
    ok = ?Y:insert(Unsorted, [p]),
    ok = ?Y:set_meta(Unsorted, [p], none, sort_order),
    [ok = ?Y:insert(Unsorted, [K, p]) || K <- [5, 1, 3]],
    Cases = [{Sorted, 1, {ok, 3}}, {Sorted, 2, {ok, 3}}, {Sorted, 0, {ok, 1}},
             {Sorted, 3, {ok, 5}}, {Sorted, 5, undefined}, {Sorted, 6, not_found},
             {Sorted, 1.0, {ok, 3}}, {Sorted, a, not_found},
             {Unsorted, 5, {ok, 1}}, {Unsorted, 1, {ok, 3}}, {Unsorted, 3, undefined},
             {Unsorted, 2, not_found}, {Unsorted, 0, not_found}, {Unsorted, 1.0, not_found}],
    [?_assertEqual({K, Want}, {K, ?Y:next(R, [K, p])}) || {R, K, Want} <- Cases] ++
        [?_assertEqual(not_found, ?Y:next(Sorted, [1, zz])),
         ?_assertEqual({ok, p}, ?Y:next(Sorted, [a])),
         ?_assertEqual(undefined, ?Y:next(Sorted, [p])),
         ?_assertError(badarg, ?Y:next(Sorted, [])),
         ?_assertError(badarg, ?Y:next(Sorted, [1 | p])),
         ?_assertError(badarg, ?Y:next(a, [1, p])),
         ?_assertError(badarg, ?Y:next(Sorted))].

next2_empty_path_is_next1_test() ->
    R = fixture(),
    C = placed(R, [a]),
    D = placed(R, [a]),
    {ok, a1} = ?Y:child(C, [], 0),
    {ok, a1} = ?Y:child(D, [], 0),
    Results = [{?Y:next(C, []), ?Y:next(D), state(C), state(D)} || _ <- lists:seq(1, 3)],
    ?assertEqual([{{ok, b}, {ok, b}, {[b], [b]}, {[b], [b]}},
                  {{ok, c}, {ok, c}, {[c], [c]}, {[c], [c]}},
                  {undefined, undefined, {[c], [c]}, {[c], [c]}}],
                 Results),
    T = ?Y:cursor(R),
    ?assertEqual(not_found, ?Y:next(T, [])),
    ?assertEqual({[], []}, state(T)).

next2_through_cursor_caches_answer_test() ->
    R = fixture(),
    C = placed(R, [a]),
    ?assertEqual({ok, a2}, ?Y:next(C, [a1])),
    ?assertEqual({[a], [a2, a]}, state(C)),
    ?assertEqual(undefined, ?Y:next(C, [a2])),
    ?assertEqual({[a], [a2, a]}, state(C)),
    %% A key that sorts before every child: the answer is the first child.
    ?assertEqual({ok, a1}, ?Y:next(C, [0])),
    ?assertEqual({[a], [a1, a]}, state(C)),
    ?assertEqual(not_found, ?Y:next(C, [zz])),
    ?assertEqual({[a], [a1, a]}, state(C)),
    %% From the top, the parent's level is cached too.
    T = ?Y:cursor(R),
    ?assertEqual({ok, a2}, ?Y:next(T, [a1, a])),
    ?assertEqual({[], [a2, a]}, state(T)),
    %% With the parent beyond 16 levels nothing is cached.
    Deep = ?Y:new([]),
    P18 = deep_path(18),
    ok = ?Y:insertr(Deep, P18),
    ok = ?Y:insert(Deep, [{k, 19} | tl(P18)]),
    D = ?Y:cursor(Deep),
    ?assertEqual({ok, {k, 19}}, ?Y:next(D, P18)),
    ?assertEqual({[], lists:nthtail(2, P18)}, state(D)).

%% Repeated get-next through a cursor walks every following child in order.
get_next_walk_test() ->
    R = fixture(),
    C = placed(R, [a]),
    ok = ?Y:insert(R, [a0, a]),
    ok = ?Y:insert(R, [a3, a]),
    Walk = walk(C, [], 0, []),
    ?assertEqual([a0, a1, a2, a3], Walk),
    ?assertEqual({[a], [a3, a]}, state(C)).

walk(C, Parent, Key, Acc) ->
    case ?Y:next(C, [Key | Parent]) of
        {ok, K} ->
            [K, _ | _] = ?Y:cursor_cache(C),
            walk(C, Parent, K, [K | Acc]);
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
         %% Keys that are no row continue with the first row after them.
         [begin
              After = [X || X <- Want, ?Y:cmp_keys(snmp, X, K) > 0],
              ?assertEqual({K, {ok, hd(After)}}, {K, ?Y:next(C, [K])}),
              ?assertEqual({K, {ok, hd(After)}}, {K, ?Y:next(R, [K | Table])})
          end
          || K <- [{3, <<"xx">>}, {0, <<>>}, {5, <<"zzzzzzzzzzzzz">>}, 4, {1}]],
         ?assertEqual(not_found, ?Y:next(C, [{7, <<>>}])),
         ?assertEqual(undefined, ?Y:next(C, [lists:last(Want)]))
     end}.

walk_root(R, Parent, Key, Acc) ->
    case ?Y:next(R, [Key | Parent]) of
        {ok, K} -> walk_root(R, Parent, K, [K | Acc]);
        undefined -> lists:reverse(Acc)
    end.

prev2_always_badarg_test() ->
    R = fixture(),
    C = placed(R, [b]),
    [?assertError(badarg, ?Y:prev(T, P)) || {T, P} <- [{R, [a]}, {C, []}, {C, [b1]}, {1, 2}]],
    ?assertEqual({[b], [b]}, state(C)).

non_cursor_badarg_test_() ->
    R = fixture(),
    [?_assertError(badarg, ?Y:F(T)) || F <- [next, prev, parent], T <- [R, a, [], make_ref()]].

not_valid_cursor_test() ->
    R = fixture(),
    C = yew_test_lib:invalidate(R, placed(R, [a11, a1, a]), [a2, a]),
    Before = ?Y:cursor_cache(C),
    ?assertEqual([not_found, not_found, not_found, not_found, not_found, not_found, not_found],
                 [?Y:next(C), ?Y:prev(C), ?Y:parent(C), ?Y:child(C, 0),
                  ?Y:child(C, [], 0), ?Y:next(C, []), ?Y:next(C, [a2])]),
    ?assertEqual(Before, ?Y:cursor_cache(C)),
    ?assertEqual(not_found, ?Y:cursor_path(C)).
