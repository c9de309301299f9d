%% Bad-input fuzzing of every yew_nif function, and of the Erlang modules
%% built on it: random terms of every kind,
%% mixed with live stores and cursors in random states, at every argument
%% position. Every call must give one of the function's documented results
%% or raise error:badarg, and every store must stay usable and unlocked.
-module(yew_fuzz).

-export([run/2, main/1]).

-define(FUNS, [{new, 1}, {gc, 1}, {insert, 2}, {insert, 3}, {insertr, 2}, {set, 3}, {set_element, 4},
               {move, 3}, {lookup, 1}, {lookup, 2}, {lookup_value, 1}, {lookup_value, 2},
               {lookup_element, 2}, {lookup_element, 3}, {child, 2}, {child, 3}, {parent, 1},
               {children, 2}, {num_children, 2}, {exists, 2}, {delete, 2}, {get_meta, 3},
               {set_meta, 4}, {create_index, 3}, {destroy_index, 2}, {create_secondary_index, 3},
               {cursor, 1}, {cursor_path, 2}, {cursor_path, 1}, {cursor_cache, 1}, {next, 1},
               {next, 2}, {prev, 1}, {prev, 2}, {is_root, 1}, {is_cursor, 1}, {is_valid, 1},
               {to_term, 1}, {to_term, 2}, {dbg_print, 1}, {dbg_print, 2}, {cmp_keys, 3}, {info, 1}]).

%% The functions beside the specified ones.
-define(NATIVE_FUNS, [{update_counter, 3}, {batch, 2}, {put, 3}, {memory, 1}]).
%% The functions of the Erlang modules built on yew_nif, as {Module, F, A}.
-define(LIBRARY_FUNS, [{yew, fold, 4}, {yew, select, 3}, {yew, select_count, 3},
                       {yew, select_delete, 3}, {yew, size, 2},
                       {yew_snmp, sort_order, 1}, {yew_snmp, key_to_oid, 2}, {yew_snmp, oid_to_key, 2},
                       {yew_snmp, next_key, 2}, {yew_snmp, next, 4}]).

-record(pool, {stores :: tuple(), cursors :: tuple()}).

