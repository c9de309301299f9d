-module(yew_index_tests).
-include_lib("eunit/include/eunit.hrl").

%% Keys built at run time, so that equal terms are not shared with the
%% stored keys or with each other.
tuple_key() -> list_to_tuple([x, lists:reverse("y")]).
binary_key() -> list_to_binary(lists:reverse("nib")).
string_key() -> lists:reverse("rts").

store(Opts, Keys) ->
    R = yew_nif:new(Opts),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Keys],
    R.

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

%% What the dump says about the node p: {MetaNum | no_meta, Items | no_index}.
p_state(R) ->
    File = filename:join(os:getenv("TMPDIR", "/tmp"), "yew_index_tests." ++ os:getpid() ++ ".dump"),
    ok = yew_nif:dbg_print(R, File),
    {ok, Bin} = file:read_file(File),
    ok = file:delete(File),
    Lines = binary:split(Bin, [<<"\n">>, <<"\r">>], [global, trim_all]),
    [PLine | Rest] = lists:dropwhile(fun(L) -> nomatch =:= re:run(L, "^ +p <") end, Lines),
    case re:run(PLine, "meta: <") of
        nomatch ->
            {no_meta, no_index};
        _ ->
            [MetaLine | Rest2] = Rest,
            {match, [Num]} = re:run(MetaLine, "^ +meta: flags: 0x[0-9a-f]{8} num: (\\d+)$",
                                    [{capture, all_but_first, binary}]),
            Index = case Rest2 of
                        [IndexLine | _] ->
                            case re:run(IndexLine, "^ +HASH INDEX table_size=\\d+ items=(\\d+)$",
                                        [{capture, all_but_first, binary}]) of
                                {match, [Items]} -> binary_to_integer(Items);
                                nomatch -> no_index
                            end;
                        [] -> no_index
                    end,
            {binary_to_integer(Num), Index}
    end.

%% Whether p has an index, as the dump shows it.
indexed(R) -> element(2, p_state(R)) =/= no_index.

%% One equality per parent, whatever its indexes: a sorted parent finds the
%% child whose key compares equal (1.0 finds 1), with the index as without,
%% while equal terms built separately are the same key.
equality_test() ->
    R = store([], [1, 2, {x, "y"}, <<"bin">>, "str"]),
    ?assertEqual({ok, {v, 1}}, yew_nif:lookup(R, [1.0, p])),
    ?assertEqual(ok, yew_nif:create_index(R, [p], [])),
    ?assertEqual({5, 5}, p_state(R)),
    ?assertEqual({ok, {v, 1}}, yew_nif:lookup(R, [1.0, p])),
    ?assertEqual(true, yew_nif:exists(R, [1.0, p])),
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p]))
     || K <- [1, 2, tuple_key(), binary_key(), string_key()]],
    ?assertEqual(not_found, yew_nif:lookup(R, [{x, "z"}, p])),
    %% A second create_index changes nothing.
    ?assertEqual(ok, yew_nif:create_index(R, [p], {any, argument})),
    ?assertEqual({5, 5}, p_state(R)),
    ?assertEqual({ok, {v, 1}}, yew_nif:lookup(R, [1.0, p])),
    %% Without the index, the same answers.
    ?assertEqual(ok, yew_nif:destroy_index(R, [p])),
    ?assertEqual({5, no_index}, p_state(R)),
    ?assertEqual({ok, {v, 1}}, yew_nif:lookup(R, [1.0, p])),
    ?assertEqual({ok, {v, 2}}, yew_nif:lookup(R, [2.0, p])),
    ?assertEqual(ok, yew_nif:destroy_index(R, [p])),
    ?assertEqual(ok, yew_nif:destroy_index(R, [1, p])),  % a node without meta record
    %% Built again from the ring, with the children of the moment.
    ok = yew_nif:insert(R, [3, p], {v, 3}),
    ?assertEqual(ok, yew_nif:create_index(R, [p], [])),
    ?assertEqual({6, 6}, p_state(R)),
    ?assertEqual({ok, {v, 3}}, yew_nif:lookup(R, [3.0, p])),
    ?assertEqual({ok, {v, 3}}, yew_nif:lookup(R, [3, p])).

