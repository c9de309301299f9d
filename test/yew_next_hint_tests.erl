%% get-next through the store, which remembers on each scheduler its last
%% answer and the way to its parent, against the same call through a fresh
%% cursor (which searches every level): walks interleaved with the changes
%% that can alter an answer, several stores, and walkers beside a writer.
%% Also next_value/2.
-module(yew_next_hint_tests).
-include_lib("eunit/include/eunit.hrl").

-define(Y, yew_nif).

%% next/2 as a fresh cursor answers it: every level searched, no answer
%% remembered.
ref_next(R, Path) -> ?Y:next(?Y:cursor(R), Path).
ref_next_value(R, Path) -> ?Y:next_value(?Y:cursor(R), Path).

%% Runs a walk script on store R under Parent, from key At. Steps:
%% next / value: get-next (next/2, next_value/2) from the walk's key, which
%% must give what a fresh cursor gives, and moves the walk to the answer;
%% {at, K}: the walk's key is K; {do, F}: F(R), a change.
run(R, Parent, At, Steps) ->
    lists:foldl(fun(Step, {K, N}) -> {step(R, Parent, K, Step, N), N + 1} end, {At, 1}, Steps).

step(R, Parent, K, Call, N) when Call =:= next; Call =:= value ->
    Path = [K | Parent],
    {Got, Want} = case Call of
                      next -> {?Y:next(R, Path), ref_next(R, Path)};
                      value -> {?Y:next_value(R, Path), ref_next_value(R, Path)}
                  end,
    ?assertEqual({N, Call, K, Want}, {N, Call, K, Got}),
    case Got of
        {ok, K2} -> K2;
        {ok, K2, _} -> K2;
        _ -> K
    end;
step(_, _, _, {at, K}, _) ->
    K;
step(R, _, K, {do, F}, _) ->
    F(R),
    K.

%% A store with Keys (value: the key) under Parent, the parent kept in
%% Order, with an automatic index from 32 children on.
store(Parent, Order, Keys) ->
    R = ?Y:new([{auto_index, 32}]),
    ok = ?Y:insertr(R, Parent),
    ok = ?Y:set_meta(R, Parent, Order, sort_order),
    [ok = ?Y:insert(R, [K | Parent], K) || K <- Keys],
    R.

walks(N, Call) -> lists:duplicate(N, Call).

ins(K) -> fun(R) -> ok = ?Y:insert(R, [K, t], K) end.
del(K) -> fun(R) -> ok = ?Y:delete(R, [K, t]) end.

tens(N) -> [I * 10 || I <- lists:seq(1, N)].

