%% Bad-input fuzzing of every yew_nif function, and of the Erlang modules
%% built on it: random terms of every kind,
%% mixed with live stores and cursors in random states, at every argument
%% position. Every call must give one of the function's documented results
%% or raise error:badarg, and every store must stay usable and unlocked.
-module(yew_fuzz).

-export([run/2, main/1, unfuzzed/0]).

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
    %% A function without a clause of fuzz/3 is left out here, and named by unfuzzed/0.
    Funs = [{MFA, Shapes, Results} || MFA = {M, F, A} <- functions(), {Shapes, Results} <- [fuzz(M, F, A)]],
    {ok, Old} = file:get_cwd(),
    Dir = filename:join(scratch_root(), "yew_fuzz_" ++ os:getpid() ++ "_"
                        ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = file:make_dir(Dir),
    ok = file:set_cwd(Dir),
    Progress = counters:new(1, []),
    Watchdog = spawn_link(fun() -> yew_test_lib:watchdog("fuzz", Progress, 0) end),
    try
        rand:seed(exsss, Seed),
        loop(N, Funs, new_pool(), Progress, 0, 0, [])
    after
        end_sink(),
        unlink(Watchdog),
        exit(Watchdog, kill),
        ok = file:set_cwd(Old),
        %% list_dir_all: the names of files dbg_print/2 was given as binaries
        %% need not be valid UTF-8, and list_dir would leave them behind.
        _ = [file:delete(filename:join(Dir, F)) || F <- element(2, file:list_dir_all(Dir))],
        file:del_dir(Dir)
    end.

scratch_root() ->
    case os:getenv("TMPDIR") of
        false -> "/tmp";
        D -> D
    end.

loop(0, _, _, _, Bad, Calls, Fails) ->
    {Calls, Bad, lists:reverse(Fails)};
loop(N, Funs, Pool0, Progress, Bad, Calls, Fails) ->
    Pool = case Calls rem 5000 of
               4999 -> new_pool();   % drop the old stores and cursors, start afresh
               _ -> Pool0
           end,
    {{M, F, A}, Shapes, Results} = pick(Funs),
    Args = [arg(Shape, Pool) || Shape <- Shapes],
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
                      case Results(R) of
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
    loop(N - 1, Funs, Pool1, Progress, Bad1, Calls + 1, Fails1).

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
    end_sink(),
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
%% The functions: every function yew_nif exports, and those built on it

functions() ->
    [{yew_nif, F, A} || {F, A} <- yew_test_lib:nif_functions()] ++ ?LIBRARY_FUNS.

%% The functions that have no clause of fuzz/3: a new function of yew_nif
%% is named here until it gets one.
unfuzzed() -> [MFA || MFA = {M, F, A} <- functions(), fuzz(M, F, A) =:= none].

%% How each function is fuzzed: the shape of each argument (see plausible/2)
%% and a test of its documented results.
fuzz(yew_nif, new, 1) -> {[options], fun yew_nif:is_root/1};
fuzz(yew_nif, gc, 1) -> {[handle], is(ok)};
fuzz(yew_nif, insert, 2) -> {[handle, path], is([ok, not_found])};
fuzz(yew_nif, insert, 3) -> {[handle, path, handle], is([ok, not_found])};
fuzz(yew_nif, insertr, 2) -> {[handle, path], is(ok)};
fuzz(yew_nif, set, 3) -> {[handle, path, handle], is([ok, not_found])};
fuzz(yew_nif, set_element, 4) -> {[handle, path, int, handle], is([ok, not_found])};
fuzz(yew_nif, move, 3) -> {[handle, path, position], is([ok, not_found])};
fuzz(yew_nif, lookup, 1) -> {[handle], fun lookup_result/1};
fuzz(yew_nif, lookup, 2) -> {[handle, path], fun lookup_result/1};
fuzz(yew_nif, lookup_value, 1) -> {[handle], fun any/1};
fuzz(yew_nif, lookup_value, 2) -> {[handle, path], fun any/1};
fuzz(yew_nif, lookup_element, 2) -> {[handle, int], fun any/1};
fuzz(yew_nif, lookup_element, 3) -> {[handle, path, int], fun any/1};
fuzz(yew_nif, child, 2) -> {[handle, int], fun nav/1};
fuzz(yew_nif, child, 3) -> {[handle, path, int], fun nav/1};
fuzz(yew_nif, parent, 1) -> {[handle], fun nav/1};
fuzz(yew_nif, children, 2) -> {[handle, path], fun(R) -> is_list(R) orelse R =:= not_found end};
fuzz(yew_nif, num_children, 2) -> {[handle, path], fun count_or_not_found/1};
fuzz(yew_nif, exists, 2) -> {[handle, path], fun erlang:is_boolean/1};
fuzz(yew_nif, delete, 2) -> {[handle, path], is([ok, not_found])};
fuzz(yew_nif, get_meta, 3) -> {[handle, path, meta_key], is([term, none, snmp, snmp_implied, false])};
fuzz(yew_nif, set_meta, 4) -> {[handle, path, meta_value, set_meta_key], is([ok, false])};
fuzz(yew_nif, create_index, 3) -> {[handle, path, handle], is([ok, false])};
fuzz(yew_nif, destroy_index, 2) -> {[handle, path], is([ok, false])};
fuzz(yew_nif, create_secondary_index, 3) -> {[handle, handle, handle], is(ok)};
fuzz(yew_nif, cursor, 1) -> {[handle], fun yew_nif:is_cursor/1};
fuzz(yew_nif, cursor_path, 2) -> {[handle, path], is([ok, not_found])};
fuzz(yew_nif, cursor_path, 1) -> {[handle], fun(R) -> is_list(R) orelse R =:= not_found end};
fuzz(yew_nif, cursor_cache, 1) -> {[handle], fun erlang:is_list/1};
fuzz(yew_nif, next, 1) -> {[handle], fun nav/1};
fuzz(yew_nif, next, 2) -> {[handle, path], fun nav/1};
fuzz(yew_nif, next_value, 2) -> {[handle, path], fun(R) -> nav(R) orelse (tuple_size(R) =:= 3 andalso element(1, R) =:= ok) end};
fuzz(yew_nif, prev, 1) -> {[handle], fun nav/1};
fuzz(yew_nif, prev, 2) -> {[handle, path], fun nav/1};
fuzz(yew_nif, is_root, 1) -> {[handle], fun erlang:is_boolean/1};
fuzz(yew_nif, is_cursor, 1) -> {[handle], fun erlang:is_boolean/1};
fuzz(yew_nif, is_valid, 1) -> {[handle], fun erlang:is_boolean/1};
fuzz(yew_nif, to_term, 1) -> {[handle], fun erlang:is_tuple/1};
fuzz(yew_nif, to_term, 2) -> {[handle, path], fun(R) -> is_tuple(R) orelse R =:= [] end};
fuzz(yew_nif, dbg_print, 1) -> {[rare_handle], is(ok)};
fuzz(yew_nif, dbg_print, 2) -> {[handle, file_name], is(ok)};
fuzz(yew_nif, cmp_keys, 3) -> {[order, key, key], fun erlang:is_integer/1};
fuzz(yew_nif, info, 1) -> {[handle], fun(R) -> is_list(R) andalso lists:keymember(node_count, 1, R) end};
fuzz(yew_nif, update_counter, 3) -> {[handle, path, increment], fun counter_result/1};
fuzz(yew_nif, update_counter, 4) -> {[handle, path, increment, small_term], fun counter_result/1};
fuzz(yew_nif, batch, 2) -> {[handle, batch], fun batch_results/1};
fuzz(yew_nif, batch, 3) ->
    {[handle, batch, batch_options],
     fun(ok) -> true;
        ({error, {I, Op, Reason}}) -> is_integer(I) andalso I >= 1 andalso is_tuple(Op) andalso
                                          lists:member(Reason, [not_found, badarg]);
        (R) -> batch_results(R)
     end};
fuzz(yew_nif, put, 3) -> {[handle, path, handle], is([ok, not_found])};
fuzz(yew_nif, memory, 1) -> {[handle], fun(R) -> is_integer(R) andalso R > 0 end};
fuzz(yew_nif, watch, 3) -> {[handle, path, watch_options], fun(R) -> R =:= not_found orelse is_ok_ref(R) end};
fuzz(yew_nif, unwatch, 2) -> {[handle, watch_ref], is([ok, not_found])};
fuzz(yew_nif, save, 2) -> {[handle, file_name], fun saved/1};
fuzz(yew_nif, save, 3) -> {[handle, file_name, save_options], fun saved/1};
fuzz(yew_nif, load, 1) -> {[file_name], fun loaded/1};
fuzz(yew_nif, load, 2) -> {[file_name, load_options], fun loaded/1};
fuzz(yew, fold, 4) -> {[fold_fun, small_term, handle, path], fun any/1};
fuzz(yew, select, 3) -> {[handle, path, match_spec], fun(R) -> is_list(R) orelse R =:= not_found end};
fuzz(yew, select_count, 3) -> {[handle, path, match_spec], fun count_or_not_found/1};
fuzz(yew, select_delete, 3) -> {[handle, path, match_spec], fun count_or_not_found/1};
fuzz(yew, size, 2) -> {[handle, path], fun(R) -> (is_integer(R) andalso R > 0) orelse R =:= not_found end};
fuzz(yew_snmp, sort_order, 1) -> {[index_spec], is([snmp, snmp_implied])};
fuzz(yew_snmp, key_to_oid, 2) ->
    {[index_spec, oid_key], fun(R) -> is_list(R) andalso lists:all(fun erlang:is_integer/1, R) end};
fuzz(yew_snmp, oid_to_key, 2) ->
    {[index_spec, oid], fun(R) -> R =:= error orelse (is_ok_key(R) andalso is_tuple(element(2, R))) end};
fuzz(yew_snmp, next_key, 2) ->
    {[index_spec, oid],
     fun(R) ->
             R =:= first orelse R =:= none
                 orelse (tuple_size(R) =:= 2 andalso lists:member(element(1, R), [from, 'after']))
     end};
fuzz(yew_snmp, next, 4) -> {[handle, path, index_spec, oid], fun(R) -> R =:= none orelse is_ok_key(R) end};
fuzz(_, _, _) -> none.

%% save/2,3 and load/1,2 on the scratch directory's files: dumps, stores
%% and names that are not there.
saved(R) -> R =:= ok orelse R =:= not_found orelse file_error(R).
loaded({ok, S}) -> yew_nif:is_root(S);
loaded({error, {Why, N}}) -> lists:member(Why, [unsupported_version, bad_checksum, unsafe_term]) andalso is_integer(N);
loaded(R) -> R =:= ok orelse file_error(R).
file_error({error, {errno, N}}) -> is_integer(N);
file_error({error, Why}) -> is_atom(Why);
file_error(_) -> false.

%% ---------------------------------------------------------------------------
%% Arguments: live handles, plausible values for the shape, random terms

%% dbg_print/1 writes to standard error: a live store only now and then.
arg(rare_handle, Pool) ->
    case rand:uniform(2000) of
        1 -> handle(Pool);
        _ -> term(3)
    end;
arg(Shape, Pool) ->
    case rand:uniform(10) of
        N when N =< 3 -> handle(Pool);
        N when N =< 7 -> plausible(Shape, Pool);
        _ -> term(3)
    end.

handle(#pool{stores = Ss, cursors = Cs}) ->
    case rand:uniform(2) of
        1 -> element(rand:uniform(tuple_size(Ss)), Ss);
        2 -> element(1, element(rand:uniform(tuple_size(Cs)), Cs))
    end.

plausible(handle, Pool) -> handle(Pool);
plausible(options, _) ->
    pick([[], [{allocator, pick([default, heap, chunk, foo])}], [{auto_index, pick([0, 5, 32, -1, 1 bsl 32])}],
          [{default_term, term(2)}], [{allocator, heap} | improper], [allocator], [{a, b, c}]]);
plausible(path, _) -> path();
plausible(int, _) -> int();
plausible(key, _) -> key();
plausible(position, _) -> pick([first, last, {before, key()}, {'after', key()}, middle, {before}, {before, a, b}]);
plausible(meta_key, _) -> pick([sort_order, order]);
plausible(meta_value, _) -> pick([term, none, snmp, snmp_implied, foo, sort_order]);
plausible(set_meta_key, _) -> pick([sort_order, sort_order, snmp]);
plausible(order, _) -> pick([term, none, snmp, snmp_implied, foo]);
plausible(file_name, _) -> pick(["dump", "d" ++ integer_to_list(rand:uniform(5)), "nodir/x", [], "dump" ++ [300]]);
plausible(save_options, _) -> pick([[], [{sync, false}], [{sync, true}], [{sync, 1}], [sync], x]);
plausible(load_options, Pool) ->
    pick([[], [{allocator, pick([heap, chunk, foo])}], [{safe, true}], [{auto_index, 32}],
          [{into, handle(Pool), path()}], [{into, handle(Pool)}], [{into, x, [a]}], [{safe, 1}], x]);
plausible(increment, _) ->
    One = fun() -> pick([int(), {int(), int()}, {int(), int(), int()}, {1, term(1)}, {int(), int(), int(), int()}]) end,
    pick([One(), One(), [One() || _ <- lists:seq(1, rand:uniform(4) - 1)], [One() | improper]]);
plausible(batch_options, _) -> pick([[all_or_none], [all_or_none], [], [all_or_none | x], all_or_none, [foo]]);
plausible(batch, _) -> [batch_op() || _ <- lists:seq(1, rand:uniform(6) - 1)] ++ pick([[], [], [], improper]);
plausible(fold_fun, _) -> pick([fun(O, Acc) -> [O | Acc] end, fun(_, Acc) -> Acc end, fun(O) -> O end]);
plausible(small_term, _) -> term(1);
plausible(match_spec, _) -> match_spec();
plausible(index_spec, _) -> index_spec();
plausible(oid_key, _) -> pick([{1}, {<<"ab">>, 7}, {<<"ab">>}, {{1, 3}}, {[1, 3]}, {-1}, key()]);
plausible(oid, _) -> oid();
plausible(watch_options, _) ->
    S = sink(),
    pick([[{pid, S}], [values, {pid, S}], [{pid, S}, {depth, 1}], [{depth, 0}, {pid, S}, values],
          [{pid, S}, {depth, -1}], [{pid, S} | x], [{pid, S}, {pid, self}], [{pid, S}, value]]);
plausible(watch_ref, Pool) ->
    case yew_nif:watch(handle(Pool), [], [{pid, sink()}]) of
        {ok, W} -> W;
        not_found -> make_ref()
    end.

%% The process that watches for the fuzz run and drops what it hears. A new
%% pool has a new one: the old one's exit ends its watches, and so lets the
%% old stores go.
sink() ->
    case whereis(yew_fuzz_sink) of
        undefined ->
            P = spawn(fun Drop() -> receive _ -> Drop() end end),
            register(yew_fuzz_sink, P),
            P;
        P -> P
    end.

end_sink() ->
    case whereis(yew_fuzz_sink) of
        undefined -> ok;
        P -> unregister(yew_fuzz_sink), exit(P, kill)
    end.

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

is(Results) when is_list(Results) -> fun(R) -> lists:member(R, Results) end;
is(Result) -> fun(R) -> R =:= Result end.
any(_) -> true.
nav(R) -> R =:= undefined orelse R =:= not_found orelse is_ok_key(R).
is_ok_key({ok, _}) -> true;
is_ok_key(_) -> false.
is_ok_ref({ok, R}) -> is_reference(R);
is_ok_ref(_) -> false.
lookup_result(R) -> R =:= ok orelse R =:= not_found orelse is_ok_key(R).
count_or_not_found(R) -> (is_integer(R) andalso R >= 0) orelse R =:= not_found.
counter_result(R) -> is_integer(R) orelse R =:= not_found orelse (is_list(R) andalso lists:all(fun erlang:is_integer/1, R)).
batch_results(R) -> is_list(R) andalso lists:all(fun(X) -> lists:member(X, [ok, not_found, badarg]) end, R).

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
