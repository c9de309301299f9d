%% The hash index's layout: a bucket holds its only child itself, a chain of
%% up to 16 lives in a run of the table's pool, a longer one in a block of its
%% own. These cases drive chains across those forms and check what the dump
%% shows (bucket lines, newest key first) against a model, and that lookups
%% and deletes find every child through the index.
-module(yew_hash_tests).
-include_lib("eunit/include/eunit.hrl").

-define(SIZE, 127).

%% {table_size, items, [{Bucket, [Key]}]} of the index of p, keys newest first.
index_of(R) ->
    {Size, Items, Buckets} = maps:get(index, yew_dump:node_by_key(yew_dump:dump(R), p)),
    {Size, Items, [{B, [list_to_integer(K) || K <- Ks]} || {B, Ks} <- Buckets]}.

chains(R) -> element(3, index_of(R)).

%% A store whose node p has an index and the children Keys, inserted in order.
store(Alloc, Keys) ->
    R = yew_nif:new([{allocator, Alloc}]),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:create_index(R, [p], []),
    [ok = yew_nif:insert(R, [K, p], K) || K <- Keys],
    R.

%% A store whose node p keeps its children in insertion order: inserts append,
%% with no ring walk.
unsorted() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:set_meta(R, [p], none, sort_order),
    R.

%% The bucket of each integer key in a table of 127 buckets, read from the
%% dump of a probe store, a hundred keys at a time so that it never grows.
buckets_of(Keys) ->
    R = store(default, []),
    lists:append([begin
                      [ok = yew_nif:insert(R, [K, p]) || K <- Batch],
                      {?SIZE, _, Bs} = index_of(R),
                      [ok = yew_nif:delete(R, [K, p]) || K <- Batch],
                      [{K, B} || {B, Ks} <- Bs, K <- Ks]
                  end || Batch <- batches(Keys, 100)]).

batches([], _) -> [];
batches(L, N) when length(L) =< N -> [L];
batches(L, N) -> {A, B} = lists:split(N, L), [A | batches(B, N)].

%% A bucket of a 127-bucket table with 40 keys of its own, those keys, and
%% the bucket of each of a further set of keys (fillers).
colliding() ->
    Buckets = buckets_of(lists:seq(1, 8000)),
    Count = fun(B) -> length([K || {K, B1} <- Buckets, B1 =:= B]) end,
    {_, Bucket} = lists:max([{Count(B), B} || B <- lists:seq(0, ?SIZE - 1)]),
    Keys = lists:sublist([K || {K, B} <- Buckets, B =:= Bucket], 40),
    ?assertEqual(40, length(Keys)),
    {Bucket, Keys, maps:from_list(Buckets)}.

%% The model of a table: bucket => keys, newest first.
model_insert(K, B, M) -> maps:update_with(B, fun(L) -> [K | L] end, [K], M).
model_delete(K, B, M) ->
    case lists:delete(K, maps:get(B, M)) of
        [] -> maps:remove(B, M);
        L -> M#{B := L}
    end.

check(R, Model, Absent) ->
    ?assertEqual(lists:sort(maps:to_list(Model)), chains(R)),
    [?assertEqual({ok, K}, yew_nif:lookup(R, [K, p])) || {_, Ks} <- maps:to_list(Model), K <- Ks],
    [?assertEqual(not_found, yew_nif:lookup(R, [K, p])) || K <- Absent],
    %% Under term order a key names the child whose key compares equal: the
    %% float equal to a present key finds it, though it hashes elsewhere.
    [?assertEqual({ok, K}, yew_nif:lookup(R, [float(K), p])) || {_, [K | _]} <- maps:to_list(Model)].

%% 40 keys in one bucket: the chain passes through every form (bucket word,
%% runs of 2, 4, 8 and 16, a block of its own) on the way up and down, and
%% under random inserts and deletes at any position, beside other buckets.
collisions_test_() ->
    {timeout, 120, [{atom_to_list(A), fun() -> collisions(A) end} || A <- [default, chunk]]}.

