%% Cursor objects: creation, tests, placement by path and by copy, the cached
%% chain, the cursors entry of info/1 and the store lifetime they extend.
-module(yew_cursor_tests).
-include_lib("eunit/include/eunit.hrl").

-define(Y, yew_nif).

%% top: a, d;  a: b, e;  b: c.  Every node's value names its path.
fixture() ->
    R = ?Y:new([]),
    [ok = ?Y:insert(R, P, {v, P}) || P <- [[a], [d], [b, a], [e, a], [c, b, a]]],
    R.

%% A chain of N levels below the top: [kN, ..., k2, k1].
deep_path(N) -> [{k, I} || I <- lists:seq(N, 1, -1)].

placed(R, Path) ->
    C = ?Y:cursor(R),
    ok = ?Y:cursor_path(C, Path),
    C.

%% The cursor's position and chain in one term, for before/after comparisons.
state(C) -> {?Y:is_valid(C), ?Y:cursor_path(C), ?Y:cursor_cache(C)}.

new_cursor_test() ->
    R = fixture(),
    ok = ?Y:set(R, [], top),
    C = ?Y:cursor(R),
    ?assertEqual({true, [], []}, state(C)),
    ?assert(?Y:is_cursor(C)),
    ?assertEqual({ok, top}, ?Y:lookup(C)),
    ?assertEqual(?Y:to_term(R, []), ?Y:to_term(C, [])).

is_cursor_test() ->
    R = fixture(),
    [?assertNot(?Y:is_cursor(T)) || T <- [R, a, 1, [], make_ref(), self(), {cursor}, <<>>]].

non_cursor_badarg_test_() ->
    R = fixture(),
    Calls = [fun ?Y:is_valid/1, fun ?Y:cursor_path/1, fun ?Y:cursor_cache/1],
    [?_assertError(badarg, F(T)) || F <- Calls, T <- [R, a, make_ref(), [a]]].

cursor_of_cursor_starts_at_top_test() ->
    R = fixture(),
    C = placed(R, [c, b, a]),
    D = ?Y:cursor(C),
    ?assertEqual({true, [], []}, state(D)),
    ?assertEqual({true, [c, b, a], [c, b, a]}, state(C)),
    %% D works on C's store.
    ok = ?Y:insert(D, [z], 1),
    ?assertEqual({ok, 1}, ?Y:lookup(R, [z])),
    ?assertError(badarg, ?Y:cursor(a)),
    ?assertError(badarg, ?Y:cursor([])).

place_by_path_test_() ->
    R = fixture(),
    [{lists:flatten(io_lib:format("~p", [P])),
      fun() ->
          C = ?Y:cursor(R),
          ?assertEqual(ok, ?Y:cursor_path(C, P)),
          ?assertEqual({true, P, P}, state(C)),
          ?assertEqual(?Y:lookup(R, P), ?Y:lookup(C)),
          ?assertEqual(?Y:lookup(R, P), ?Y:lookup(R, ?Y:cursor_path(C)))
      end}
     || P <- [[], [a], [d], [b, a], [e, a], [c, b, a]]].

place_returns_stored_keys_test() ->
    %% 1.0 finds the child 1 under term order; the path read back holds the stored key.
    R = ?Y:new([]),
    ok = ?Y:insertr(R, [x, 1]),
    C = ?Y:cursor(R),
    ?assertEqual(ok, ?Y:cursor_path(C, [x, 1.0])),
    ?assertMatch([x, 1], ?Y:cursor_path(C)),
    [_, K] = ?Y:cursor_path(C),
    ?assert(is_integer(K)).

place_on_top_keeps_chain_test() ->
    R = fixture(),
    C = placed(R, [c, b, a]),
    ?assertEqual(ok, ?Y:cursor_path(C, [])),
    ?assertEqual({true, [], [c, b, a]}, state(C)),
    %% The kept chain is live: stepping down follows it.
    ?assertEqual({ok, a}, ?Y:child(C, 0)),
    ?assertEqual([c, b, a], ?Y:cursor_cache(C)).

place_repositions_within_chain_test() ->
    R = fixture(),
    C = placed(R, [c, b, a]),
    ?assertEqual(ok, ?Y:cursor_path(C, [b, a])),
    ?assertEqual({true, [b, a], [c, b, a]}, state(C)),
    %% Leaving the chain at level 2 cuts it there.
    ?assertEqual(ok, ?Y:cursor_path(C, [e, a])),
    ?assertEqual({true, [e, a], [e, a]}, state(C)).

