-module(yew_move_tests).
-include_lib("eunit/include/eunit.hrl").

%% A store with an unsorted parent p holding a, b, c (in that order), a
%% sorted sibling s holding a, b, and a leaf x below p's child a. Variants:
%% p without index, with one, and with one in a store with automatic
%% indexing (where deleting a child drops it again).
store(Variant) ->
    R = yew_nif:new(case Variant of auto -> [{auto_index, 32}]; _ -> [] end),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:set_meta(R, [p], none, sort_order),
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- [a, b, c]],
    ok = yew_nif:insert(R, [x, a, p], leaf),
    ok = yew_nif:insertr(R, [a, s]),
    ok = yew_nif:insertr(R, [b, s]),
    Variant =/= plain andalso (ok = yew_nif:create_index(R, [p], [])),
    R.

at(R, Path) ->
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, Path),
    C.

%% The keys of a parent's children three ways: children/2 (which follows the
%% prev links), next/1 from the first child and prev/1 from the last.
ring(R, P) ->
    Keys = yew_nif:children(R, P),
    C = at(R, P),
    Forward = case yew_nif:child(C, 0) of
                  {ok, K0} -> walk(C, fun yew_nif:next/1, [K0]);
                  undefined -> []
              end,
    ok = yew_nif:cursor_path(C, P),
    Backward = case yew_nif:child(C, -1) of
                   {ok, K1} -> lists:reverse(walk(C, fun yew_nif:prev/1, [K1]));
                   undefined -> []
               end,
    ?assertEqual(Keys, Forward),
    ?assertEqual(Keys, Backward),
    ?assertEqual(length(Keys), yew_nif:num_children(R, P)),
    Keys.

walk(C, Step, Acc) ->
    case Step(C) of
        {ok, K} -> walk(C, Step, Acc ++ [K]);
        undefined -> Acc
    end.

%% Moves under p: the key moved, the position, p's order afterwards.
move_rows() ->
    [{a, {'after', c}, [b, c, a]},
     {c, {'after', a}, [a, c, b]},
     {a, {before, c}, [b, a, c]},
     {c, {before, a}, [c, a, b]},
     {c, first, [c, a, b]},
     {b, first, [b, a, c]},
     {b, last, [a, c, b]},
     {a, last, [b, c, a]},
     {a, first, [a, b, c]},
     {c, last, [a, b, c]},
     {b, {'after', a}, [a, b, c]},
     {b, {before, c}, [a, b, c]},
     {a, {'after', b}, [b, a, c]},
     {c, {before, b}, [a, c, b]},
     {b, {'after', c}, [a, c, b]},
     {b, {before, a}, [b, a, c]},
     %% no sibling with the reference key: last place, either way
     {a, {before, zz}, [b, c, a]},
     {a, {'after', zz}, [b, c, a]},
     {c, {before, zz}, [a, b, c]},
     {b, {'after', 1.0}, [a, c, b]}].

move_test_() ->
    [{lists:flatten(io_lib:format("~p: move ~p ~p", [V, K, W])), fun() -> move_row(V, Row) end}
     || V <- [plain, indexed, auto], {K, W, _} = Row <- move_rows()].

move_row(Variant, {K, Where, Expect}) ->
    R = store(Variant),
    Count = proplists:get_value(node_count, yew_nif:info(R)),
    ?assertEqual(ok, yew_nif:move(R, [K, p], Where)),
    ?assertEqual(Expect, ring(R, [p])),
    ?assertEqual(Count, proplists:get_value(node_count, yew_nif:info(R))),
    %% Every child is still found by key (through the index when there is
    %% one), with its value and its subtree.
    [?assertEqual({ok, {v, Key}}, yew_nif:lookup(R, [Key, p])) || Key <- [a, b, c]],
    ?assertEqual({ok, leaf}, yew_nif:lookup(R, [x, a, p])),
    %% Moving on from the new order, and then deleting, keeps index and ring
    %% consistent.
    ok = yew_nif:move(R, [hd(Expect), p], last),
    ?assertEqual(tl(Expect) ++ [hd(Expect)], ring(R, [p])),
    ok = yew_nif:delete(R, [b, p]),
    ?assertEqual(not_found, yew_nif:lookup(R, [b, p])),
    ?assertEqual([{ok, {v, Key}} || Key <- [a, c]], [yew_nif:lookup(R, [Key, p]) || Key <- [a, c]]),
    ?assertEqual([Key || Key <- tl(Expect) ++ [hd(Expect)], Key =/= b], ring(R, [p])).

move_single_child_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:set_meta(R, [], none, sort_order),
    ok = yew_nif:insert(R, [only]),
    [?assertEqual(ok, yew_nif:move(R, [only], W)) || W <- [first, last, {before, zz}, {'after', zz}]],
    ?assertEqual([only], ring(R, [])),
    ?assertError(badarg, yew_nif:move(R, [only], {'after', only})).

