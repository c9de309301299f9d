%% Values large enough to be copied outside the store's lock: stored, read,
%% written into, dropped and compacted, with the heap counters of info/1
%% the same as for any value.
-module(yew_large_value_tests).
-include_lib("eunit/include/eunit.hrl").

-define(LEN, 100000).  % a list of ?LEN integers: 200k words

w(T) -> erts_debug:flat_size(T).

heap(R) ->
    I = yew_nif:info(R),
    {proplists:get_value(heap_size, I), proplists:get_value(heap_deleted, I)}.

big(Tag) -> {Tag, lists:seq(1, ?LEN), 0}.

dump(R) ->
    File = filename:join("/tmp", "yew_large_value_" ++ os:getpid() ++ ".txt"),
    ok = yew_nif:dbg_print(R, File),
    {ok, Text} = file:read_file(File),
    ok = file:delete(File),
    re:replace(Text, "<0x[0-9a-f,x]*>", "<>", [global, {return, binary}]).  % node addresses differ

%% The same tree, its large value stored by insert/3 and by a batch (which
%% copies it under the lock into the store's own storage), reads back the
%% same through every reader, with the same counters.
read_back_test() ->
    V = big(a),
    A = yew_nif:new([]),
    B = yew_nif:new([]),
    ok = yew_nif:insert(A, [k], V),
    [ok] = yew_nif:batch(B, [{insert, [k], V}]),
    ?assertEqual({ok, V}, yew_nif:lookup(A, [k])),
    ?assertEqual(yew_nif:to_term(B), yew_nif:to_term(A)),
    ?assertEqual(dump(B), dump(A)),
    ?assertEqual(heap(B), heap(A)),
    ?assertEqual({w(root) + w(k) + w(V), 0}, heap(A)).

%% Each step from a store holding one large value at [k], and the counters
%% after it and after gc/1, computed from the terms' sizes.
steps_test_() ->
    V = big(a),
    Elem = {new, "element"},
    Steps = [{overwrite_small, fun(R) -> yew_nif:put(R, [k], x) end, x, w(V)},
             {overwrite_large, fun(R) -> yew_nif:set(R, [k], big(b)) end, big(b), w(V)},
             {set_element, fun(R) -> yew_nif:set_element(R, [k], 2, Elem) end, setelement(2, V, Elem),
              w(element(2, V))},
             {counter, fun(R) -> ?assertEqual(1 bsl 70, yew_nif:update_counter(R, [k], {3, 1 bsl 70})) end,
              setelement(3, V, 1 bsl 70), 0},
             {delete, fun(R) -> yew_nif:delete(R, [k]) end, none, w(k) + w(V) + w({a, 2, 2})},
             {empty, fun(R) -> yew_nif:delete(R, []) end, none, 0}],
    [{atom_to_list(Name), fun() -> step(Fun, Value, Dropped) end} || {Name, Fun, Value, Dropped} <- Steps].

step(Fun, Value, Dropped) ->
    R = yew_nif:new([{auto_gc, false}]),
    ok = yew_nif:insert(R, [k], big(a)),
    ok = yew_nif:insert(R, [c, k], {a, 2, 2}),
    ok = Fun(R),
    Read = case Value of none -> not_found; _ -> {ok, Value} end,
    ?assertEqual(Read, yew_nif:lookup(R, [k])),
    Live = lists:sum([w(T) || T <- live_terms(yew_nif:to_term(R))]),
    ?assertEqual({Live + Dropped, Dropped}, heap(R)),
    ok = yew_nif:gc(R),
    ?assertEqual({Live, 0}, heap(R)),
    ?assertEqual(Read, yew_nif:lookup(R, [k])),
    ok = yew_nif:gc(R),
    ?assertEqual({Live, 0}, heap(R)).

live_terms({Key, [], Children}) -> [Key | lists:append([live_terms(C) || C <- Children])];
live_terms({Key, [], Children, Value}) -> [Value | live_terms({Key, [], Children})].

%% Automatic compaction, set off by many small overwrites, keeps a large
%% value where it is and counts it live; the value reads back unchanged.
auto_gc_test() ->
    V = big(a),
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [k], V),
    [ok = yew_nif:put(R, [I rem 100, s], {I, "some words"}) || I <- lists:seq(1, 300000)],
    {Size, Deleted} = heap(R),
    ?assert(Deleted < Size),  % compacted at least once
    ok = yew_nif:gc(R),
    ?assertEqual({lists:sum([w(T) || T <- live_terms(yew_nif:to_term(R))]), 0}, heap(R)),
    ?assertEqual({ok, V}, yew_nif:lookup(R, [k])).