%% An index on the top node serves the first step of every path.
top_node_index_test() ->
    R = store([], [1]),
    ok = yew_nif:insert(R, [1], one),
    ok = yew_nif:create_index(R, [], []),
    ?assertEqual({ok, one}, yew_nif:lookup(R, [1.0])),
    ?assertEqual({ok, one}, yew_nif:lookup(R, [1])),
    ?assertEqual(ok, yew_nif:lookup(R, [p])),
    ?assertEqual({ok, {v, 1}}, yew_nif:lookup(R, [1.0, p])).

%% The index follows insertions (growing past its first sizes) and
%% deletions, under term and under none.
index_follows_changes_test_() ->
    [{atom_to_list(Order), fun() -> follows_changes(Order) end} || Order <- [term, none]].

follows_changes(Order) ->
    Keys = lists:seq(1, 450) ++ [{k, N} || N <- lists:seq(1, 50)] ++ [integer_to_binary(N) || N <- lists:seq(1, 50)],
    R = store([], [1]),
    ok = yew_nif:set_meta(R, [p], Order, sort_order),
    ok = yew_nif:create_index(R, [p], []),
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Keys],
    ?assertEqual({550, 550}, p_state(R)),
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Keys],
    ?assert(indexed(R)),
    {Gone, Kept} = lists:partition(fun(K) -> erlang:phash2(K, 3) =:= 0 andalso K =/= 1 end, Keys),
    [ok = yew_nif:delete(R, [K, p]) || K <- Gone],
    ?assertEqual({length(Kept), length(Kept)}, p_state(R)),
    [?assertEqual(not_found, yew_nif:lookup(R, [K, p])) || K <- Gone],
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Kept],
    %% With automatic indexing off, deleting every child leaves an empty index.
    [ok = yew_nif:delete(R, [K, p]) || K <- Kept],
    ?assertEqual({0, 0}, p_state(R)),
    ok = yew_nif:insert(R, [1, p], {v, 1}),
    ?assert(indexed(R)),
    ?assertEqual({1, 1}, p_state(R)).

%% Moving and re-sorting do not touch the index: every child stays in it
%% exactly once and is found.
index_after_moves_and_resorts_test() ->
    Keys = [1, {<<"b">>}, {<<"ab">>}, 7, {<<"ab">>, 1}, {<<"b">>, 1}, zz],
    R = store([], []),
    ok = yew_nif:set_meta(R, [p], none, sort_order),
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Keys],
    ok = yew_nif:create_index(R, [p], []),
    Check = fun(Expect) ->
                ?assertEqual(Expect, yew_nif:children(R, [p])),
                ?assertEqual({7, 7}, p_state(R)),
                [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Keys],
                ?assert(indexed(R))
            end,
    ok = yew_nif:move(R, [1, p], last),
    ok = yew_nif:move(R, [zz, p], first),
    ok = yew_nif:move(R, [{<<"ab">>}, p], {'after', 7}),
    Check([zz, {<<"b">>}, 7, {<<"ab">>}, {<<"ab">>, 1}, {<<"b">>, 1}, 1]),
    ok = yew_nif:set_meta(R, [p], snmp, sort_order),
    Check([1, 7, zz, {<<"b">>}, {<<"ab">>}, {<<"b">>, 1}, {<<"ab">>, 1}]),
    ok = yew_nif:set_meta(R, [p], term, sort_order),
    Check([1, 7, zz, {<<"ab">>}, {<<"b">>}, {<<"ab">>, 1}, {<<"b">>, 1}]),
    %% Sorted again, new children still go into the index.
    ok = yew_nif:insert(R, [3, p], {v, 3}),
    ?assertEqual({ok, {v, 3}}, yew_nif:lookup(R, [3, p])),
    ?assertEqual({8, 8}, p_state(R)).

