-module(yew_store_tests).
-include_lib("eunit/include/eunit.hrl").

info_value(Key, R) -> proplists:get_value(Key, yew_nif:info(R)).

new_store_info_test() ->
    R = yew_nif:new([]),
    Self = self(),
    ?assertEqual([{node_count, 1}, {heap_size, 0}, {heap_deleted, 0}, {allocated_nodes, 1},
                  {allocator, default}, {owner, Self}, {node_size, 40}, {cursors, []}],
                 yew_nif:info(R)).

%% Every optional entry present, in its place; the atom default has size 0.
info_with_all_options_test() ->
    R = yew_nif:new([{allocator, default}, {auto_index, 10}, {default_term, x}]),
    Self = self(),
    ?assertEqual([{node_count, 1}, {heap_size, 0}, {heap_deleted, 0}, {allocated_nodes, 1},
                  {auto_index, 32}, {allocator, default}, {default_term, x}, {owner, Self},
                  {node_size, 40}, {cursors, []}],
                 yew_nif:info(R)).

%% A default term that needs heap words is charged to heap_size once, at creation.
info_with_boxed_default_term_test() ->
    D = {a, "b"},
    R = yew_nif:new([{default_term, D}]),
    Self = self(),
    ?assertEqual([{node_count, 1}, {heap_size, erts_debug:flat_size(D)}, {heap_deleted, 0},
                  {allocated_nodes, 1}, {allocator, default}, {default_term, D}, {owner, Self},
                  {node_size, 40}, {cursors, []}],
                 yew_nif:info(R)),
    ?assertEqual({ok, D}, yew_nif:lookup(R)),
    ok = yew_nif:insert(R, [n]),
    ?assertEqual({ok, D}, yew_nif:lookup(R, [n])),
    ?assertEqual(erts_debug:flat_size(D), info_value(heap_size, R)).

%% The owner is the creating process, not whoever asks.
owner_is_creator_test() ->
    Self = self(),
    Pid = spawn(fun() -> Self ! {self(), yew_nif:new([])}, receive stop -> ok end end),
    R = receive {Pid, Store} -> Store end,
    ?assertEqual(Pid, info_value(owner, R)),
    Pid ! stop.

auto_index_option_test_() ->
    [?_assertEqual({N, Stored}, {N, info_value(auto_index, yew_nif:new([{auto_index, N}]))})
     || {N, Stored} <- [{0, undefined}, {1, 32}, {5, 32}, {31, 32}, {32, 32}, {33, 33},
                        {100, 100}, {16#FFFFFFFF, 16#FFFFFFFF}]].

%% An option given more than once takes its last value.
last_occurrence_wins_test_() ->
    [?_assertEqual({chunk, undefined},
                   begin
                       R = yew_nif:new([{allocator, heap}, {allocator, chunk}]),
                       {info_value(allocator, R), info_value(auto_index, R)}
                   end),
     ?_assertEqual(undefined, info_value(auto_index, yew_nif:new([{auto_index, 50}, {auto_index, 0}]))),
     ?_assertEqual(64, info_value(auto_index, yew_nif:new([{auto_index, 0}, {auto_index, 64}]))),
     ?_assertEqual({b, 0}, begin
                               R = yew_nif:new([{default_term, a}, {default_term, b}]),
                               {info_value(default_term, R), info_value(heap_size, R)}
                           end),
     %% A bad allocator name is only judged after the walk, so a later good one rescues it.
     ?_assertEqual(heap, info_value(allocator, yew_nif:new([{allocator, bar}, {allocator, heap}])))].

good_options_test_() ->
    [?_assert(yew_nif:is_root(yew_nif:new(Opts)))
     || Opts <- [[], [{allocator, default}], [{allocator, heap}], [{allocator, chunk}],
                 [{default_term, []}], [{default_term, {deep, [1, 2, <<"x">>]}}],
                 [{auto_index, 0}], [{auto_index, 16#FFFFFFFF}],
                 [{default_term, 1}, {auto_index, 40}, {allocator, chunk}]]].

bad_options_test_() ->
    [{lists:flatten(io_lib:format("~p", [Opts])), ?_assertError(badarg, yew_nif:new(Opts))}
     || Opts <- [foo, <<"list">>, {allocator, heap}, [{allocator, heap} | tail],
                 [{auto_index, -1}], [{auto_index, foo}], [{auto_index, 1.0}],
                 [{auto_index, 16#100000000}], [{auto_index, 1 bsl 70}],
                 [{allocator, bar}], [{allocator, "heap"}], [{allocator, <<"heap">>}], [{allocator, 1}],
                 [{foo, 1}], [{"allocator", heap}], [allocator], [{allocator}],
                 [{allocator, heap, x}], [[allocator, heap]], [{default_term}],
                 [{auto_index, 32}, bad], [{allocator, default}, {allocator, bar}]]].

is_root_test_() ->
    R = yew_nif:new([]),
    C = yew_nif:cursor(R),
    [?_assert(yew_nif:is_root(R)),
     ?_assert(yew_nif:is_root(yew_nif:new([{allocator, chunk}])))
     | [?_assertNot(yew_nif:is_root(T))
        || T <- [C, root, <<"bin">>, make_ref(), self(), 1, [], {R}, [R], fun() -> R end]]].

info_badarg_test_() ->
    [?_assertError(badarg, yew_nif:info(T)) || T <- [root, make_ref(), self(), [], {}, 1]].

%% A store dropped while holding many nodes (values, a default term) is torn
%% down by its destructor without trouble, and new stores work afterwards.
drop_store_test() ->
    {Pid, Ref} = spawn_monitor(
                   fun() ->
                           R = yew_nif:new([{default_term, {d, "x"}}, {auto_index, 32}]),
                           [ok = yew_nif:insert(R, [I], {v, I}) || I <- lists:seq(1, 500)],
                           ok = yew_nif:insertr(R, lists:seq(1, 300) ++ [1])
                   end),
    receive {'DOWN', Ref, process, Pid, Reason} -> ?assertEqual(normal, Reason) end,
    true = erlang:garbage_collect(),
    R2 = yew_nif:new([]),
    ?assertEqual(ok, yew_nif:insert(R2, [a], 1)),
    ?assertEqual({ok, 1}, yew_nif:lookup(R2, [a])).
