-module(yew_meta_tests).
-include_lib("eunit/include/eunit.hrl").

%% Keys whose order differs under term, snmp and snmp_implied.
-define(KEYS, [{<<"b">>, 1}, 5, {<<"ab">>}, {1, 2, 3}, {<<"ab">>, 1}, {<<"b">>}]).
-define(TERM, [5, {<<"ab">>}, {<<"b">>}, {<<"ab">>, 1}, {<<"b">>, 1}, {1, 2, 3}]).
-define(SNMP, [5, {<<"b">>}, {<<"ab">>}, {<<"b">>, 1}, {<<"ab">>, 1}, {1, 2, 3}]).
-define(IMPLIED, [5, {<<"ab">>}, {<<"b">>}, {<<"b">>, 1}, {<<"ab">>, 1}, {1, 2, 3}]).

store(Keys) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [t]),
    [ok = yew_nif:insert(R, [K, t], {v, K}) || K <- Keys],
    R.

at(R, Path) ->
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, Path),
    C.

%% The children of P, checked against the ring's links in both directions.
ring(R, P) ->
    Keys = yew_nif:children(R, P),
    C = at(R, P),
    {ok, First} = yew_nif:child(C, 0),
    ?assertEqual(Keys, [First | walk(C, fun yew_nif:next/1)]),
    ok = yew_nif:cursor_path(C, P),
    {ok, Last} = yew_nif:child(C, -1),
    ?assertEqual(Keys, lists:reverse([Last | walk(C, fun yew_nif:prev/1)])),
    ?assertEqual(length(Keys), yew_nif:num_children(R, P)),
    Keys.

walk(C, Step) ->
    case Step(C) of
        {ok, K} -> [K | walk(C, Step)];
        undefined -> []
    end.

%% A series of orders set one after the other on t (children inserted under
%% term), with t's children after each step.
resort_test_() ->
    Series = [[{snmp, ?SNMP}, {term, ?TERM}],
              [{snmp_implied, ?IMPLIED}, {snmp, ?SNMP}, {snmp_implied, ?IMPLIED}, {term, ?TERM}],
              [{none, ?TERM}, {snmp, ?SNMP}, {none, ?SNMP}, {snmp_implied, ?IMPLIED}],
              [{term, ?TERM}, {snmp, ?SNMP}, {snmp, ?SNMP}]],
    [{lists:flatten(io_lib:format("~p", [[O || {O, _} <- S]])), fun() -> resort_series(S) end}
     || S <- Series].

resort_series(Series) ->
    R = store(?KEYS),
    ?assertEqual(term, yew_nif:get_meta(R, [t], sort_order)),
    lists:foreach(
      fun({Order, Expect}) ->
          ?assertEqual(ok, yew_nif:set_meta(R, [t], Order, sort_order)),
          ?assertEqual(Order, yew_nif:get_meta(R, [t], sort_order)),
          ?assertEqual(Expect, ring(R, [t])),
          %% Lookups under the new order find every child.
          [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, t])) || K <- ?KEYS]
      end, Series).

%% New children land in the place that the new order gives them.
insert_after_resort_test_() ->
    New = {<<"c">>},
    [?_test(begin
                R = store(?KEYS),
                ok = yew_nif:set_meta(R, [t], Order, sort_order),
                ok = yew_nif:insert(R, [New, t]),
                ?assertEqual(Expect, ring(R, [t]))
            end)
     || {Order, Expect} <-
            [{snmp, [5, {<<"b">>}, New, {<<"ab">>}, {<<"b">>, 1}, {<<"ab">>, 1}, {1, 2, 3}]},
             {term, [5, {<<"ab">>}, {<<"b">>}, New, {<<"ab">>, 1}, {<<"b">>, 1}, {1, 2, 3}]},
             {none, ?TERM ++ [New]}]].

%% Keys that compare equal under the new order keep their old relative
%% order. Under none, 1 and 1.0 (and tuples of them) are different keys;
%% under term and snmp they compare equal.
stable_resort_test_() ->
    Rows =
        [{[{2.0, x}, {<<"ab">>}, {2, x}, 1.0, {<<"b">>}, 1],
          [{snmp, [1.0, 1, {<<"b">>}, {<<"ab">>}, {2.0, x}, {2, x}]},
           {term, [1.0, 1, {<<"ab">>}, {<<"b">>}, {2.0, x}, {2, x}]},
           {snmp, [1.0, 1, {<<"b">>}, {<<"ab">>}, {2.0, x}, {2, x}]}]},
         {[1, 1.0], [{term, [1, 1.0]}]},
         {[1.0, 1], [{term, [1.0, 1]}]},
         %% several equal keys with a greater one re-linked before them
         {[{1, 1}, <<"z">>, {1.0, 1}, {1, 1.0}, {1.0, 1.0}, 0],
          [{term, [0, {1, 1}, {1.0, 1}, {1, 1.0}, {1.0, 1.0}, <<"z">>]},
           {snmp, [0, {1, 1}, {1.0, 1}, {1, 1.0}, {1.0, 1.0}, <<"z">>]}]},
         {[{3, 1}, "y", {3.0, 1}, 9, {3, 1.0}, {3.0, 1.0}],
          [{snmp, [9, {3, 1}, {3.0, 1}, {3, 1.0}, {3.0, 1.0}, "y"]}]}],
    [{lists:flatten(io_lib:format("~p", [Keys])), fun() -> stable_row(Keys, Steps) end}
     || {Keys, Steps} <- Rows].