%% Automatic indexing: a parent gets its meta record at 17 children (half
%% the smallest threshold, whatever the threshold), its index at the
%% threshold, and loses the index (not the meta record) when it shrinks below
%% half the threshold.
auto_index_test_() ->
    [{lists:flatten(io_lib:format("auto_index ~p, ~p", [Given, Order])),
      fun() -> auto_index(Given, Threshold, Order) end}
     || {Given, Threshold} <- [{5, 32}, {32, 32}, {41, 41}, {100, 100}],
        Order <- [term, snmp, none]].

auto_index(Given, T, Order) ->
    R = yew_nif:new([{auto_index, Given}]),
    Indexed = fun(Expect) -> Order =:= none orelse ?assertEqual(Expect, indexed(R)) end,
    ok = yew_nif:insert(R, [p]),
    Order =:= term orelse (ok = yew_nif:set_meta(R, [p], Order, sort_order)),
    Add = fun(N) -> ok = yew_nif:insert(R, [N, p], {v, N}) end,
    Half = T div 2,
    lists:foreach(Add, lists:seq(1, 16)),
    case Order of
        term -> ?assertEqual({no_meta, no_index}, p_state(R));
        _ -> ?assertEqual({16, no_index}, p_state(R))
    end,
    Add(17),
    ?assertEqual({17, no_index}, p_state(R)),
    lists:foreach(Add, lists:seq(18, T - 1)),
    ?assertEqual({T - 1, no_index}, p_state(R)),
    Indexed(false),
    Add(T),
    ?assertEqual({T, T}, p_state(R)),
    Indexed(true),
    [?assertEqual({ok, {v, N}}, yew_nif:lookup(R, [N, p])) || N <- lists:seq(1, T)],
    %% Down to half the threshold the index stays; one fewer drops it.
    [ok = yew_nif:delete(R, [N, p]) || N <- lists:seq(T, Half + 1, -1)],
    ?assertEqual({Half, Half}, p_state(R)),
    Indexed(true),
    ok = yew_nif:delete(R, [Half, p]),
    ?assertEqual({Half - 1, no_index}, p_state(R)),
    Indexed(false),
    ?assertEqual(Order, yew_nif:get_meta(R, [p], sort_order)),
    [?assertEqual({ok, {v, N}}, yew_nif:lookup(R, [N, p])) || N <- lists:seq(1, Half - 1)],
    %% Growing again to the threshold indexes again.
    lists:foreach(Add, lists:seq(Half, T)),
    ?assertEqual({T, T}, p_state(R)),
    Indexed(true).

%% An index made with create_index/3 is dropped by the same rule in a store
%% with automatic indexing, and never by deletions in a store without it.
created_index_dropped_test_() ->
    [{"auto_index 32", fun() ->
          R = store([{auto_index, 32}], lists:seq(1, 20)),
          ok = yew_nif:create_index(R, [p], []),
          [ok = yew_nif:delete(R, [N, p]) || N <- lists:seq(20, 17, -1)],
          ?assert(indexed(R)),
          ok = yew_nif:delete(R, [16, p]),
          ?assertNot(indexed(R)),
          ?assertEqual({15, no_index}, p_state(R)),
          %% A new index on a small parent goes with its next deletion.
          ok = yew_nif:create_index(R, [p], []),
          ?assert(indexed(R)),
          ok = yew_nif:insert(R, [99, p]),
          ?assert(indexed(R)),
          ok = yew_nif:delete(R, [99, p]),
          ?assertNot(indexed(R))
      end},
     {"auto_index 0", fun() ->
          R = store([], lists:seq(1, 3)),
          ok = yew_nif:create_index(R, [p], []),
          [ok = yew_nif:delete(R, [N, p]) || N <- [3, 2]],
          ?assert(indexed(R)),
          ?assertEqual({1, 1}, p_state(R))
      end}].

