%% Path calls with a cursor as target: paths relative to the current node,
%% and how each call follows, extends and cuts the cursor's cached chain.
-module(yew_cursor_target_tests).
-include_lib("eunit/include/eunit.hrl").

-define(Y, yew_nif).

%% top: a, b, c;  a: x, y;  x: w.  x holds a tuple, the others name their path.
fixture() ->
    R = ?Y:new([]),
    [ok = ?Y:insert(R, P, {v, P}) || P <- [[a], [b], [c], [y, a]]],
    ok = ?Y:insert(R, [x, a], {1, 2, 3}),
    ok = ?Y:insert(R, [w, x, a], {v, [w, x, a]}),
    R.

placed(R, Path) ->
    C = ?Y:cursor(R),
    ok = ?Y:cursor_path(C, Path),
    C.

%% Cursor at Path with its chain reaching down to Chain.
placed(R, Path, Chain) ->
    C = placed(R, Chain),
    ok = ?Y:cursor_path(C, Path),
    C.

state(C) -> {?Y:is_valid(C), ?Y:cursor_path(C), ?Y:cursor_cache(C)}.

deep_path(N) -> [{k, I} || I <- lists:seq(N, 1, -1)].

res(F) ->
    try F() catch error:badarg -> badarg end.

%% Every read call through a cursor gives what the same call through the
%% store root gives with the cursor's path appended.
relative_reads_test_() ->
    R = fixture(),
    Reads = [{lookup, fun(T, P) -> ?Y:lookup(T, P) end},
             {lookup_value, fun(T, P) -> ?Y:lookup_value(T, P) end},
             {lookup_element, fun(T, P) -> ?Y:lookup_element(T, P, 2) end},
             {exists, fun(T, P) -> ?Y:exists(T, P) end},
             {num_children, fun(T, P) -> ?Y:num_children(T, P) end},
             {children, fun(T, P) -> ?Y:children(T, P) end},
             {to_term, fun(T, P) -> ?Y:to_term(T, P) end},
             {child_first, fun(T, P) -> ?Y:child(T, P, 0) end},
             {child_last, fun(T, P) -> ?Y:child(T, P, -1) end},
             %% (next/2 and prev/2 with the empty path move the cursor: see the
             %% navigation tests)
             {next, fun(T, P) -> ?Y:next(T, P) end},
             {prev, fun(T, P) -> ?Y:prev(T, P) end},
             {get_meta, fun(T, P) -> ?Y:get_meta(T, P, sort_order) end}],
    Rel = [[], [x], [y], [w, x], [zz], [w, zz], [zz, x], [a], [b], [x, a], [c, b]],
    [{lists:flatten(io_lib:format("~p at ~p", [Name, Base])),
      fun() ->
          %% One cursor for all paths, so that its chain moves between calls.
          C = placed(R, Base),
          [?assertEqual({P, res(fun() -> F(R, P ++ Base) end)}, {P, res(fun() -> F(C, P) end)})
           || P <- Rel ++ lists:reverse(Rel), P =/= [] orelse not lists:member(Name, [next, prev])],
          ?assertEqual(Base, ?Y:cursor_path(C))
      end}
     || {Name, F} <- Reads, Base <- [[], [a], [x, a], [w, x, a], [c]]].

path_free_forms_test() ->
    R = fixture(),
    C = placed(R, [x, a]),
    ?assertEqual({ok, {1, 2, 3}}, ?Y:lookup(C)),
    ?assertEqual({1, 2, 3}, ?Y:lookup_value(C)),
    ?assertEqual(3, ?Y:lookup_element(C, 3)),
    ?assertError(badarg, ?Y:lookup_element(C, 4)),
    %% to_term/1 ignores the position.
    ?assertEqual(?Y:to_term(R), ?Y:to_term(C)),
    ?assertEqual(?Y:to_term(R, [x, a]), ?Y:to_term(C, [])),
    T = ?Y:cursor(R),
    ?assertEqual(?Y:lookup(R), ?Y:lookup(T)),
    ?assertEqual(?Y:to_term(R), ?Y:to_term(T, [])).

bad_path_through_cursor_test() ->
    C = placed(fixture(), [a]),
    [?assertError(badarg, F()) || F <- [fun() -> ?Y:lookup(C, [x | y]) end,
                                        fun() -> ?Y:exists(C, x) end,
                                        fun() -> ?Y:insert(C, [x | y], 1) end,
                                        fun() -> ?Y:insertr(C, x) end,
                                        fun() -> ?Y:set(C, {x}, 1) end,
                                        fun() -> ?Y:child(C, [x | y], 0) end,
                                        fun() -> ?Y:next(C, x) end,
                                        fun() -> ?Y:prev(C, x) end]],
    ?assertEqual({true, [a], [a]}, state(C)).

