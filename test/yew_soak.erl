%% Concurrent soak: writers and readers with their own cursors on shared
%% stores of every allocator, one process per scheduler, for a set time. A
%% watchdog fails the run when no call finishes for 10 seconds. At the end
%% every store is checked: node_count matches the tree, term-sorted rings are
%% in order, and every child is found by its path (through the index where
%% the parent has one). One more process makes large calls among them:
%% it grows subtrees of 5,000 and 100,000 nodes, drops a value large enough
%% that the store begins an automatic compaction (in slices, on the
%% library's freeing thread), turns them into terms, compacts the store and
%% deletes them whole, work that runs on dirty schedulers while the others
%% keep calling.
-module(yew_soak).

-export([run/1, main/1]).

-define(STORE_OPTS, [[], [{allocator, heap}, {auto_index, 32}], [{allocator, chunk}, {auto_index, 32}],
                     [{allocator, chunk}, {default_term, {0, 0}}]]).

%% Runs for Seconds; returns {ok, Ops} or {error, Problems}.
run(Seconds) ->
    Stores = list_to_tuple([yew_nif:new(O) || O <- ?STORE_OPTS]),
    [seed_store(S) || S <- tuple_to_list(Stores)],
    Progress = counters:new(2, [write_concurrency]),   % 1: calls, 2: unexpected results
    Self = self(),
    Watchdog = spawn_link(fun() -> yew_test_lib:watchdog("soak", Progress, -1) end),
    N = max(2, erlang:system_info(schedulers_online)),
    Deadline = erlang:monotonic_time(millisecond) + Seconds * 1000,
    Workers = [spawn_link(fun() ->
                                  rand:seed(exsss, I),
                                  Role = case I rem 2 of 0 -> writer; 1 -> reader end,
                                  Problems = work(Role, Stores, Progress, Deadline, undefined, []),
                                  Self ! {done, self(), Problems}
                          end) || I <- lists:seq(1, N)]
        ++ [spawn_link(fun() ->
                               rand:seed(exsss, 0),
                               Self ! {done, self(), large(Stores, Progress, Deadline, 0, [])}
                       end)],
    Problems = lists:append([receive {done, W, P} -> P end || W <- Workers]),
    unlink(Watchdog),
    exit(Watchdog, kill),
    Final = lists:append([check_store(S) || S <- tuple_to_list(Stores)]),
    case Problems ++ Final of
        [] -> {ok, counters:get(Progress, 1)};
        All -> {error, lists:sublist(All, 20)}
    end.

seed_store(S) ->
    [yew_nif:insertr(S, [K3, K2, K1]) || K1 <- [a, b, c], K2 <- [1, 2, 3], K3 <- [x, y]],
    ok = yew_nif:set_meta(S, [b], none, sort_order),
    ok = yew_nif:set_meta(S, [c], snmp, sort_order),
    ok.

key() ->
    case rand:uniform(10) of
        1 -> {rand:uniform(3), rand:uniform(3)};
        2 -> {<<"k">>, rand:uniform(3)};
        N when N =< 5 -> rand:uniform(60);
        _ -> element(rand:uniform(6), {a, b, c, x, y, z})
    end.

path() -> [key() || _ <- lists:seq(1, rand:uniform(3))].
parent_path() -> lists:sublist([element(rand:uniform(3), {a, b, c}), element(rand:uniform(3), {1, 2, 3})],
                               rand:uniform(2) - 1) .

work(Role, Stores, Progress, Deadline, Cursor, Problems) ->
    case erlang:monotonic_time(millisecond) >= Deadline of
        true -> Problems;
        false ->
            S = element(rand:uniform(tuple_size(Stores)), Stores),
            C = case Cursor of
                    {S, C0} when Role =:= reader -> C0;
                    _ when Role =:= reader -> yew_nif:cursor(S);
                    _ -> undefined
                end,
            Problems1 = batch(Role, S, C, Progress, 50, Problems),
            work(Role, Stores, Progress, Deadline, {S, C}, Problems1)
    end.

batch(_, _, _, _, 0, Problems) -> Problems;
batch(Role, S, C, Progress, K, Problems) ->
    {Call, Result} = one(Role, S, C),
    counters:add(Progress, 1, 1),
    Problems1 = case expected(Call, Result) of
                    true -> Problems;
                    false when length(Problems) < 20 -> [{Call, Result} | Problems];
                    false -> Problems
                end,
    batch(Role, S, C, Progress, K - 1, Problems1).

call(F, Args) ->
    R = try apply(yew_nif, F, Args) catch error:badarg -> badarg end,
    {{F, length(Args)}, R}.

one(writer, S, _) ->
    P = parent_path(),
    case rand:uniform(22) of
        N when N =< 6 -> call(insert, [S, [key() | P], rand:uniform(100)]);
        7 -> call(insertr, [S, path() ++ P]);
        N when N =< 10 -> call(delete, [S, [key() | P]]);
        11 -> call(move, [S, [key(), b], element(rand:uniform(4), {first, last, {before, key()}, {'after', key()}})]);
        12 -> call(set, [S, [key() | P], {rand:uniform(9), x}]);
        13 -> call(set_element, [S, [key() | P], 1, rand:uniform(9)]);
        14 -> call(set_meta, [S, P, element(rand:uniform(4), {term, none, snmp, snmp_implied}), sort_order]);
        15 -> call(create_index, [S, P, []]);
        16 -> call(destroy_index, [S, P]);
        17 -> call(gc, [S]);
        18 -> [call(insert, [S, [I | P]]) || I <- lists:seq(1, 40)], call(num_children, [S, P]);
        19 -> call(delete, [S, [element(rand:uniform(3), {a, b, c})]]);
        20 -> call(update_counter, [S, [key() | P], rand:uniform(5) - 2]);
        21 -> call(batch, [S, [{insert, [key() | P], {1, 2}}, {set_element, [key() | P], 2, 3}, {delete, [key() | P]}],
                           [all_or_none]]);
        22 -> call(update_counter, [S, [key() | P], [{1, 1}, {2, -1, 0, 9}], {0, 0}]);
        _ -> case rand:uniform(50) of
                 1 -> call(delete, [S, []]);
                 _ -> call(insert, [S, [key()], y])
             end
    end;
one(reader, S, C) ->
    case rand:uniform(16) of
        1 -> call(next, [C]);
        2 -> call(prev, [C]);
        3 -> call(parent, [C]);
        4 -> call(child, [C, rand:uniform(7) - 4]);
        5 -> call(next, [C, [key()]]);
        6 -> call(lookup, [C, [key()]]);
        7 -> call(children, [C, []]);
        8 -> call(cursor_path, [C, parent_path()]);
        9 -> call(cursor_path, [C]);
        10 -> call(cursor_cache, [C]);
        11 -> call(lookup, [S, [key() | parent_path()]]);
        12 -> call(to_term, [S, parent_path()]);
        13 -> call(child, [S, parent_path(), rand:uniform(5)]);
        14 -> call(info, [C]);
        15 -> call(num_children, [C, []]);
        _ -> call(is_valid, [C])
    end.

%% Large calls: every fifth round a subtree of 100,000 nodes, else 5,000,
%% each grown under a key of its own, then a value of 200,000 words put and
%% overwritten (more dropped words than live ones: the store compacts
%% itself while the calls that follow run), read whole, compacted and
%% deleted whole. Other writers may delete it (or the whole tree)
%% meanwhile.
large(Stores, Progress, Deadline, Round, Problems) ->
    case erlang:monotonic_time(millisecond) >= Deadline of
        true -> Problems;
        false ->
            S = element(rand:uniform(tuple_size(Stores)), Stores),
            Key = {big, Round},
            Parents = case Round rem 5 of 0 -> 1000; _ -> 50 end,
            Grow = [call(insertr, [S, [C, P, Key]]) || P <- lists:seq(1, Parents), C <- lists:seq(1, 100)],
            %% The large value lives in storage of its own: written into, then dropped.
            Drop = [call(put, [S, [drop, Key], erlang:make_tuple(200000, 0)]),
                    call(set_element, [S, [drop, Key], 2, {Round, "element"}]),
                    call(update_counter, [S, [drop, Key], {3, 1 bsl 70}]), call(put, [S, [drop, Key], 0])],
            %% The store saved whole as it changes, and read back into itself.
            File = filename:join("/tmp", "yew_soak_" ++ os:getpid() ++ "_" ++ integer_to_list(Round) ++ ".store"),
            Copy = [{copy, Round}],
            Calls = Grow ++ Drop ++ [call(to_term, [S]), call(to_term, [S, [Key]]), call(children, [S, [Key]]),
                             call(save, [S, File, [{sync, false}]]), call(load, [File, [{into, S, Copy}]]),
                             call(delete, [S, Copy]), call(gc, [S]), call(delete, [S, [Key]])],
            _ = file:delete(File),
            counters:add(Progress, 1, length(Calls)),
            Bad = [CR || {Call, Result} = CR <- Calls, not expected(Call, Result)],
            large(Stores, Progress, Deadline, Round + 1, lists:sublist(Bad ++ Problems, 20))
    end.

%% Results the calls may give while other processes change the store.
expected({F, _}, R) when F =:= insert; F =:= delete; F =:= set; F =:= set_element; F =:= put ->
    R =:= ok orelse R =:= not_found orelse (F =:= set_element andalso R =:= badarg);
expected({insertr, _}, R) -> R =:= ok;
expected({batch, 3}, R) -> R =:= ok orelse (element(1, R) =:= error andalso lists:member(element(3, element(2, R)), [not_found, badarg]));
expected({update_counter, 3}, R) -> is_integer(R) orelse R =:= not_found orelse R =:= badarg;
expected({update_counter, 4}, R) -> R =:= badarg orelse R =:= not_found orelse (is_list(R) andalso length(R) =:= 2);
expected({move, _}, R) -> R =:= ok orelse R =:= not_found orelse R =:= badarg;  % sorted parent, self-reference
expected({F, _}, R) when F =:= set_meta; F =:= create_index; F =:= destroy_index -> R =:= ok orelse R =:= false;
expected({gc, _}, R) -> R =:= ok;
expected({F, _}, R) when F =:= save; F =:= load -> R =:= ok;
expected({num_children, _}, R) -> is_integer(R) orelse R =:= not_found;
expected({F, _}, R) when F =:= next; F =:= prev; F =:= parent; F =:= child ->
    R =:= undefined orelse R =:= not_found orelse element(1, R) =:= ok;
expected({lookup, _}, R) -> R =:= ok orelse R =:= not_found orelse element(1, R) =:= ok;
expected({children, _}, R) -> is_list(R) orelse R =:= not_found;
expected({cursor_path, 2}, R) -> R =:= ok orelse R =:= not_found;
expected({cursor_path, 1}, R) -> is_list(R) orelse R =:= not_found;
expected({cursor_cache, 1}, R) -> is_list(R);
expected({to_term, _}, R) -> is_tuple(R) orelse R =:= [];
expected({info, _}, R) -> is_list(R);
expected({is_valid, _}, R) -> is_boolean(R).

%% ---------------------------------------------------------------------------
%% Final checks of one store

check_store(S) ->
    Tree = yew_nif:to_term(S),
    Count = proplists:get_value(node_count, yew_nif:info(S)),
    Nodes = count_nodes([Tree], 0),
    [{node_count, Count, tree_nodes, Nodes} || Count =/= Nodes] ++ check_node(S, [], Tree).

count_nodes([], N) -> N;
count_nodes([T | Rest], N) -> count_nodes(element(3, T) ++ Rest, N + 1).

%% Walks the tree term without recursion depth beyond the tree's (it is shallow here).
check_node(S, Path, Node) ->
    Kids = element(3, Node),
    Keys = [element(1, K) || K <- Kids],
    Order = yew_nif:get_meta(S, Path, sort_order),
    Sorted = case Order of
                 term -> ascending(Keys);
                 _ -> true
             end,
    Found = [K || K <- Keys, yew_nif:exists(S, [K | Path]) =/= true],
    [{unsorted, Path, Keys} || not Sorted] ++ [{not_found_by_path, Path, Found} || Found =/= []]
        ++ lists:append([check_node(S, [element(1, K) | Path], K) || K <- Kids]).

ascending([A, B | Rest]) -> yew_nif:cmp_keys(term, A, B) =< 0 andalso ascending([B | Rest]);
ascending(_) -> true.

%% make soak SECONDS=N
main([Seconds]) ->
    T = list_to_integer(Seconds),
    case run(T) of
        {ok, Ops} ->
            io:format("soak: ~p calls in ~p s on ~p schedulers, all stores consistent~n",
                      [Ops, T, erlang:system_info(schedulers_online)]),
            halt(0);
        {error, Problems} ->
            io:format("soak: FAILED~n"),
            [io:format("  ~p~n", [P]) || P <- Problems],
            halt(1)
    end.
