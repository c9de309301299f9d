-module(yew_removal_concurrency_tests).
-include_lib("eunit/include/eunit.hrl").

%% Readers with cursors of their own navigate and look up while writers
%% delete and re-insert subtrees, move children and compact the store. Every
%% result must be one that the call documents; afterwards the counters must
%% agree with the tree.
%%
%% The tree: groups g1..g3 (sorted) and g4 (unsorted, indexed) under the
%% top node, items 1..20 in each group, one leaf below each item.

-define(SORTED, [g1, g2, g3]).
-define(GROUPS, [g1, g2, g3, g4]).
-define(ITEMS, 20).
-define(DEFAULT, {dflt, <<"shared">>}).

concurrency_test_() ->
    [{atom_to_list(A), {timeout, 60, fun() -> run(A, 1500) end}} || A <- [default, chunk]].

run(Alloc, Millis) ->
    R = yew_nif:new([{allocator, Alloc}, {default_term, ?DEFAULT}, {auto_index, 32}]),
    [ok = yew_nif:insertr(R, [G]) || G <- ?GROUPS],
    ok = yew_nif:set_meta(R, [g4], none, sort_order),
    ok = yew_nif:create_index(R, [g4], []),
    [fill(R, G, I) || G <- ?GROUPS, I <- lists:seq(1, ?ITEMS)],
    Deadline = erlang:monotonic_time(millisecond) + Millis,
    Roles = [{reader, N} || N <- lists:seq(1, 4)] ++ [getnext, {writer, 1}, {writer, 2},
                                                      cursor_writer, mover, collector],
    Pids = [spawn_monitor(fun() -> role(Role, R, Deadline) end) || Role <- Roles],
    Results = [receive {'DOWN', Ref, process, Pid, Reason} -> Reason end || {Pid, Ref} <- Pids],
    ?assertEqual([{done, Role} || Role <- Roles], [strip(X) || X <- Results]),
    %% At least some work was done by each role.
    [?assert(Ops > 0) || {done, _, Ops} <- Results],
    %% The counters agree with the tree.
    Tree = yew_nif:to_term(R),
    ?assertEqual(node_total(Tree), info(R, node_count)),
    ok = yew_nif:gc(R),
    ?assertEqual({live_words(Tree), 0}, {info(R, heap_size), info(R, heap_deleted)}),
    ?assertEqual(Tree, yew_nif:to_term(R)).

%% Batches whose own ops make a subtree large before their delete frees it,
%% beside readers that keep the store's lock busy: every block must still
%% be given back under the lock, so the allocator's counts end exact.
batch_delete_test_() ->
    [{atom_to_list(A), {timeout, 60, fun() -> batch_deletes(A, 1000) end}} || A <- [default, chunk]].

batch_deletes(Alloc, Millis) ->
    R = yew_nif:new([{allocator, Alloc}]),
    ok = yew_nif:insert(R, [big], lists:seq(1, 300000)),
    Deadline = erlang:monotonic_time(millisecond) + Millis,
    Deep = fun(I) -> [{d, N} || N <- lists:seq(2100, 1, -1)] ++ [{sub, I}] end,
    Writer = fun(W) ->
        fun Loop(I) ->
            case erlang:monotonic_time(millisecond) < Deadline of
                false -> exit(done);
                true ->
                    Sub = {W, I},
                    Ops = [{insertr, Deep(Sub)}] ++ [{insertr, [K, w, {sub, Sub}]} || K <- lists:seq(1, 40)]
                          ++ [{delete, [{sub, Sub}]}],
                    Expected = lists:duplicate(length(Ops), ok),
                    Expected = yew_nif:batch(R, Ops),
                    Loop(I + 1)
            end
        end
    end,
    Reader = fun Read() ->
        case erlang:monotonic_time(millisecond) < Deadline of
            false -> exit(done);
            true ->
                {ok, _} = yew_nif:lookup(R, [big]),
                _ = yew_nif:memory(R),
                Read()
        end
    end,
    Pids = [spawn_monitor(fun() -> (Writer(W))(1) end) || W <- lists:seq(1, 4)]
           ++ [spawn_monitor(Reader) || _ <- lists:seq(1, 4)],
    ?assertEqual(lists:duplicate(8, done), [receive {'DOWN', Ref, process, Pid, Why} -> Why end || {Pid, Ref} <- Pids]),
    ?assertEqual(2, info(R, node_count)),
    ok = yew_nif:delete(R, []),
    ?assertEqual(1, settled(fun() -> info(R, allocated_nodes) end, 1, 500)).

%% Polls F until it gives Want (the freeing thread may still be at work).
settled(F, _Want, 0) -> F();
settled(F, Want, Tries) ->
    case F() of
        Want -> Want;
        _ -> timer:sleep(10), settled(F, Want, Tries - 1)
    end.