%% {Name, Order, Keys under [t], first key, steps}.
cases() ->
    [{"a walk to the end, unindexed", term, tens(10), 10, walks(11, next)},
     {"a walk to the end, indexed, snmp keys", snmp, [{I, <<"name">>} || I <- lists:seq(1, 50)], {0, <<"name">>},
      walks(51, next) ++ walks(2, value)},
     {"inserts after and before the answer", term, tens(40), 10,
      [next, next, {do, ins(35)}, next, next, {do, ins(5)}, {do, ins(36)}, next, next, {do, ins(1000)},
       next] ++ walks(40, value)},
     {"the answer deleted", term, tens(40), 10, [next, next, {do, del(30)}, next, next, {do, del(50)}, value]},
     {"the successor deleted", term, tens(40), 10, [next, next, {do, del(40)}, next, next, {do, del(60)}, value]},
     {"the answer's block given to a key of another parent", term, tens(40), 10,
      [{do, fun(R) -> ok = ?Y:insert(R, [t2]) end}, next, next, {do, del(30)},
       {do, fun(R) -> ok = ?Y:insert(R, [30, t2]), ok = ?Y:insert(R, [30, t]) end},
       {at, 30}, next, {at, 30}, value]},
     {"the same for a small parent", term, tens(5), 10,
      [{do, fun(R) -> ok = ?Y:insert(R, [t2]) end}, next, next, {do, del(30)},
       {do, fun(R) -> ok = ?Y:insert(R, [30, t2]), ok = ?Y:insert(R, [30, t]) end},
       {at, 30}, next, next]},
     {"moves under none", none, [a, b, c, d, e], a,
      [next, {do, fun(R) -> ok = ?Y:move(R, [b, t], last) end}, next, {at, a}, next, next,
       {do, fun(R) -> ok = ?Y:move(R, [a, t], {'after', c}) end}, {at, c}, next, next, next]},
     {"a re-sort that leaves two equal keys", none, [2, 1.0, 1], 2,
      [next, next, {do, fun(R) -> ok = ?Y:set_meta(R, [t], term, sort_order) end}, next, next, next]},
     {"a re-sort of an indexed parent with equal keys", none, [2, 1.0, 1 | tens(40)], 2,
      [next, next, {do, fun(R) -> ok = ?Y:set_meta(R, [t], term, sort_order) end}, next, next] ++ walks(5, next)},
     {"float keys under an index", term, [2.5, 7.0, {1.0, a}, {1, b} | tens(40)], 0,
      walks(10, next) ++ [{do, ins(8)}, {do, ins(7)}, {at, 2.5}, next, next, {at, 7}, next, {at, {1, a}}, next]
      ++ walks(40, value)},
     {"gc/1 between steps", term, [{I, <<"row">>} || I <- lists:seq(1, 40)], {0, <<"row">>},
      [next, next, {do, fun(R) -> ok = ?Y:gc(R) end}, next, value, {do, fun(R) -> ok = ?Y:gc(R) end}, next]},
     {"an index destroyed and made again", term, tens(10), 10,
      [next, {do, fun(R) -> ok = ?Y:create_index(R, [t], hash) end}, next,
       {do, fun(R) -> ok = ?Y:destroy_index(R, [t]) end}, next, next]},
     {"the whole tree deleted and made again", term, tens(40), 10,
      [next, next, {do, fun(R) -> ok = ?Y:delete(R, []), [ok = ?Y:insertr(R, [K, t]) || K <- tens(40)] end},
       next, next, value]},
     {"the parent deleted and made again", term, tens(40), 10,
      [next, {do, fun(R) -> ok = ?Y:delete(R, [t]) end}, next, next,
       {do, fun(R) -> [ok = ?Y:insertr(R, [K, t]) || K <- lists:reverse(tens(40))] end}, {at, 10}, next, next]},
     {"a sibling of the parent deleted", term, tens(40), 10,
      [next, {do, fun(R) -> ok = ?Y:insert(R, [u]), ok = ?Y:delete(R, [u]) end}, next, next]},
     {"the answer's value changed", term, tens(40), 10,
      [value, {do, fun(R) -> ok = ?Y:set(R, [20, t], changed) end}, {at, 10}, value, value,
       {do, fun(R) -> ok = ?Y:set(R, [40, t], changed) end}, value]}].

walk_cases_test_() ->
    [{Name, fun() ->
                R = store([t], Order, Keys),
                run(R, [t], At, Steps)
            end}
     || {Name, Order, Keys, At, Steps} <- cases()].

%% Parents deeper than the way the scheduler remembers (eight levels), and
%% parent keys equal to a node's but not identical to it.
parent_paths_test_() ->
    [{"depth " ++ integer_to_list(D), fun() ->
         Parent = [{level, I} || I <- lists:seq(D, 1, -1)],
         R = store(Parent, term, tens(40)),
         run(R, Parent, 10, walks(5, next) ++ [{do, fun(S) -> ok = ?Y:delete(S, [50 | Parent]) end}] ++ walks(5, next))
     end} || D <- [1, 7, 8, 9, 12]] ++
    [{"a parent found by an equal key", fun() ->
         R = store([1], term, tens(40)),
         ok = ?Y:insertr(R, [1.0, 2]),
         run(R, [1.0], 10, walks(3, next)),
         run(R, [1], 10, walks(3, next)),
         run(R, [1.0], 10, walks(3, next)),
         ?assertEqual(not_found, ?Y:next(R, [10, 1.5]))
     end}].

