-module(yew_update_tests).
-include_lib("eunit/include/eunit.hrl").

-define(SZ(T), erts_debug:flat_size(T)).

%% {node_count, heap_size, heap_deleted, allocated_nodes}
counters(R) -> yew_test_lib:counters(R).

delta({N0, H0, D0, A0}, {N1, H1, D1, A1}) -> {N1 - N0, H1 - H0, D1 - D0, A1 - A0}.

%% Runs each {Call, Result, Delta} step in turn on R and checks the call's
%% result and how the counters moved.
run_steps(R, Steps) ->
    lists:foreach(
      fun({Call, Want, Delta}) ->
              Before = counters(R),
              Got = Call(),
              ?assertEqual({Want, Delta}, {Got, delta(Before, counters(R))})
      end, Steps).

%% insert/2,3, insertr/2 and set/3 on a store without default term.
accounting_without_default_test() ->
    R = yew_nif:new([]),
    K = {k, "xy"},
    V1 = {1, 2}, V2 = [1, 2], V3 = {1, 2, 3}, V4 = "abc", V5 = #{top => "level"},
    Long = "long string",
    V6 = {x, Long, z},
    run_steps(R,
      [{fun() -> yew_nif:insert(R, [a]) end, ok, {1, 0, 0, 1}},
       {fun() -> yew_nif:insert(R, [K]) end, ok, {1, ?SZ(K), 0, 1}},
       {fun() -> yew_nif:insert(R, [K]) end, ok, {0, 0, 0, 0}},
       {fun() -> yew_nif:insert(R, [b, a], V1) end, ok, {1, ?SZ(V1), 0, 1}},
       {fun() -> yew_nif:insert(R, [b, a], V2) end, ok, {0, ?SZ(V2), ?SZ(V1), 0}},
       {fun() -> yew_nif:insert(R, [b, a]) end, ok, {0, 0, 0, 0}},
       {fun() -> yew_nif:insert(R, [c, x], 1) end, not_found, {0, 0, 0, 0}},
       {fun() -> yew_nif:set(R, [a], V3) end, ok, {0, ?SZ(V3), 0, 0}},
       {fun() -> yew_nif:set(R, [a], V4) end, ok, {0, ?SZ(V4), ?SZ(V3), 0}},
       {fun() -> yew_nif:set(R, [a], atom) end, ok, {0, 0, ?SZ(V4), 0}},
       {fun() -> yew_nif:set(R, [], V5) end, ok, {0, ?SZ(V5), 0, 0}},
       {fun() -> yew_nif:set(R, [nope], V5) end, not_found, {0, 0, 0, 0}},
       {fun() -> yew_nif:set(R, [b, a], V6) end, ok, {0, ?SZ(V6), ?SZ(V2), 0}},
       {fun() -> yew_nif:set_element(R, [b, a], 2, "q") end, ok, {0, ?SZ("q"), ?SZ(Long), 0}},
       {fun() -> yew_nif:set_element(R, [b, a], 1, 7) end, ok, {0, 0, 0, 0}},
       {fun() -> yew_nif:set_element(R, [b, a], 3, {y}) end, ok, {0, ?SZ({y}), 0, 0}},
       {fun() -> yew_nif:set_element(R, [b, a], 3, w) end, ok, {0, 0, ?SZ({y}), 0}},
       {fun() -> yew_nif:insertr(R, [d, {c, 1}, b2]) end, ok, {3, ?SZ({c, 1}), 0, 3}},
       {fun() -> yew_nif:insertr(R, [d, {c, 1}, b2]) end, ok, {0, 0, 0, 0}},
       {fun() -> yew_nif:insertr(R, [e, d, {c, 1}, b2]) end, ok, {1, 0, 0, 1}},
       {fun() -> yew_nif:insertr(R, []) end, ok, {0, 0, 0, 0}}]),
    ?assertEqual({ok, {7, "q", w}}, yew_nif:lookup(R, [b, a])),
    ?assertEqual({ok, atom}, yew_nif:lookup(R, [a])),
    ?assertEqual({ok, V5}, yew_nif:lookup(R, [])),
    ?assertEqual(ok, yew_nif:lookup(R, [K])),
    ?assertEqual(ok, yew_nif:lookup(R, [e, d, {c, 1}, b2])).

