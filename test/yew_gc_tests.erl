-module(yew_gc_tests).
-include_lib("eunit/include/eunit.hrl").

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

counters(R) -> {info(R, heap_size), info(R, heap_deleted)}.

w(T) -> erts_debug:flat_size(T).

at(R, Path) ->
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, Path),
    C.

%% Heap words that the tree uses, from its term: every key and every value,
%% less the values that are the default term itself (Shared of them), plus
%% the default term once.
live_words(Term, Default, Shared) ->
    tree_words(Term) - Shared * w(Default) + case Default of none -> 0; _ -> w(Default) end.

tree_words({Key, [], Children}) -> w(Key) + lists:sum([tree_words(C) || C <- Children]);
tree_words({Key, [], Children, Value}) -> w(Value) + tree_words({Key, [], Children}).

%% Every node's path, deepest key first, and what lookup gives for it.
lookups(R) ->
    Top = yew_nif:to_term(R),
    [{P, yew_nif:lookup(R, P)} || P <- [[] | lists:append([paths(C, []) || C <- children(Top)])]].

paths(Node, Above) ->
    P = [element(1, Node) | Above],
    [P | lists:append([paths(C, P) || C <- children(Node)])].

children(Node) -> element(3, Node).

gc_empty_store_test_() ->
    [?_test(begin
                R = yew_nif:new(Opts),
                ?assertEqual(ok, yew_nif:gc(R)),
                ?assertEqual(Expect, counters(R)),
                ?assertEqual(1, info(R, node_count))
            end)
     || {Opts, Expect} <- [{[], {0, 0}}, {[{default_term, {a, "b"}}], {w({a, "b"}), 0}},
                           {[{default_term, x}], {0, 0}}]].

gc_bad_target_test_() ->
    [?_assertError(badarg, yew_nif:gc(T)) || T <- [foo, make_ref(), [], self()]].

%% Overwriting a value of W words with one of V words: heap_size grows by V,
%% heap_deleted by W; gc/1 then gives heap_deleted 0 and a heap_size W lower
%% than before it.
overwrite_accounting_test_() ->
    Pairs = [{{1, 2}, "abcd"}, {<<1:900>>, atom}, {7, #{a => {b}}}, {[1, [2, [3]]], <<"x">>},
             {{x, 1.5, 1 bsl 70}, {x, 1.5, 1 bsl 70}}],
    [{lists:flatten(io_lib:format("~p ~P", [How, Pair, 5])), fun() -> overwrite(How, Pair) end}
     || How <- [insert, set], Pair <- Pairs].

overwrite(How, {Old, New}) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [{k}], Old),
    ok = yew_nif:gc(R),
    {Size0, 0} = counters(R),
    ?assertEqual(w({k}) + w(Old), Size0),
    ok = case How of
             insert -> yew_nif:insert(R, [{k}], New);
             set -> yew_nif:set(R, [{k}], New)
         end,
    ?assertEqual({Size0 + w(New), w(Old)}, counters(R)),
    ?assertEqual(ok, yew_nif:gc(R)),
    ?assertEqual({Size0 + w(New) - w(Old), 0}, counters(R)),
    ?assertEqual({ok, New}, yew_nif:lookup(R, [{k}])).

%% Nodes that hold the default term share it: it is counted once, before
%% and after gc/1, and every node still gives it. A value equal to it but
%% stored explicitly is a copy of its own.
default_term_shared_test_() ->
    [{atom_to_list(A), fun() -> default_shared(A) end} || A <- [default, heap, chunk]].

default_shared(Alloc) ->
    D = {a, "b", <<"cd">>},
    R = yew_nif:new([{allocator, Alloc}, {default_term, D}]),
    Keys = lists:seq(1, 50),
    [ok = yew_nif:insert(R, [K]) || K <- Keys],
    ?assertEqual({w(D), 0}, counters(R)),
    ok = yew_nif:gc(R),
    ?assertEqual({w(D), 0}, counters(R)),
    [?assertEqual({ok, D}, yew_nif:lookup(R, [K])) || K <- Keys],
    ?assertEqual({ok, D}, yew_nif:lookup(R, [])),
    ok = yew_nif:insert(R, [own], D),
    ok = yew_nif:gc(R),
    ?assertEqual({2 * w(D), 0}, counters(R)),
    %% Deleting a sharing node drops nothing; deleting the copy drops it.
    ok = yew_nif:delete(R, [1]),
    ?assertEqual({2 * w(D), 0}, counters(R)),
    ok = yew_nif:delete(R, [own]),
    ?assertEqual({2 * w(D), w(D)}, counters(R)),
    ok = yew_nif:gc(R),
    ?assertEqual({w(D), 0}, counters(R)),
    ?assertEqual({ok, D}, yew_nif:lookup(R, [2])),
    ?assertEqual({ok, D}, yew_nif:lookup(R, [])).