place_missing_test_() ->
    R = fixture(),
    [{"missing key below the position's chain: nothing written",
      fun() ->
          C = placed(R, [c, b, a]),
          ?assertEqual(not_found, ?Y:cursor_path(C, [zz, a])),
          ?assertEqual({true, [c, b, a], [c, b, a]}, state(C)),
          ?assertEqual(not_found, ?Y:cursor_path(C, [zz])),
          ?assertEqual({true, [c, b, a], [c, b, a]}, state(C))
      end},
     {"leaving the chain above the position: the cursor is unchanged",
      fun() ->
          C = placed(R, [c, b, a]),
          ?assertEqual(not_found, ?Y:cursor_path(C, [zz, e, a])),
          ?assertEqual({true, [c, b, a], [c, b, a]}, state(C)),
          ?assertEqual({ok, {v, [c, b, a]}}, ?Y:lookup(C))
      end},
     {"leaving the chain at the position: the cursor is unchanged",
      fun() ->
          C = placed(R, [c, b, a]),
          ok = ?Y:cursor_path(C, [b, a]),
          ?assertEqual(not_found, ?Y:cursor_path(C, [zz, e, a])),
          ?assertEqual({true, [b, a], [c, b, a]}, state(C)),
          ?assertEqual({ok, {v, [b, a]}}, ?Y:lookup(C))
      end},
     {"path through a missing inner key",
      fun() ->
          C = placed(R, [e, a]),
          ?assertEqual(not_found, ?Y:cursor_path(C, [c, zz, a])),
          ?assertEqual({true, [e, a], [e, a]}, state(C))
      end}].

place_bad_arguments_test() ->
    R = fixture(),
    C = ?Y:cursor(R),
    [?assertError(badarg, ?Y:cursor_path(C, Bad)) || Bad <- [a, [a | b], R, {a}, 1]],
    ?assertError(badarg, ?Y:cursor_path(R, [a])),
    ?assertError(badarg, ?Y:cursor_path(R, C)),
    ?assertError(badarg, ?Y:cursor_path(a, [])),
    ?assertEqual({true, [], []}, state(C)).

deep_placement_test_() ->
    R = ?Y:new([]),
    P17 = deep_path(17),
    ok = ?Y:insertr(R, P17),
    P16 = tl(P17),
    [{"16 levels can be held",
      fun() ->
          C = ?Y:cursor(R),
          ?assertEqual(ok, ?Y:cursor_path(C, P16)),
          ?assertEqual({true, P16, P16}, state(C)),
          ?assertEqual({ok, {k, 17}}, ?Y:child(C, [], 0))
      end},
     {"17 levels: not_found, the cursor unchanged",
      fun() ->
          C = ?Y:cursor(R),
          ?assertEqual(not_found, ?Y:cursor_path(C, P17)),
          ?assertEqual({true, [], []}, state(C)),
          P3 = lists:nthtail(14, P17),
          D = placed(R, P3),
          ?assertEqual(not_found, ?Y:cursor_path(D, P17)),
          ?assertEqual({true, P3, P3}, state(D))
      end}].

%% A failed placement must not move the cursor: calls through it would then
%% act on another node. Each case places a cursor on [b, a], fails to place it
%% with Path, and checks that the cursor and the tree are as they were and
%% that delete(C, []) still deletes [b, a] and nothing else.
failed_placement_keeps_cursor_test_() ->
    Deep = [{k, I} || I <- lists:seq(16, 1, -1)] ++ [x],  % 17 levels, ends [.., k1, x]
    Cases = [{"17 levels on another branch", Deep},
             {"missing key after leaving the chain at the top", [nope, x]},
             {"missing key after leaving the chain below the top", [nope, e, a]},
             {"missing first key", [b, nope]},
             {"missing key below the position", [nope, b, a]},
             {"too deep below the position", [{k, I} || I <- lists:seq(15, 1, -1)] ++ [b, a]}],
    [{Name,
      fun() ->
          R = fixture(),
          ok = ?Y:insertr(R, Deep),
          ok = ?Y:insertr(R, [{k, I} || I <- lists:seq(15, 1, -1)] ++ [b, a]),
          C = placed(R, [b, a]),
          {ok, c} = ?Y:child(C, [], 0),  % a chain below the position too
          Before = state(C),
          ?assertEqual({true, [b, a], [c, b, a]}, Before),
          ?assertEqual(not_found, ?Y:cursor_path(C, Path)),
          ?assertEqual(Before, state(C)),
          ?assertEqual({ok, {v, [b, a]}}, ?Y:lookup(C)),
          Tree = ?Y:to_term(R, [x]),
          ?assertEqual(ok, ?Y:delete(C, [])),
          ?assertEqual(false, ?Y:exists(R, [b, a])),
          ?assertEqual([e], ?Y:children(R, [a])),
          ?assertEqual(Tree, ?Y:to_term(R, [x])),
          ?assertEqual(true, ?Y:exists(R, Deep))
      end} || {Name, Path} <- Cases].