%% The index lives with its node's meta record: deleting the node releases
%% it, and the blocks of every allocator balance.
index_released_with_node_test_() ->
    [{atom_to_list(A), fun() ->
          R = store([{allocator, A}, {auto_index, 32}], lists:seq(1, 40)),
          ?assert(indexed(R)),
          ok = yew_nif:delete(R, [p]),
          ?assertEqual(1, info(R, node_count)),
          A =:= heap orelse ?assertEqual(1, info(R, allocated_nodes)),
          ok = yew_nif:insert(R, [p]),
          ok = yew_nif:insert(R, [1, p], {v, 1}),
          ?assertNot(indexed(R))
      end} || A <- [default, heap, chunk]].

%% The review's case: an index must not change which child a key names.
%% Before and after create_index/3, 1.0 names the child 1: lookup and set
%% find it, and insert overwrites it instead of adding a second child.
index_keeps_equality_test_() ->
    [{atom_to_list(How), fun() -> index_keeps_equality(How) end} || How <- [create_index, auto_index]].

index_keeps_equality(How) ->
    R = case How of
            create_index -> yew_nif:new([]);
            auto_index -> yew_nif:new([{auto_index, 32}])
        end,
    ok = yew_nif:insert(R, [1], one),
    case How of
        create_index -> ok = yew_nif:create_index(R, [], []);
        auto_index -> [ok = yew_nif:insert(R, [{f, N}]) || N <- lists:seq(1, 40)]
    end,
    ?assertEqual({ok, one}, yew_nif:lookup(R, [1.0])),
    ?assertEqual(ok, yew_nif:insert(R, [1.0], uno)),
    ?assertEqual({ok, uno}, yew_nif:lookup(R, [1])),
    ?assertEqual(ok, yew_nif:set(R, [1.0], x)),
    ?assertEqual({ok, x}, yew_nif:lookup(R, [1.0])),
    ?assertEqual(ok, yew_nif:insertr(R, [below, 1.0])),
    ?assertEqual([below], yew_nif:children(R, [1])),
    ?assertEqual(1, length([K || K <- yew_nif:children(R, []), K == 1])),
    ?assertEqual(ok, yew_nif:delete(R, [1.0])),
    ?assertEqual(not_found, yew_nif:lookup(R, [1])).

%% Equal keys side by side (a parent kept in order none, then sorted) are
%% found where the ring walk finds them, with and without an index, from
%% the store and from a cursor whose chain holds a sibling.
equal_keys_side_by_side_test_() ->
    [{atom_to_list(Order), fun() -> equal_keys_side_by_side(Order) end} || Order <- [term, snmp, snmp_implied]].

equal_keys_side_by_side(Order) ->
    Keys = [1, {1, a}, 2, 1.0, b, {1.0, a}, "s", {2}, 3.0, {1, 1.0}, {1.0, 1}],
    R = yew_nif:new([]),
    [begin
         ok = yew_nif:insert(R, [P]),
         ok = yew_nif:set_meta(R, [P], none, sort_order),
         [ok = yew_nif:insert(R, [K, P], {v, K}) || K <- Keys],
         ok = yew_nif:set_meta(R, [P], Order, sort_order)
     end || P <- [plain, indexed]],
    ok = yew_nif:create_index(R, [indexed], []),
    ?assertEqual(yew_nif:children(R, [plain]), yew_nif:children(R, [indexed])),
    Probes = Keys ++ [2.0, 3, {1, b}, 0, {1.0, 1.0}, "t"],
    Answers = fun(P) ->
                  C = yew_nif:cursor(R),
                  [begin
                       ok = yew_nif:cursor_path(C, [S, P]),
                       {ok, P} = yew_nif:parent(C),
                       {K, yew_nif:lookup(R, [K, P]), yew_nif:lookup(C, [K]), yew_nif:next(R, [K, P])}
                   end || K <- Probes, S <- Keys]
              end,
    Plain = Answers(plain),
    ?assertEqual(Plain, Answers(indexed)),
    %% From a cursor as from the store.
    [?assertEqual(L, CL) || {_, L, CL, _} <- Plain],
    %% The ring walk's own answers: the first of a run of equal keys, or the
    %% last child when it is one of them.
    Found = fun(K) -> [V || {K2, {ok, V}, _, _} <- Plain, K2 =:= K] end,
    ?assertEqual(lists:duplicate(length(Keys), {v, 1}), Found(1.0)),
    ?assertEqual(lists:duplicate(length(Keys), {v, 1}), Found(1)),
    Last = lists:last(yew_nif:children(R, [plain])),
    ?assertEqual(lists:duplicate(length(Keys), {v, Last}), Found(Last)).