collisions(Alloc) ->
    {Bucket, Keys, BucketOf} = colliding(),
    Others = lists:sublist([K || K <- lists:seq(1, 8000), maps:get(K, BucketOf) =/= Bucket], 30),  % 70 keys at most: rebuilt with 127 buckets
    R = store(Alloc, Others),
    M0 = lists:foldl(fun(K, M) -> model_insert(K, maps:get(K, BucketOf), M) end, #{}, Others),
    Ins = fun(K, M) -> ok = yew_nif:insert(R, [K, p], K), model_insert(K, Bucket, M) end,
    Del = fun(K, M) -> ok = yew_nif:delete(R, [K, p]), model_delete(K, Bucket, M) end,
    Step = fun(F) -> fun(K, {M, Absent}) ->
                             M1 = F(K, M),
                             Absent1 = case lists:member(K, Absent) of true -> lists:delete(K, Absent); false -> [K | Absent] end,
                             check(R, M1, Absent1),
                             {M1, Absent1}
                     end
           end,
    {M1, A1} = lists:foldl(Step(Ins), {M0, Keys}, Keys),
    ?assertEqual(lists:reverse(Keys), maps:get(Bucket, M1)),
    %% Down again: the newest, the oldest, then from the middle.
    rand:seed(exsss, {7, 7, 7}),
    Order = [lists:last(Keys), hd(Keys)] ++ shuffle(lists:sublist(Keys, 2, 38)),
    {M2, A2} = lists:foldl(Step(Del), {M1, A1}, Order),
    ?assertNot(maps:is_key(Bucket, M2)),
    {M3, A3} = lists:foldl(fun(_, {M, Absent}) ->
                                   K = lists:nth(rand:uniform(length(Keys)), Keys),
                                   case lists:member(K, Absent) of
                                       true -> (Step(Ins))(K, {M, Absent});
                                       false -> (Step(Del))(K, {M, Absent})
                                   end
                           end, {M2, A2}, lists:seq(1, 400)),
    ?assertEqual({?SIZE, 30 + length(Keys) - length(A3)}, begin {S, I, _} = index_of(R), {S, I} end),
    %% Dropping the index frees chains in every form; a fresh one is built
    %% from the ring, with the same buckets.
    ok = yew_nif:destroy_index(R, [p]),
    ok = yew_nif:create_index(R, [p], []),
    ?assertEqual([{B, lists:sort(Ks)} || {B, Ks} <- lists:sort(maps:to_list(M3))],
                 [{B, lists:sort(Ks)} || {B, Ks} <- chains(R)]).

shuffle(L) -> [X || {_, X} <- lists:sort([{rand:uniform(), X} || X <- L])].

%% A rebuilt table takes the old buckets in index order and each chain from
%% its newest key, putting each key in front of its new bucket: so a new
%% chain lists its keys in the reverse of the old walk.
rebuilt_in_order(Before, After) ->
    Walk = lists:append([Ks || {_, Ks} <- Before]),
    [?assertEqual(lists:reverse([K || K <- Walk, lists:member(K, Ks)]), Ks) || {_, Ks} <- After],
    ?assertEqual(lists:sort(Walk), lists:sort(lists:append([Ks || {_, Ks} <- After]))).

%% Growth from 127 to 223 buckets with chains in every form, the long one
%% included.
growth_order_test() ->
    {Bucket, Keys, BucketOf} = colliding(),
    Others = lists:sublist([K || K <- lists:seq(1, 8000), maps:get(K, BucketOf) =/= Bucket], ?SIZE - 1 - 40),
    R = store(default, Keys ++ Others),
    {?SIZE, 126, Before} = index_of(R),
    ?assertEqual(lists:reverse(Keys), proplists:get_value(Bucket, Before)),
    Last = lists:last([K || K <- lists:seq(1, 8000), maps:get(K, BucketOf) =:= Bucket]),
    ok = yew_nif:insert(R, [Last, p], Last),
    {223, 127, After} = index_of(R),
    rebuilt_in_order([{B, case B of Bucket -> [Last | Ks]; _ -> Ks end} || {B, Ks} <- Before], After),
    [?assertEqual({ok, K}, yew_nif:lookup(R, [K, p])) || K <- [Last | Keys ++ Others]].

%% A large table shrinks to 229 buckets when 131 children are left.
shrink_order_test_() ->
    {timeout, 60, fun() ->
        R = unsorted(),
        [ok = yew_nif:insert(R, [K, p]) || K <- lists:seq(1, 7500)],
        ok = yew_nif:create_index(R, [p], []),
        [ok = yew_nif:delete(R, [K, p]) || K <- lists:seq(1, 7368)],
        {13127, 132, Before} = index_of(R),
        ok = yew_nif:delete(R, [7369, p]),
        {229, 131, After} = index_of(R),
        ?assert(lists:any(fun({_, Ks}) -> length(Ks) > 1 end, After)),
        rebuilt_in_order([{B, lists:delete(7369, Ks)} || {B, Ks} <- Before], After),
        [?assert(yew_nif:exists(R, [K, p])) || K <- lists:seq(7370, 7500)]
    end}.

%% The child held in a bucket word, alone or as the last of a chain, can be
%% deleted and inserted again; its bucket line goes and comes back.
bucket_word_delete_test() ->
    {Bucket, [A, B | _], _} = colliding(),
    R = store(default, [A]),
    ?assertEqual([{Bucket, [A]}], chains(R)),
    ok = yew_nif:delete(R, [A, p]),
    ?assertEqual({?SIZE, 0, []}, index_of(R)),
    ?assertEqual(not_found, yew_nif:lookup(R, [A, p])),
    ok = yew_nif:insert(R, [A, p], A),
    ok = yew_nif:insert(R, [B, p], B),
    ?assertEqual([{Bucket, [B, A]}], chains(R)),
    ok = yew_nif:delete(R, [B, p]),
    ?assertEqual([{Bucket, [A]}], chains(R)),
    ok = yew_nif:insert(R, [B, p], B),
    ok = yew_nif:delete(R, [A, p]),
    ?assertEqual([{Bucket, [B]}], chains(R)),
    ?assertEqual({ok, B}, yew_nif:lookup(R, [B, p])),
    ?assertEqual(not_found, yew_nif:lookup(R, [A, p])).

%% gc/1 copies every key into a new environment: the index keeps its
%% buckets and order (a copy hashes like its original) and finds, deletes
%% and files every kind of key through them.
gc_keeps_index_test_() ->
    [{atom_to_list(A), fun() -> gc_index(A) end} || A <- [default, chunk]].

gc_index(Alloc) ->
    Big = binary:copy(<<"refc">>, 40),
    <<_:1/binary, Sub:100/binary, _/binary>> = Big,
    Special = [1.5, -0.0, 1 bsl 70, -(1 bsl 65), make_ref(), self(), fun() -> Big end, fun lists:sort/1,
               #{a => 1, b => [2]}, maps:from_list([{N, N} || N <- lists:seq(1, 40)]), Big, Sub,
               <<1:3>>, "string", {tuple, [nested, <<"bin">>]}, [], atom, 7],
    Keys = Special ++ [{N, integer_to_list(N)} || N <- lists:seq(1, 150)],
    R = yew_nif:new([{allocator, Alloc}]),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:create_index(R, [p], []),
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Keys],
    Raw = fun() -> maps:get(index, yew_dump:node_by_key(yew_dump:dump(R), p)) end,
    Before = Raw(),
    ?assertMatch({_, 168, [_ | _]}, Before),
    ok = yew_nif:gc(R),
    ?assertEqual(Before, Raw()),
    Copy = fun(K) -> binary_to_term(term_to_binary(K)) end,
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [Copy(K), p])) || K <- Keys],
    [ok = yew_nif:delete(R, [Copy(K), p]) || K <- Special],
    ok = yew_nif:gc(R),
    [?assertEqual(not_found, yew_nif:lookup(R, [K, p])) || K <- Special],
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Special],
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [Copy(K), p])) || K <- Keys],
    ?assertMatch({_, 168, _}, Raw()).