%% Tuple keys that differ in one element, for the walk's key and for the
%% parent's, asked in turn: the remembered answer and parent are never
%% taken for a neighbour's.
tuple_keys_test_() ->
    Keys = [{a, I} || I <- lists:seq(1, 40)] ++ [{a, 1, 0}, {a, <<"x">>}, {a, "x"}, {b, 1}],
    [{atom_to_list(Order), fun() ->
         R = store([{t, 1}], Order, Keys),
         ok = ?Y:insertr(R, [{t, 2}]),
         ok = ?Y:set_meta(R, [{t, 2}], Order, sort_order),
         [ok = ?Y:insert(R, [K, {t, 2}], {two, K}) || K <- Keys],
         Asks = [{P, K} || K <- [{a, 5}, {a, 7}, {a, 6}, {a, "x"}, {a, <<"x">>}, {a, 40}, {a, 1, 0}],
                           P <- [[{t, 1}], [{t, 2}], [{t, 1}]]],
         [run(R, P, K, [next, value, {at, K}, next]) || {P, K} <- Asks]
     end} || Order <- [term, none, snmp]].

%% Two stores of the same shape walked in turn: each answer is its own
%% store's.
two_stores_test() ->
    R1 = store([t], term, tens(40)),
    R2 = store([t], term, [K + 5 || K <- tens(40)]),
    lists:foldl(fun(_, {K1, K2}) ->
                    {ok, N1} = ?Y:next(R1, [K1, t]),
                    ?assertEqual({ok, N1}, ref_next(R1, [K1, t])),
                    {ok, N2} = ?Y:next(R2, [K2, t]),
                    ?assertEqual({ok, N2}, ref_next(R2, [K2, t])),
                    %% The other store's answer asked of this one.
                    ?assertEqual(ref_next(R1, [N2, t]), ?Y:next(R1, [N2, t])),
                    {N1, N2}
                end, {10, 15}, lists:seq(1, 30)).

%% A store walked and dropped, then a new one (perhaps where it was) with
%% the same keys in other nodes: the new one answers from its own tree.
dropped_store_test() ->
    [begin
         walk_and_drop(),
         erlang:garbage_collect(),
         R = store([t], term, [K + 5 || K <- tens(40)]),
         run(R, [t], 10, walks(5, next))
     end || _ <- lists:seq(1, 50)].

walk_and_drop() ->
    R = store([t], term, tens(40)),
    {ok, 20} = ?Y:next(R, [10, t]),
    {ok, 30} = ?Y:next(R, [20, t]),
    ok.

%% A cursor target and the store walked in turn.
cursor_target_test() ->
    R = store([t], term, tens(40)),
    C = ?Y:cursor(R),
    ok = ?Y:cursor_path(C, [t]),
    lists:foldl(fun(_, K) ->
                    {ok, K1} = ?Y:next(R, [K, t]),
                    ?assertEqual({ok, K1}, ref_next(R, [K, t])),
                    ?assertEqual(?Y:next(R, [K1, t]), ?Y:next(C, [K1])),
                    ok = ?Y:delete(C, [K1 + 10]),
                    {ok, K2} = ?Y:next(C, [K1]),
                    ?assertEqual({ok, K2}, ?Y:next(R, [K1, t])),
                    K2
                end, 10, lists:seq(1, 12)).

next_value_test_() ->
    R = ?Y:new([]),
    ok = ?Y:insert(R, [a], 1),
    ok = ?Y:insert(R, [b]),
    ok = ?Y:insert(R, [c], {3, <<"three">>}),
    ok = ?Y:insert(R, [x, b], 2),
    C = ?Y:cursor(R),
    D = ?Y:cursor(R),
    ok = ?Y:cursor_path(D, [b]),
    [?_assertEqual({ok, b}, ?Y:next_value(R, [a])),
     ?_assertEqual({ok, c, {3, <<"three">>}}, ?Y:next_value(R, [b])),
     ?_assertEqual({ok, a, 1}, ?Y:next_value(R, [0])),
     ?_assertEqual(undefined, ?Y:next_value(R, [c])),
     ?_assertEqual(not_found, ?Y:next_value(R, [d])),
     ?_assertEqual(not_found, ?Y:next_value(R, [a, nowhere])),
     ?_assertEqual(undefined, ?Y:next_value(R, [x, b])),
     ?_assertEqual({ok, c, {3, <<"three">>}}, ?Y:next_value(C, [b])),
     ?_assertEqual({ok, c, {3, <<"three">>}}, ?Y:next_value(D, [])),
     ?_assertEqual(not_found, ?Y:next_value(C, [])),
     ?_assertError(badarg, ?Y:next_value(R, [])),
     ?_assertError(badarg, ?Y:next_value(R, [a | b])),
     ?_assertError(badarg, ?Y:next_value(nothing, [a]))].