%% Large values stored, overwritten, refused (no such node), set_element'd
%% and deleted with their nodes, in a loop with compactions, and stores
%% dropped holding them: memory comes back.
memory_given_back_test_() ->
    {timeout, 120, fun memory_given_back/0}.

memory_given_back() ->
    round_of_writes(),  % the runtime's own first use of memory, out of the figure
    %% The sanitizer VM (+Mea min) keeps no memory figures: the rounds still
    %% run there, for the sanitizer to watch.
    case try erlang:memory(total) catch error:notsup -> none end of
        none ->
            [round_of_writes() || _ <- lists:seq(1, 10)];
        _ ->
            Before = settled(),
            [round_of_writes() || _ <- lists:seq(1, 10)],
            After = settled(),
            %% Each round stores seven values of 1.6 MB: any of them kept for
            %% good keeps 16 MB over the ten rounds.
            ?assert(After - Before < 8000000)
    end.

settled() ->
    erlang:garbage_collect(),  % this process's own copies of the values
    yew_test_lib:settled_memory(total).

round_of_writes() ->
    R = yew_nif:new([{auto_index, 32}]),
    [ok = yew_nif:insert(R, [k], big(I)) || I <- lists:seq(1, 5)],
    not_found = yew_nif:set(R, [nothing], big(x)),
    ok = yew_nif:set_element(R, [k], 1, {e, lists:seq(1, 1000)}),
    ok = yew_nif:put(R, [d, sub], big(d)),
    [ok = yew_nif:insert(R, [I, sub]) || I <- lists:seq(1, 20000)],  % a large subtree: detached
    ok = yew_nif:delete(R, [sub]),
    ok = yew_nif:gc(R),
    ok = yew_nif:insert(R, [k2], big(y)),
    ok.

%% Readers looking a large value up while another process overwrites it,
%% writes into it and compacts the store: every read gives one whole value
%% that was stored, never one whose storage has gone.
readers_beside_overwrites_test_() ->
    {timeout, 120, fun readers_beside_overwrites/0}.

readers_beside_overwrites() ->
    R = yew_nif:new([{auto_index, 32}]),
    List = lists:seq(1, ?LEN),
    ok = yew_nif:insert(R, [k], big(0)),
    Self = self(),
    Readers = [spawn_link(fun() -> Self ! {self(), read_until_told(R, List, 0)} end) || _ <- [1, 2]],
    [begin
         ok = yew_nif:set(R, [k], big(I)),
         ok = yew_nif:set_element(R, [k], 3, I),
         if I rem 5 =:= 0 -> ok = yew_nif:gc(R); true -> ok end
     end || I <- lists:seq(1, 30)],
    [P ! stop || P <- Readers],
    Reads = [receive {P, N} -> N end || P <- Readers],
    ?assert(lists:all(fun(N) -> N > 0 end, Reads)),
    ?assertEqual({ok, {30, List, 30}}, yew_nif:lookup(R, [k])).

read_until_told(R, List, N) ->
    receive
        stop -> N
    after 0 ->
        {ok, {Tag, List, Last}} = yew_nif:lookup(R, [k]),
        true = is_integer(Tag) andalso (Last =:= 0 orelse Last =:= Tag),
        read_until_told(R, List, N + 1)
    end.