writes_test_() ->
    [{"set and set_element on the current node and below",
      fun() ->
          R = fixture(),
          C = placed(R, [x, a]),
          ?assertEqual(ok, ?Y:set_element(C, [], 2, q)),
          ?assertEqual({ok, {1, q, 3}}, ?Y:lookup(R, [x, a])),
          ?assertEqual(ok, ?Y:set(C, [w], new)),
          ?assertEqual({ok, new}, ?Y:lookup(R, [w, x, a])),
          ?assertEqual(ok, ?Y:set(C, [], 7)),
          ?assertEqual({ok, 7}, ?Y:lookup(R, [x, a])),
          ?assertEqual(not_found, ?Y:set(C, [zz], 1)),
          ?assertError(badarg, ?Y:set_element(C, [], 1, q)),
          ?assertEqual({true, [x, a], [w, x, a]}, state(C))
      end},
     {"insert below the current node and on it",
      fun() ->
          R = fixture(),
          C = placed(R, [y, a]),
          ?assertEqual(ok, ?Y:insert(C, [n], 1)),
          ?assertEqual({ok, 1}, ?Y:lookup(R, [n, y, a])),
          ?assertEqual(ok, ?Y:insert(C, [m])),
          ?assertEqual(true, ?Y:exists(R, [m, y, a])),
          ?assertEqual(not_found, ?Y:insert(C, [n, zz], 1)),
          ?assertEqual(ok, ?Y:insert(C, [], here)),
          ?assertEqual({ok, here}, ?Y:lookup(R, [y, a])),
          ?assertEqual(not_found, ?Y:insert(?Y:cursor(R), [], 1)),
          ?assertEqual(ok, ?Y:insert(?Y:cursor(R), [top], 1)),
          ?assertEqual({ok, 1}, ?Y:lookup(R, [top])),
          ?assertEqual([y, a], ?Y:cursor_path(C))
      end},
     {"meta and index calls on the current node",
      fun() ->
          R = fixture(),
          C = placed(R, [a]),
          ?assertEqual(term, ?Y:get_meta(C, [], sort_order)),
          ?assertEqual(ok, ?Y:set_meta(C, [], none, sort_order)),
          ?assertEqual(none, ?Y:get_meta(R, [a], sort_order)),
          ?assertEqual(ok, ?Y:insert(C, [b0])),
          ?assertEqual([x, y, b0], ?Y:children(R, [a])),
          ?assertEqual(ok, ?Y:set_meta(C, [x], snmp, sort_order)),
          ?assertEqual(snmp, ?Y:get_meta(R, [x, a], sort_order)),
          ?assertEqual(ok, ?Y:create_index(C, [], [])),
          ?assertEqual({ok, {v, [y, a]}}, ?Y:lookup(C, [y])),
          ?assertEqual(ok, ?Y:destroy_index(C, [])),
          ?assertEqual({ok, {v, [y, a]}}, ?Y:lookup(C, [y])),
          ?assertEqual(false, ?Y:set_meta(C, [zz], none, sort_order)),
          ?assertEqual(false, ?Y:create_index(C, [zz], [])),
          ?assertEqual(false, ?Y:destroy_index(C, [zz])),
          ?assertEqual(false, ?Y:get_meta(C, [zz], sort_order))
      end},
     {"move the current node among its siblings",
      fun() ->
          R = fixture(),
          ok = ?Y:set_meta(R, [a], none, sort_order),
          C = placed(R, [x, a], [w, x, a]),
          ?assertEqual(ok, ?Y:move(C, [], last)),
          ?assertEqual([y, x], ?Y:children(R, [a])),
          ?assertEqual({true, [x, a], [w, x, a]}, state(C)),
          D = placed(R, [a]),
          ?assertEqual(ok, ?Y:move(D, [x], first)),
          ?assertEqual([x, y], ?Y:children(R, [a])),
          ?assertError(badarg, ?Y:move(?Y:cursor(R), [a], last))
      end},
     {"delete below the current node and the node itself",
      fun() ->
          R = fixture(),
          C = placed(R, [a], [w, x, a]),
          Below = placed(R, [w, x, a]),
          Other = placed(R, [y, a]),
          ?assertEqual(ok, ?Y:delete(C, [x])),
          ?assertEqual([y], ?Y:children(R, [a])),
          ?assertEqual({true, [a], [a]}, state(C)),
          ?assertNot(?Y:is_valid(Below)),
          ?assertEqual({true, [y, a], [y, a]}, state(Other)),
          ?assertEqual(not_found, ?Y:delete(C, [x])),
          ?assertEqual(ok, ?Y:delete(Other, [])),
          ?assertEqual([], ?Y:children(R, [a])),
          ?assertNot(?Y:is_valid(Other))
      end}].

