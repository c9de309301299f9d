-module(yew_query_tests).
-include_lib("eunit/include/eunit.hrl").

%% top (no value)
%% ├── a = {1, 2}
%% │   ├── b = "ab"
%% │   └── c (no value)
%% │       └── d = 4
%% ├── e (no value)
%% └── b = bee
fixture() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [a], {1, 2}),
    ok = yew_nif:insert(R, [b, a], "ab"),
    ok = yew_nif:insert(R, [c, a]),
    ok = yew_nif:insert(R, [d, c, a], 4),
    ok = yew_nif:insert(R, [e]),
    ok = yew_nif:insert(R, [b], bee),
    R.

try_call(F) ->
    try F() catch error:badarg -> badarg end.

%% {Call, Result}: every read call on present and missing nodes.
reads_test_() ->
    R = fixture(),
    Cases =
        [%% the path's head is the addressed node, its last element the top's child
         {fun() -> yew_nif:lookup(R, [b, a]) end, {ok, "ab"}},
         {fun() -> yew_nif:lookup(R, [a, b]) end, not_found},
         {fun() -> yew_nif:lookup(R, [b]) end, {ok, bee}},
         {fun() -> yew_nif:lookup(R, [d, c, a]) end, {ok, 4}},
         {fun() -> yew_nif:lookup(R) end, ok},
         {fun() -> yew_nif:lookup(R, []) end, ok},
         {fun() -> yew_nif:lookup(R, [c, a]) end, ok},
         {fun() -> yew_nif:lookup(R, [x]) end, not_found},
         {fun() -> yew_nif:lookup(R, [x, a]) end, not_found},
         {fun() -> yew_nif:lookup(R, [d, x, a]) end, not_found},
         {fun() -> yew_nif:lookup_value(R, [a]) end, {1, 2}},
         {fun() -> yew_nif:lookup_value(R, [d, c, a]) end, 4},
         {fun() -> yew_nif:lookup_value(R, [c, a]) end, badarg},
         {fun() -> yew_nif:lookup_value(R) end, badarg},
         {fun() -> yew_nif:lookup_value(R, []) end, badarg},
         {fun() -> yew_nif:lookup_value(R, [x]) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [a], 1) end, 1},
         {fun() -> yew_nif:lookup_element(R, [a], 2) end, 2},
         {fun() -> yew_nif:lookup_element(R, [a], 0) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [a], 3) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [a], -1) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [a], 1.0) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [a], 1 bsl 32 + 1) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [a], one) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [b, a], 1) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [c, a], 1) end, badarg},
         {fun() -> yew_nif:lookup_element(R, [x], 1) end, badarg},
         {fun() -> yew_nif:lookup_element(R, 1) end, badarg},
         {fun() -> yew_nif:exists(R, []) end, true},
         {fun() -> yew_nif:exists(R, [c, a]) end, true},
         {fun() -> yew_nif:exists(R, [a, c]) end, false},
         {fun() -> yew_nif:exists(R, [x]) end, false},
         {fun() -> yew_nif:num_children(R, []) end, 3},
         {fun() -> yew_nif:num_children(R, [a]) end, 2},
         {fun() -> yew_nif:num_children(R, [b, a]) end, 0},
         {fun() -> yew_nif:num_children(R, [x]) end, not_found},
         {fun() -> yew_nif:children(R, []) end, [a, b, e]},
         {fun() -> yew_nif:children(R, [a]) end, [b, c]},
         {fun() -> yew_nif:children(R, [d, c, a]) end, []},
         {fun() -> yew_nif:children(R, [x]) end, not_found},
         {fun() -> yew_nif:to_term(R, [c, a]) end, {c, [], [{d, [], [], 4}]}},
         {fun() -> yew_nif:to_term(R, [d, c, a]) end, {d, [], [], 4}},
         {fun() -> yew_nif:to_term(R, [x]) end, []},
         {fun() -> yew_nif:to_term(R, [x, a]) end, []},
         {fun() -> yew_nif:to_term(R) end,
          {root, [], [{a, [], [{b, [], [], "ab"}, {c, [], [{d, [], [], 4}]}], {1, 2}},
                      {b, [], [], bee},
                      {e, [], []}]}},
         {fun() -> yew_nif:to_term(R, []) end, yew_nif:to_term(R)}],
    Before = yew_test_lib:snapshot(R),
    [?_assertEqual(Want, try_call(F)) || {F, Want} <- Cases]
        ++ [?_assertEqual(Before, yew_test_lib:snapshot(R)),
            ?_test(yew_test_lib:assert_unlocked(R))].