strip({done, Role, _Ops}) -> {done, Role};
strip(Other) -> Other.

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

node_total(Node) -> 1 + lists:sum([node_total(C) || C <- element(3, Node)]).

%% Keys plus values that are not the shared default term, plus that term once.
live_words(Tree) -> tree_words(Tree, ?DEFAULT).

%% The same for a store whose default term is Default (none: no default);
%% the fixtures store no copy of their own of it.
tree_words(Tree, none) -> words(Tree, none);
tree_words(Tree, Default) -> words(Tree, Default) + erts_debug:flat_size(Default).

words(Node, Default) ->
    Value = case Node of
                {_, [], _, V} when V =/= Default -> erts_debug:flat_size(V);
                _ -> 0
            end,
    erts_debug:flat_size(element(1, Node)) + Value + lists:sum([words(C, Default) || C <- element(3, Node)]).

fill(R, G, I) ->
    ok = yew_nif:insertr(R, [leaf, I, G]),
    check(yew_nif:set(R, [I, G], {item, G, I}), [ok, not_found]),
    check(yew_nif:set(R, [leaf, I, G], {leaf, G, I}), [ok, not_found]).

%% Checks a result against the documented ones: a list of terms, or a fun.
check(Result, Allowed) when is_list(Allowed) ->
    lists:member(Result, Allowed) orelse exit({unexpected, Result, Allowed}),
    Result;
check(Result, Pred) when is_function(Pred, 1) ->
    Pred(Result) orelse exit({unexpected, Result}),
    Result.

is_key(K) -> lists:member(K, [root, leaf | ?GROUPS]) orelse (is_integer(K) andalso K >= 1 andalso K =< ?ITEMS).

is_value(?DEFAULT) -> true;
is_value({item, G, I}) -> lists:member(G, ?GROUPS) andalso is_key(I);
is_value({leaf, G, I}) -> lists:member(G, ?GROUPS) andalso is_key(I);
is_value(_) -> false.

key_result({ok, K}) -> is_key(K);
key_result(undefined) -> true;
key_result(not_found) -> true;
key_result(_) -> false.

lookup_result({ok, V}) -> is_value(V);
lookup_result(not_found) -> true;
lookup_result(_) -> false.

path_result(not_found) -> true;
path_result(P) -> is_list(P) andalso length(P) =< 3 andalso lists:all(fun is_key/1, P).

loop(Deadline, Fun, Ops) ->
    case erlang:monotonic_time(millisecond) < Deadline of
        true -> Fun(), loop(Deadline, Fun, Ops + 1);
        false -> Ops
    end.

pick(L) -> lists:nth(rand:uniform(length(L)), L).
item() -> rand:uniform(?ITEMS).

role(Role, R, Deadline) ->
    rand:seed(exsss, erlang:phash2({Role, self()})),
    Ops = loop(Deadline, step(Role, R), 0),
    exit({done, Role, Ops}).

step({reader, _}, R) ->
    C = yew_nif:cursor(R),
    fun() -> read(R, C) end;
step(getnext, R) ->
    C = yew_nif:cursor(R),
    fun() -> getnext(R, C) end;
step({writer, _}, R) ->
    fun() -> write(R) end;
step(cursor_writer, R) ->
    W = yew_nif:cursor(R),
    fun() -> cursor_write(R, W) end;
step(mover, R) ->
    fun() ->
        I = item(),
        Where = pick([first, last, {before, other(I)}, {'after', other(I)}]),
        check(yew_nif:move(R, [I, g4], Where), [ok, not_found])
    end;
step(collector, R) ->
    fun() -> ok = yew_nif:gc(R), timer:sleep(rand:uniform(5)) end.

other(I) -> (I rem ?ITEMS) + 1.