cache_grows_after_lookup_test() ->
    R = fixture(),
    C = placed(R, [x, a]),
    ?assertEqual({true, [x, a], [x, a]}, state(C)),
    ?assertEqual({ok, {v, [w, x, a]}}, ?Y:lookup(C, [w])),
    ?assertEqual({true, [x, a], [w, x, a]}, state(C)),
    ?assertEqual({ok, {v, [w, x, a]}}, ?Y:lookup(C, [w])),
    ?assertEqual({true, [x, a], [w, x, a]}, state(C)),
    %% A failed lookup below the chain writes nothing.
    ?assertEqual(not_found, ?Y:lookup(C, [zz, w])),
    ?assertEqual({true, [x, a], [w, x, a]}, state(C)).

cache_replaced_at_mismatch_test_() ->
    R = fixture(),
    [{"sibling without the child: not_found, the chain unchanged",
      fun() ->
          C = placed(R, [], [x, a]),
          ?assertEqual(not_found, ?Y:lookup(C, [x, c])),
          ?assertEqual({true, [], [x, a]}, state(C)),
          ?assertEqual(not_found, ?Y:insert(C, [q, x, c], 1)),
          ?assertEqual({true, [], [x, a]}, state(C))
      end},
     {"missing sibling: nothing written",
      fun() ->
          C = placed(R, [], [x, a]),
          ?assertEqual(not_found, ?Y:lookup(C, [w, zz])),
          ?assertEqual(not_found, ?Y:lookup(C, [zz, a])),
          ?assertEqual({true, [], [x, a]}, state(C))
      end},
     {"sibling found: entry replaced and the walk continues below it",
      fun() ->
          C = placed(R, [], [w, x, a]),
          ?assertEqual({ok, {v, [y, a]}}, ?Y:lookup(C, [y, a])),
          ?assertEqual({true, [], [y, a]}, state(C)),
          ?assertEqual({ok, {v, [w, x, a]}}, ?Y:lookup(C, [w, x, a])),
          ?assertEqual({true, [], [w, x, a]}, state(C))
      end},
     {"a shorter path through the chain keeps it",
      fun() ->
          C = placed(R, [], [w, x, a]),
          ?assertEqual({ok, {1, 2, 3}}, ?Y:lookup(C, [x, a])),
          ?assertEqual(true, ?Y:exists(C, [a])),
          ?assertEqual({true, [], [w, x, a]}, state(C))
      end},
     {"the entries leading to the position are never changed",
      fun() ->
          C = placed(R, [x, a], [w, x, a]),
          ?assertEqual(not_found, ?Y:lookup(C, [y, a])),
          ?assertEqual(not_found, ?Y:lookup(C, [x])),
          ?assertEqual(not_found, ?Y:lookup(C, [zz])),
          ?assertEqual({true, [x, a], [w, x, a]}, state(C))
      end}].