%% A table of 65536 buckets or more keeps its size in its header only; it
%% grows into that range, finds every child there, and shrinks out of it.
large_table_test_() ->
    {timeout, 120, fun() ->
        R = unsorted(),
        ok = yew_nif:create_index(R, [p], []),
        N = 62000,  % grows from 61949 to 108413 buckets
        [ok = yew_nif:insert(R, [K, p], K) || K <- lists:seq(1, N)],
        {Size, N, Grown} = index_of(R),
        ?assert(Size > 65535),
        [?assertEqual({ok, K}, yew_nif:lookup(R, [K, p])) || K <- lists:seq(1, N, 7) ++ lists:seq(N - 10, N)],
        ?assertEqual(not_found, yew_nif:lookup(R, [N + 1, p])),
        %% The newest children are filed a few insertions late; the dump
        %% shows them where they go, as the newest of their buckets. A delete
        %% files them: the dump is then the same but for the deleted key.
        ?assertEqual(lists:seq(1, N), lists:sort(lists:append([Ks || {_, Ks} <- Grown]))),
        ok = yew_nif:delete(R, [1, p]),
        ?assertEqual({Size, N - 1, [{B, Ks -- [1]} || {B, Ks} <- Grown, Ks =/= [1]]}, index_of(R)),
        %% Deleting a child that is pending, and one inserted again.
        ok = yew_nif:insert(R, [1, p], 1),
        ok = yew_nif:delete(R, [1, p]),
        ok = yew_nif:insert(R, [1, p], 1),
        ?assertEqual({ok, 1}, yew_nif:lookup(R, [1, p])),
        [ok = yew_nif:delete(R, [K, p]) || K <- lists:seq(1, N - 300)],
        {Small, 300, Buckets} = index_of(R),
        ?assert(Small < 65536),
        ?assertEqual(lists:seq(N - 299, N), lists:sort(lists:append([Ks || {_, Ks} <- Buckets]))),
        [?assertEqual({ok, K}, yew_nif:lookup(R, [K, p])) || K <- lists:seq(N - 299, N)],
        ?assertEqual(not_found, yew_nif:lookup(R, [1, p]))
    end}.

