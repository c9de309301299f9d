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

%% ---------------------------------------------------------------------------
%% Re-sorts of more children than a call sorts in place: built aside on a
%% dirty scheduler, with the store's lock free between slices of the work.

-define(LARGE, 3000).

%% Keys in a shuffled order; floats beside integers that compare equal to
%% them, for the rows that test the stability of the re-sort.
large_keys(Kind) ->
    rand:seed(exsss, {7, 11, 13}),
    Ks = case Kind of
             ints -> lists:seq(1, ?LARGE);
             tuples -> [{<<(I * 7919 rem 65521):16>>, I rem 3} || I <- lists:seq(1, ?LARGE)] ++
                           [{<<I:8>>} || I <- lists:seq(1, 255)];
             floats -> lists:seq(1, ?LARGE) ++ [float(I) || I <- lists:seq(1, ?LARGE, 3)] ++
                           [{I, float(I)} || I <- lists:seq(1, 300)] ++ [{float(I), I} || I <- lists:seq(1, 300)]
         end,
    [K || {_, K} <- lists:sort([{rand:uniform(), K} || K <- Ks])].

%% The keys that no other key compares equal to (which a lookup finds
%% whatever the order of the ring).
alone_in_equality(Keys) ->
    Sorted = lists:sort(Keys),
    Twins = [A || {A, B} <- lists:zip(lists:droplast(Sorted), tl(Sorted)), A == B],
    [K || K <- Keys, not lists:any(fun(T) -> T == K end, Twins)].

%% The re-sort that runs under the lock: the old ring sorted stably.
serial_resort(Order, Ring) ->
    Code = maps:get(Order, #{term => 0, snmp => 2, snmp_implied => 3}),
    lists:sort(fun(A, B) -> yew_model:cmp(Code, A, B) =< 0 end, Ring).

large_resort_test_() ->
    Rows = [{"integers", [], none, ints},
            {"integers, automatic index", [{auto_index, 32}], none, ints},
            {"tuples, index created", [], index, tuples},
            {"equal keys", [], none, floats},
            {"equal keys, automatic index", [{auto_index, 32}], none, floats}],
    [{Name, {timeout, 60, fun() -> large_resort(Opts, Index, large_keys(Kind)) end}}
     || {Name, Opts, Index, Kind} <- Rows].

large_resort(Opts, Index, Keys) ->
    R = yew_nif:new(Opts),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:set_meta(R, [p], none, sort_order),
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Keys],
    Index =:= index andalso (ok = yew_nif:create_index(R, [p], [])),
    Unique = alone_in_equality(Keys),
    lists:foldl(
      fun(Order, Ring) ->
          ok = yew_nif:set_meta(R, [p], Order, sort_order),
          Expect = serial_resort(Order, Ring),
          ?assertEqual(Expect, ring(R, [p])),
          %% Positions, lookups and get-next (through the ordered index
          %% where there is one) follow the new ring.
          Sample = lists:seq(0, length(Expect) - 1, 97),
          ?assertEqual([{ok, lists:nth(I + 1, Expect)} || I <- Sample], [yew_nif:child(R, [p], I) || I <- Sample]),
          [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Unique],
          Next = lists:zip(lists:droplast(Expect), tl(Expect)),
          [?assertEqual({ok, B}, yew_nif:next(R, [A, p])) || {A, B} <- Next, lists:member(A, Unique),
                                                              lists:member(B, Unique)],
          Expect
      end, Keys, [term, snmp, snmp_implied, term]).

%% A re-sort of so many children that several threads write the new ring's
%% links, each a share of the children: every link right, both ways.
many_children_resort_test_() ->
    {timeout, 120, fun() ->
        N = 300000,
        rand:seed(exsss, {3, 5, 7}),
        Keys = [K || {_, K} <- lists:sort([{rand:uniform(), K} || K <- lists:seq(1, N)])],
        R = yew_nif:new([{auto_index, 32}]),
        ok = yew_nif:insert(R, [p]),
        ok = yew_nif:set_meta(R, [p], none, sort_order),
        [ok = yew_nif:insert(R, [K, p]) || K <- Keys],
        ok = yew_nif:set_meta(R, [p], term, sort_order),
        ?assertEqual(lists:seq(1, N), ring(R, [p])),
        ok = yew_nif:set_meta(R, [p], snmp, sort_order),
        ?assertEqual(lists:seq(1, N), ring(R, [p]))
    end}.

%% Children inserted, deleted or moved by another process while a large
%% re-sort runs, or the store compacted (every key moves): the work done
%% aside before such a change is thrown away, so the ring ends sorted with
%% exactly the children that are left.
resort_beside_writes_test_() ->
    Rows = [{insert, [{auto_index, 32}], 50000}, {delete, [{auto_index, 32}], 50000},
            {move, [{auto_index, 32}], 50000}, {delete, [], 5000}, {gc, [{auto_index, 32}], 50000}],
    [{lists:flatten(io_lib:format("~p ~p", [Op, Opts])), {timeout, 120, fun() -> beside_writes(Op, Opts, N) end}}
     || {Op, Opts, N} <- Rows].

beside_writes(Op, Opts, N) ->
    R = yew_nif:new(Opts),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:set_meta(R, [p], none, sort_order),
    Keys = lists:reverse(lists:seq(1, N)),
    [ok = yew_nif:insert(R, [K, p], K) || K <- Keys],
    Self = self(),
    W = spawn_link(fun() -> write_loop(R, Op, N, 1, Self) end),
    receive {W, writing} -> ok end,
    ok = yew_nif:set_meta(R, [p], term, sort_order),
    W ! stop,
    Done = receive {W, done, I} -> I - 1 end,
    Left = case Op of
               insert -> lists:seq(1, N + Done);
               delete -> lists:seq(Done + 1, N);
               _ -> lists:seq(1, N)
           end,
    ?assertEqual(Left, ring(R, [p])),
    ?assertEqual(term, yew_nif:get_meta(R, [p], sort_order)),
    [?assertEqual({ok, K}, yew_nif:lookup(R, [K, p])) || K <- Left].

%% Ops numbered from 1; the first is done before the re-sort begins.
write_loop(R, Op, N, I, Parent) ->
    I =:= 2 andalso (Parent ! {self(), writing}),
    receive
        stop -> Parent ! {self(), done, I}
    after 0 ->
        case Op of
            insert -> ok = yew_nif:insert(R, [N + I, p], N + I);
            delete -> ok = yew_nif:delete(R, [I, p]);
            move -> move_unless_sorted(R, [I rem N + 1, p]);
            gc -> ok = yew_nif:put(R, [I rem N + 1, p], I rem N + 1), ok = yew_nif:gc(R)
        end,
        write_loop(R, Op, N, I + 1, Parent)
    end.

%% Children of a sorted parent keep their places: move/3 refuses them.
move_unless_sorted(R, Path) ->
    try yew_nif:move(R, Path, first) of ok -> ok
    catch error:badarg -> term = yew_nif:get_meta(R, [p], sort_order)
    end.