identity_not_order_test_() ->
    [{"1.0 finds the child 1 by search and cuts the chain below it",
      fun() ->
          R = ?Y:new([]),
          ok = ?Y:insert(R, [1], one),
          ok = ?Y:insert(R, [q, 1], q),
          ok = ?Y:insert(R, [2], two),
          C = placed(R, [], [q, 1]),
          ?assertEqual({ok, one}, ?Y:lookup(C, [1])),
          ?assertEqual({true, [], [q, 1]}, state(C)),
          ?assertEqual({ok, one}, ?Y:lookup(C, [1.0])),
          {true, [], [K]} = state(C),
          ?assertEqual({true, 1}, {is_integer(K), K}),
          ?assertEqual({ok, q}, ?Y:lookup(C, [q, 1.0])),
          ?assertEqual({true, [], [q, 1]}, state(C))
      end},
     {"under order none 1 and 1.0 are two children",
      fun() ->
          R = ?Y:new([]),
          ok = ?Y:insert(R, [p]),
          ok = ?Y:set_meta(R, [p], none, sort_order),
          ok = ?Y:insert(R, [1, p], int),
          ok = ?Y:insert(R, [1.0, p], float),
          ok = ?Y:insert(R, [q, 1, p], below),
          C = placed(R, [p], [q, 1, p]),
          ?assertEqual({ok, float}, ?Y:lookup(C, [1.0])),
          ?assertEqual({true, [p], [1.0, p]}, state(C)),
          ?assertEqual({ok, int}, ?Y:lookup(C, [1])),
          ?assertEqual(not_found, ?Y:lookup(C, [q, 1.0])),
          ?assertEqual({ok, below}, ?Y:lookup(C, [q, 1])),
          ?assertEqual({true, [p], [q, 1, p]}, state(C)),
          ?assertEqual(undefined, ?Y:next(C, [1.0])),
          ?assertEqual({ok, 1.0}, ?Y:next(C, [1])),
          ?assertEqual(undefined, ?Y:prev(C, [1])),
          ?assertEqual({ok, 1}, ?Y:prev(C, [1.0]))
      end},
     {"equal compound keys built apart count as identical",
      fun() ->
          R = ?Y:new([]),
          K = fun() -> {key, lists:seq(1, 3), <<"bin">>} end,
          ok = ?Y:insertr(R, [leaf, K()]),
          C = placed(R, [], [leaf, K()]),
          ?assertEqual(ok, ?Y:lookup(C, [leaf, K()])),
          ?assertEqual({true, [], [leaf, K()]}, state(C))
      end}].

insert_chain_rules_test() ->
    R = fixture(),
    C = placed(R, [a], [w, x, a]),
    %% The chain's own child: taken from the chain, nothing cut.
    ?assertEqual(ok, ?Y:insert(C, [x], 1)),
    ?assertEqual({true, [a], [w, x, a]}, state(C)),
    ?assertEqual({ok, 1}, ?Y:lookup(R, [x, a])),
    %% An existing sibling: found, stored at entry 1, chain cut.
    ?assertEqual(ok, ?Y:insert(C, [y], 2)),
    ?assertEqual({true, [a], [y, a]}, state(C)),
    %% A new child: created and stored.
    ?assertEqual(ok, ?Y:insert(C, [z], 3)),
    ?assertEqual({true, [a], [z, a]}, state(C)),
    ?assertEqual([x, y, z], ?Y:children(R, [a])),
    %% Below a cached entry.
    ?assertEqual(ok, ?Y:insert(C, [z1, z], 4)),
    ?assertEqual({true, [a], [z1, z, a]}, state(C)),
    ?assertEqual({ok, 4}, ?Y:lookup(R, [z1, z, a])),
    %% With the empty path: the current node's value, no change to the chain.
    ?assertEqual(ok, ?Y:insert(C, [], 5)),
    ?assertEqual({ok, 5}, ?Y:lookup(R, [a])),
    ?assertEqual({true, [a], [z1, z, a]}, state(C)).

insertr_chain_test() ->
    R = fixture(),
    C = placed(R, [a]),
    Count = fun() -> proplists:get_value(node_count, ?Y:info(R)) end,
    N0 = Count(),
    ?assertEqual(ok, ?Y:insertr(C, [z, y])),
    ?assertEqual(N0 + 1, Count()),
    ?assertEqual({true, [a], [z, y, a]}, state(C)),
    ?assertEqual(ok, ?Y:insertr(C, [q2, q1])),
    ?assertEqual(N0 + 3, Count()),
    ?assertEqual({true, [a], [q2, q1, a]}, state(C)),
    ?assertEqual(true, ?Y:exists(R, [q2, q1, a])),
    ?assertEqual(ok, ?Y:insertr(C, [])),
    ?assertEqual(ok, ?Y:insertr(C, [q2, q1])),
    ?assertEqual(N0 + 3, Count()),
    ?assertEqual({true, [a], [q2, q1, a]}, state(C)),
    %% From the top: the chain is rebuilt from the first mismatch.
    T = placed(R, [], [w, x, a]),
    ?assertEqual(ok, ?Y:insertr(T, [n2, n1, b])),
    ?assertEqual({true, [], [n2, n1, b]}, state(T)),
    ?assertEqual(N0 + 5, Count()).