%% Tuple keys that differ in one element, as words or as terms, are told
%% apart by the index; copies made elsewhere find their own child.
tuple_keys_identity_test_() ->
    All = [{a, 1}, {a, 2}, {a, 1.0}, {a, "b"}, {a, "c"}, {b, 1}, {a, 1, 0}, {a}, {},
           {a, <<"x">>}, {a, <<"y">>}, {a, {1}}, {a, {1.0}}, {1 bsl 70, a}, {1 bsl 71, a}],
    %% Under term order a float equals its integer: those keys are left out.
    [{atom_to_list(Order), fun() ->
         Keys = [K || K <- All, Order =:= none orelse not lists:member(K, [{a, 1.0}, {a, {1.0}}])],
         R = yew_nif:new([]),
         ok = yew_nif:insert(R, [p]),
         ok = yew_nif:set_meta(R, [p], Order, sort_order),
         [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Keys],
         ok = yew_nif:create_index(R, [p], []),
         [?assertEqual({K, {ok, {v, K}}}, {K, yew_nif:lookup(R, [binary_to_term(term_to_binary(K)), p])})
          || K <- Keys],
         ?assertEqual(not_found, yew_nif:lookup(R, [{a, 3}, p])),
         ?assertEqual(not_found, yew_nif:lookup(R, [{a, "d"}, p]))
     end} || Order <- [none, term]].