%% An index over many children is built beside other calls: children come
%% and go under the same parent (and elsewhere) while create_index/3 runs,
%% and afterwards the index finds exactly the children there are, in order,
%% float keys included (1.0 finds 1).
index_beside_writes_test_() ->
    [{atom_to_list(A), {timeout, 60, fun() -> index_beside_writes(A) end}} || A <- [default, chunk]].

index_beside_writes(Alloc) ->
    Keys = lists:seq(1, 30000),
    R = store([{allocator, Alloc}], Keys),
    ok = yew_nif:insert(R, [other]),
    Self = self(),
    Writer = spawn_link(fun() -> Self ! {written, self(), churn(R, 1, #{})} end),
    ok = yew_nif:create_index(R, [p], []),
    Writer ! stop,
    {Gone, Added} = receive {written, Writer, Done} -> Done end,
    Expected = lists:sort([K || K <- Keys, not maps:is_key(K, Gone)] ++ maps:keys(Added)),
    ?assertEqual(Expected, yew_nif:children(R, [p])),
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Expected, is_integer(K)],
    [?assertEqual(not_found, yew_nif:lookup(R, [K, p])) || K <- maps:keys(Gone)],
    ?assertEqual({ok, {v, 2}}, yew_nif:lookup(R, [2.0, p])),
    {Indexed, _} = p_state(R),
    ?assertEqual(length(Expected), Indexed).

%% Deletes every seventh key, adds keys between, until told to stop (and
%% 300 rounds at least); what went and what came.
churn(R, I, Gone) when I > 300 ->
    receive stop -> {Gone, added(I)} after 0 -> churn_step(R, I, Gone) end;
churn(R, I, Gone) -> churn_step(R, I, Gone).

churn_step(R, I, Gone) ->
    K = I * 7,
    ok = yew_nif:delete(R, [K, p]),
    ok = yew_nif:insert(R, [K + 0.5, p], {v, K + 0.5}),
    ok = yew_nif:insert(R, [I, other]),
    churn(R, I + 1, Gone#{K => true}).

added(I) -> maps:from_list([{K * 7 + 0.5, true} || K <- lists:seq(1, I - 1)]).

%% A large index is built a slice at a time with the lock released between
%% slices, by create_index/3 and by the insertion that brings a parent to
%% its automatic index: children that go meanwhile (the first ones, the last
%% ones, or the whole parent) must stop the build before it reads them
%% again. The heap allocator clears a freed block, so a build that went on
%% over a freed child would follow a null link, and one that went on around
%% a ring whose first child went would never find its end (or, for the
%% insertion, would start its indexes at that child). The deletions
%% start after a range of delays, so that some land in the middle of the
%% build; whatever happens, the store holds what the deletions left, and an
%% index where the call made one.
index_under_deletions_test_() ->
    [{lists:flatten(io_lib:format("~p, ~p, ~p ms", [Call, How, Delay])),
      {timeout, 60, fun() -> index_under_deletions(Call, How, Delay) end}}
     || Call <- [create_index, crossing], How <- [first, last, parent], Delay <- [0, 2, 5, 10, 20]].

index_under_deletions(Call, How, Delay) ->
    N = 200000,
    {Opts, Made, Build} =
        case Call of
            create_index -> {[], [], fun(R) -> yew_nif:create_index(R, [p], []) end};
            crossing ->
                Key = N div 2 + 0.5,
                {[{auto_index, N + 1}], [Key], fun(R) -> yew_nif:insert(R, [Key, p], {v, Key}) end}
        end,
    R = store([{allocator, heap} | Opts], lists:seq(1, N)),
    Self = self(),
    Builder = spawn_link(fun() -> Self ! {built, self(), Build(R)} end),
    timer:sleep(Delay),
    Gone = case How of
               first -> lists:seq(1, 5000);
               last -> lists:seq(N, N - 4999, -1);
               parent -> []
           end,
    [ok = yew_nif:delete(R, [K, p]) || K <- Gone],
    How =:= parent andalso (ok = yew_nif:delete(R, [p])),
    Answer = receive {built, Builder, A} -> A end,
    case How of
        parent ->
            ?assert(lists:member(Answer, [ok, false, not_found])),
            ?assertEqual(not_found, yew_nif:lookup(R, [1, p]));
        _ ->
            ?assertEqual(ok, Answer),
            Left = lists:sort((lists:seq(1, N) -- Gone) ++ Made),
            Count = length(Left),
            {Count, Indexed} = p_state(R),
            Call =:= create_index andalso ?assertEqual(Count, Indexed),
            ?assert(lists:member(Indexed, [Count, no_index])),
            ?assertEqual(Left, yew_nif:children(R, [p])),
            [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Made ++ [K || K <- Left, K rem 101 =:= 0]],
            [?assertEqual(not_found, yew_nif:lookup(R, [K, p])) || K <- Gone]
    end.

%% The insertion that brings a large parent to its automatic index builds
%% the index aside first and then links its child in one exclusive hold;
%% afterwards the store is as when a batch, which builds it in place, makes
%% the same insertion: the dump (the index's buckets, chains in order), the
%% memory, the children and what the keys find. New keys first, in the
%% middle (a float) and last, under each order; through each write that
%% makes a node.
crossing_as_in_place_test_() ->
    [{lists:flatten(io_lib:format("~p ~p ~p", [Write, Order, Key])), fun() -> crossing_as_in_place(Write, Order, Key) end}
     || Write <- [insert, put, insertr], Order <- [term, none, snmp], Key <- [0, 1500.5, 3000]].

crossing_as_in_place(Write, Order, Key) ->
    T = 3000,
    Store = fun() ->
                R = yew_nif:new([{auto_index, T}]),
                ok = yew_nif:insert(R, [p]),
                Order =:= term orelse (ok = yew_nif:set_meta(R, [p], Order, sort_order)),
                [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- lists:seq(1, T - 1)],
                ?assertNot(indexed(R)),
                R
            end,
    Aside = Store(),
    ok = case Write of
             insert -> yew_nif:insert(Aside, [Key, p], {v, Key});
             put -> yew_nif:put(Aside, [Key, p], {v, Key});
             insertr -> ok = yew_nif:insertr(Aside, [Key, p]), yew_nif:set(Aside, [Key, p], {v, Key})
         end,
    InPlace = Store(),
    [ok] = yew_nif:batch(InPlace, [{insert, [Key, p], {v, Key}}]),
    ?assertEqual({T, T}, p_state(Aside)),
    ?assertEqual(index_dump(InPlace), index_dump(Aside)),
    ?assertEqual(yew_nif:memory(InPlace), yew_nif:memory(Aside)),
    ?assertEqual(yew_nif:children(InPlace, [p]), yew_nif:children(Aside, [p])),
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(Aside, [K, p])) || K <- [Key | lists:seq(1, T - 1)]],
    [?assertEqual(yew_nif:child(InPlace, [p], I), yew_nif:child(Aside, [p], I)) || I <- [0, 1, T div 2, T - 1]].

%% The dump's lines about p's index (keys, not addresses).
index_dump(R) ->
    File = filename:join(os:getenv("TMPDIR", "/tmp"), "yew_index_tests." ++ os:getpid() ++ ".dump"),
    ok = yew_nif:dbg_print(R, File),
    {ok, Bin} = file:read_file(File),
    ok = file:delete(File),
    [_, Index] = binary:split(Bin, <<"HASH INDEX">>),
    lists:takewhile(fun(L) -> binary:match(L, <<"<0x">>) =:= nomatch end, binary:split(Index, <<"\n">>, [global])).