%% Nodes made without a value share the default term: no charge for them,
%% and dropping the shared term never counts as garbage.
accounting_with_default_test() ->
    D = {dflt, "shared"},
    R = yew_nif:new([{default_term, D}]),
    ?assertEqual({1, ?SZ(D), 0, 1}, counters(R)),
    V = [1, 2, 3],
    run_steps(R,
      [{fun() -> yew_nif:insert(R, [a]) end, ok, {1, 0, 0, 1}},
       {fun() -> yew_nif:insert(R, [b]) end, ok, {1, 0, 0, 1}},
       {fun() -> yew_nif:insertr(R, [z, y]) end, ok, {2, 0, 0, 2}},
       {fun() -> yew_nif:insert(R, [c], V) end, ok, {1, ?SZ(V), 0, 1}},
       {fun() -> yew_nif:insert(R, [a], V) end, ok, {0, ?SZ(V), 0, 0}},
       {fun() -> yew_nif:set(R, [b], V) end, ok, {0, ?SZ(V), 0, 0}},
       {fun() -> yew_nif:set(R, [], x) end, ok, {0, 0, 0, 0}},
       {fun() -> yew_nif:set(R, [y], D) end, ok, {0, ?SZ(D), 0, 0}},
       %% a copy equal to the default term is a value of its own
       {fun() -> yew_nif:set(R, [y], x) end, ok, {0, 0, ?SZ(D), 0}}]),
    ?assertEqual({ok, D}, yew_nif:lookup(R, [z, y])),
    ?assertEqual({ok, x}, yew_nif:lookup(R, [])),
    ?assertEqual(D, proplists:get_value(default_term, yew_nif:info(R))).

%% set_element on a node that still shares the default term gives that node
%% a private copy first; the default term and the other nodes keep theirs.
set_element_copy_on_write_test() ->
    D = {0, 0},
    R = yew_nif:new([{default_term, D}]),
    ok = yew_nif:insert(R, [n]),
    ok = yew_nif:insert(R, [m]),
    run_steps(R,
      [{fun() -> yew_nif:set_element(R, [n], 1, 5) end, ok, {0, ?SZ(D), 0, 0}},
       {fun() -> yew_nif:set_element(R, [n], 2, 6) end, ok, {0, 0, 0, 0}},
       {fun() -> yew_nif:set_element(R, [], 2, 9) end, ok, {0, ?SZ(D), 0, 0}}]),
    ok = yew_nif:insert(R, [p]),
    ?assertEqual({ok, {5, 6}}, yew_nif:lookup(R, [n])),
    ?assertEqual({ok, {0, 9}}, yew_nif:lookup(R, [])),
    ?assertEqual({ok, D}, yew_nif:lookup(R, [m])),
    ?assertEqual({ok, D}, yew_nif:lookup(R, [p])),
    ?assertEqual(D, proplists:get_value(default_term, yew_nif:info(R))),
    ?assertMatch({root, [], [{m, [], [], D}, {n, [], [], {5, 6}}, {p, [], [], D}], {0, 9}},
                 yew_nif:to_term(R)).

%% The element replaced in the private copy is charged as garbage: it is the
%% copy's element, not the default term itself.
set_element_copy_drops_copied_element_test() ->
    Str = "element",
    D = {tag, Str},
    R = yew_nif:new([{default_term, D}]),
    ok = yew_nif:insert(R, [n]),
    run_steps(R, [{fun() -> yew_nif:set_element(R, [n], 2, x) end, ok, {0, ?SZ(D), ?SZ(Str), 0}}]),
    ?assertEqual({ok, {tag, x}}, yew_nif:lookup(R, [n])),
    ?assertEqual(D, proplists:get_value(default_term, yew_nif:info(R))).

%% Values are copies both ways: neither the caller's term (here a literal of
%% this module) nor an earlier result changes when a stored tuple is changed in place.
set_element_touches_no_caller_term_test() ->
    R = yew_nif:new([]),
    Lit = {a, b, c},
    ok = yew_nif:insert(R, [t], Lit),
    {ok, Before} = yew_nif:lookup(R, [t]),
    ok = yew_nif:set_element(R, [t], 2, x),
    ?assertEqual({ok, {a, x, c}}, yew_nif:lookup(R, [t])),
    ?assertEqual({a, b, c}, Lit),
    ?assertEqual({a, b, c}, Before),
    ?assertEqual({a, b, c}, literal()).