%% Keys that are atoms or small integers, and no values: nothing to copy.
immediate_keys_test_() ->
    [?_test(begin
                R = yew_nif:new(Opts),
                ok = yew_nif:insertr(R, [3, b, 2, a]),
                ok = yew_nif:insertr(R, [[], c]),
                ok = yew_nif:gc(R),
                ?assertEqual({Size, 0}, counters(R))
            end) || {Opts, Size} <- [{[], 0}, {[{default_term, {d}}], w({d})}]].

%% A tree of varied terms, with garbage from overwrites and deletions: gc/1
%% keeps every lookup's result, and afterwards heap_size is exactly the
%% words the tree uses.
lookups_survive_gc_test_() ->
    [{lists:flatten(io_lib:format("~p", [Opts])), {timeout, 60, fun() -> varied_tree(Opts) end}}
     || Opts <- [[], [{default_term, {dflt, <<"v">>}}], [{allocator, heap}, {default_term, [d]}],
                 [{allocator, chunk}, {auto_index, 32}]]].

varied_terms() ->
    [atom, 42, -7, 1 bsl 80, -(1 bsl 65), 3.25, "string", <<"small">>, <<7:8000>>,
     <<1:3>>, {tuple, [list, {nested}], <<"b">>}, #{k => v, 1 => [2]},
     maps:from_list([{N, N * 2} || N <- lists:seq(1, 40)]), [], {}, make_ref(), self(),
     fun erlang:abs/1, lists:seq(1, 30), [a | b]].

varied_tree(Opts) ->
    R = yew_nif:new(Opts),
    Terms = varied_terms(),
    Numbered = lists:zip(lists:seq(1, length(Terms)), Terms),
    [begin
         ok = yew_nif:insert(R, [Key], Value),
         ok = yew_nif:insert(R, [{I, Key}, Key], Value),
         ok = yew_nif:insertr(R, [leaf, {I}, Key])
     end || {I, Key} <- Numbered, Value <- [lists:nth(length(Terms) + 1 - I, Terms)]],
    %% 40 children under one parent, indexed in the auto_index store.
    [ok = yew_nif:insert(R, [integer_to_binary(N), atom], N) || N <- lists:seq(1, 40)],
    %% Garbage: overwritten values and deleted subtrees.
    [ok = yew_nif:set(R, [Key], {replaced, Key}) || {I, Key} <- Numbered, I rem 3 =:= 0],
    [ok = yew_nif:delete(R, [{I}, Key]) || {I, Key} <- Numbered, I rem 4 =:= 0],
    ?assert(info(R, heap_deleted) > 0),
    Before = lookups(R),
    Tree = yew_nif:to_term(R),
    Count = info(R, node_count),
    Default = proplists:get_value(default_term, Opts, none),
    Sharing = length([x || {_, {ok, V}} <- Before, Default =/= none, V =:= Default]),
    ?assertEqual(ok, yew_nif:gc(R)),
    ?assertEqual(Before, lookups(R)),
    ?assertEqual(Tree, yew_nif:to_term(R)),
    ?assertEqual(Count, info(R, node_count)),
    ?assertEqual({live_words(Tree, Default, Sharing), 0}, counters(R)),
    %% Children of the indexed parent are still found by key.
    [?assertEqual({ok, N}, yew_nif:lookup(R, [integer_to_binary(N), atom])) || N <- lists:seq(1, 40)],
    %% A second gc/1 changes nothing.
    ok = yew_nif:gc(R),
    ?assertEqual({live_words(Tree, Default, Sharing), 0}, counters(R)),
    ?assertEqual(Before, lookups(R)).

%% An index hashes key contents, so it stays valid when gc/1 moves the keys:
%% lookups, deletions and insertions through it keep working.
index_survives_gc_test_() ->
    [{atom_to_list(A), fun() -> index_gc(A) end} || A <- [default, heap, chunk]].

