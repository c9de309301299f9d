-module(yew_ordered_tests).
-include_lib("eunit/include/eunit.hrl").

%% The ordered index of a sorted indexed parent answers every search as the
%% ring walk of the same children does. Two parents get the same operations:
%% `plain' (sorted, no index: ring walks) and `idx' (with an index). Enough
%% children for several levels of the index (more with a small fan-out,
%% YEW_ORDERED_FANOUT=4 in the environment of the VM).

%% {skew, Rand}: numbers and tuples led by numbers spread very unevenly
%% (clusters far apart, negative ones, some past the small integers), so
%% that a search's guess from a node's first and last key is often far off.
keys({skew, Rand}) ->
    case rand:uniform(5) of
        1 -> -rand:uniform(Rand);
        2 -> rand:uniform(Rand) bsl rand:uniform(50);
        3 -> {rand:uniform(8) bsl rand:uniform(50), rand:uniform(3)};
        4 -> {rand:uniform(3), rand:uniform(Rand)};
        5 -> keys(Rand)
    end;
keys(Rand) ->
    case rand:uniform(10) of
        N when N =< 4 -> rand:uniform(Rand);
        5 -> {rand:uniform(Rand div 10 + 1), rand:uniform(9)};
        6 -> {rand:uniform(Rand div 10 + 1), <<(rand:uniform(200)):8>>};
        7 -> float(rand:uniform(Rand));
        8 -> {float(rand:uniform(Rand div 10 + 1)), rand:uniform(9)};
        9 -> list_to_atom("k" ++ integer_to_list(rand:uniform(50)));
        10 -> {<<(rand:uniform(Rand)):16>>}
    end.

new_pair(Order) ->
    R = yew_nif:new([]),
    [begin
         ok = yew_nif:insert(R, [P]),
         ok = yew_nif:set_meta(R, [P], Order, sort_order)
     end || P <- [plain, idx]],
    ok = yew_nif:create_index(R, [idx], []),
    R.

both(_R, F) ->
    A = F(plain),
    B = F(idx),
    ?assertEqual(A, B),
    A.

same_children(R) ->
    Kids = both(R, fun(P) -> yew_nif:children(R, [P]) end),
    ?assertEqual(length(Kids), yew_nif:num_children(R, [idx])),
    Kids.

orders() -> [term, snmp, snmp_implied].

random_ops(Order, Ops, Rand, Seed) ->
    rand:seed(exsss, Seed),
    R = new_pair(Order),
    C = yew_nif:cursor(R),
    lists:foldl(fun(I, Ord) -> op(R, C, Ord, Rand, I) end, Order, lists:seq(1, Ops)),
    Kids = same_children(R),
    %% Every key is found, its successor is the next child, its predecessor
    %% the one before, and every position gives the child there.
    N = length(Kids),
    Ord = yew_nif:get_meta(R, [idx], sort_order),
    [begin
         ?assert(yew_nif:exists(R, [K, idx])),
         Next = case Rest of [] -> undefined; [K2 | _] -> {ok, K2} end,
         ?assertEqual(Next, yew_nif:next(R, [K, idx])),
         Prev = case Pos of 0 -> undefined; _ -> {ok, lists:nth(Pos, Kids)} end,
         ?assertEqual(Prev, yew_nif:prev(R, [K, idx])),
         ?assertEqual({ok, K}, yew_nif:child(R, [idx], Pos)),
         ?assertEqual({ok, K}, yew_nif:child(R, [idx], Pos - N))
     end || {Pos, K, Rest} <- with_rest(Kids)],
    %% The children are in order.
    [?assert(yew_nif:cmp_keys(Ord, A, B) =< 0) || {A, B} <- pairs(Kids)],
    R.

with_rest(Kids) -> with_rest(Kids, 0).
with_rest([], _) -> [];
with_rest([K | Rest], I) -> [{I, K, Rest} | with_rest(Rest, I + 1)].