literal() -> {a, b, c}.

set_element_results_test_() ->
    Setup = fun() ->
                    R = yew_nif:new([]),
                    ok = yew_nif:insert(R, [t], {a, b, c}),
                    ok = yew_nif:insert(R, [l], [a, b, c]),
                    ok = yew_nif:insert(R, [e], {}),
                    ok = yew_nif:insert(R, [nv]),
                    R
            end,
    Cases = [{[t], 1, ok, {x, b, c}}, {[t], 2, ok, {a, x, c}}, {[t], 3, ok, {a, b, x}},
             {[t], 4, badarg, {a, b, c}}, {[t], 0, badarg, {a, b, c}}, {[t], -1, badarg, {a, b, c}},
             {[t], 2.0, badarg, {a, b, c}}, {[t], 1 bsl 31, badarg, {a, b, c}},
             {[t], 1 bsl 40, badarg, {a, b, c}}, {[t], two, badarg, {a, b, c}},
             {[l], 1, badarg, [a, b, c]}, {[e], 1, badarg, {}}, {[nv], 1, badarg, none},
             {[missing], 1, not_found, none}, {[t, missing], 1, not_found, none}],
    [{lists:flatten(io_lib:format("~p ~p", [P, I])),
      ?_test(begin
                 R = Setup(),
                 C0 = counters(R),
                 Got = try yew_nif:set_element(R, P, I, x) catch error:badarg -> badarg end,
                 ?assertEqual(Want, Got),
                 case After of
                     none -> ok;
                     _ -> ?assertEqual({ok, After}, yew_nif:lookup(R, P))
                 end,
                 Want =:= ok orelse ?assertEqual(C0, counters(R)),
                 yew_test_lib:assert_unlocked(R)
             end)} || {P, I, Want, After} <- Cases].

%% The Index is judged before the path: a bad Index on a missing node is
%% badarg, a good one not_found.
set_element_index_checked_first_test_() ->
    R = yew_nif:new([]),
    [?_assertError(badarg, yew_nif:set_element(R, [missing], 0, x)),
     ?_assertError(badarg, yew_nif:set_element(R, [missing], -3, x)),
     ?_assertError(badarg, yew_nif:set_element(R, [missing], 1.0, x)),
     ?_assertError(badarg, yew_nif:set_element(R, [missing], 1 bsl 64, x)),
     ?_assertError(badarg, yew_nif:set_element(R, [b, missing], 0, x)),
     ?_assertEqual(not_found, yew_nif:set_element(R, [missing], 1, x)),
     ?_assertEqual(not_found, yew_nif:set_element(R, [missing], 1 bsl 30, x)),
     ?_test(yew_test_lib:assert_unlocked(R))].