%% Walkers through the store beside a writer that inserts and deletes the
%% odd rows: the even rows stay, so each answer is a row after the key
%% asked and no later than the next even row, with the row's own value,
%% and each walk ends with undefined at the last row.
concurrent_walks_test_() ->
    {timeout, 60, fun concurrent_walks/0}.

-define(LAST, 2000).

row(I) -> {I, <<"row">>}.

concurrent_walks() ->
    R = ?Y:new([{auto_index, 32}]),
    ok = ?Y:insert(R, [t]),
    ok = ?Y:set_meta(R, [t], snmp, sort_order),
    [ok = ?Y:insert(R, [row(I), t], I) || I <- lists:seq(0, ?LAST, 2)],
    Self = self(),
    Writer = spawn_link(fun() -> write_odd(R, rand:uniform(?LAST div 2) * 2 - 1, 0) end),
    Walkers = [spawn_link(fun() -> Self ! {self(), walk_rows(R, 0, W rem 2, 0)} end) || W <- lists:seq(1, 6)],
    [receive {W, Walked} -> ?assertEqual(walked, Walked) end || W <- Walkers],
    unlink(Writer),
    exit(Writer, kill).

write_odd(R, I, N) ->
    _ = case N rem 3 of
            0 -> ?Y:delete(R, [row(I), t]);
            _ -> ?Y:put(R, [row(I), t], I)
        end,
    write_odd(R, rand:uniform(?LAST div 2) * 2 - 1, N + 1).

walk_rows(R, I, Kind, Walks) when Walks < 4 ->
    walk_rows(R, I, Kind, Walks, 0);
walk_rows(_, _, _, _) ->
    walked.

walk_rows(R, I, Kind, Walks, Steps) ->
    Got = case Kind of
              0 -> ?Y:next(R, [row(I), t]);
              1 -> ?Y:next_value(R, [row(I), t])
          end,
    case Got of
        undefined ->
            ?assertEqual(?LAST, I),
            walk_rows(R, 0, Kind, Walks + 1);
        {ok, {J, <<"row">>}} when J > I, J =< I + 2 - (I rem 2), Kind =:= 0 ->
            walk_rows(R, J, Kind, Walks, Steps + 1);
        {ok, {J, <<"row">>}, J} when J > I, J =< I + 2 - (I rem 2), Kind =:= 1 ->
            walk_rows(R, J, Kind, Walks, Steps + 1);
        Other ->
            error({bad_answer, I, Other})
    end.

%% Where a walk finds the next child: under a sorted order a fold goes on
%% from each key after its fun has run (next_value/2), so a child the fun
%% inserts just after the current one is seen; under none it looks ahead
%% before the fun runs, and the child, linked last, comes at the end.
fold_goes_on_after_the_fun_test_() ->
    Fold = fun(Order) ->
               R = store([t], Order, [10, 20, 30]),
               lists:reverse(yew:fold(fun({K, _}, Seen) when K rem 10 =:= 0 ->
                                              ok = yew_nif:insert(R, [K + 5, t], K + 5),
                                              [K | Seen];
                                         ({K, _}, Seen) ->
                                              [K | Seen]
                                      end, [], R, [t]))
           end,
    [?_assertEqual([10, 15, 20, 25, 30, 35], Fold(term)),
     ?_assertEqual([10, 15, 20, 25, 30, 35], Fold(snmp)),
     ?_assertEqual([10, 20, 30, 15, 25, 35], Fold(none))].