index_gc(Alloc) ->
    R = yew_nif:new([{allocator, Alloc}]),
    ok = yew_nif:insert(R, [p]),
    Keys = [{k, N, integer_to_list(N)} || N <- lists:seq(1, 300)] ++ [<<N:64>> || N <- lists:seq(1, 100)]
           ++ lists:seq(1, 20),
    [ok = yew_nif:insert(R, [K, p], {v, K}) || K <- Keys],
    ok = yew_nif:create_index(R, [p], []),
    ok = yew_nif:gc(R),
    Copy = fun(K) -> binary_to_term(term_to_binary(K)) end,
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [Copy(K), p])) || K <- Keys],
    ?assertEqual({ok, {v, 1}}, yew_nif:lookup(R, [1.0, p])),
    {Gone, Kept} = lists:split(200, Keys),
    [ok = yew_nif:delete(R, [Copy(K), p]) || K <- Gone],
    ok = yew_nif:gc(R),
    [?assertEqual(not_found, yew_nif:lookup(R, [K, p])) || K <- Gone],
    [?assertEqual({ok, {v, K}}, yew_nif:lookup(R, [K, p])) || K <- Kept],
    ok = yew_nif:insert(R, [{new}, p], new),
    ok = yew_nif:gc(R),
    ?assertEqual({ok, new}, yew_nif:lookup(R, [{new}, p])),
    ?assertEqual(length(Kept) + 1, yew_nif:num_children(R, [p])),
    ?assertEqual(length(Kept) + 3, info(R, node_count)).

%% gc/1 given a cursor compacts its store and leaves every cursor where it
%% was, with its chain.
gc_through_cursor_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [{a}], "a"),
    ok = yew_nif:insert(R, [{b}, {a}], <<"b">>),
    ok = yew_nif:insert(R, [{c}, {b}, {a}], {c}),
    ok = yew_nif:insert(R, [{d}, {b}, {a}], {d}),
    C = at(R, [{b}, {a}]),
    {ok, {c}} = yew_nif:lookup(C, [{c}]),
    Other = at(R, [{d}, {b}, {a}]),
    ok = yew_nif:set(R, [{a}], "garbage"),
    Chain = yew_nif:cursor_cache(C),
    ?assertEqual(ok, yew_nif:gc(C)),
    Live = [{a}, {b}, {c}, {d}, "garbage", <<"b">>, {c}, {d}],  % keys, then values
    ?assertEqual({lists:sum([w(T) || T <- Live]), 0}, counters(R)),
    ?assertEqual([{b}, {a}], yew_nif:cursor_path(C)),
    ?assertEqual(Chain, yew_nif:cursor_cache(C)),
    ?assertEqual({ok, <<"b">>}, yew_nif:lookup(C)),
    ?assertEqual({ok, {c}}, yew_nif:lookup(C, [{c}])),
    ?assertEqual({ok, {d}}, yew_nif:child(C, 1)),
    ?assertEqual([{d}, {b}, {a}], yew_nif:cursor_path(Other)),
    ?assertEqual({ok, {c}}, yew_nif:prev(Other)).

%% A compaction of a store too large to compact in one hold runs in slices,
%% and other calls run in between: writes, inserts, deletes of small and
%% large subtrees, cursor moves, index builds and re-sorts. Afterwards the
%% store holds what the same calls make without a compaction, every term
%% reads back whole, and the heap counters are exact.
compaction_beside_calls_test_() ->
    [{lists:flatten(io_lib:format("~p", [Opts])), {timeout, 120, fun() -> beside_calls(Opts) end}}
     || Opts <- [[], [{default_term, {d, "x"}}], [{allocator, chunk}, {auto_index, 32}]]].

beside_calls(Opts0) ->
    Opts = [{auto_gc, false} | Opts0],
    [R, Ref] = [yew_nif:new(Opts) || _ <- [1, 2]],
    [fill(S) || S <- [R, Ref]],
    [ok = yew_nif:set(S, [{P}], {garbage, P}) || S <- [R, Ref], P <- lists:seq(1, 300)],
    Self = self(),
    Worker = spawn_link(fun() -> Self ! {ops, self(), calls(R, 0, 0, [])} end),
    receive {started, Worker} -> ok end,
    ok = yew_nif:gc(R),
    Worker ! gc_done,
    {Results, During} = receive {ops, Worker, Done} -> Done end,
    ?assert(During > 0),
    ?assertEqual([call(Ref, I) || I <- lists:seq(0, length(Results) - 1)], Results),
    Tree = yew_nif:to_term(Ref),
    ?assertEqual(Tree, yew_nif:to_term(R)),
    ?assertEqual(info(Ref, node_count), info(R, node_count)),
    Default = proplists:get_value(default_term, Opts, none),
    Sharing = length([x || {_, {ok, V}} <- lookups(R), Default =/= none, V =:= Default]),
    {Size, Deleted} = counters(R),
    ?assertEqual(live_words(Tree, Default, Sharing), Size - Deleted),
    ok = yew_nif:gc(R),
    ?assertEqual({live_words(Tree, Default, Sharing), 0}, counters(R)),
    ?assertEqual(Tree, yew_nif:to_term(R)).

