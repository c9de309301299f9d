%% Automatic compaction of term storage (the auto_gc option) and memory/1.
-module(yew_memory_tests).
-include_lib("eunit/include/eunit.hrl").

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

w(T) -> erts_debug:flat_size(T).

-define(FLOOR, 65536).

%% The option shows in info/1 only when it is off; a bad value is refused.
option_test_() ->
    Keys = fun(R) -> [K || {K, _} <- yew_nif:info(R)] end,
    Plain = [node_count, heap_size, heap_deleted, allocated_nodes, allocator, owner, node_size, cursors],
    [?_assertEqual(Plain, Keys(yew_nif:new([]))),
     ?_assertEqual(Plain, Keys(yew_nif:new([{auto_gc, true}]))),
     ?_assertEqual(Plain, Keys(yew_nif:new([{auto_gc, false}, {auto_gc, true}]))),
     ?_assertEqual({auto_gc, false}, lists:keyfind(auto_gc, 1, yew_nif:info(yew_nif:new([{auto_gc, false}])))),
     ?_assertEqual([node_count, heap_size, heap_deleted, chunks, allocated_nodes, page_size, auto_gc, auto_index,
                    allocator, default_term, owner, node_size, cursors],
                   Keys(yew_nif:new([{auto_gc, false}, {allocator, chunk}, {auto_index, 40}, {default_term, 0}])))] ++
    [?_assertError(badarg, yew_nif:new(O)) || O <- [[{auto_gc, 1}], [{auto_gc, yes}], [auto_gc], [{auto_gc}]]].

