%% update_counter/3: integer addition of any size on values and tuple
%% elements, its failures, its term accounting and its atomicity.
-module(yew_counter_tests).
-include_lib("eunit/include/eunit.hrl").

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

w(T) -> erts_debug:flat_size(T).

store_with(Value) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [c], Value),
    R.

%% Sums around every boundary of the representation: small integers, 64-bit
%% overflow both ways, bignums that cancel or shrink back to small ones,
%% and long bignums of both signs.
-define(BIG, (1 bsl 64)).
boundary_pairs() ->
    Max64 = (1 bsl 63) - 1,
    Min64 = -(1 bsl 63),
    Small = (1 bsl 59) - 1,
    [{0, 1}, {-1, 1}, {5, -7}, {Small, 1}, {-Small - 1, -1}, {Max64, 1}, {Min64, -1}, {Max64, Max64},
     {Min64, Min64}, {Max64, Min64}, {?BIG, -?BIG}, {?BIG, 1}, {-?BIG, 1}, {?BIG, -1}, {?BIG + 5, -?BIG},
     {1 bsl 1000, 1 bsl 999}, {1 bsl 1000, -(1 bsl 1000) + 1}, {-(1 bsl 2000), 1 bsl 1999},
     {(1 bsl 2047) - 1, 1}, {-(1 bsl 256), -(1 bsl 256)}, {1 bsl 70, Min64}, {Min64, 1 bsl 70},
     {255, 1 bsl 64}, {-(1 bsl 64) + 1, (1 bsl 64) - 1}].

sums_test_() ->
    [{lists:flatten(io_lib:format("~P + ~P", [A, 4, B, 4])),
      fun() ->
              R = store_with(A),
              ?assertEqual(A + B, yew_nif:update_counter(R, [c], B)),
              ?assertEqual({ok, A + B}, yew_nif:lookup(R, [c])),
              T = store_with({x, A}),
              ?assertEqual(A + B, yew_nif:update_counter(T, [c], {2, B})),
              ?assertEqual({ok, {x, A + B}}, yew_nif:lookup(T, [c]))
      end} || {A, B} <- boundary_pairs()].

%% Random operands of every magnitude, added in a chain on one counter.
random_sums_test() ->
    rand:seed(exsss, 15),
    R = store_with(0),
    Operand = fun() ->
                  Bits = lists:nth(rand:uniform(6), [4, 58, 62, 63, 64, 300]),
                  (rand:uniform(1 bsl Bits) - 1) * (1 - 2 * rand:uniform(2) + 2)
              end,
    Final = lists:foldl(fun(_, Acc) ->
                                I = Operand(),
                                ?assertEqual(Acc + I, yew_nif:update_counter(R, [c], I)),
                                Acc + I
                        end, 0, lists:seq(1, 5000)),
    ?assertEqual({ok, Final}, yew_nif:lookup(R, [c])).

failures_test_() ->
    Bad = fun(Value, Incr) ->
              fun() ->
                      R = store_with(Value),
                      Before = yew_test_lib:snapshot(R),
                      ?assertError(badarg, yew_nif:update_counter(R, [c], Incr)),
                      ?assertEqual(Before, yew_test_lib:snapshot(R)),
                      yew_test_lib:assert_unlocked(R)
              end
          end,
    [{"value not an integer", [Bad(V, 1) || V <- [a, 1.0, {1}, [1], <<1>>, "1"]]},
     {"element not an integer", [Bad({a, 1.5, "x"}, {P, 1}) || P <- [1, 2, 3]]},
     {"element out of range", [Bad({1, 2}, {P, 1}) || P <- [0, -1, 3, 1 bsl 40]]},
     {"element of no tuple", Bad(7, {1, 1})},
     {"increment not an integer", [Bad(1, I) || I <- [1.0, a, {1}, {1, 2, 3}, {1, 1.0}, {a, 1}, [1.0], {2, 1, a, 0}, {2, 1, 0, 1.0}]]},
     {"no value", fun() ->
                          R = yew_nif:new([]),
                          ok = yew_nif:insert(R, [c]),
                          ?assertError(badarg, yew_nif:update_counter(R, [c], 1)),
                          ?assertError(badarg, yew_nif:update_counter(R, [], 1))
                  end},
     {"bad target or path", [?_assertError(badarg, yew_nif:update_counter(T, P, 1))
                             || {T, P} <- [{foo, [c]}, {make_ref(), []}, {store_with(1), [c | d]},
                                           {store_with(1), c}]]},
     {"no node", fun() ->
                         R = store_with(1),
                         ?assertEqual(not_found, yew_nif:update_counter(R, [d], 1)),
                         ?assertEqual(not_found, yew_nif:update_counter(R, [x, c], {1, 1})),
                         ?assertEqual(1, info(R, node_count) - 1)
                 end}].