pairs([A, B | T]) -> [{A, B} | pairs([B | T])];
pairs(_) -> [].

op(R, C, Order, Rand, I) ->
    K = keys(Rand),
    case rand:uniform(100) of
        X when X =< 45 ->
            both(R, fun(P) -> yew_nif:insert(R, [K, P], {v, K}) end),
            Order;
        X when X =< 60 ->
            both(R, fun(P) -> yew_nif:delete(R, [K, P]) end),
            Order;
        X when X =< 70 ->
            both(R, fun(P) -> {yew_nif:lookup(R, [K, P]), yew_nif:next(R, [K, P]), yew_nif:prev(R, [K, P])} end),
            Order;
        X when X =< 78 ->
            N = rand:uniform(2000) - 1000,
            both(R, fun(P) -> yew_nif:child(R, [P], N) end),
            Order;
        X when X =< 86 ->
            %% A cursor whose chain holds a sibling of the key sought.
            both(R, fun(P) ->
                        case yew_nif:child(R, [P], rand:uniform(50)) of
                            {ok, S} ->
                                ok = yew_nif:cursor_path(C, [S, P]),
                                {ok, P} = yew_nif:parent(C),
                                %% what prev/2 left in the chain, below the parent
                                {yew_nif:lookup(C, [K]), yew_nif:next(C, [K]), yew_nif:prev(C, [K]),
                                 tl(lists:reverse(yew_nif:cursor_cache(C)))};
                            undefined -> undefined
                        end
                    end),
            Order;
        X when X =< 94 ->
            both(R, fun(P) -> yew_nif:insertr(R, [leaf, K, P]) end),
            both(R, fun(P) -> yew_nif:lookup(R, [leaf, K, P]) end),
            Order;
        95 when I rem 7 =:= 0 ->
            %% Through order none and back: the index is dropped and built
            %% again, and the re-sort keeps equal keys in their order.
            both(R, fun(P) -> yew_nif:set_meta(R, [P], none, sort_order) end),
            both(R, fun(P) -> yew_nif:move(R, [K, P], first) end),
            both(R, fun(P) -> yew_nif:set_meta(R, [P], Order, sort_order) end),
            same_children(R),
            Order;
        96 ->
            New = lists:nth(rand:uniform(3), orders()),
            both(R, fun(P) -> yew_nif:set_meta(R, [P], New, sort_order) end),
            same_children(R),
            New;
        97 when I rem 5 =:= 0 ->
            ok = yew_nif:destroy_index(R, [idx]),
            ok = yew_nif:create_index(R, [idx], []),
            Order;
        _ ->
            same_children(R),
            Order
    end.

side_by_side_test_() ->
    [{timeout, 120,
      {lists:flatten(io_lib:format("~p, keys up to ~p", [Order, Rand])),
       fun() -> random_ops(Order, Ops, Rand, {7, seed_part(Rand), erlang:phash2(Order)}) end}}
     || Order <- orders(), {Ops, Rand} <- [{3000, 300}, {12000, 20000}, {12000, {skew, 20000}}]].

seed_part({skew, Rand}) -> Rand + 1;
seed_part(Rand) -> Rand.