%% A top node with a value (from a default term or set/3) reads like any node.
top_value_test() ->
    R = yew_nif:new([{default_term, {t, "d"}}]),
    ?assertEqual({ok, {t, "d"}}, yew_nif:lookup(R)),
    ?assertEqual({ok, {t, "d"}}, yew_nif:lookup(R, [])),
    ?assertEqual({t, "d"}, yew_nif:lookup_value(R)),
    ?assertEqual("d", yew_nif:lookup_element(R, 2)),
    ?assertEqual(t, yew_nif:lookup_element(R, [], 1)),
    ?assertEqual({root, [], [], {t, "d"}}, yew_nif:to_term(R)),
    ok = yew_nif:set(R, [], top),
    ?assertEqual(top, yew_nif:lookup_value(R)),
    ?assertError(badarg, yew_nif:lookup_element(R, 1)).

%% Results are copies: they outlive changes to the store and the store itself.
results_are_copies_test() ->
    R = yew_nif:new([]),
    V = {lists:seq(1, 10), <<"bytes">>},
    ok = yew_nif:insert(R, [{key, "k"}], V),
    {ok, Got} = yew_nif:lookup(R, [{key, "k"}]),
    [Key] = yew_nif:children(R, []),
    Term = yew_nif:to_term(R),
    Elem = yew_nif:lookup_element(R, [{key, "k"}], 1),
    ok = yew_nif:set(R, [{key, "k"}], other),
    ok = yew_nif:gc(R),
    erlang:garbage_collect(),
    ?assertEqual(V, Got),
    ?assertEqual({key, "k"}, Key),
    ?assertEqual({root, [], [{{key, "k"}, [], [], V}]}, Term),
    ?assertEqual(lists:seq(1, 10), Elem).

%% Malformed target or path: badarg from every read call, the store intact
%% and unlocked afterwards.
bad_args_test_() ->
    R = fixture(),
    Before = yew_test_lib:snapshot(R),
    BadTargets = [root, make_ref(), self(), <<"r">>, {R}, [R], 1, []],
    BadPaths = [a, [a | b], [b, a | c], {a}, <<"a">>, "ab" ++ c],
    PathCalls = [fun(T, P) -> yew_nif:lookup(T, P) end,
                 fun(T, P) -> yew_nif:lookup_value(T, P) end,
                 fun(T, P) -> yew_nif:lookup_element(T, P, 1) end,
                 fun(T, P) -> yew_nif:exists(T, P) end,
                 fun(T, P) -> yew_nif:num_children(T, P) end,
                 fun(T, P) -> yew_nif:children(T, P) end,
                 fun(T, P) -> yew_nif:to_term(T, P) end],
    TargetCalls = [fun yew_nif:lookup/1, fun yew_nif:lookup_value/1,
                   fun(T) -> yew_nif:lookup_element(T, 1) end, fun yew_nif:to_term/1],
    [?_assertError(badarg, F(T, [a])) || F <- PathCalls, T <- BadTargets]
        ++ [?_assertError(badarg, F(R, P)) || F <- PathCalls, P <- BadPaths]
        ++ [?_assertError(badarg, F(T)) || F <- TargetCalls, T <- BadTargets]
        ++ [?_assertEqual(Before, yew_test_lib:snapshot(R)),
            ?_test(yew_test_lib:assert_unlocked(R))].