%% The dropped value or element counts in heap_deleted, the new one in
%% heap_size, as with set/3 and set_element/4.
accounting_test_() ->
    Case = fun(Value, Incr, Path) ->
               fun() ->
                       R = store_with(Value),
                       S0 = info(R, heap_size),
                       D0 = info(R, heap_deleted),
                       New = yew_nif:update_counter(R, [c], Incr),
                       {Old, NewW} = case Incr of
                                         {P, _} -> {element(P, Value), w(New)};
                                         _ -> {Value, w(New)}
                                     end,
                       ?assertEqual({S0 + NewW, D0 + w(Old)}, {info(R, heap_size), info(R, heap_deleted)}),
                       ok = yew_nif:gc(R),
                       ?assertEqual({ok, Path(New)}, yew_nif:lookup(R, [c]))
               end
           end,
    [Case(1, 1, fun(N) -> N end),
     Case(1, 1 bsl 70, fun(N) -> N end),
     Case(1 bsl 70, -(1 bsl 70), fun(N) -> N end),
     Case({a, 1 bsl 64, b}, {2, 1}, fun(N) -> {a, N, b} end),
     Case({a, 1 bsl 64, b}, {2, -(1 bsl 64)}, fun(N) -> {a, N, b} end)].

%% A node that shares the default term gets its own copy before its element
%% changes; the default and the other nodes keep theirs.
default_term_test() ->
    R = yew_nif:new([{default_term, {0, 0}}]),
    ok = yew_nif:insert(R, [a]),
    ok = yew_nif:insert(R, [b]),
    S0 = info(R, heap_size),
    ?assertEqual(5, yew_nif:update_counter(R, [a], {2, 5})),
    ?assertEqual({ok, {0, 5}}, yew_nif:lookup(R, [a])),
    ?assertEqual({ok, {0, 0}}, yew_nif:lookup(R, [b])),
    ?assertEqual({ok, {0, 0}}, yew_nif:lookup(R, [])),
    ok = yew_nif:insert(R, [c]),
    ?assertEqual({ok, {0, 0}}, yew_nif:lookup(R, [c])),
    ?assertEqual(S0 + w({0, 0}), info(R, heap_size)),
    ?assertError(badarg, yew_nif:update_counter(R, [b], 1)).

cursor_target_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:insertr(R, [n, row]),
    ok = yew_nif:set(R, [n, row], 10),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [row]),
    ?assertEqual(11, yew_nif:update_counter(C, [n], 1)),
    ok = yew_nif:cursor_path(C, [n, row]),
    ?assertEqual(13, yew_nif:update_counter(C, [], 2)),
    ?assertEqual(13, yew_nif:lookup_value(R, [n, row])),
    ok = yew_nif:delete(R, [row]),
    ?assertEqual(not_found, yew_nif:update_counter(C, [], 1)).

%% 100 processes add 1,000 times each to one counter and to an element of
%% another: nothing is lost.
concurrent_test_() ->
    {timeout, 60,
     fun() ->
             R = yew_nif:new([]),
             ok = yew_nif:insert(R, [hits], 0),
             ok = yew_nif:insert(R, [stats], {rx, 0, 1 bsl 64}),
             C = yew_nif:cursor(R),
             Self = self(),
             Pids = [spawn_link(fun() ->
                                        [begin
                                             yew_nif:update_counter(R, [hits], 1),
                                             yew_nif:update_counter(C, [stats], {2 + I rem 2, 1})
                                         end || I <- lists:seq(1, 1000)],
                                        Self ! {done, self()}
                                end) || _ <- lists:seq(1, 100)],
             [receive {done, P} -> ok end || P <- Pids],
             ?assertEqual({ok, 100000}, yew_nif:lookup(R, [hits])),
             ?assertEqual({ok, {rx, 50000, (1 bsl 64) + 50000}}, yew_nif:lookup(R, [stats]))
     end}.