stable_row(Keys, Steps) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [t]),
    ok = yew_nif:set_meta(R, [t], none, sort_order),
    [ok = yew_nif:insert(R, [K, t]) || K <- Keys],
    ?assertEqual(Keys, ring(R, [t])),
    [begin
         ok = yew_nif:set_meta(R, [t], Order, sort_order),
         ?assertEqual(Expect, ring(R, [t]))
     end || {Order, Expect} <- Steps].

%% Switching to none keeps the present order; later children go last.
none_keeps_order_test() ->
    R = store([d, b, c, a]),
    ok = yew_nif:set_meta(R, [t], none, sort_order),
    ?assertEqual([a, b, c, d], ring(R, [t])),
    ok = yew_nif:insert(R, [0, t]),
    ok = yew_nif:insert(R, [b, t], again),  % an existing key: no new child
    ?assertEqual([a, b, c, d, 0], ring(R, [t])),
    ?assertEqual({ok, again}, yew_nif:lookup(R, [b, t])),
    ok = yew_nif:set_meta(R, [t], none, sort_order),
    ?assertEqual([a, b, c, d, 0], ring(R, [t])),
    ok = yew_nif:set_meta(R, [t], term, sort_order),
    ?assertEqual([0, a, b, c, d], ring(R, [t])).

%% The top node, a node through a cursor, and a node without children.
meta_targets_test() ->
    R = store([b, a]),
    ?assertEqual(term, yew_nif:get_meta(R, [], sort_order)),
    ok = yew_nif:set_meta(R, [], snmp, sort_order),
    ?assertEqual(snmp, yew_nif:get_meta(R, [], sort_order)),
    C = at(R, [t]),
    ?assertEqual(term, yew_nif:get_meta(C, [], sort_order)),
    ?assertEqual(ok, yew_nif:set_meta(C, [], none, sort_order)),
    ?assertEqual(none, yew_nif:get_meta(R, [t], sort_order)),
    ?assertEqual(term, yew_nif:get_meta(C, [a], sort_order)),
    ?assertEqual(ok, yew_nif:set_meta(C, [a], snmp_implied, sort_order)),
    ?assertEqual(snmp_implied, yew_nif:get_meta(R, [a, t], sort_order)),
    ?assertEqual([t], yew_nif:cursor_path(C)),
    %% A meta record stays when the order goes back to term, and so does
    %% the index when its node is re-sorted.
    ok = yew_nif:create_index(R, [t], []),
    ok = yew_nif:set_meta(R, [t], term, sort_order),
    ?assertEqual(term, yew_nif:get_meta(R, [t], sort_order)),
    ?assertEqual([a, b], ring(R, [t])).

meta_bad_arguments_test_() ->
    R = store([a]),
    C = at(R, [t]),
    [?_assertError(badarg, yew_nif:set_meta(R, [t], sort_order, snmp)),
     ?_assertError(badarg, yew_nif:set_meta(R, [t], foo, sort_order)),
     ?_assertError(badarg, yew_nif:set_meta(R, [t], "term", sort_order)),
     ?_assertError(badarg, yew_nif:set_meta(R, [t], term, order)),
     ?_assertError(badarg, yew_nif:set_meta(R, [zz], foo, sort_order)),
     ?_assertError(badarg, yew_nif:get_meta(R, [t], order)),
     ?_assertError(badarg, yew_nif:get_meta(R, [zz], order)),
     ?_assertError(badarg, yew_nif:get_meta(R, [t | u], sort_order)),
     ?_assertError(badarg, yew_nif:get_meta(foo, [t], sort_order)),
     ?_assertError(badarg, yew_nif:set_meta(R, t, term, sort_order)),
     ?_assertError(badarg, yew_nif:set_meta(C, [a | b], term, sort_order)),
     ?_assertError(badarg, yew_nif:create_index(R, [t | u], [])),
     ?_assertError(badarg, yew_nif:create_index(foo, [t], [])),
     ?_assertError(badarg, yew_nif:destroy_index(R, t)),
     ?_assertError(badarg, yew_nif:destroy_index(make_ref(), [])),
     %% nothing was changed or left locked
     ?_assertEqual(term, yew_nif:get_meta(R, [t], sort_order)),
     ?_assertEqual(ok, yew_nif:insert(R, [b, t]))].

meta_missing_node_test() ->
    R = store([a]),
    Lost = at(R, [a, t]),
    ok = yew_nif:delete(R, [t]),
    [begin
         ?assertEqual(false, yew_nif:get_meta(T, P, sort_order)),
         ?assertEqual(false, yew_nif:set_meta(T, P, snmp, sort_order)),
         ?assertEqual(false, yew_nif:create_index(T, P, [])),
         ?assertEqual(false, yew_nif:destroy_index(T, P))
     end || {T, P} <- [{R, [zz]}, {R, [a, t]}, {R, [t]}, {Lost, []}, {Lost, [a]}]],
    ?assertEqual(1, proplists:get_value(node_count, yew_nif:info(R))).

secondary_index_test_() ->
    R = store([a]),
    [?_assertEqual(ok, yew_nif:create_secondary_index(A, B, C))
     || {A, B, C} <- [{x, y, z}, {R, [t], []}, {1, "two", <<3>>}]].