copy_test_() ->
    R = fixture(),
    [{"copies position and chain",
      fun() ->
          D = placed(R, [c, b, a]),
          {ok, b} = ?Y:parent(D),
          C = placed(R, [d]),
          ?assertEqual(ok, ?Y:cursor_path(C, D)),
          ?assertEqual({true, [b, a], [c, b, a]}, state(C)),
          ?assertEqual(state(D), state(C)),
          %% The two stay independent afterwards.
          {ok, e} = ?Y:next(D),
          ?assertEqual({true, [b, a], [c, b, a]}, state(C)),
          ?assertEqual({ok, c}, ?Y:child(C, 0)),
          ?assertEqual({true, [e, a], [e, a]}, state(D))
      end},
     {"copy onto itself changes nothing",
      fun() ->
          C = placed(R, [b, a]),
          ?assertEqual(ok, ?Y:cursor_path(C, C)),
          ?assertEqual({true, [b, a], [b, a]}, state(C))
      end},
     {"a cursor that is not valid is copied as it is",
      fun() ->
          D = yew_test_lib:invalidate(R, ?Y:cursor(R), [e, a]),
          C = placed(R, [d]),
          ?assertEqual(ok, ?Y:cursor_path(C, D)),
          ?assertEqual({false, not_found, [e, a]}, state(C))
      end},
     {"a cursor of another store is refused and nothing is copied",
      fun() ->
          Other = placed(fixture(), [b, a]),
          C = placed(R, [d]),
          ?assertError(badarg, ?Y:cursor_path(C, Other)),
          ?assertEqual({true, [d], [d]}, state(C))
      end}].

info_cursors_test() ->
    R = fixture(),
    Entry = fun() -> proplists:get_value(cursors, ?Y:info(R)) end,
    ?assertEqual([], Entry()),
    C1 = placed(R, [c, b, a]),
    {ok, b} = ?Y:parent(C1),
    C2 = placed(R, [c, b, a]),
    C3 = ?Y:cursor(R),
    ?assertEqual([{[b, a], [c, b, a]}, {[c, b, a], [c, b, a]}, {[], []}], Entry()),
    yew_test_lib:invalidate(R, C2, [e, a]),
    ?assertEqual([{[b, a], [c, b, a]}, {not_found, [e, a]}, {[], []}], Entry()),
    ?assertEqual(?Y:info(R), ?Y:info(C2)),
    ?assertEqual(?Y:info(R), ?Y:info(C3)).

%% A cursor that no term refers to any more leaves the store's list.
info_drops_collected_cursor_test() ->
    R = fixture(),
    Keep = placed(R, [a]),
    {Pid, Ref} = spawn_monitor(fun() -> _ = placed(R, [d]) end),
    receive {'DOWN', Ref, process, Pid, normal} -> ok end,
    ?assertEqual([{[a], [a]}], wait_cursors(R, 1, 100)),
    ?assert(?Y:is_valid(Keep)).

wait_cursors(R, N, Tries) ->
    L = proplists:get_value(cursors, ?Y:info(R)),
    case length(L) =:= N orelse Tries =:= 0 of
        true -> L;
        false -> timer:sleep(10), wait_cursors(R, N, Tries - 1)
    end.

%% The store is made in a process that exits: only the cursor refers to it.
store_kept_alive_by_cursor_test() ->
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() ->
                                   R = fixture(),
                                   Self ! {cursor, placed(R, [b, a])}
                               end),
    C = receive {cursor, Cur} -> Cur end,
    receive {'DOWN', Ref, process, Pid, normal} -> ok end,
    erlang:garbage_collect(),
    ?assertEqual({true, [b, a], [b, a]}, state(C)),
    ?assertEqual({ok, {v, [c, b, a]}}, ?Y:lookup(C, [c])),
    ?assertEqual(ok, ?Y:insert(C, [n], 1)),
    ?assertEqual([c, n], ?Y:children(C, [])),
    ?assertEqual(7, proplists:get_value(node_count, ?Y:info(C))),
    ?assertEqual(Pid, proplists:get_value(owner, ?Y:info(C))),
    %% A second cursor keeps the store once the first is gone too.
    D = ?Y:cursor(C),
    ok = ?Y:cursor_path(D, [n, b, a]),
    ?assertEqual({ok, 1}, ?Y:lookup(D)),
    ?assertEqual({ok, {v, [d]}}, ?Y:lookup(?Y:cursor(C), [d])).

%% Stores held only by cursors are freed with their last cursor. Runs where
%% the runtime reports its memory (not under the sanitizer's plain malloc).
store_freed_with_last_cursor_test() ->
    case catch erlang:memory(total) of
        Before when is_integer(Before) ->
            Round = fun() ->
                        {Pid, Ref} = spawn_monitor(fun() -> cursor_only_stores(200) end),
                        receive {'DOWN', Ref, process, Pid, normal} -> ok end
                    end,
            Round(),
            timer:sleep(50),
            Base = erlang:memory(total),
            [Round() || _ <- lists:seq(1, 10)],
            timer:sleep(50),
            After = erlang:memory(total),
            %% Ten rounds of 200 stores of 500 nodes would hold far more than this.
            ?assert(After - Base < 20 * 1024 * 1024);
        _ ->
            ok
    end.

cursor_only_stores(N) ->
    Cs = [begin
              R = ?Y:new([]),
              [ok = ?Y:insert(R, [I], {row, I, <<"padding padding padding">>}) || I <- lists:seq(1, 500)],
              ?Y:cursor(R)
          end
          || _ <- lists:seq(1, N)],
    erlang:garbage_collect(),
    [{true, [], []} = state(C) || C <- Cs],
    ok.
