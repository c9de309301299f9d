%% Long walks along a parent's ring of many unindexed sorted children: a
%% lookup, insertion, deletion, get-next or child/3 that goes far along it
%% walks the rest in slices with the store's lock released between them,
%% then answers from where the slices got to. The answers are those of one
%% walk in one hold, also while other processes remove, insert and re-sort
%% children of the same parent and compact the store.
-module(yew_ring_walk_tests).

-include_lib("eunit/include/eunit.hrl").

-define(N, 60000).   % children: several times a call's budget of ring steps

%% Keys 2, 4 .. 2 * ?N under [p]; in term order without meta record, or
%% re-sorted to SNMP order (a meta record, still no index).
store(Order) ->
    R = yew_nif:new([{allocator, heap}]),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [2 * I, p], {v, 2 * I}) || I <- lists:seq(1, ?N)],
    Order =:= term orelse (ok = yew_nif:set_meta(R, [p], Order, sort_order)),
    R.

%% Far along the ring and near its start, each call's answer is what the
%% children list says.
answers_test_() ->
    [{atom_to_list(Order), {timeout, 60, fun() -> answers(Order) end}} || Order <- [term, snmp]].

answers(Order) ->
    R = store(Order),
    Far = [2 * ?N - 2, 2 * ?N - 1000, ?N + 2, 2 * (?N div 3), 40],
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Far],
    [?assertEqual(not_found, yew_nif:lookup(R, [K + 1, p])) || K <- Far],
    [?assertEqual({ok, K + 2}, yew_nif:next(R, [K + 1, p])) || K <- Far],
    New = [2 * ?N - 3, ?N + 0.5, 2 * ?N - 10.5],
    [?assertEqual(ok, yew_nif:insert(R, [K, p], {new, K})) || K <- New],
    [?assertEqual({ok, {new, K}}, yew_nif:lookup(R, [K, p])) || K <- New],
    Gone = [2 * ?N - 4, ?N + 4],
    [?assertEqual(ok, yew_nif:delete(R, [K, p])) || K <- Gone],
    [?assertEqual(not_found, yew_nif:delete(R, [K, p])) || K <- Gone],
    Keys = yew_nif:children(R, [p]),
    ?assertEqual(lists:sort(([2 * I || I <- lists:seq(1, ?N)] -- Gone) ++ New), Keys),
    Count = length(Keys),
    [?assertEqual({ok, lists:nth(I + 1, Keys)}, yew_nif:child(R, [p], I))
     || I <- [1, 100, Count div 2, Count div 2 + 1, Count - 30, Count - 1]],
    [?assertEqual({ok, lists:nth(Count + I + 1, Keys)}, yew_nif:child(R, [p], I))
     || I <- [-2, -(Count div 3)]].

%% While other processes delete and re-insert the children just before the
%% keys looked for (where a walk done aside stops), insert new children,
%% re-sort the parent back and forth and compact the store, a key that is
%% always there is always found, one that never is never, an insertion's
%% key is found afterwards, and child/3 names a child the parent had. The
%% heap allocator clears a freed block, so a walk resumed at a child that
%% went would read a cleared node. At the end the ring holds each key once,
%% in order.
beside_changes_test_() ->
    {timeout, 120, fun beside_changes/0}.

-define(AT, (?N div 2 - 1500)).  % the looked-for keys are 4 * (?AT + I), I in 1..?SPAN
-define(SPAN, 40).

beside_changes() ->
    R = store(term),
    Self = self(),
    Stop = atomics:new(1, []),
    Loop = fun Loop(F, I) ->
                   case atomics:get(Stop, 1) of
                       0 -> F(I), Loop(F, I + 1);
                       _ -> Self ! {stopped, self(), I}
                   end
           end,
    %% The child before each looked-for key goes and comes back.
    Churn = fun(I) ->
                    K = 4 * (?AT + 1 + I rem ?SPAN) - 2,
                    ok = yew_nif:delete(R, [K, p]),
                    ok = yew_nif:insert(R, [K, p], {v, K})
            end,
    Grow = fun(I) -> ok = yew_nif:insert(R, [2 * ?N - 200 + 0.25 + I / 1000000, p], grown) end,
    Resort = fun(I) -> ok = yew_nif:set_meta(R, [p], element(1 + I rem 2, {snmp, term}), sort_order) end,
    Compact = fun(_) -> ok = yew_nif:gc(R), timer:sleep(1) end,
    Workers = [spawn_link(fun() -> Loop(F, 0) end) || F <- [Churn, Grow, Resort, Compact]],
    Added = [begin
                 K = 4 * (?AT - Round) + 0.5,
                 Stable = 4 * (?AT + 1 + Round rem ?SPAN),
                 ?assertEqual({ok, {v, Stable}}, yew_nif:lookup(R, [Stable, p])),
                 ?assertEqual(not_found, yew_nif:lookup(R, [Stable + 0.75, p])),
                 ?assertEqual(ok, yew_nif:insert(R, [K, p], {added, K})),
                 ?assertEqual({ok, {added, K}}, yew_nif:lookup(R, [K, p])),
                 {ok, C} = yew_nif:child(R, [p], 2 * ?AT + Round rem ?SPAN),
                 ?assert(was_child(C)),
                 K
             end || Round <- lists:seq(1, 100)],
    atomics:put(Stop, 1, 1),
    Counts = [receive {stopped, W, I} -> I end || W <- Workers],
    ?assert(lists:all(fun(I) -> I > 0 end, Counts)),
    ok = yew_nif:set_meta(R, [p], term, sort_order),
    Keys = yew_nif:children(R, [p]),
    ?assertEqual(lists:usort(Keys), Keys),
    ?assertEqual([], Added -- Keys),
    ?assertEqual([], [2 * I || I <- lists:seq(1, ?N)] -- Keys),
    ?assert(lists:all(fun was_child/1, Keys)).

%% A key the parent ever had: an even one, or one that grew or was added
%% (floats).
was_child(K) when is_integer(K) -> K > 0 andalso K =< 2 * ?N andalso K rem 2 =:= 0;
was_child(K) when is_float(K) -> K > 4 * (?AT - 300) andalso K < 2 * ?N;
was_child(_) -> false.