%% Lists of updates and thresholds against ets:update_counter/3 on the same
%% tuple: the same new values and the same tuple after, and for an update
%% that ets refuses, badarg with the value unchanged. Element 1 is the ETS
%% key, so updates start at 2.
ets_forms_test() ->
    rand:seed(exsss, 26),
    E = ets:new(counters, []),
    R = yew_nif:new([]),
    Int = fun() -> lists:nth(rand:uniform(6), [0, 1, -3, 7, 1 bsl 64, -(1 bsl 70)]) end,
    Op = fun() ->
                 Pos = 1 + rand:uniform(4),   % 5 is past the tuple's end
                 case rand:uniform(3) of
                     1 -> {Pos, Int()};
                     _ -> {Pos, Int(), Int(), Int()}
                 end
         end,
    [begin
         Value = list_to_tuple([k | [lists:nth(rand:uniform(4), [0, 5, 1 bsl 64, x]) || _ <- [1, 2, 3]]]),
         true = ets:insert(E, Value),
         ok = yew_nif:put(R, [c], Value),
         Upd = case rand:uniform(2) of
                   1 -> Op();
                   2 -> [Op() || _ <- lists:seq(1, rand:uniform(4) - 1)]
               end,
         Expected = try ets:update_counter(E, k, Upd) catch error:badarg -> badarg end,
         Got = try yew_nif:update_counter(R, [c], Upd) catch error:badarg -> badarg end,
         ?assertEqual({Upd, Expected}, {Upd, Got}),
         ?assertEqual({Upd, {ok, hd(ets:lookup(E, k))}}, {Upd, yew_nif:lookup(R, [c])})
     end || _ <- lists:seq(1, 2000)].

%% A plain integer value takes a list of plain increments; each element's
%% result is the running sum.
integer_list_test() ->
    R = store_with(10),
    ?assertEqual([11, 9, 9], yew_nif:update_counter(R, [c], [1, -2, 0])),
    ?assertEqual([], yew_nif:update_counter(R, [c], [])),
    ?assertEqual({ok, 9}, yew_nif:lookup(R, [c])),
    [?assertError(badarg, yew_nif:update_counter(R, [c], U)) || U <- [[1, {2, 1}], [1 | 2], [1, a], [{2, 1, 3}]]],
    ?assertEqual({ok, 9}, yew_nif:lookup(R, [c])),
    ?assertEqual(not_found, yew_nif:update_counter(R, [d], [])).

%% update_counter/4: a missing node is made as put/3 makes it, parents
%% included, with the default as its value, then updated; an existing node
%% ignores the default; a default the update does not fit makes nothing.
default_test_() ->
    Case = fun(Name, Setup, Path, Upd, Default, Result, Term) ->
                   {Name, fun() ->
                                  R = yew_nif:new([]),
                                  Setup(R),
                                  Before = yew_test_lib:snapshot(R),
                                  case Result of
                                      badarg ->
                                          ?assertError(badarg, yew_nif:update_counter(R, Path, Upd, Default)),
                                          ?assertEqual(Before, yew_test_lib:snapshot(R));
                                      _ ->
                                          ?assertEqual(Result, yew_nif:update_counter(R, Path, Upd, Default)),
                                          ?assertEqual(Term, yew_nif:to_term(R))
                                  end,
                                  yew_test_lib:assert_unlocked(R)
                          end}
           end,
    None = fun(_) -> ok end,
    [Case("made with its parents", None, [n, m], 2, 40, 42, {root, [], [{m, [], [{n, [], [], 42}]}]}),
     Case("tuple default", None, [n], [{2, 1}, {2, 1, 1, -5}], {x, 0}, [1, -5], {root, [], [{n, [], [], {x, -5}}]}),
     Case("node there", fun(R) -> ok = yew_nif:put(R, [n], 7) end, [n], 1, nope, 8,
          {root, [], [{n, [], [], 8}]}),
     Case("default not an integer", None, [n, m], 1, x, badarg, none),
     Case("position beyond the default", None, [n], {3, 1}, {x, 0}, badarg, none),
     Case("node there without value", fun(R) -> ok = yew_nif:insert(R, [n]) end, [n], 1, 0, badarg, none),
     Case("empty list", None, [n], [], {}, [], {root, [], [{n, [], [], {}}]})].

%% The default counts in heap_size as put/3's value does; the replaced
%% elements count in heap_deleted.
default_accounting_test() ->
    R = yew_nif:new([]),
    Default = {1 bsl 64, 1 bsl 65},
    S0 = info(R, heap_size),
    ?assertEqual([(1 bsl 64) + 1], yew_nif:update_counter(R, [n], [{1, 1}], Default)),
    Made = w(Default) + w((1 bsl 64) + 1),
    ?assertEqual({S0 + Made, w(1 bsl 64)}, {info(R, heap_size), info(R, heap_deleted)}).

%% Through a cursor the path starts at its node; one that has lost its
%% position makes nothing.
default_cursor_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:insertr(R, [row]),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [row]),
    ?assertEqual(5, yew_nif:update_counter(C, [n], 5, 0)),
    ?assertEqual({ok, 5}, yew_nif:lookup(R, [n, row])),
    ok = yew_nif:delete(R, [row]),
    ?assertEqual(not_found, yew_nif:update_counter(C, [n], 5, 0)),
    ?assertEqual({root, [], []}, yew_nif:to_term(R)).