%% 400 parents of 150 children each, one sorted parent of 3000 keys that
%% its ordered index copies, a subtree of 3000 nodes to delete whole, and
%% an unsorted parent of 12000 children, wider than a slice, whose
%% children move, go and are re-sorted while the compaction walks them.
fill(S) ->
    [begin
         ok = yew_nif:insert(S, [{P}], {parent, P}),
         [ok = yew_nif:insert(S, [{P, C}, {P}], {v, P, C, "s"}) || C <- lists:seq(1, 150)]
     end || P <- lists:seq(1, 400)],
    ok = yew_nif:insert(S, [idx]),
    [ok = yew_nif:insert(S, [{k, N, <<N:32>>}, idx], N) || N <- lists:seq(3000, 1, -1)],
    ok = yew_nif:create_index(S, [idx], []),
    ok = yew_nif:insertr(S, [{big}]),
    [ok = yew_nif:insert(S, [{B}, {big}], B) || B <- lists:seq(1, 3000)],
    ok = yew_nif:insert(S, [wide]),
    ok = yew_nif:set_meta(S, [wide], none, sort_order),
    [ok = yew_nif:insert(S, [{w, K}, wide], {w, K, "v"}) || K <- lists:seq(1, 12000)],
    ok.

%% Calls until gc/1 has returned, and 2000 at least; their results, and how
%% many ran while it had not.
calls(R, I, During, Acc) ->
    I =:= 0 andalso (whereis_parent() ! {started, self()}),
    receive
        gc_done -> calls_after(R, I, During, Acc)
    after 0 ->
        calls(R, I + 1, During + 1, [call(R, I) | Acc])
    end.

calls_after(_, I, During, Acc) when I >= 2000 -> {lists:reverse(Acc), During};
calls_after(R, I, During, Acc) -> calls_after(R, I + 1, During, [call(R, I) | Acc]).

whereis_parent() -> hd(element(2, process_info(self(), links))).

%% Call I of a fixed sequence: the same on both stores, so their results
%% and trees can be compared.
call(S, I) ->
    try one_call(S, I) catch error:E -> {error, E} end.

%% Under the wide parent: a child from its end moves first, one goes, one
%% is set, and once the parent is re-sorted.
wide_call(S, I) when I =:= 203 -> yew_nif:set_meta(S, [wide], term, sort_order);
wide_call(S, I) ->
    W = case I rem 3 of 0 -> 12000 - I rem 12000; 1 -> (I * 7) rem 12000 + 1; 2 -> (I * 13) rem 12000 + 1 end,
    case I rem 3 of
        0 -> yew_nif:move(S, [{w, W}, wide], first);
        1 -> yew_nif:delete(S, [{w, W}, wide]);
        2 -> yew_nif:set(S, [{w, W}, wide], {s, I})
    end.

one_call(S, I) when I rem 4 =:= 3 -> wide_call(S, I);
one_call(S, I) ->
    P = I rem 400 + 1,
    case I rem 11 of
        0 -> yew_nif:set(S, [{P, 1}, {P}], {new, I, <<I:64>>});
        1 -> yew_nif:insert(S, [{P, 1000 + I}, {P}], [I]);
        2 -> yew_nif:delete(S, [{P, I rem 150 + 1}, {P}]);
        3 -> yew_nif:lookup(S, [{P}]);
        4 -> yew_nif:set_element(S, [{P, 2}, {P}], 4, {e, I});
        5 -> yew_nif:delete(S, [{k, I rem 3000 + 1, <<(I rem 3000 + 1):32>>}, idx]);
        6 -> yew_nif:insert(S, [{k, 5000 + I, <<I:32>>}, idx], {x, I});
        7 when I rem 77 =:= 7 -> yew_nif:delete(S, [{big}]);
        7 when I rem 55 =:= 18 -> yew_nif:set_meta(S, [{P}], none, sort_order);
        8 -> C = yew_nif:cursor(S),
             _ = yew_nif:cursor_path(C, [{P}]),
             yew_nif:lookup(C, [{P, 3}]);
        9 when I rem 99 =:= 9 -> yew_nif:create_index(S, [{P}], []);
        9 -> wide_call(S, I);
        10 -> yew_nif:put(S, [{q, I}, {P, 4}, {P}], {q, "v"});
        _ -> yew_nif:lookup(S, [{P, 5}, {P}])
    end.