beyond_capacity_test_() ->
    R = ?Y:new([]),
    P20 = deep_path(20),
    ok = ?Y:insertr(R, P20),
    ok = ?Y:set(R, P20, bottom),
    P16 = lists:nthtail(4, P20),
    K17 = {k, 17},
    [{"from the top: reached, the 16 nearest the top cached",
      fun() ->
          C = ?Y:cursor(R),
          ?assertEqual({ok, bottom}, ?Y:lookup(C, P20)),
          ?assertEqual({true, [], P16}, state(C)),
          ?assertEqual({ok, bottom}, ?Y:lookup(C, P20)),
          ?assertEqual(1, ?Y:num_children(C, tl(P20))),
          ?assertEqual({true, [], P16}, state(C))
      end},
     {"from a cursor 16 levels down: nothing more is held",
      fun() ->
          C = placed(R, P16),
          ?assertEqual(ok, ?Y:lookup(C, [K17])),
          ?assertEqual([{k, 18}], ?Y:children(C, [K17])),
          ?assertEqual({ok, bottom}, ?Y:lookup(C, lists:sublist(P20, 4))),
          ?assertEqual(ok, ?Y:insert(C, [extra, K17], x)),
          ?assertEqual(ok, ?Y:insert(C, [extra2], y)),
          ?assertEqual(ok, ?Y:insertr(C, [e2, e1, K17])),
          ?assertEqual(ok, ?Y:set(C, [extra2], z)),
          ?assertEqual({ok, x}, ?Y:lookup(R, [extra, K17 | P16])),
          ?assertEqual({ok, z}, ?Y:lookup(R, [extra2 | P16])),
          ?assertEqual(true, ?Y:exists(R, [e2, e1, K17 | P16])),
          ?assertEqual([e1, extra, {k, 18}], ?Y:children(C, [K17])),
          ?assertEqual({ok, extra}, ?Y:next(C, [e1, K17])),
          ?assertEqual(undefined, ?Y:next(C, [{k, 18}, K17])),
          ?assertEqual({ok, extra}, ?Y:prev(C, [{k, 18}, K17])),
          ?assertEqual(undefined, ?Y:prev(C, [e1, K17])),
          ?assertEqual({true, P16, P16}, state(C))
      end}].

not_valid_target_test() ->
    R = fixture(),
    C = yew_test_lib:invalidate(R, ?Y:cursor(R), [y, a]),
    Before = {state(C), ?Y:to_term(R), ?Y:info(R)},
    ?assertMatch({{false, not_found, [y, a]}, _, _}, Before),
    Calls = [{fun() -> ?Y:lookup(C) end, not_found},
             {fun() -> ?Y:lookup(C, [w]) end, not_found},
             {fun() -> ?Y:lookup_value(C) end, badarg},
             {fun() -> ?Y:lookup_value(C, []) end, badarg},
             {fun() -> ?Y:lookup_element(C, 1) end, badarg},
             {fun() -> ?Y:lookup_element(C, [], 1) end, badarg},
             {fun() -> ?Y:exists(C, []) end, false},
             {fun() -> ?Y:num_children(C, []) end, not_found},
             {fun() -> ?Y:children(C, []) end, not_found},
             {fun() -> ?Y:to_term(C, []) end, []},
             {fun() -> ?Y:child(C, [], 0) end, not_found},
             {fun() -> ?Y:next(C, [w]) end, not_found},
             {fun() -> ?Y:next(C, []) end, not_found},
             {fun() -> ?Y:prev(C, [w]) end, not_found},
             {fun() -> ?Y:prev(C, []) end, not_found},
             {fun() -> ?Y:set(C, [], 1) end, not_found},
             {fun() -> ?Y:set_element(C, [], 1, q) end, not_found},
             {fun() -> ?Y:insert(C, [n]) end, not_found},
             {fun() -> ?Y:insert(C, [n], 1) end, not_found},
             {fun() -> ?Y:insert(C, [], 1) end, not_found},
             {fun() -> ?Y:insertr(C, [n2, n1]) end, ok},
             {fun() -> ?Y:insertr(C, []) end, ok},
             {fun() -> ?Y:get_meta(C, [], sort_order) end, false},
             {fun() -> ?Y:set_meta(C, [], none, sort_order) end, false},
             {fun() -> ?Y:create_index(C, [], []) end, false},
             {fun() -> ?Y:destroy_index(C, []) end, false},
             {fun() -> ?Y:move(C, [], last) end, not_found},
             {fun() -> ?Y:delete(C, [w]) end, not_found},
             {fun() -> ?Y:delete(C, []) end, not_found}],
    [?assertEqual({I, Want}, {I, res(F)}) || {I, {F, Want}} <- lists:zip(lists:seq(1, length(Calls)), Calls)],
    ?assertEqual(Before, {state(C), ?Y:to_term(R), ?Y:info(R)}),
    ?assertEqual(?Y:to_term(R), ?Y:to_term(C)).