%% Runs N calls from Seed in a scratch directory (dbg_print/2 writes files
%% named by random strings there). Returns {Calls, Badargs, Failures}.
run(N, Seed) ->
    [{module, M} = code:ensure_loaded(M) || M <- [yew_nif, yew_test_lib | [M || {M, _, _} <- ?LIBRARY_FUNS]]],
    {ok, Old} = file:get_cwd(),
    Dir = filename:join(scratch_root(), "yew_fuzz_" ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = file:make_dir(Dir),
    ok = file:set_cwd(Dir),
    Progress = counters:new(1, []),
    Watchdog = spawn_link(fun() -> yew_test_lib:watchdog("fuzz", Progress, 0) end),
    try
        rand:seed(exsss, Seed),
        loop(N, new_pool(), Progress, 0, 0, [])
    after
        unlink(Watchdog),
        exit(Watchdog, kill),
        ok = file:set_cwd(Old),
        _ = [file:delete(filename:join(Dir, F)) || F <- element(2, file:list_dir(Dir))],
        file:del_dir(Dir)
    end.

scratch_root() ->
    case os:getenv("TMPDIR") of
        false -> "/tmp";
        D -> D
    end.

loop(0, _, _, Bad, Calls, Fails) ->
    {Calls, Bad, lists:reverse(Fails)};
loop(N, Pool0, Progress, Bad, Calls, Fails) ->
    Pool = case Calls rem 5000 of
               4999 -> new_pool();   % drop the old stores and cursors, start afresh
               _ -> Pool0
           end,
    {M, F, A} = pick([{yew_nif, F, A} || {F, A} <- ?FUNS ++ ?NATIVE_FUNS] ++ ?LIBRARY_FUNS),
    Args = [arg(F, I, Pool) || I <- lists:seq(1, A)],
    Outcome = try {ok, apply(M, F, Args)}
              catch error:badarg -> badarg;
                    Class:Reason -> {raised, Class, Reason}
              end,
    counters:add(Progress, 1, 1),
    Problem = case Outcome of
                  badarg ->
                      case may_raise(F, A) of
                          true -> probe(Args, Pool);
                          false -> {unexpected_badarg}
                      end;
                  {ok, R} ->
                      case documented(F, A, R) of
                          true -> ok;
                          false -> {undocumented, R}
                      end;
                  Raised -> Raised
              end,
    Pool1 = case Outcome of
                {ok, R1} -> keep(F, Args, R1, Pool);
                _ -> Pool
            end,
    Bad1 = case Outcome of badarg -> Bad + 1; _ -> Bad end,
    Fails1 = case Problem of
                 ok -> Fails;
                 _ when length(Fails) >= 20 -> Fails;
                 _ -> [{F, Args, Problem} | Fails]
             end,
    loop(N - 1, Pool1, Progress, Bad1, Calls + 1, Fails1).

%% After a badarg, every store and cursor named in the arguments still
%% answers: a lock or mutex left held would block here.
probe(Args, Pool) ->
    Stores = [S || S <- tuple_to_list(Pool#pool.stores), lists:member(S, Args)]
        ++ [S || {C, S} <- tuple_to_list(Pool#pool.cursors), lists:member(C, Args)],
    Cursors = [C || {C, _} <- tuple_to_list(Pool#pool.cursors), lists:member(C, Args)],
    case lists:all(fun(S) -> yew_nif:insert(S, [yew_probe], probe) =:= ok end, Stores)
        andalso lists:all(fun(C) -> is_boolean(yew_nif:is_valid(C)) end, Cursors) of
        true -> ok;
        false -> {store_unusable_after_badarg}
    end.

%% New stores and cursors are kept in the pool now and then, replacing an
%% old one.
keep(new, _, R, Pool = #pool{stores = Ss}) ->
    case rand:uniform(20) of
        1 -> Pool#pool{stores = setelement(rand:uniform(tuple_size(Ss)), Ss, R)};
        _ -> Pool
    end;
keep(cursor, [T], C, Pool = #pool{stores = Ss, cursors = Cs}) ->
    Owner = case [S || {D, S} <- tuple_to_list(Cs), D =:= T] of
                [S | _] -> S;
                [] -> T
            end,
    case rand:uniform(4) =:= 1 andalso lists:member(Owner, tuple_to_list(Ss)) of
        true -> Pool#pool{cursors = setelement(rand:uniform(tuple_size(Cs)), Cs, {C, Owner})};
        false -> Pool
    end;
keep(_, _, _, Pool) -> Pool.

new_pool() ->
    Opts = [[], [{allocator, heap}], [{allocator, chunk}, {auto_index, 32}],
            [{default_term, {0, 0}}, {auto_index, 1}], [{allocator, chunk}, {default_term, x}]],
    Stores = [yew_nif:new(O) || O <- Opts],
    [populate(S) || S <- Stores],
    Cursors = [begin C = yew_nif:cursor(S), place(C), {C, S} end || S <- Stores, _ <- [1, 2]],
    #pool{stores = list_to_tuple(Stores), cursors = list_to_tuple(Cursors)}.

populate(S) ->
    [yew_nif:insertr(S, [K3, K2, K1]) || K1 <- [a, b, 1], K2 <- [a, {1, 2}], K3 <- [1, c]],
    ok = yew_nif:set_meta(S, [b], none, sort_order),
    ok = yew_nif:set_meta(S, [1], snmp, sort_order),
    ok = yew_nif:insert(S, [v, a], {1, 2, 3}),
    ok = yew_nif:create_index(S, [a], []),
    [yew_nif:insert(S, [I, b], I) || I <- lists:seq(1, 40)],
    ok.

place(C) ->
    case rand:uniform(3) of
        1 -> ok;
        2 -> yew_nif:cursor_path(C, [a, a]);
        3 -> yew_nif:cursor_path(C, [1, {1, 2}, b])
    end.

%% ---------------------------------------------------------------------------
%% Arguments: live handles, plausible values for the position, random terms

%% dbg_print/1 writes to standard error: a live store only now and then.
arg(dbg_print, 1, Pool) ->
    case rand:uniform(2000) of
        1 -> handle(Pool);
        _ -> term(3)
    end;
arg(F, I, Pool) ->
    case rand:uniform(10) of
        N when N =< 3 -> handle(Pool);
        N when N =< 7 -> plausible(F, I, Pool);
        _ -> term(3)
    end.

handle(#pool{stores = Ss, cursors = Cs}) ->
    case rand:uniform(2) of
        1 -> element(rand:uniform(tuple_size(Ss)), Ss);
        2 -> element(1, element(rand:uniform(tuple_size(Cs)), Cs))
    end.

plausible(new, 1, _) ->
    pick([[], [{allocator, pick([default, heap, chunk, foo])}], [{auto_index, pick([0, 5, 32, -1, 1 bsl 32])}],
          [{default_term, term(2)}], [{allocator, heap} | improper], [allocator], [{a, b, c}]]);
plausible(F, 2, _) when F =:= insert; F =:= insertr; F =:= set; F =:= set_element; F =:= move;
                        F =:= lookup; F =:= lookup_value; F =:= lookup_element; F =:= child;
                        F =:= children; F =:= num_children; F =:= exists; F =:= delete;
                        F =:= get_meta; F =:= set_meta; F =:= create_index; F =:= destroy_index;
                        F =:= cursor_path; F =:= next; F =:= prev; F =:= to_term ->
    path();
plausible(set_element, 3, _) -> int();
plausible(lookup_element, 3, _) -> int();
plausible(lookup_element, 2, _) -> int();
plausible(child, 2, _) -> int();
plausible(child, 3, _) -> int();
plausible(move, 3, _) -> pick([first, last, {before, key()}, {'after', key()}, middle, {before}, {before, a, b}]);
plausible(get_meta, 3, _) -> pick([sort_order, order]);
plausible(set_meta, 3, _) -> pick([term, none, snmp, snmp_implied, foo, sort_order]);
plausible(set_meta, 4, _) -> pick([sort_order, sort_order, snmp]);
plausible(fold, 1, _) -> pick([fun(O, Acc) -> [O | Acc] end, fun(_, Acc) -> Acc end, fun(O) -> O end]);
plausible(fold, 2, _) -> term(1);
plausible(fold, 4, _) -> path();
plausible(size, 2, _) -> path();
plausible(F, 2, _) when F =:= select; F =:= select_count; F =:= select_delete -> path();
plausible(F, 3, _) when F =:= select; F =:= select_count; F =:= select_delete -> match_spec();
plausible(F, 1, _) when F =:= sort_order; F =:= key_to_oid; F =:= oid_to_key; F =:= next_key ->
    index_spec();
plausible(next, 3, _) -> index_spec();
plausible(key_to_oid, 2, _) -> pick([{1}, {<<"ab">>, 7}, {<<"ab">>}, {{1, 3}}, {[1, 3]}, {-1}, key()]);
plausible(F, 2, _) when F =:= oid_to_key; F =:= next_key -> oid();
plausible(next, 4, _) -> oid();
plausible(cmp_keys, 1, _) -> pick([term, none, snmp, snmp_implied, foo]);
plausible(cmp_keys, _, _) -> key();
plausible(dbg_print, 2, _) -> pick(["dump", "d" ++ integer_to_list(rand:uniform(5)), "nodir/x", [], "dump" ++ [300]]);
plausible(F, 2, _) when F =:= update_counter; F =:= put -> path();
plausible(update_counter, 3, _) -> pick([int(), {int(), int()}, {int(), int(), int()}, {1, term(1)}]);
plausible(batch, 2, _) -> [batch_op() || _ <- lists:seq(1, rand:uniform(6) - 1)] ++ pick([[], [], [], improper]);
plausible(_, _, Pool) -> handle(Pool).

%% Mostly well-formed operations of batch/2, now and then a malformed one.
batch_op() ->
    case rand:uniform(10) of
        1 -> term(2);
        2 -> {pick([insert, insertr, put, set, set_element, delete, frob]), path(), term(1)};
        _ -> pick([{insert, path()}, {insert, path(), term(2)}, {insertr, path()}, {put, path(), term(2)},
                   {set, path(), term(2)}, {set_element, path(), int(), term(2)}, {delete, path()}])
    end.
index_spec() ->
    pick([[], [integer], [{string, 0, 8}, {integer, 0, 65535}], [implied_string], [{string, 2}, oid],
          [integer, implied_oid], [implied_string, integer], [{integer, 5, 1}], [string | x], string,
          [{string, 0, 1000}]]).

oid() ->
    pick([[], [1], [2, $a, $b, 7], [300, 1], [4294967296], [1, -1], [1 | x], [a], <<1>>,
          [rand:uniform(300) || _ <- lists:seq(1, rand:uniform(10))]]).

match_spec() ->
    pick([[{'_', [], ['$_']}], [{{'$1', '$2'}, [{is_integer, '$2'}], [true]}], [{{'$1'}, [], [false]}],
          [{{'$1', '_'}, [{'=:=', '$1', key()}], [true]}], [], [{'_', [], [true]} | x], [{'_'}],
          [{'_', [{bad, '$1'}], [true]}], [{'$1', [], ['$1']}], {'_', [], [true]}]).

key() -> pick([a, b, c, 1, 2, 1.0, {1}, {1, 2}, {<<"ab">>}, {<<"b">>, 1}, {{1, 2}, x}, v, yew_probe]).

path() ->
    case rand:uniform(8) of
        1 -> [];
        2 -> [key() | improper];
        3 -> [key() || _ <- lists:seq(1, 16 + rand:uniform(30))];
        _ -> [key() || _ <- lists:seq(1, rand:uniform(4))]
    end.

int() ->
    pick([0, 1, 2, 3, 4, -1, 1 bsl 31, (1 bsl 31) - 1, -(1 bsl 31), 1 bsl 63, (1 bsl 63) - 1,
          -(1 bsl 63), 1 bsl 64, 1.0, 2.5, a, "1"]).

%% A random term of any kind, nested to depth D.
term(0) -> leaf();
term(D) ->
    case rand:uniform(12) of
        1 -> list_to_tuple([term(D - 1) || _ <- lists:seq(1, rand:uniform(4) - 1)]);
        2 -> [term(D - 1) || _ <- lists:seq(1, rand:uniform(4) - 1)];
        3 -> [term(D - 1) | term(D - 1)];   % often improper
        4 -> maps:from_list([{term(0), term(D - 1)} || _ <- lists:seq(1, rand:uniform(3))]);
        5 -> deep(rand:uniform(200));
        _ -> leaf()
    end.

deep(0) -> x;
deep(N) ->
    case N rem 3 of
        0 -> {deep(N - 1)};
        1 -> [deep(N - 1)];
        2 -> #{k => deep(N - 1)}
    end.

leaf() ->
    case rand:uniform(16) of
        1 -> rand:uniform(1 bsl 100) - (1 bsl 99);   % bignums
        2 -> rand:uniform() * 1.0e10 - 5.0e9;
        3 -> pick([0.0, -0.0, 1.0e308, -1.0e-308]);
        4 -> self();
        5 -> make_ref();
        6 -> fun(X) -> X end;
        7 -> fun lists:reverse/1;
        8 -> list_to_binary([rand:uniform(256) - 1 || _ <- lists:seq(1, rand:uniform(100))]);
        9 -> <<1:3>>;   % a bitstring that is not a binary
        10 -> [rand:uniform(26) + $a - 1 || _ <- lists:seq(1, rand:uniform(10))];   % a file-name-safe string
        11 -> pick([term, none, snmp, snmp_implied, sort_order, first, last, before, 'after', heap,
                    chunk, default, allocator, auto_index, default_term, root, ok, undefined, []]);
        12 -> hd(erlang:ports());
        13 -> rand:uniform(1 bsl 60) - (1 bsl 59);
        _ -> rand:uniform(21) - 11
    end.

pick(L) -> lists:nth(rand:uniform(length(L)), L).

%% ---------------------------------------------------------------------------
%% Documented results

may_raise(create_secondary_index, 3) -> false;
may_raise(is_root, 1) -> false;
may_raise(is_cursor, 1) -> false;
may_raise(_, _) -> true.

nav(R) -> R =:= undefined orelse R =:= not_found orelse is_ok_key(R).
is_ok_key({ok, _}) -> true;
is_ok_key(_) -> false.

documented(new, 1, R) -> yew_nif:is_root(R);
documented(gc, 1, R) -> R =:= ok;
documented(insert, _, R) -> R =:= ok orelse R =:= not_found;
documented(insertr, 2, R) -> R =:= ok;
documented(set, 3, R) -> R =:= ok orelse R =:= not_found;
documented(set_element, 4, R) -> R =:= ok orelse R =:= not_found;
documented(move, 3, R) -> R =:= ok orelse R =:= not_found;
documented(lookup, _, R) -> R =:= ok orelse R =:= not_found orelse is_ok_key(R);
documented(lookup_value, _, _) -> true;
documented(lookup_element, _, _) -> true;
documented(child, _, R) -> nav(R);
documented(parent, 1, R) -> nav(R);
documented(children, 2, R) -> is_list(R) orelse R =:= not_found;
documented(num_children, 2, R) -> (is_integer(R) andalso R >= 0) orelse R =:= not_found;
documented(exists, 2, R) -> is_boolean(R);
documented(delete, 2, R) -> R =:= ok orelse R =:= not_found;
documented(get_meta, 3, R) -> lists:member(R, [term, none, snmp, snmp_implied, false]);
documented(set_meta, 4, R) -> R =:= ok orelse R =:= false;
documented(create_index, 3, R) -> R =:= ok orelse R =:= false;
documented(destroy_index, 2, R) -> R =:= ok orelse R =:= false;
documented(create_secondary_index, 3, R) -> R =:= ok;
documented(cursor, 1, R) -> yew_nif:is_cursor(R);
documented(cursor_path, 2, R) -> R =:= ok orelse R =:= not_found;
documented(cursor_path, 1, R) -> is_list(R) orelse R =:= not_found;
documented(cursor_cache, 1, R) -> is_list(R);
documented(next, 4, R) -> R =:= none orelse is_ok_key(R);
documented(next, _, R) -> nav(R);
documented(prev, 1, R) -> nav(R);
documented(prev, 2, _) -> false;
documented(is_root, 1, R) -> is_boolean(R);
documented(is_cursor, 1, R) -> is_boolean(R);
documented(is_valid, 1, R) -> is_boolean(R);
documented(to_term, 1, R) -> is_tuple(R);
documented(to_term, 2, R) -> is_tuple(R) orelse R =:= [];
documented(dbg_print, _, R) -> R =:= ok;
documented(cmp_keys, 3, R) -> is_integer(R);
documented(info, 1, R) -> is_list(R) andalso lists:keymember(node_count, 1, R);
documented(update_counter, 3, R) -> is_integer(R) orelse R =:= not_found;
documented(batch, 2, R) -> is_list(R) andalso lists:all(fun(X) -> lists:member(X, [ok, not_found, badarg]) end, R);
documented(put, 3, R) -> R =:= ok orelse R =:= not_found;
documented(memory, 1, R) -> is_integer(R) andalso R > 0;
documented(fold, 4, _) -> true;
documented(select, 3, R) -> is_list(R) orelse R =:= not_found;
documented(F, 3, R) when F =:= select_count; F =:= select_delete ->
    (is_integer(R) andalso R >= 0) orelse R =:= not_found;
documented(size, 2, R) -> (is_integer(R) andalso R > 0) orelse R =:= not_found;
documented(sort_order, 1, R) -> R =:= snmp orelse R =:= snmp_implied;
documented(key_to_oid, 2, R) -> is_list(R) andalso lists:all(fun erlang:is_integer/1, R);
documented(oid_to_key, 2, R) -> R =:= error orelse (is_ok_key(R) andalso is_tuple(element(2, R)));
documented(next_key, 2, R) ->
    R =:= first orelse R =:= none orelse (tuple_size(R) =:= 2 andalso lists:member(element(1, R), [from, 'after'])).

%% make fuzz: N calls, printing the count.
main([N]) -> main([N, integer_to_list(erlang:system_time(millisecond) rem 1000000)]);
main([N, Seed]) ->
    Calls = list_to_integer(N),
    T0 = erlang:monotonic_time(millisecond),
    {Done, Bad, Fails} = run(Calls, list_to_integer(Seed)),
    Ms = erlang:monotonic_time(millisecond) - T0,
    io:format("fuzz: ~p calls (~p badarg), seed ~s, ~p problems, ~.1f s~n",
              [Done, Bad, Seed, length(Fails), Ms / 1000]),
    [io:format("  ~p~n", [P]) || P <- Fails],
    halt(case Fails of [] -> 0; _ -> 1 end).