%% Each failure path of each read and write releases the lock: run them all
%% on one store, probing with a write after each.
no_lock_left_behind_test() ->
    R = fixture(),
    Before = yew_test_lib:snapshot(R),
    Calls = [fun() -> yew_nif:lookup(R, [x, y]) end,
             fun() -> yew_nif:lookup_value(R, [c, a]) end,
             fun() -> yew_nif:lookup_value(R, [x]) end,
             fun() -> yew_nif:lookup_element(R, [b, a], 1) end,
             fun() -> yew_nif:lookup_element(R, [a], 9) end,
             fun() -> yew_nif:lookup_element(R, [x], 1) end,
             fun() -> yew_nif:exists(R, [x]) end,
             fun() -> yew_nif:num_children(R, [x]) end,
             fun() -> yew_nif:children(R, [x]) end,
             fun() -> yew_nif:to_term(R, [x]) end,
             fun() -> yew_nif:insert(R, [x, y], 1) end,
             fun() -> yew_nif:insert(R, []) end,
             fun() -> yew_nif:set(R, [x], 1) end,
             fun() -> yew_nif:set_element(R, [b, a], 1, z) end,
             fun() -> yew_nif:set_element(R, [c, a], 1, z) end,
             fun() -> yew_nif:set_element(R, [a], 3, z) end,
             fun() -> yew_nif:set_element(R, [x], 1, z) end],
    lists:foreach(fun(F) ->
                          _ = try_call(F),
                          yew_test_lib:assert_unlocked(R)
                  end, Calls),
    ?assertEqual(Before, yew_test_lib:snapshot(R)).

%% Many readers at once share the lock and all see the same answers.
parallel_readers_test() ->
    R = fixture(),
    Want = yew_nif:to_term(R),
    Self = self(),
    Pids = [spawn(fun() ->
                          Ok = lists:all(fun(_) ->
                                                 yew_nif:to_term(R) =:= Want andalso
                                                     yew_nif:lookup(R, [d, c, a]) =:= {ok, 4}
                                         end, lists:seq(1, 200)),
                          Self ! {self(), Ok}
                  end) || _ <- lists:seq(1, 8)],
    [receive {P, Ok} -> ?assert(Ok) end || P <- Pids].

%% children/2 of a parent too large for one hold copies its keys a slice at
%% a time, other writes going in between: each copy still shows the ring as
%% it was at one moment. A writer adds a pair of keys past the others and
%% then removes the lowest pair, each in one batch, so at every moment there
%% are 10,000 or 10,001 whole pairs: a copy that mixed two moments would
%% hold half a pair or miss some.
children_of_a_large_parent_is_one_moment_test_() ->
    {timeout, 120, fun children_of_a_large_parent_is_one_moment/0}.

children_of_a_large_parent_is_one_moment() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [{K, S}, p]) || K <- lists:seq(1, 10000), S <- [a, b]],
    Self = self(),
    Writer = spawn_link(fun() -> pair_churn(R, 10001, Self) end),
    Copies = [yew_nif:children(R, [p]) || _ <- lists:seq(1, 40)],
    Writer ! stop,
    Churned = receive {churned, W, N} when W =:= Writer -> N end,
    ?assert(Churned > 0),
    [begin
         Keys = lists:sort(Copy),
         ?assertEqual(Keys, Copy),
         ?assertEqual([], unpaired(Keys)),
         ?assert(length(Keys) =:= 20000 orelse length(Keys) =:= 20002)
     end || Copy <- Copies].

%% Inserts a pair of keys past the others, then removes the lowest pair.
pair_churn(R, K, Parent) ->
    receive
        stop -> Parent ! {churned, self(), K - 10001}
    after 0 ->
        [ok, ok] = yew_nif:batch(R, [{insert, [{K, S}, p]} || S <- [a, b]]),
        [ok, ok] = yew_nif:batch(R, [{delete, [{K - 10000, S}, p]} || S <- [a, b]]),
        pair_churn(R, K + 1, Parent)
    end.

unpaired([{K, a}, {K, b} | Rest]) -> unpaired(Rest);
unpaired([]) -> [];
unpaired([Lone | Rest]) -> [Lone | unpaired(Rest)].