insert_results_test() ->
    R = yew_nif:new([]),
    ?assertEqual(ok, yew_nif:insert(R, [a])),
    ?assertEqual(ok, yew_nif:lookup(R, [a])),
    ?assertEqual(ok, yew_nif:insert(R, [b, a], 7)),
    ?assertEqual({ok, 7}, yew_nif:lookup(R, [b, a])),
    ?assertEqual(not_found, yew_nif:insert(R, [c, x], 1)),
    ?assertEqual(not_found, yew_nif:insert(R, [c, b, x])),
    ?assertEqual(false, yew_nif:exists(R, [x])),
    ?assertEqual(ok, yew_nif:insert(R, [a], {v})),
    ?assertEqual({ok, {v}}, yew_nif:lookup(R, [a])),
    ?assertEqual([b], yew_nif:children(R, [a])),
    %% the value is the caller's term, copied whole
    Big = {lists:seq(1, 100), <<"bin">>, #{m => [x]}},
    ?assertEqual(ok, yew_nif:insert(R, [big], Big)),
    ?assertEqual({ok, Big}, yew_nif:lookup(R, [big])).

%% insertr creates every missing node along the path and no values.
insertr_test() ->
    R = yew_nif:new([]),
    ?assertEqual(ok, yew_nif:insertr(R, [d, c, b])),
    ?assertEqual({root, [], [{b, [], [{c, [], [{d, [], []}]}]}]}, yew_nif:to_term(R)),
    ok = yew_nif:insert(R, [c, b], 1),
    ?assertEqual(ok, yew_nif:insertr(R, [e, c, b])),
    ?assertEqual({ok, 1}, yew_nif:lookup(R, [c, b])),
    ?assertEqual([d, e], yew_nif:children(R, [c, b])),
    ?assertEqual(ok, yew_nif:insertr(R, [])),
    ?assertEqual(5, proplists:get_value(node_count, yew_nif:info(R))).

%% A value stored with insert/3 replaces the default term; insert/2 on the
%% same node later leaves it alone.
insert_keeps_value_test() ->
    R = yew_nif:new([{default_term, d}]),
    ok = yew_nif:insert(R, [a], 1),
    ok = yew_nif:insert(R, [a]),
    ok = yew_nif:insertr(R, [a]),
    ?assertEqual({ok, 1}, yew_nif:lookup(R, [a])),
    ok = yew_nif:insert(R, [b]),
    ?assertEqual({ok, d}, yew_nif:lookup(R, [b])).

bad_args_test_() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [a], {1, 2}),
    Bad = [root, make_ref(), self(), <<"r">>, {R}, [R], 1],
    BadPaths = [a, [a | b], [b, a | c], {a}, <<"a">>],
    Calls = [fun(T, P) -> yew_nif:insert(T, P) end,
             fun(T, P) -> yew_nif:insert(T, P, v) end,
             fun(T, P) -> yew_nif:insertr(T, P) end,
             fun(T, P) -> yew_nif:set(T, P, v) end,
             fun(T, P) -> yew_nif:set_element(T, P, 1, v) end],
    [?_assertError(badarg, F(T, [a])) || F <- Calls, T <- Bad]
        ++ [?_assertError(badarg, F(R, P)) || F <- Calls, P <- BadPaths]
        ++ [?_assertError(badarg, yew_nif:insert(R, [])),
            ?_assertError(badarg, yew_nif:insert(R, [], v)),
            ?_test(begin
                       ?assertEqual({2, 3, 0, 2}, counters(R)),
                       ?assertEqual({ok, {1, 2}}, yew_nif:lookup(R, [a])),
                       yew_test_lib:assert_unlocked(R)
                   end)].

%% A value too large to copy inline is measured before the store's lock is
%% taken: what it adds to heap_size is its flat size, and what its
%% overwrite then drops (measured on the stored copy) is the same, for
%% terms whose flat copy shares nothing: a repeated sub-term, binaries of
%% each kind, a map, a deep tuple.
large_value_counted_test_() ->
    Shared = lists:seq(1, 1000),
    <<_:3, Odd/bitstring>> = binary:copy(<<"bits">>, 100),
    Values = [{"a sub-term repeated", [Shared || _ <- lists:seq(1, 40)]},
              {"binaries", [{binary:copy(<<"x">>, 100), <<"small">>, Odd, I} || I <- lists:seq(1, 3000)]},
              {"a map", maps:from_list([{I, {I}} || I <- lists:seq(1, 5000)])},
              {"a deep tuple", lists:foldl(fun(I, T) -> {I, T} end, leaf, lists:seq(1, 20000))}],
    Calls = [{"insert/3", fun(R, V) -> yew_nif:insert(R, [v], V) end},
             {"put/3", fun(R, V) -> yew_nif:put(R, [v, p], V) end},
             {"set/3", fun(R, V) -> yew_nif:set(R, [v], V) end}],
    [{Name ++ " by " ++ CallName,
      ?_test(begin
                 ?assert(?SZ(V) > 16384),
                 R = yew_nif:new([{auto_gc, false}]),
                 ok = yew_nif:insertr(R, [v, p]),
                 ok = yew_nif:insert(R, [v], small),
                 Path = case CallName of "put/3" -> [v, p]; _ -> [v] end,
                 Stored = fun() -> Call(R, V) end,
                 run_steps(R, [{Stored, ok, {0, ?SZ(V), 0, 0}},
                               {fun() -> yew_nif:set(R, Path, small) end, ok, {0, 0, ?SZ(V), 0}}]),
                 ok = Call(R, V),
                 ?assertEqual({ok, V}, yew_nif:lookup(R, Path))
             end)} || {Name, V} <- Values, {CallName, Call} <- Calls].