%% Keys inserted in order fill the index's nodes: ascending, descending and
%% from both ends, then emptied again from the middle out; answers agree all
%% the way.
fill_and_empty_test_() ->
    {timeout, 120, fun() ->
        R = new_pair(term),
        N = 6000,
        Keys = lists:seq(1, N),
        Seqs = [Keys, lists:reverse(Keys) ++ [0], [K + N || K <- Keys, K rem 2 =:= 0]
                ++ lists:reverse([K + N || K <- Keys, K rem 2 =:= 1])],
        [[both(R, fun(P) -> yew_nif:insert(R, [K, P]) end) || K <- Seq] || Seq <- Seqs],
        Kids = same_children(R),
        ?assertEqual(lists:seq(0, 2 * N), Kids),
        Mid = length(Kids) div 2,
        ?assertEqual({ok, Mid}, yew_nif:child(R, [idx], Mid)),
        Out = lists:sort(fun(A, B) -> abs(A - Mid) =< abs(B - Mid) end, Kids),
        lists:foldl(fun(K, I) ->
                        both(R, fun(P) -> yew_nif:delete(R, [K, P]) end),
                        I rem 500 =:= 0 andalso same_children(R),
                        I + 1
                    end, 0, Out),
        ?assertEqual([], same_children(R)),
        ?assertEqual(not_found, yew_nif:next(R, [1, idx])),
        ?assertEqual(not_found, yew_nif:prev(R, [9, idx])),
        ok = yew_nif:insert(R, [5, idx]),
        ?assertEqual({ok, 5}, yew_nif:next(R, [1, idx])),
        ?assertEqual({ok, 5}, yew_nif:prev(R, [9, idx]))
    end}.

%% Children appended in order go into the index's last node without a
%% descent and are counted in the nodes above it later: the child at every
%% position is right after a run of appends, after an insertion in the middle
%% and after a removal, and so are the appends that follow each.
position_after_appends_test_() ->
    {timeout, 120, fun() ->
        R = new_pair(term),
        Check = fun() ->
                    Kids = same_children(R),
                    [?assertEqual({ok, K}, both(R, fun(P) -> yew_nif:child(R, [P], I) end))
                     || {I, K} <- lists:zip(lists:seq(0, length(Kids) - 1), Kids)]
                end,
        Append = fun(From, To) -> [both(R, fun(P) -> yew_nif:insert(R, [2 * K, P]) end) || K <- lists:seq(From, To)] end,
        lists:foreach(fun(Round) ->
                          Base = Round * 500,
                          Append(Base + 1, Base + 400),
                          Check(),
                          both(R, fun(P) -> yew_nif:insert(R, [2 * (Base + 200) + 1, P]) end),
                          Check(),
                          Append(Base + 401, Base + 450),
                          both(R, fun(P) -> yew_nif:delete(R, [2 * (Base + 100), P]) end),
                          Check(),
                          Append(Base + 451, Base + 500),
                          Check()
                      end, lists:seq(0, 5))
    end}.

%% A store dropped with indexed parents frees their ordered indexes with
%% them, through every allocator, and so does a deleted subtree.
teardown_test_() ->
    [{atom_to_list(A), fun() ->
          R = yew_nif:new([{allocator, A}, {auto_index, 32}]),
          [ok = yew_nif:insertr(R, [K, P]) || P <- [a, b], K <- lists:seq(1, 3000)],
          ok = yew_nif:delete(R, [a]),
          ?assertEqual(3000, yew_nif:num_children(R, [b])),
          ?assertEqual({ok, 1500}, yew_nif:child(R, [b], 1499))
      end} || A <- [default, heap, chunk]].

%% gc/1 moves every key into new storage: the ordered index reads the keys
%% it keeps for its searches again, so searches after it see live keys.
gc_test() ->
    R = new_pair(snmp),
    Key = fun(I) -> {I, list_to_binary(integer_to_list(I))} end,
    [both(R, fun(P) -> yew_nif:insert(R, [Key(I), P]) end) || I <- lists:seq(1, 5000, 2)],
    ok = yew_nif:gc(R),
    ok = yew_nif:gc(R),
    [?assertEqual({ok, Key(I)}, both(R, fun(P) -> yew_nif:next(R, [{I, <<>>}, P]) end))
     || I <- lists:seq(1, 4990, 98)],
    [?assertEqual({ok, Key(I)}, both(R, fun(P) -> yew_nif:prev(R, [{I + 1, <<>>}, P]) end))
     || I <- lists:seq(1, 4990, 98)],
    [both(R, fun(P) -> yew_nif:insert(R, [Key(I), P]) end) || I <- lists:seq(2, 5000, 2)],
    ?assertEqual([Key(I) || I <- lists:seq(1, 5000)], same_children(R)).
