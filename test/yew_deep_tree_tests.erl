-module(yew_deep_tree_tests).
-include_lib("eunit/include/eunit.hrl").

%% Trees far deeper than any native stack could walk by recursion.
-define(DEPTH, 200000).
-define(DEFAULT, {deep, <<"default">>}).

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

w(T) -> erts_debug:flat_size(T).

%% The path of the node at level N of the chain {1}, {2}, ...: deepest first.
path(N) -> [{I} || I <- lists:seq(N, 1, -1)].

deep_tree_test_() ->
    [{atom_to_list(A), {timeout, 120, fun() -> deep_tree(A) end}} || A <- [default, heap, chunk]].

deep_tree(Alloc) ->
    %% It counts dropped words exactly, so it compacts only when told to.
    R = yew_nif:new([{allocator, Alloc}, {default_term, ?DEFAULT}, {auto_gc, false}]),
    Full = path(?DEPTH),
    ?assertEqual(ok, yew_nif:insertr(R, Full)),
    ?assertEqual(?DEPTH + 1, info(R, node_count)),
    ?assertEqual(w(?DEFAULT) + ?DEPTH * w({1}), info(R, heap_size)),
    ?assertEqual({ok, ?DEFAULT}, yew_nif:lookup(R, Full)),
    %% A value at the bottom, overwritten, so that there is garbage to collect.
    ok = yew_nif:set(R, Full, {bottom, 1}),
    ok = yew_nif:set(R, Full, {bottom, 2}),
    ?assertEqual(w({bottom, 1}), info(R, heap_deleted)),
    ?assertEqual(ok, yew_nif:gc(R)),
    ?assertEqual({w(?DEFAULT) + ?DEPTH * w({1}) + w({bottom, 2}), 0},
                 {info(R, heap_size), info(R, heap_deleted)}),
    ?assertEqual({ok, {bottom, 2}}, yew_nif:lookup(R, Full)),
    ?assertEqual({ok, ?DEFAULT}, yew_nif:lookup(R, path(?DEPTH div 3))),
    %% A cursor at the deepest level it can hold, then the lower half goes.
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, path(16)),
    Half = ?DEPTH div 2,
    ?assertEqual(ok, yew_nif:delete(R, path(Half))),
    ?assertEqual(Half, info(R, node_count)),
    ?assertEqual((?DEPTH - Half + 1) * w({1}) + w({bottom, 2}), info(R, heap_deleted)),
    ?assertEqual(not_found, yew_nif:lookup(R, path(Half))),
    ?assertEqual({ok, ?DEFAULT}, yew_nif:lookup(R, path(Half - 1))),
    ?assertEqual([], yew_nif:children(R, path(Half - 1))),
    ?assert(yew_nif:is_valid(C)),
    ok = yew_nif:gc(R),
    ?assertEqual({w(?DEFAULT) + (Half - 1) * w({1}), 0}, {info(R, heap_size), info(R, heap_deleted)}),
    %% Deleting through the cursor: its own node and everything below.
    ?assertEqual(ok, yew_nif:delete(C, [])),
    ?assertEqual(16, info(R, node_count)),
    ?assertNot(yew_nif:is_valid(C)),
    %% Grown again to full depth and emptied whole.
    ok = yew_nif:insertr(R, Full),
    ?assertEqual(?DEPTH + 1, info(R, node_count)),
    ?assertEqual(ok, yew_nif:delete(R, [])),
    ?assertEqual([{node_count, 1}, {heap_size, w(?DEFAULT)}, {heap_deleted, 0}],
                 lists:sublist(yew_nif:info(R), 3)),
    Alloc =:= heap orelse ?assertEqual(1, info(R, allocated_nodes)),
    %% Grown once more and dropped with its last handle.
    ok = yew_nif:insertr(R, Full),
    drop_in_process(Alloc).

%% A store made and dropped inside a process of its own: its destructor
%% runs when the process's heap goes, with the tree still whole.
drop_in_process(Alloc) ->
    Parent = self(),
    {Pid, Ref} = spawn_monitor(fun() ->
                                   R = yew_nif:new([{allocator, Alloc}]),
                                   ok = yew_nif:insertr(R, path(?DEPTH)),
                                   C = yew_nif:cursor(R),
                                   ok = yew_nif:cursor_path(C, path(10)),
                                   Parent ! {self(), info(R, node_count)}
                               end),
    receive {Pid, Count} -> ?assertEqual(?DEPTH + 1, Count) end,
    receive {'DOWN', Ref, process, Pid, Reason} -> ?assertEqual(normal, Reason) end,
    %% The runtime is still well: a new store works.
    R2 = yew_nif:new([{allocator, Alloc}]),
    ok = yew_nif:insertr(R2, path(3)),
    ?assertEqual(4, info(R2, node_count)).