%% 2M overwrites of one key: the store's term storage stays within a small
%% multiple of what it holds, and every read gives the last value.
overwrites_stay_bounded_test_() ->
    {timeout, 120,
     fun() ->
             R = yew_nif:new([]),
             ok = yew_nif:insert(R, [config], #{}),
             Value = fun(I) -> {I, <<"eth0">>, [I]} end,
             Live = w(Value(1)),   % the key is an atom
             Max = lists:foldl(fun(I, M) ->
                                       ok = yew_nif:set(R, [config], Value(I)),
                                       case I rem 10000 of
                                           0 -> max(M, info(R, heap_size));
                                           _ -> M
                                       end
                               end, 0, lists:seq(1, 2000000)),
             ?assert(Max =< 2 * (?FLOOR + w(Value(1))) + Live),
             ?assertEqual({ok, Value(2000000)}, yew_nif:lookup(R, [config])),
             %% Off, the same writes keep every dropped word until gc/1.
             Off = yew_nif:new([{auto_gc, false}]),
             ok = yew_nif:insert(Off, [config], #{}),
             [ok = yew_nif:set(Off, [config], Value(I)) || I <- lists:seq(1, 100000)],
             ?assertEqual(99999 * w(Value(1)) + w(#{}), info(Off, heap_deleted)),
             ok = yew_nif:gc(Off),
             ?assertEqual(Live, info(Off, heap_size))
     end}.

%% The compaction starts once the dropped words pass both the floor and the
%% live words, whichever write takes them there: set, insert, put, delete,
%% batch, set_element or update_counter. The write's own result comes back.
threshold_test_() ->
    Writes = [{set, fun(R) -> yew_nif:set(R, [list], x) end, ok},
              {insert, fun(R) -> yew_nif:insert(R, [list], x) end, ok},
              {put, fun(R) -> yew_nif:put(R, [list], x) end, ok},
              {delete, fun(R) -> yew_nif:delete(R, [list]) end, ok},
              {batch, fun(R) -> yew_nif:batch(R, [{set, [small], 1}, {set, [list], x}]) end, [ok, ok]},
              {set_element, fun(R) -> yew_nif:set_element(R, [tuple], 1, x) end, ok},
              {update_counter, fun(R) -> yew_nif:update_counter(R, [tuple], {2, 1}) end, (1 bsl 64) + 1}],
    [{atom_to_list(Name),
      fun() ->
              R = yew_nif:new([]),
              ok = yew_nif:insert(R, [small], 0),
              ok = yew_nif:insert(R, [tuple], {lists:seq(1, 10), 1 bsl 64}),
              ok = yew_nif:insert(R, [list], lists:seq(1, 100)),
              %% One word short of the floor, far more than the live words.
              ok = yew_nif:insert(R, [pad], erlang:make_tuple(?FLOOR - 2, 0)),
              ok = yew_nif:set(R, [pad], x),
              ?assertEqual(?FLOOR - 1, info(R, heap_deleted)),
              Expected = yew_nif:to_term(R),
              ?assertEqual(Result, Write(R)),
              ?assertEqual(0, info(R, heap_deleted)),
              After = yew_nif:to_term(R),
              ?assertNotEqual(Expected, After),
              ok = yew_nif:gc(R),
              ?assertEqual(After, yew_nif:to_term(R))
      end} || {Name, Write, Result} <- Writes].

%% Dropped words beyond the floor but not beyond the live words: no
%% compaction yet.
live_words_hold_it_back_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [keep], lists:seq(1, 100000)),
    ok = yew_nif:insert(R, [v], lists:seq(1, 40000)),
    ok = yew_nif:set(R, [v], lists:seq(1, 40000)),
    ok = yew_nif:set(R, [v], x),
    ?assertEqual(160000, info(R, heap_deleted)),
    ok = yew_nif:set(R, [keep], y),
    ?assertEqual(0, info(R, heap_deleted)).

%% A compaction of a tree far deeper than any stack, through a cursor.
deep_tree_test_() ->
    {timeout, 120,
     fun() ->
             R = yew_nif:new([{allocator, chunk}]),
             Path = [{I} || I <- lists:seq(100000, 1, -1)],
             ok = yew_nif:insertr(R, Path),
             C = yew_nif:cursor(R),
             ok = yew_nif:cursor_path(C, lists:nthtail(99990, Path)),
             Big = lists:seq(1, 100000),
             [ok = yew_nif:set(R, Path, Big) || _ <- [1, 2, 3]],
             ?assertEqual(ok, yew_nif:set(C, lists:sublist(Path, 99990), Big)),
             ?assertEqual(0, info(R, heap_deleted)),
             ?assertEqual({ok, Big}, yew_nif:lookup(R, Path)),
             ?assertEqual(lists:nthtail(99990, Path), yew_nif:cursor_path(C))
     end}.

%% memory/1: the bytes of blocks, indexes and term storage.
memory_test_() ->
    [{atom_to_list(A), fun() -> memory_grows(A) end} || A <- [default, heap, chunk]] ++
    [?_assertError(badarg, yew_nif:memory(T)) || T <- [foo, make_ref(), self()]].

memory_grows(Alloc) ->
    R = yew_nif:new([{allocator, Alloc}]),
    Empty = yew_nif:memory(R),
    C = yew_nif:cursor(R),
    M0 = yew_nif:memory(R),
    ?assert(M0 > Empty),   % the cursor's record
    ?assertEqual(M0, yew_nif:memory(C)),
    N = 5000,
    [ok = yew_nif:insert(R, [{I}], lists:seq(1, 10)) || I <- lists:seq(1, N)],
    Words = info(R, heap_size),
    M1 = yew_nif:memory(R),
    Least = N * 40 + Words * 8,
    ?assert(M1 - M0 >= Least),
    ?assert(M1 - M0 =< Least + Least div 4),
    ok = yew_nif:create_index(R, [], []),
    M2 = yew_nif:memory(R),
    ?assert(M2 - M1 >= N * 16),   % an entry per child at least
    ok = yew_nif:destroy_index(R, []),
    M3 = yew_nif:memory(R),
    ?assert(M1 =< M3 andalso M3 =< M1 + 40),   % the meta record may stay
    [ok = yew_nif:set(R, [{I}], x) || I <- lists:seq(1, N div 2)],
    ok = yew_nif:gc(R),
    ?assertEqual(M3 - (N div 2) * w(lists:seq(1, 10)) * 8, yew_nif:memory(R)).

%% A store large enough that memory/1 walks it on a dirty scheduler finds the
%% same index bytes as a store whose allocator lists its indexes.
large_store_test() ->
    Build = fun(Alloc) ->
                    S = yew_nif:new([{auto_index, 32}, {allocator, Alloc}]),
                    [ok = yew_nif:insertr(S, [{J}, {I}]) || I <- lists:seq(1, 100), J <- lists:seq(1, 200)],
                    S
            end,
    Walked = Build(default),
    Listed = Build(chunk),
    ?assert(info(Walked, node_count) > 16384),
    Blocks = fun(S) -> case info(S, allocator) of
                           default -> 40 * info(S, allocated_nodes);
                           chunk -> 4096 * info(S, chunks)
                       end
             end,
    Rest = fun(S) -> yew_nif:memory(S) - Blocks(S) end,
    Unindexed = yew_nif:new([]),
    [ok = yew_nif:insertr(Unindexed, [{J}, {I}]) || I <- lists:seq(1, 100), J <- lists:seq(1, 200)],
    %% A hundred indexes of 200 children each, every one at least a bucket
    %% word per child: far more than the records that differ between the
    %% allocators.
    ?assert(Rest(Walked) - Rest(Unindexed) > 100 * 200 * 8),
    ?assert(abs(Rest(Walked) - Rest(Listed)) < 64).

%% An index over a sorted parent is a hash index and an ordered index; over
%% a parent in order none, only the hash index. memory/1 counts both: the
%% ordered one holds at least a pointer per child.
ordered_index_counted_test() ->
    N = 10000,
    Grown = fun(Order) ->
                    R = yew_nif:new([]),
                    ok = yew_nif:insert(R, [p]),
                    ok = yew_nif:set_meta(R, [p], Order, sort_order),
                    [ok = yew_nif:insert(R, [K, p]) || K <- lists:seq(1, N)],
                    Before = yew_nif:memory(R),
                    ok = yew_nif:create_index(R, [p], []),
                    yew_nif:memory(R) - Before
            end,
    ?assert(Grown(term) - Grown(none) >= 8 * N).