%% One random read through the reader's own cursor or through the store.
read(R, C) ->
    case rand:uniform(14) of
        1 -> check(yew_nif:cursor_path(C, pick([[], [pick(?GROUPS)], [item(), pick(?GROUPS)],
                                              [leaf, item(), pick(?GROUPS)]])), [ok, not_found]);
        2 -> check(yew_nif:child(C, pick([0, 1, -1, 5])), fun key_result/1);
        3 -> check(yew_nif:next(C), fun key_result/1);
        4 -> check(yew_nif:prev(C), fun key_result/1);
        5 -> check(yew_nif:parent(C), fun key_result/1);
        6 -> check(yew_nif:lookup(C), fun lookup_result/1);
        7 -> check(yew_nif:lookup(C, [leaf]), fun lookup_result/1);
        8 -> check(yew_nif:next(C, []), fun key_result/1);
        9 -> check(yew_nif:cursor_path(C), fun path_result/1),
             check(yew_nif:cursor_cache(C), fun path_result/1),
             check(yew_nif:is_valid(C), [true, false]);
        10 -> check(yew_nif:children(C, []), fun(L) -> L =:= not_found orelse lists:all(fun is_key/1, L) end);
        11 -> G = pick(?GROUPS),
              check(yew_nif:lookup(R, [leaf, item(), G]), fun lookup_result/1),
              check(yew_nif:exists(R, [item(), G]), [true, false]);
        12 -> G = pick(?SORTED),
              I = item(),
              check(yew_nif:next(R, [I, G]), fun({ok, K}) -> is_integer(K) andalso K > I;
                                             (Res) -> lists:member(Res, [undefined, not_found]) end),
              check(yew_nif:children(R, [G]), fun(not_found) -> true;
                                              (L) -> L =:= lists:usort(L) andalso lists:all(fun is_key/1, L) end);
        13 -> check(yew_nif:child(C, [], 0), fun key_result/1),
              check(yew_nif:num_children(C, []), fun(N) -> N =:= not_found orelse
                                                            (is_integer(N) andalso N =< ?ITEMS) end);
        14 -> check(yew_nif:lookup(R, [item(), g4]), fun lookup_result/1),
              check(yew_nif:to_term(C, []), fun(T) -> T =:= [] orelse is_tuple(T) end)
    end.

%% Walks a group's items with repeated get-next through one cursor.
getnext(R, C) ->
    G = pick(?SORTED),
    case check(yew_nif:cursor_path(C, [G]), [ok, not_found]) of
        ok -> walk_group(C, 0);
        not_found -> ok
    end,
    check(yew_nif:lookup(R, [G]), fun lookup_result/1).

walk_group(C, K) ->
    case check(yew_nif:next(C, [K]), fun key_result/1) of
        {ok, K2} when is_integer(K2), K2 > K -> walk_group(C, K2);
        {ok, K2} -> exit({not_ascending, K, K2});
        _ -> ok
    end.

%% Deletes and re-inserts items, now and then a whole sorted group.
write(R) ->
    G = pick(?GROUPS),
    I = item(),
    case rand:uniform(20) of
        1 when G =/= g4 ->
            check(yew_nif:delete(R, [G]), [ok, not_found]),
            ok = yew_nif:insertr(R, [G]),
            [fill(R, G, J) || J <- lists:seq(1, ?ITEMS, 3)];
        N when N < 10 ->
            check(yew_nif:delete(R, [I, G]), [ok, not_found]);
        N when N < 13 ->
            check(yew_nif:delete(R, [leaf, I, G]), [ok, not_found]);
        _ ->
            fill(R, G, I)
    end.

