-module(yew_deep_tests).
-include_lib("eunit/include/eunit.hrl").

-define(DEPTH, 200000).

%% Follows the single-child chain of a to_term result, counting levels.
chain_depth({_, [], []}, D) -> {D, none};
chain_depth({_, [], [], V}, D) -> {D, V};
chain_depth({_, [], [Child]}, D) -> chain_depth(Child, D + 1).

%% A path of 200,000 keys makes a tree that deep; every whole-tree walk copes
%% with it, and so does the store's destructor.
deep_tree_test_() ->
    {timeout, 120,
     fun() ->
             {Pid, Ref} = spawn_monitor(fun deep_tree/0),
             receive {'DOWN', Ref, process, Pid, Reason} -> ?assertEqual(normal, Reason) end,
             %% the store is gone with its process; collect here too and go on working
             true = erlang:garbage_collect(),
             R = yew_nif:new([]),
             ok = yew_nif:insert(R, [a], 1),
             ?assertEqual({ok, 1}, yew_nif:lookup(R, [a]))
     end}.

deep_tree() ->
    R = yew_nif:new([]),
    Path = lists:seq(?DEPTH, 1, -1),
    ?assertEqual(ok, yew_nif:insertr(R, Path)),
    I = yew_nif:info(R),
    ?assertEqual(?DEPTH + 1, proplists:get_value(node_count, I)),
    ?assertEqual(?DEPTH + 1, proplists:get_value(allocated_nodes, I)),
    ?assertEqual(0, proplists:get_value(heap_size, I)),
    ok = yew_nif:set(R, Path, bottom),
    ?assertEqual({ok, bottom}, yew_nif:lookup(R, Path)),
    ?assertEqual(0, yew_nif:num_children(R, Path)),
    ?assertEqual([?DEPTH], yew_nif:children(R, tl(Path))),
    ?assertEqual(ok, yew_nif:insertr(R, Path)),
    ?assertEqual(?DEPTH + 1, proplists:get_value(node_count, yew_nif:info(R))),
    ?assertEqual({?DEPTH, bottom}, chain_depth(yew_nif:to_term(R), 0)),
    ?assertEqual({?DEPTH div 2, bottom}, chain_depth(yew_nif:to_term(R, lists:seq(?DEPTH div 2, 1, -1)), 0)).

%% A second deep store whose last handle is dropped by the test process itself.
drop_deep_store_test_() ->
    {timeout, 120,
     fun() ->
             build_and_forget(),
             true = erlang:garbage_collect(),
             ?assert(yew_nif:is_root(yew_nif:new([])))
     end}.

build_and_forget() ->
    R = yew_nif:new([{default_term, {d, "x"}}]),
    ok = yew_nif:insertr(R, [{k, I} || I <- lists:seq(?DEPTH, 1, -1)]),
    ?assertEqual(?DEPTH + 1, proplists:get_value(node_count, yew_nif:info(R))),
    ok.

%% A path of a million keys is read whole and simply leads nowhere.
long_path_test_() ->
    {timeout, 120,
     fun() ->
             R = yew_nif:new([]),
             ok = yew_nif:insertr(R, lists:seq(10, 1, -1)),
             Long = lists:seq(1000000, 1, -1),
             ?assertEqual(not_found, yew_nif:lookup(R, Long)),
             ?assertNot(yew_nif:exists(R, Long)),
             ?assertEqual(not_found, yew_nif:set(R, Long, x)),
             ?assertEqual(not_found, yew_nif:insert(R, Long, x)),
             ?assertEqual([], yew_nif:to_term(R, Long)),
             ?assertEqual(11, proplists:get_value(node_count, yew_nif:info(R))),
             yew_test_lib:assert_unlocked(R)
     end}.