%% Calls that fail change nothing: the ring of p stays a, b, c.
move_failure_test_() ->
    R = store(plain),
    Unsorted = [p],
    Cases =
        [%% relative to itself
         {error, R, [b | Unsorted], {before, b}},
         {error, R, [b | Unsorted], {'after', b}},
         %% bad positions
         {error, R, [b | Unsorted], middle},
         {error, R, [b | Unsorted], {before}},
         {error, R, [b | Unsorted], {before, a, x}},
         {error, R, [b | Unsorted], {later, a}},
         {error, R, [b | Unsorted], [first]},
         {error, R, [b | Unsorted], "first"},
         {error, R, [b | Unsorted], {first}},
         %% bad targets and paths
         {error, R, [], first},
         {error, foo, [b | Unsorted], first},
         {error, R, [b | p], first},
         {error, R, b, first},
         %% sorted parents: by term with a meta record (s after set_meta),
         %% without one (the top node, a), by snmp; also for a missing child
         {error, R, [a, s], first},
         {error, R, [zz, s], first},
         {error, R, [p], last},
         {error, R, [zz], last},
         {error, R, [x, a, p], first},
         %% no such child or parent
         {not_found, R, [q | Unsorted], last},
         {not_found, R, [q | Unsorted], {before, a}},
         {not_found, R, [a, nope], last},
         {not_found, R, [a, nope, p], first}],
    ok = yew_nif:set_meta(R, [s], snmp, sort_order),
    ok = yew_nif:set_meta(R, [s], term, sort_order),
    [{lists:flatten(io_lib:format("~p ~p", [Path, Where])),
      fun() ->
          case Expect of
              error -> ?assertError(badarg, yew_nif:move(Target, Path, Where));
              not_found -> ?assertEqual(not_found, yew_nif:move(Target, Path, Where))
          end,
          ?assertEqual([a, b, c], ring(R, [p])),
          ?assertEqual([a, b], ring(R, [s])),
          ?assertEqual([p, s], ring(R, [])),
          %% Nothing is left locked.
          ok = yew_nif:insert(R, [b, p], {v, b})
      end}
     || {Expect, Target, Path, Where} <- Cases].

move_snmp_parent_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [t]),
    ok = yew_nif:set_meta(R, [t], snmp, sort_order),
    [ok = yew_nif:insert(R, [K, t]) || K <- [{<<"ab">>}, {<<"b">>}]],
    ?assertError(badarg, yew_nif:move(R, [{<<"b">>}, t], last)),
    ?assertEqual([{<<"b">>}, {<<"ab">>}], ring(R, [t])).

%% Through a cursor: the empty path moves the cursor's own node, other paths
%% are relative; cursors keep their position and chain.
move_through_cursor_test() ->
    R = store(indexed),
    OnB = at(R, [b, p]),
    ?assertEqual(ok, yew_nif:move(OnB, [], last)),
    ?assertEqual([a, c, b], ring(R, [p])),
    ?assertEqual([b, p], yew_nif:cursor_path(OnB)),
    ?assertEqual({ok, {v, b}}, yew_nif:lookup(OnB)),
    ?assertEqual(undefined, yew_nif:next(OnB)),
    OnP = at(R, [p]),
    {ok, leaf} = yew_nif:lookup(OnP, [x, a]),
    Chain = yew_nif:cursor_cache(OnP),
    ?assertEqual(ok, yew_nif:move(OnP, [a], {'after', b})),
    ?assertEqual([c, b, a], ring(R, [p])),
    ?assertEqual(Chain, yew_nif:cursor_cache(OnP)),
    ?assertEqual(ok, yew_nif:move(OnP, [a], {before, c})),
    ?assertEqual([a, c, b], ring(R, [p])),
    ?assertEqual(not_found, yew_nif:move(OnP, [zz], first)),
    ?assertError(badarg, yew_nif:move(OnP, [c], {before, c})),
    ?assertEqual([p], yew_nif:cursor_path(OnP)),
    ?assertEqual(Chain, yew_nif:cursor_cache(OnP)),
    %% The cursor that stands on b sees b's new neighbours.
    ?assertEqual([b, p], yew_nif:cursor_path(OnB)),
    ?assertEqual({ok, c}, yew_nif:prev(OnB)),
    ?assertEqual({ok, a}, yew_nif:prev(OnB)),
    ?assertEqual(undefined, yew_nif:prev(OnB)).

move_through_cursor_failures_test() ->
    R = store(plain),
    %% A sorted parent: badarg, and the cursor is usable right afterwards.
    OnSorted = at(R, [a, s]),
    ?assertError(badarg, yew_nif:move(OnSorted, [], first)),
    ?assertEqual({ok, b}, yew_nif:next(OnSorted)),
    ?assertError(badarg, yew_nif:move(OnSorted, [zz], first)),
    ?assertEqual([b, s], yew_nif:cursor_path(OnSorted)),
    %% On the top node there is no parent.
    Top = yew_nif:cursor(R),
    ?assertEqual(not_found, yew_nif:move(Top, [], first)),
    ?assertEqual(ok, yew_nif:move(Top, [c, p], first)),
    ?assertEqual([c, a, b], ring(R, [p])),
    %% A cursor that has lost its position.
    Lost = at(R, [x, a, p]),
    ok = yew_nif:delete(R, [a, p]),
    ?assertNot(yew_nif:is_valid(Lost)),
    ?assertEqual(not_found, yew_nif:move(Lost, [], first)),
    ?assertEqual(not_found, yew_nif:move(Lost, [c], first)),
    ?assertEqual([c, b], ring(R, [p])).