%% Deletes through a cursor: items below the group it stands on, and now and
%% then the group itself (which takes every cursor's position away).
cursor_write(R, W) ->
    G = pick(?SORTED),
    case check(yew_nif:cursor_path(W, [G]), [ok, not_found]) of
        ok ->
            case rand:uniform(30) of
                1 -> check(yew_nif:delete(W, []), [ok, not_found]),
                     ok = yew_nif:insertr(R, [G]);
                _ -> check(yew_nif:delete(W, [item()]), [ok, not_found]),
                     check(yew_nif:delete(W, [leaf, item()]), [ok, not_found])
            end;
        not_found ->
            ok = yew_nif:insertr(R, [G])
    end,
    fill(R, G, item()).

%% A large delete/2 cuts its subtree out at once and counts it afterwards,
%% in slices between which other calls run. Each row runs calls while the
%% subtree is gone from the tree but not yet from the counters (the window),
%% beside the delete of [big] (or of the whole tree); afterwards node_count
%% and the heap counters agree with the tree exactly.
large_delete_beside_calls_test_() ->
    Rows = [{[big], writes}, {[big], gc}, {[big], empty}, {[big], same_paths}, {[big], cursors},
            {[big], move}, {[], writes}, {[], gc}],
    [{lists:flatten(io_lib:format("~p ~p beside delete ~p", [Opts, Action, Path])),
      {timeout, 120, fun() -> beside_delete(Opts, Path, Action, 3) end}}
     || Opts <- [[], [{default_term, {d, "shared"}}], [{allocator, chunk}, {auto_index, 32}]],
        {Path, Action} <- Rows].

%% The window is a race the calls must win to test anything: a run in which
%% they did not see it is tried again, a few times.
beside_delete(Opts0, Path, Action, Tries) ->
    Opts = [{auto_gc, false} | Opts0],
    R = big_store(Opts),
    Before = info(R, node_count),
    Inside = [at(R, [2, 2, big]), at(R, [3, big])],
    Self = self(),
    Holder = spawn(fun() -> C = at(R, [4, 4, big]), Self ! {placed, self()}, receive exit -> C end end),
    receive {placed, Holder} -> ok end,
    Deleter = spawn_link(fun() -> Self ! {deleted, self(), yew_nif:delete(R, Path)} end),
    Seen = window(R, Before, Deleter),
    beside(Action, R, Holder),
    ?assertEqual(ok, receive {deleted, Deleter, Res} -> Res end),
    [?assertNot(yew_nif:is_valid(C)) || C <- Inside],
    [?assertEqual(not_found, yew_nif:lookup(C)) || C <- Inside],
    Default = proplists:get_value(default_term, Opts, none),
    Tree = yew_nif:to_term(R),
    ?assertEqual(node_total(Tree), info(R, node_count)),
    ?assertEqual(tree_words(Tree, Default), info(R, heap_size) - info(R, heap_deleted)),
    ok = yew_nif:gc(R),
    ?assertEqual({tree_words(Tree, Default), 0}, {info(R, heap_size), info(R, heap_deleted)}),
    ?assertEqual(node_total(Tree), info(R, node_count)),
    case Seen of
        true -> ok;
        false when Tries > 1 -> beside_delete(Opts0, Path, Action, Tries - 1);
        false -> ?assert(Seen)
    end.

%% 400 children of [big] with 500 children each; [keep] of 60 x 50 (itself
%% large to delete), and [m], unsorted, of 20 children.
big_store(Opts) ->
    R = yew_nif:new(Opts),
    ok = yew_nif:insert(R, [big]),
    [begin
         ok = yew_nif:insert(R, [I, big], {c, I}),
         [ok = case J rem 2 of
                   0 -> yew_nif:insert(R, [J, I, big], {g, I, J});
                   1 -> yew_nif:insert(R, [J, I, big])
               end || J <- lists:seq(1, 500)]
     end || I <- lists:seq(1, 400)],
    ok = yew_nif:insert(R, [keep], "kept"),
    [ok = yew_nif:insertr(R, [J, I, keep]) || I <- lists:seq(1, 60), J <- lists:seq(1, 50)],
    ok = yew_nif:insert(R, [m]),
    ok = yew_nif:set_meta(R, [m], none, sort_order),
    [ok = yew_nif:insert(R, [K, m], {m, K}) || K <- lists:seq(1, 20)],
    R.

at(R, Path) ->
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, Path),
    C.

%% Polls until the deleted subtree is gone from the tree while node_count
%% still holds it (true), or until the delete has returned (false).
window(R, Before, Deleter) ->
    receive
        {deleted, Deleter, _} = Done -> self() ! Done, false
    after 0 ->
        case yew_nif:exists(R, [big]) =:= false andalso info(R, node_count) >= Before of
            true -> true;
            false -> window(R, Before, Deleter)
        end
    end.

beside(writes, R, Holder) ->
    [ok = yew_nif:put(R, [I, keep], {put, I, "again"}) || I <- lists:seq(1, 30)],
    ok = yew_nif:put(R, [x, new], <<"made">>),
    check(yew_nif:delete(R, [7, keep]), [ok, not_found]),
    Holder ! exit;
beside(gc, R, Holder) ->
    ok = yew_nif:gc(R),
    Holder ! exit;
beside(empty, R, Holder) ->
    ok = yew_nif:delete(R, []),
    ok = yew_nif:insert(R, [after_empty], {v, "after"}),
    Holder ! exit;
%% The deleted path and paths below it are gone; a new [big] is a node of
%% its own; a second large delete counts aside beside the first.
beside(same_paths, R, Holder) ->
    ?assertEqual(not_found, yew_nif:delete(R, [big])),
    ?assertEqual(not_found, yew_nif:delete(R, [5, big])),
    ?assertEqual(not_found, yew_nif:lookup(R, [5, 5, big])),
    ok = yew_nif:insert(R, [big], reborn),
    ok = yew_nif:insert(R, [5, big], {c, 5}),
    ok = yew_nif:delete(R, [keep]),
    Holder ! exit;
%% The process holding a cursor in the subtree exits; a cursor that stood
%% there is placed again.
beside(cursors, R, Holder) ->
    Ref = monitor(process, Holder),
    Holder ! exit,
    receive {'DOWN', Ref, process, Holder, _} -> ok end,
    C = at(R, [keep]),
    ?assertEqual({ok, "kept"}, yew_nif:lookup(C)),
    ?assertEqual(not_found, yew_nif:cursor_path(C, [1, big]));
beside(move, R, Holder) ->
    ok = yew_nif:move(R, [20, m], first),
    ok = yew_nif:move(R, [1, m], {'after', 10}),
    ?assertEqual([20, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 11, 12, 13, 14, 15, 16, 17, 18, 19],
                 yew_nif:children(R, [m])),
    Holder ! exit.

