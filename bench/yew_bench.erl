%% Benchmarks of yew side by side with ETS in one VM.
%%
%% Every timed case runs the yew side and the ETS side interleaved (A B A B
%% over several rounds) and takes the median of each side, so that drift of
%% the machine cancels out. Times are wall-clock nanoseconds per operation,
%% measured over a tight Erlang loop; both sides pay the same loop overhead
%% (shown by the "empty loop" row). The table goes to standard output and
%% as CSV to bench/results.csv.
-module(yew_bench).
-export([main/0, main/1, memory_probe/1, memory_child/1]).

-define(ROUNDS, 7).
-define(FANOUT, 100).                         % 100 x 100 x 100 = 1,000,000 leaves
-define(LOOKUPS, 200000).                     % random look-ups per round
-define(ROWS, 100000).                        % rows of the SNMP table
-define(ROOT_SAMPLE, 400).                    % get-next calls through the root per round
-define(INSERTS, 1000000).
-define(RANDOM_INSERTS, 20000).
-define(PAR_LOOKUPS, 200000).                 % look-ups per reader process
-define(SMALL_FANOUT, 20).                    % 20 x 20 x 20 = 8,000 leaves
-define(FILE_ROUNDS, 3).                      % rounds of the file case (each side takes seconds)
-define(BIG_LOAD, {1000, 100, 100}).          % 10,000,000 leaves at depth 3

main() -> main([]).

main(Only) ->
    Cores = erlang:system_info(logical_processors_available),
    Scheds = erlang:system_info(schedulers_online),
    io:format("yew benchmark: ~p cores, ~p schedulers, OTP ~s, ~p rounds, median per side~n",
              [Cores, Scheds, erlang:system_info(otp_release), ?ROUNDS]),
    Cases = [{memory, fun memory/0}, {floor, fun floor/0}, {lookup, fun lookup/0},
             {walk, fun walk/0}, {snmp_index, fun snmp_index/0}, {insert, fun insert/0}, {parallel, fun parallel/0},
             {native, fun native/0}, {memory_report, fun memory_report/0},
             {query, fun query/0},
             {scaling, fun scaling/0},
             {writer, fun writer/0},
             {fairness, fun fairness/0},
             {writers, fun writers/0},
             {memory_fresh, fun memory_fresh/0},
             {ordered, fun ordered/0},
             {watch, fun watch/0},,
             {files, fun files/0}],
    Rows = lists:append([run_case(Name, F) || {Name, F} <- Cases, Only =:= [] orelse lists:member(Name, Only)]),
    print_table(Rows),
    write_csv(Rows),
    ok.

%% Each case runs in a fresh process, so its garbage and heap do not linger.
run_case(Name, F) ->
    io:format("~n-- ~p~n", [Name]),
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() -> Self ! {self(), F()} end),
    receive
        {Pid, Rows} -> receive {'DOWN', Ref, _, _, _} -> Rows end;
        {'DOWN', Ref, _, _, Reason} -> error({case_failed, Name, Reason})
    end.

%% ---------------------------------------------------------------------------
%% Case: point look-up at depth 3 in a tree of 1,000,000 leaves.

lookup() ->
    R = depth3_store([{auto_index, 32}]),
    Set = depth3_ets([set]),
    Ord = depth3_ets([ordered_set]),
    {Paths, Keys} = random_depth3(?LOOKUPS),
    _ = yew_lookups(R, Paths), _ = ets_lookups(Set, Keys),   % warm both
    [{Y1, E1}, {Y2, E2}] =
        interleave([{fun() -> yew_lookups(R, Paths) end, fun() -> ets_lookups(Set, Keys) end},
                    {fun() -> yew_lookups(R, Paths) end, fun() -> ets_lookups(Ord, Keys) end}]),
    N = ?LOOKUPS,
    [row("lookup depth 3 (1M leaves) vs set", Y1 / N, E1 / N, "random order, {auto_index,32}"),
     row("lookup depth 3 (1M leaves) vs ordered_set", Y2 / N, E2 / N, "random order, {auto_index,32}")].

fanout() ->
    case get(fanout) of undefined -> ?FANOUT; F -> F end.

depth3_store(Opts) ->
    R = yew_nif:new(Opts),
    F = fanout(),
    loop(1, F, fun(A) ->
        ok = yew_nif:insert(R, [A]),
        loop(1, F, fun(B) ->
            ok = yew_nif:insert(R, [B, A]),
            loop(1, F, fun(C) -> ok = yew_nif:insert(R, [C, B, A], leaf_value(A, B, C)) end)
        end)
    end),
    R.

depth3_ets(Opts) ->
    T = ets:new(bench, Opts),
    F = fanout(),
    loop(1, F, fun(A) ->
        loop(1, F, fun(B) ->
            loop(1, F, fun(C) -> true = ets:insert(T, {{A, B, C}, leaf_value(A, B, C)}) end)
        end)
    end),
    T.

leaf_value(A, B, C) -> (A * ?FANOUT + B) * ?FANOUT + C.

random_depth3(N) ->
    F = fanout(),
    L = [{rand:uniform(F), rand:uniform(F), rand:uniform(F)} || _ <- lists:seq(1, N)],
    {[[C, B, A] || {A, B, C} <- L], L}.

yew_lookups(R, [P | Ps]) -> {ok, _} = yew_nif:lookup(R, P), yew_lookups(R, Ps);
yew_lookups(_, []) -> ok.

ets_lookups(T, [K | Ks]) -> [_] = ets:lookup(T, K), ets_lookups(T, Ks);
ets_lookups(_, []) -> ok.

%% ---------------------------------------------------------------------------
%% Case: SNMP table walk with get-next, in two access patterns: a walk that
%% hands each answer back as the next call's key (through a cursor, and
%% through the store), and calls from random rows. The ETS side is an
%% ordered_set (the table type that has an order to walk), walked with
%% ets:next/2 from its previous answer, or called from the same random rows.

walk() ->
    {R, C, T} = snmp_table(?ROWS),
    {RS, CS, TS} = snmp_table(1000),
    First = row_key(0),
    Sample = [row_key(rand:uniform(?ROWS)) || _ <- lists:seq(1, ?ROOT_SAMPLE)],
    SampleS = [row_key(rand:uniform(1000)) || _ <- lists:seq(1, ?ROOT_SAMPLE)],
    [{Yc, Ec}, {Yw, Ew}, {Yr, Er}, {Ycs, Ecs}, {Yrs, Ers}] =
        interleave([{fun() -> ?ROWS = cursor_walk(C, First, 0) end,
                     fun() -> ?ROWS = ets_walk(T, ets:first(T), 1) end},
                    {fun() -> ?ROWS = store_walk(R, First, 0) end,
                     fun() -> ?ROWS = ets_walk(T, ets:first(T), 1) end},
                    {fun() -> root_next(R, Sample) end, fun() -> ets_next(T, Sample) end},
                    {fun() -> 1000 = cursor_walk(CS, First, 0) end,
                     fun() -> 1000 = ets_walk(TS, ets:first(TS), 1) end},
                    {fun() -> root_next(RS, SampleS) end, fun() -> ets_next(TS, SampleS) end}]),
    M = ?ROOT_SAMPLE,
    [row("get-next walk via cursor (100k rows)", Yc / ?ROWS, Ec / ?ROWS,
         "walk from the previous answer: next(C, [Prev]) vs ets:next/2, snmp order"),
     row("get-next walk via store root (100k rows)", Yw / ?ROWS, Ew / ?ROWS,
         "walk from the previous answer: next(R, [Prev, table]) vs ets:next/2, the answer remembered"),
     row("get-next via store root, 400 random rows (100k)", Yr / M, Er / M,
         "from random rows, vs ets:next/2: an ordered index seek"),
     row("get-next walk via cursor (1k rows)", Ycs / 1000, Ecs / 1000,
         "walk from the previous answer; flat: no search at the cached key"),
     row("get-next via store root, 400 random rows (1k)", Yrs / M, Ers / M, "from random rows, vs ets:next/2")].

row_key(I) -> {I, <<"name">>}.

snmp_table(Rows) ->
    R = yew_nif:new([{auto_index, 32}]),
    ok = yew_nif:insert(R, [table]),
    ok = yew_nif:set_meta(R, [table], snmp, sort_order),
    T = ets:new(bench, [ordered_set]),
    loop(1, Rows, fun(I) ->
        ok = yew_nif:insert(R, [row_key(I), table], I),
        true = ets:insert(T, {row_key(I), I})
    end),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [table]),
    {R, C, T}.

cursor_walk(C, K, N) ->
    case yew_nif:next(C, [K]) of
        {ok, K2} -> cursor_walk(C, K2, N + 1);
        undefined -> N
    end.

%% The same walk through the store: the scheduler remembers the table node
%% and the previous answer, so each call follows one link.
store_walk(R, K, N) ->
    case yew_nif:next(R, [K, table]) of
        {ok, K2} -> store_walk(R, K2, N + 1);
        undefined -> N
    end.

ets_walk(_, '$end_of_table', N) -> N - 1;
ets_walk(T, K, N) -> ets_walk(T, ets:next(T, K), N + 1).

root_next(R, [K | Ks]) -> _ = yew_nif:next(R, [K, table]), root_next(R, Ks);
root_next(_, []) -> ok.

ets_next(T, [K | Ks]) -> _ = ets:next(T, K), ets_next(T, Ks);
ets_next(_, []) -> ok.

%% ---------------------------------------------------------------------------
%% Case: an SNMP agent's get-next over a table with a real index,
%% INDEX { hostName, hostPort } ({string, integer} rows), answered through
%% the store with yew_snmp:next/4 and the answer's OID built with
%% key_to_oid/2. The ETS side keeps the rows under their encoded OIDs in an
%% ordered_set, so ets:next/2 gives the next OID at once. Two patterns: a
%% manager's walk (each request the previous answer's OID) and requests for
%% random rows.

-define(SNMP_INDEX, [{string, 0, 32}, {integer, 0, 65535}]).

snmp_index() ->
    R = yew_nif:new([{auto_index, 32}]),
    ok = yew_nif:insert(R, [hosts]),
    ok = yew_nif:set_meta(R, [hosts], yew_snmp:sort_order(?SNMP_INDEX), sort_order),
    T = ets:new(bench, [ordered_set]),
    Keys = [{host_name(I), 1024 + I rem 7} || I <- lists:seq(1, ?ROWS)],
    [begin
         ok = yew_nif:insert(R, [K, hosts], 1),
         true = ets:insert(T, {yew_snmp:key_to_oid(?SNMP_INDEX, K), 1})
     end || K <- Keys],
    N = length(Keys),
    Sample = [yew_snmp:key_to_oid(?SNMP_INDEX, lists:nth(rand:uniform(N), Keys))
              || _ <- lists:seq(1, ?ROOT_SAMPLE)],
    [{Yw, Ew}, {Yr, Er}] =
        interleave([{fun() -> N = snmp_walk(R, [], 0) end,
                     fun() -> N = ets_walk(T, ets:first(T), 1) end},
                    {fun() -> snmp_next(R, Sample) end, fun() -> ets_next(T, Sample) end}]),
    M = ?ROOT_SAMPLE,
    [row("yew_snmp:next/4 walk, {string, integer} rows (100k)", Yw / N, Ew / N,
         "walk from the previous answer's OID: next/4 + key_to_oid/2 vs ets:next/2 on OID keys"),
     row("yew_snmp:next/4, 400 random rows (100k)", Yr / M, Er / M,
         "from random rows' OIDs: next/4 + key_to_oid/2 vs ets:next/2 on OID keys")].

host_name(I) -> <<"host", (integer_to_binary(I div 7))/binary>>.

snmp_walk(R, Oid, N) ->
    case yew_snmp:next(R, [hosts], ?SNMP_INDEX, Oid) of
        {ok, K} -> snmp_walk(R, yew_snmp:key_to_oid(?SNMP_INDEX, K), N + 1);
        none -> N
    end.

snmp_next(R, [Oid | Oids]) ->
    _ = case yew_snmp:next(R, [hosts], ?SNMP_INDEX, Oid) of
            {ok, K} -> yew_snmp:key_to_oid(?SNMP_INDEX, K);
            none -> none
        end,
    snmp_next(R, Oids);
snmp_next(_, []) -> ok.

%% ---------------------------------------------------------------------------
%% Case: the yew module's folds and match_spec queries over the children of
%% one node, against ETS's over an ordered_set (its fastest table type for
%% these calls) holding the same {Key, Value} objects.

query() ->
    N = ?ROWS,
    {R, T} = query_table(N),
    Sum = fun({_, V}, A) -> A + V end,
    Few = [{{'$1', '$2'}, [{'<', '$2', 1000}], ['$1']}],
    Half = [{{'_', '$1'}, [{'=:=', {'rem', '$1', 2}, 0}], [true]}],
    [{Yf, Ef}, {Ys, Es}] =
        interleave([{fun() -> yew:fold(Sum, 0, R, [t]) end, fun() -> ets:foldl(Sum, 0, T) end},
                    {fun() -> yew:select(R, [t], Few) end, fun() -> ets:select(T, Few) end}]),
    %% select_delete empties half the table: each round times it on a fresh one.
    Fresh = fun(Delete) ->
                    fun() ->
                            {R1, T1} = query_table(N),
                            element(1, timed(fun() -> Delete(R1, T1) end))
                    end
            end,
    Deleted = N div 2,
    [{Yd, Ed}] = interleave_raw([{Fresh(fun(R1, _) -> Deleted = yew:select_delete(R1, [t], Half) end),
                                  Fresh(fun(_, T1) -> Deleted = ets:select_delete(T1, Half) end)}]),
    [row("fold, 100k children", Yf / N, Ef / N, "yew:fold/4 vs ets:foldl/3, per child"),
     row("select, 100k children, 1% match", Ys / N, Es / N, "yew:select/3 vs ets:select/2, per child"),
     row("select_delete, 100k children, half", Yd / N, Ed / N, "per child tested")].

query_table(N) ->
    R = yew_nif:new([{auto_index, 32}]),
    ok = yew_nif:insert(R, [t]),
    T = ets:new(bench, [ordered_set]),
    loop(1, N, fun(I) ->
        ok = yew_nif:insert(R, [I, t], I),
        true = ets:insert(T, {I, I})
    end),
    {R, T}.

%% ---------------------------------------------------------------------------
%% Case: insertion.

insert() ->
    N = ?INSERTS,
    Asc = fun(Opts) ->
              fun() ->
                  R = yew_nif:new(Opts),
                  {T, ok} = timed(fun() -> yew_insert_asc(R, 1, N) end),
                  ok = yew_nif:delete(R, []),
                  T
              end
          end,
    EtsAsc = fun() ->
                 E = ets:new(bench, [ordered_set]),
                 {T, ok} = timed(fun() -> ets_insert_asc(E, 1, N) end),
                 ets:delete(E),
                 T
             end,
    Rand = shuffle(lists:seq(1, ?RANDOM_INSERTS)),
    YRand = fun() ->
                R = yew_nif:new([{auto_index, 32}]),
                ok = yew_nif:insert(R, [p]),
                {T, ok} = timed(fun() -> yew_insert_list(R, Rand) end),
                T
            end,
    ERand = ets_random_inserts(Rand),
    [{Y1, E1}, {Y2, E2}, {Y3, E3}] =
        interleave_raw([{Asc([{auto_index, 32}]), EtsAsc}, {Asc([]), EtsAsc}, {YRand, ERand}]),
    M = ?RANDOM_INSERTS,
    [row("insert 1M ascending vs ordered_set", Y1 / N, E1 / N, "under the top node, {auto_index,32}"),
     row("insert 1M ascending, no index", Y2 / N, E2 / N, "under the top node, no auto index"),
     row("insert 20k random under one parent", Y3 / M, E3 / M, "{auto_index,32}: ordered index insert, vs ordered_set")].

%% Timed insertion of Keys into a new ordered_set.
ets_random_inserts(Keys) ->
    fun() ->
        E = ets:new(bench, [ordered_set]),
        {T, ok} = timed(fun() -> ets_insert_list(E, Keys) end),
        ets:delete(E),
        T
    end.

yew_insert_asc(_, I, N) when I > N -> ok;
yew_insert_asc(R, I, N) -> ok = yew_nif:insert(R, [I], I), yew_insert_asc(R, I + 1, N).

ets_insert_asc(_, I, N) when I > N -> ok;
ets_insert_asc(T, I, N) -> true = ets:insert(T, {I, I}), ets_insert_asc(T, I + 1, N).

yew_insert_list(R, [K | Ks]) -> ok = yew_nif:insert(R, [K, p], K), yew_insert_list(R, Ks);
yew_insert_list(_, []) -> ok.

ets_insert_list(T, [K | Ks]) -> true = ets:insert(T, {K, K}), ets_insert_list(T, Ks);
ets_insert_list(_, []) -> ok.

%% ---------------------------------------------------------------------------
%% Case: parallel readers on one store.

parallel() ->
    parallel(?FANOUT, "1M leaves") ++ parallel(?SMALL_FANOUT, "8k leaves").

%% The large tree is bound by memory latency on both sides; the small one
%% stays in the caches, so that its scaling shows the cost of the locks.
parallel(Fanout, Label) ->
    put(fanout, Fanout),
    R = depth3_store([{auto_index, 32}]),
    T = depth3_ets([set, public, {read_concurrency, true}]),
    Scheds = erlang:system_info(schedulers_online),
    Counts = lists:usort([1, 4, Scheds]),
    Pairs = [{fun() -> readers(P, Fanout, fun(Ps, _) -> yew_lookups(R, Ps) end) end,
              fun() -> readers(P, Fanout, fun(_, Ks) -> ets_lookups(T, Ks) end) end} || P <- Counts],
    Results = interleave_raw(Pairs),
    erase(fanout),
    Tput = [{P, ops_per_sec(P, Y), ops_per_sec(P, E)} || {P, {Y, E}} <- lists:zip(Counts, Results)],
    {1, Y1, E1} = lists:keyfind(1, 1, Tput),
    [begin
         Note = io_lib:format("Mops/s yew ~.2f ets ~.2f; scaling yew ~.2f ets ~.2f of linear",
                              [Y / 1.0e6, E / 1.0e6, Y / (P * Y1), E / (P * E1)]),
         row(io_lib:format("parallel lookups ~s, ~b procs", [Label, P]), 1.0e9 / Y, 1.0e9 / E,
             lists:flatten(Note))
     end || {P, Y, E} <- Tput].

ops_per_sec(P, Ns) -> P * ?PAR_LOOKUPS / (Ns / 1.0e9).


%% Starts P readers, each with its own random keys, and times from the go
%% signal until the last one is done.
readers(P, Fanout, Work) ->
    Self = self(),
    Pids = [spawn_link(fun() ->
                           put(fanout, Fanout),
                           {Ps, Ks} = random_depth3(?PAR_LOOKUPS),
                           Self ! {ready, self()},
                           receive go -> ok end,
                           Work(Ps, Ks),
                           Self ! {done, self()}
                       end) || _ <- lists:seq(1, P)],
    [receive {ready, Pid} -> ok end || Pid <- Pids],
    T0 = erlang:monotonic_time(nanosecond),
    [Pid ! go || Pid <- Pids],
    [receive {done, Pid} -> ok end || Pid <- Pids],
    erlang:monotonic_time(nanosecond) - T0.

%% ---------------------------------------------------------------------------
%% Case: scaling of readers on one store, from one reader to one per
%% scheduler, in per cent of linear (100: N readers do N times the work of
%% one in the same time). ETS side: a set with read_concurrency.

scaling() ->
    scaling(?SMALL_FANOUT, "8k leaves") ++ scaling(?FANOUT, "1M leaves").

scaling(Fanout, Label) ->
    put(fanout, Fanout),
    R = depth3_store([{auto_index, 32}]),
    T = depth3_ets([set, public, {read_concurrency, true}]),
    erase(fanout),
    Scheds = erlang:system_info(schedulers_online),
    Yew = fun(Ps, _) -> yew_lookups(R, Ps) end,
    Ets = fun(_, Ks) -> ets_lookups(T, Ks) end,
    [{Y1, E1}, {Yn, En}] =
        interleave_raw([{fun() -> readers(1, Fanout, Yew) end, fun() -> readers(1, Fanout, Ets) end},
                        {fun() -> readers(Scheds, Fanout, Yew) end, fun() -> readers(Scheds, Fanout, Ets) end}]),
    %% Each reader does the same work, so linear scaling keeps the time.
    [row(io_lib:format("scaling 1 to ~b readers, ~s", [Scheds, Label]), 100 * Y1 / Yn, 100 * E1 / En,
         "% of linear (higher is better), yew vs set read_concurrency")].

%% ---------------------------------------------------------------------------
%% Case: one writer inserting and deleting beside one reader per remaining
%% scheduler: the share of its solo rate that the writer keeps.

-define(WRITES, 20000).                       % insert-delete pairs of the writer

writer() ->
    put(fanout, ?SMALL_FANOUT),
    R = depth3_store([{auto_index, 32}]),
    ok = yew_nif:insert(R, [w]),
    T = depth3_ets([set, public, {read_concurrency, true}]),
    erase(fanout),
    Readers = erlang:system_info(schedulers_online) - 1,
    YewW = fun() -> yew_write_pairs(R, ?WRITES) end,
    EtsW = fun() -> ets_write_pairs(T, ?WRITES) end,
    YewR = fun(Ps, _) -> yew_read_until_stop(R, Ps, Ps) end,
    EtsR = fun(_, Ks) -> ets_read_until_stop(T, Ks, Ks) end,
    [{Ys, Es}, {Yb, Eb}] =
        interleave_raw([{fun() -> with_readers(0, YewR, YewW) end, fun() -> with_readers(0, EtsR, EtsW) end},
                        {fun() -> with_readers(Readers, YewR, YewW) end,
                         fun() -> with_readers(Readers, EtsR, EtsW) end}]),
    Note = io_lib:format("ns per insert+delete pair; share of the solo rate kept: yew ~.2f ets ~.2f",
                         [Ys / Yb, Es / Eb]),
    [row("writer alone, 8k leaves", Ys / ?WRITES, Es / ?WRITES, "ns per insert+delete pair, no readers"),
     row(io_lib:format("writer beside ~b readers, 8k leaves", [Readers]), Yb / ?WRITES, Eb / ?WRITES,
         lists:flatten(Note))].

%% Starts P readers that loop until told to stop, then times Write.
with_readers(P, Read, Write) ->
    Self = self(),
    Pids = [spawn_link(fun() ->
                           put(fanout, ?SMALL_FANOUT),
                           {Ps, Ks} = random_depth3(1000),
                           Self ! {ready, self()},
                           Read(Ps, Ks),
                           Self ! {done, self()}
                       end) || _ <- lists:seq(1, P)],
    [receive {ready, Pid} -> ok end || Pid <- Pids],
    {Ns, ok} = timed(Write),
    [Pid ! stop || Pid <- Pids],
    [receive {done, Pid} -> ok end || Pid <- Pids],
    Ns.

yew_write_pairs(_, 0) -> ok;
yew_write_pairs(R, N) ->
    ok = yew_nif:insert(R, [N, w], N),
    ok = yew_nif:delete(R, [N, w]),
    yew_write_pairs(R, N - 1).

ets_write_pairs(_, 0) -> ok;
ets_write_pairs(T, N) ->
    true = ets:insert(T, {{w, N}, N}),
    true = ets:delete(T, {w, N}),
    ets_write_pairs(T, N - 1).

%% The readers look for a stop message once per round of their keys.
yew_read_until_stop(R, [P | Ps], All) -> {ok, _} = yew_nif:lookup(R, P), yew_read_until_stop(R, Ps, All);
yew_read_until_stop(R, [], All) -> receive stop -> ok after 0 -> yew_read_until_stop(R, All, All) end.

ets_read_until_stop(T, [K | Ks], All) -> [_] = ets:lookup(T, K), ets_read_until_stop(T, Ks, All);
ets_read_until_stop(T, [], All) -> receive stop -> ok after 0 -> ets_read_until_stop(T, All, All) end.

%% ---------------------------------------------------------------------------
%% Case: fairness of the store's lock. One reader of random depth-3 keys
%% beside ?FAIR_WRITERS processes that put without pause: its slowest call
%% and the share of its solo rate it keeps; then one writer beside
%% ?FAIR_READERS readers (more readers than schedulers). ETS: a set with
%% read and write concurrency, its fastest setting for these cases.

-define(FAIR_WRITERS, 12).
-define(FAIR_READERS, 40).
-define(FAIR_MS, 1000).

fairness() ->
    put(fanout, ?SMALL_FANOUT),
    R = depth3_store([{auto_index, 32}]),
    ok = yew_nif:insert(R, [w]),
    T = depth3_ets([set, public, {read_concurrency, true}, {write_concurrency, true}]),
    {Ps, Ks} = random_depth3(1000),
    YewRead = fun([P | _]) -> {ok, _} = yew_nif:lookup(R, P) end,
    EtsRead = fun([K | _]) -> [_] = ets:lookup(T, K) end,
    YewPut = fun(I) -> ok = yew_nif:put(R, [I rem 1000, w], I) end,
    EtsPut = fun(I) -> true = ets:insert(T, {{w, I rem 1000}, I}) end,
    {YSolo, _} = read_for(YewRead, Ps, ?FAIR_MS),
    {ESolo, _} = read_for(EtsRead, Ks, ?FAIR_MS),
    {YN, YMax} = beside_writers(?FAIR_WRITERS, YewPut, fun() -> read_for(YewRead, Ps, ?FAIR_MS) end),
    {EN, EMax} = beside_writers(?FAIR_WRITERS, EtsPut, fun() -> read_for(EtsRead, Ks, ?FAIR_MS) end),
    Note = io_lib:format("slowest lookup in ns; share of the solo rate kept: yew ~.3f ets ~.3f",
                         [YN / YSolo, EN / ESolo]),
    YewR = fun(Ps1, _) -> yew_read_until_stop(R, Ps1, Ps1) end,
    EtsR = fun(_, Ks1) -> ets_read_until_stop(T, Ks1, Ks1) end,
    [{Yw, Ew}] = interleave_raw([{fun() -> with_readers(?FAIR_READERS, YewR, fun() -> yew_write_pairs(R, ?WRITES) end) end,
                                  fun() -> with_readers(?FAIR_READERS, EtsR, fun() -> ets_write_pairs(T, ?WRITES) end) end}]),
    erase(fanout),
    [row(io_lib:format("reader beside ~b writers, slowest call", [?FAIR_WRITERS]), YMax, EMax, lists:flatten(Note)),
     row(io_lib:format("writer beside ~b readers, 8k leaves", [?FAIR_READERS]), Yw / ?WRITES, Ew / ?WRITES,
         "ns per insert+delete pair")].

%% ---------------------------------------------------------------------------
%% Case: many writers at once, one per scheduler, each putting its own
%% 20,000 keys: under a parent of its own, or all under one parent; and
%% update_counter/3 by every writer on 1,000 shared counters. ETS at its
%% fastest setting for each: an ordered_set (a set for the counters) with
%% write_concurrency. Time from the start of all writers to the end of the
%% last, per write.

-define(WRITER_KEYS, 20000).
-define(COUNTER_KEYS, 1000).

writers() ->
    W = erlang:system_info(schedulers_online),
    Parents = fun(Own) ->
        fun() ->
            R = yew_nif:new([{auto_index, 32}]),
            [ok = yew_nif:insert(R, [{p, I}]) || I <- lists:seq(1, W)],
            all_writers(W, fun(I) ->
                Parent = {p, case Own of true -> I; false -> 1 end},
                loop(1, ?WRITER_KEYS, fun(K) -> ok = yew_nif:put(R, [{I, K}, Parent], K) end)
            end)
        end
    end,
    EtsPuts = fun() ->
        T = ets:new(bench, [ordered_set, public, {write_concurrency, true}]),
        N = all_writers(W, fun(I) -> loop(1, ?WRITER_KEYS, fun(K) -> true = ets:insert(T, {{I, K}, K}) end) end),
        ets:delete(T),
        N
    end,
    Counters = fun() ->
        R = yew_nif:new([{auto_index, 32}]),
        ok = yew_nif:insert(R, [c]),
        [ok = yew_nif:insert(R, [K, c], 0) || K <- lists:seq(1, ?COUNTER_KEYS)],
        all_writers(W, fun(I) ->
            loop(1, ?WRITER_KEYS, fun(K) -> yew_nif:update_counter(R, [(K + I) rem ?COUNTER_KEYS + 1, c], 1) end)
        end)
    end,
    EtsCounters = fun() ->
        T = ets:new(bench, [set, public, {write_concurrency, true}]),
        [true = ets:insert(T, {K, 0}) || K <- lists:seq(1, ?COUNTER_KEYS)],
        N = all_writers(W, fun(I) ->
            loop(1, ?WRITER_KEYS, fun(K) -> ets:update_counter(T, (K + I) rem ?COUNTER_KEYS + 1, 1) end)
        end),
        ets:delete(T),
        N
    end,
    Solo = fun() ->
        R = yew_nif:new([{auto_index, 32}]),
        ok = yew_nif:insert(R, [{p, 1}]),
        all_writers(1, fun(_) -> loop(1, ?WRITER_KEYS, fun(K) -> ok = yew_nif:put(R, [K, {p, 1}], K) end) end)
    end,
    EtsSolo = fun() ->
        T = ets:new(bench, [ordered_set, public]),
        N = all_writers(1, fun(_) -> loop(1, ?WRITER_KEYS, fun(K) -> true = ets:insert(T, {K, K}) end) end),
        ets:delete(T),
        N
    end,
    [{Yo, Eo}, {Y1, E1}, {Yc, Ec}, {Ys, Es}] =
        interleave_raw([{Parents(true), EtsPuts}, {Parents(false), EtsPuts}, {Counters, EtsCounters},
                        {Solo, EtsSolo}]),
    Writes = W * ?WRITER_KEYS,
    [row(io_lib:format("~b writers, own parents, put/3", [W]), Yo / Writes, Eo / Writes,
         "distinct keys, each writer under its own parent, vs ordered_set with write_concurrency"),
     row(io_lib:format("~b writers, one parent, put/3", [W]), Y1 / Writes, E1 / Writes,
         "distinct keys, all under one parent, vs ordered_set with write_concurrency"),
     row(io_lib:format("~b writers, update_counter/3 on 1k keys", [W]), Yc / Writes, Ec / Writes,
         "shared counters, vs set with write_concurrency"),
     row("one writer alone, put/3", Ys / ?WRITER_KEYS, Es / ?WRITER_KEYS, "distinct keys in order, vs ordered_set")].

%% Runs F(1..N) in N processes started together: the wall-clock
%% nanoseconds from the start signal to the last one's end.
all_writers(N, F) ->
    Self = self(),
    Pids = [spawn_link(fun() -> receive go -> ok end, F(I), Self ! {done, self()} end)
            || I <- lists:seq(1, N)],
    T0 = erlang:monotonic_time(nanosecond),
    [Pid ! go || Pid <- Pids],
    [receive {done, Pid} -> ok end || Pid <- Pids],
    erlang:monotonic_time(nanosecond) - T0.

%% Runs Read over the keys round and round for Ms: {calls, slowest in ns}.
read_for(Read, Keys, Ms) ->
    Until = erlang:monotonic_time(nanosecond) + Ms * 1000000,
    read_for(Read, Keys, Keys, Until, 0, 0).

read_for(Read, [], All, Until, N, Max) -> read_for(Read, All, All, Until, N, Max);
read_for(Read, Keys, All, Until, N, Max) ->
    T0 = erlang:monotonic_time(nanosecond),
    Read(Keys),
    T1 = erlang:monotonic_time(nanosecond),
    case T1 >= Until of
        true -> {N + 1, max(Max, T1 - T0)};
        false -> read_for(Read, tl(Keys), All, Until, N + 1, max(Max, T1 - T0))
    end.

%% Runs Measure beside P processes that call Write(I) without pause.
beside_writers(P, Write, Measure) ->
    Pids = [spawn_link(fun() -> write_until_stop(Write, 0) end) || _ <- lists:seq(1, P)],
    timer:sleep(20),
    Result = Measure(),
    [begin unlink(Pid), exit(Pid, kill) end || Pid <- Pids],
    Result.

write_until_stop(Write, I) -> Write(I), write_until_stop(Write, I + 1).

%% ---------------------------------------------------------------------------
%% Case: memory per stored leaf. Runs first, in a VM that has built nothing
%% big yet, so that resident-memory growth is mostly the structure itself.

memory() ->
    N = ?FANOUT * ?FANOUT * ?FANOUT,
    Y = [begin
             Rss0 = rss(),
             R = depth3_store(Opts),
             Rss1 = rss(),
             Info = yew_nif:info(R),
             Nodes = proplists:get_value(node_count, Info),
             Heap = proplists:get_value(heap_size, Info),
             NodeBytes = Nodes * proplists:get_value(node_size, Info) + Heap * 8,
             {Opts, R, (Rss1 - Rss0) / N, NodeBytes / N}
         end || Opts <- [[{auto_index, 32}], [{auto_index, 32}, {allocator, chunk}], [{allocator, chunk}]]],
    Rss0 = rss(),
    T = depth3_ets([set]),
    Rss1 = rss(),
    EtsRss = (Rss1 - Rss0) / N,
    EtsInfo = ets:info(T, memory) * erlang:system_info(wordsize) / N,
    Rows = lists:append(
             [[row(io_lib:format("memory/leaf RSS ~s", [opts_label(Opts)]), YR, EtsRss,
                   "bytes per leaf from resident growth vs ETS set"),
               row(io_lib:format("memory/leaf info ~s", [opts_label(Opts)]), YI, EtsInfo,
                   "node_count*node_size+heap_size vs ets:info memory")]
              || {Opts, _R, YR, YI} <- Y]),
    [yew_nif:delete(R, []) || {_, R, _, _} <- Y],
    Rows.

opts_label(Opts) ->
    Idx = case proplists:get_value(auto_index, Opts) of undefined -> "no index"; _ -> "indexed" end,
    Alloc = atom_to_list(proplists:get_value(allocator, Opts, default)),
    lists:flatten([Idx, ", ", Alloc]).

rss() -> status_bytes(<<"VmRSS:">>).

%% The resident set's peak since it was last reset.
peak_rss() -> status_bytes(<<"VmHWM:">>).

status_bytes(Field) ->
    {ok, B} = file:read_file("/proc/self/status"),
    [Line] = [L || L <- binary:split(B, <<"\n">>, [global]), binary:match(L, Field) =:= {0, byte_size(Field)}],
    [_, Kb | _] = binary:split(Line, [<<" ">>, <<"\t">>], [global, trim_all]),
    binary_to_integer(Kb) * 1024.

%% ---------------------------------------------------------------------------
%% Case: counters, batches, put and overwrites, against their ETS peers.

-define(NATIVE_OPS, 1000000).
-define(OVERWRITES, 2000000).

native() ->
    {YOver, EOver} = overwrites(),
    N = ?NATIVE_OPS,
    R = yew_nif:new([{auto_index, 32}]),
    ok = yew_nif:insertr(R, [hits, counters]),
    ok = yew_nif:set(R, [hits, counters], 0),
    ok = yew_nif:insertr(R, [config]),
    T = ets:new(bench, [set, public]),
    true = ets:insert(T, {hits, 0}),
    ok = yew_nif:put(R, [pair, counters], {pair, 0, 0}),
    true = ets:insert(T, {pair, 0, 0}),
    Keys = [{I rem 1000} || I <- lists:seq(1, N)],
    Few = [I rem 10 || I <- lists:seq(1, N)],
    [{Y1, E1}, {Y2, E2}, {Y5, E5}, {Y6, E6}, {Y3, E3}, {Y4, E4}] =
        interleave([{fun() -> counter_loop(R, N) end, fun() -> ets_counter_loop(T, N) end},
                    {fun() -> batch_loop(R, N div 2) end, fun() -> ets_pair_loop(T, N div 2) end},
                    {fun() -> all_or_none_loop(R, N div 2) end, fun() -> ets_pair_loop(T, N div 2) end},
                    {fun() -> counters_loop(R, N) end, fun() -> ets_counters_loop(T, N) end},
                    {fun() -> put_loop(R, Few) end, fun() -> ets_put_loop(T, Few) end},
                    {fun() -> put_loop(R, Keys) end, fun() -> ets_put_loop(T, Keys) end}]),
    [row("update_counter vs ets:update_counter", Y1 / N, E1 / N, "one counter, set table"),
     row("batch of 2 puts vs ets:insert of 2", Y2 / (N div 2), E2 / (N div 2), "per batch; set table"),
     row("batch of 2 puts, all_or_none vs ets:insert", Y5 / (N div 2), E5 / (N div 2),
         "per batch; set table"),
     row("update_counter of 2, 1 wrapping vs ets", Y6 / N, E6 / N,
         "[{2, 1}, {3, 1, 999, 0}] on one tuple, set table"),
     row("put at depth 2, 10 siblings vs ets:insert", Y3 / N, E3 / N, "10 keys in turn"),
     row("put at depth 2, 1,000 siblings vs ets:insert", Y4 / N, E4 / N,
         "1,000 keys in turn, {auto_index,32}"),
     row("2M overwrites of one key: bytes held after", element(1, YOver), element(1, EOver),
         lists:flatten(io_lib:format("memory/1 vs ets:info memory; RSS growth yew ~b KiB, ets ~b KiB",
                                     [element(2, YOver) div 1024, element(2, EOver) div 1024])))].

counter_loop(_, 0) -> ok;
counter_loop(R, N) -> _ = yew_nif:update_counter(R, [hits, counters], 1), counter_loop(R, N - 1).

ets_counter_loop(_, 0) -> ok;
ets_counter_loop(T, N) -> _ = ets:update_counter(T, hits, 1), ets_counter_loop(T, N - 1).

batch_loop(_, 0) -> ok;
batch_loop(R, N) ->
    [ok, ok] = yew_nif:batch(R, [{put, [version, pair], N}, {put, [port, pair], N}]),
    batch_loop(R, N - 1).

all_or_none_loop(_, 0) -> ok;
all_or_none_loop(R, N) ->
    ok = yew_nif:batch(R, [{put, [version, pair], N}, {put, [port, pair], N}], [all_or_none]),
    all_or_none_loop(R, N - 1).

-define(PAIR_UPDATES, [{2, 1}, {3, 1, 999, 0}]).
counters_loop(_, 0) -> ok;
counters_loop(R, N) -> [_, _] = yew_nif:update_counter(R, [pair, counters], ?PAIR_UPDATES), counters_loop(R, N - 1).

ets_counters_loop(_, 0) -> ok;
ets_counters_loop(T, N) -> [_, _] = ets:update_counter(T, pair, ?PAIR_UPDATES), ets_counters_loop(T, N - 1).

ets_pair_loop(_, 0) -> ok;
ets_pair_loop(T, N) -> true = ets:insert(T, [{version, N}, {port, N}]), ets_pair_loop(T, N - 1).

put_loop(R, [K | Ks]) -> ok = yew_nif:put(R, [K, config], K), put_loop(R, Ks);
put_loop(_, []) -> ok.

ets_put_loop(T, [K | Ks]) -> true = ets:insert(T, {K, K}), ets_put_loop(T, Ks);
ets_put_loop(_, []) -> ok.

%% ---------------------------------------------------------------------------
%% Case: put/3 at depth 2 (1,000 keys in turn under one parent, as in the
%% native case) on stores that are watched: 10,000 watches on other
%% subtrees against none, and one watch on the parent (one message per put)
%% against an unwatched put followed by the same message sent by hand. The
%% watcher is the measuring process itself, its queue kept off its heap
%% and emptied after each timed run, so that neither side pays for waking
%% a receiver or for its collections.

-define(WATCH_PUTS, 300000).
-define(OTHER_WATCHES, 10000).

watch() ->
    process_flag(message_queue_data, off_heap),
    N = ?WATCH_PUTS,
    Store = fun() ->
                R = yew_nif:new([{auto_index, 32}]),
                ok = yew_nif:insertr(R, [config]),
                [ok = yew_nif:put(R, [v, I, other], 0) || I <- lists:seq(1, ?OTHER_WATCHES)],
                R
            end,
    Plain = Store(),
    Crowded = Store(),
    [{ok, _} = yew_nif:watch(Crowded, [I, other], []) || I <- lists:seq(1, ?OTHER_WATCHES)],
    Watched = Store(),
    {ok, Ref} = yew_nif:watch(Watched, [config], []),
    Keys = [{I rem 1000} || I <- lists:seq(1, N)],
    Self = self(),
    Timed = fun(F) -> fun() -> {T, _} = timed(F), flush_all(), T end end,
    _ = [(Timed(F))() || F <- [fun() -> put_loop(Plain, Keys) end, fun() -> put_loop(Crowded, Keys) end,
                               fun() -> put_loop(Watched, Keys) end]],   % warm, make the keys
    [{Y1, E1}, {Y2, E2}] =
        interleave_raw([{Timed(fun() -> put_loop(Crowded, Keys) end), Timed(fun() -> put_loop(Plain, Keys) end)},
                        {Timed(fun() -> put_loop(Watched, Keys) end),
                         Timed(fun() -> put_send_loop(Plain, Self, Ref, Keys) end)}]),
    [row("put, 10,000 watches elsewhere vs none", Y1 / N, E1 / N,
         "1,000 keys in turn at depth 2; peer: the same put on an unwatched store"),
     row("put under a watch vs put + erlang:send/2", Y2 / N, E2 / N,
         "1,000 keys in turn at depth 2, watcher the caller; peer: unwatched put, then the message by hand")].

put_send_loop(R, To, Ref, [K | Ks]) ->
    ok = yew_nif:put(R, [K, config], K),
    To ! {yew_watch, Ref, [{set, [K]}]},
    put_send_loop(R, To, Ref, Ks);
put_send_loop(_, _, _, []) -> ok.

flush_all() ->
    receive _ -> flush_all()
    after 0 -> ok
    end.

%% 2M overwrites of one key, each side in a process of its own that ends
%% before the next starts: the bytes the store reports holding at the end,
%% and the resident growth.
overwrites() ->
    Value = fun(I) -> {I, <<"eth0">>, [I, I]} end,
    Y = in_process(fun() ->
                           garbage_collect(),
                           R = yew_nif:new([]),
                           ok = yew_nif:insert(R, [k], Value(0)),
                           Rss0 = rss(),
                           loop(1, ?OVERWRITES, fun(I) -> ok = yew_nif:set(R, [k], Value(I)) end),
                           {yew_nif:memory(R), rss() - Rss0}
                   end),
    E = in_process(fun() ->
                           garbage_collect(),
                           T = ets:new(bench, [set]),
                           true = ets:insert(T, {k, Value(0)}),
                           Rss0 = rss(),
                           loop(1, ?OVERWRITES, fun(I) -> true = ets:insert(T, {k, Value(I)}) end),
                           {ets:info(T, memory) * erlang:system_info(wordsize), rss() - Rss0}
                   end),
    {Y, E}.

in_process(F) ->
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() -> Self ! {self(), F()} end),
    receive {Pid, V} -> receive {'DOWN', Ref, _, _, _} -> V end end.

%% ---------------------------------------------------------------------------
%% Case: memory/1 against resident growth, beside ets:info(T, memory) against
%% the same for ETS. Each store is built in a fresh VM of its own, so that
%% no memory freed by an earlier case is reused and hides the growth.

memory_report() ->
    N = ?FANOUT * ?FANOUT * ?FANOUT,
    {EReported, EGrowth} = probe(ets),
    lists:append(
      [begin
           {Reported, Growth} = probe(Opts),
           [row(io_lib:format("memory/1 / RSS growth, ~s", [opts_label(Opts)]), Reported / Growth,
                EReported / EGrowth, "reported per resident byte; ets: ets:info memory"),
            row(io_lib:format("memory/1 per leaf, ~s", [opts_label(Opts)]), Reported / N, EReported / N,
                "bytes per leaf as reported")]
       end || Opts <- [[{auto_index, 32}], [{auto_index, 32}, {allocator, chunk}], [{allocator, chunk}]]]).

probe(What) ->
    Erl = filename:join([code:root_dir(), "bin", "erl"]),
    Dirs = [filename:dirname(code:which(M)) || M <- [yew_nif, ?MODULE]],
    Arg = lists:flatten(io_lib:format("~w", [What])),
    Cmd = lists:flatten([Erl, " -noshell", [[" -pa ", D] || D <- Dirs],
                         " -eval 'yew_bench:memory_probe(\"", Arg, "\")'"]),
    {ok, Tokens, _} = erl_scan:string(os:cmd(Cmd)),
    {ok, Result} = erl_parse:parse_term(Tokens),
    Result.

%% In the probe VM: builds the 1M-leaf tree and prints {Reported, Growth}.
memory_probe(Arg) ->
    {ok, Tokens, _} = erl_scan:string(Arg ++ "."),
    {ok, What} = erl_parse:parse_term(Tokens),
    Rss0 = rss(),
    Reported = case What of
                   ets -> ets:info(depth3_ets([set]), memory) * erlang:system_info(wordsize);
                   Opts -> yew_nif:memory(depth3_store(Opts))
               end,
    io:format("~w.~n", [{Reported, rss() - Rss0}]),
    halt().

%% Case: memory per stored leaf, each store (and the ETS set) built alone in a
%% fresh VM, so that no memory freed by an earlier case is reused: with and
%% without automatic indexing, for each allocator.

memory_fresh() ->
    EtsRss = memory_in_child(ets),
    [row(io_lib:format("memory/leaf RSS fresh VM ~s", [opts_label(Opts)]), memory_in_child(Opts), EtsRss,
         "bytes per leaf, resident growth, one VM per store vs ETS set")
     || Alloc <- [default, heap, chunk], Index <- [[{auto_index, 32}], []],
        Opts <- [Index ++ [{allocator, Alloc}]]].

memory_in_child(What) ->
    Erl = filename:join([code:root_dir(), "bin", "erl"]),
    Paths = lists:append([[" -pa ", filename:dirname(code:which(M))] || M <- [?MODULE, yew_nif]]),
    Cmd = lists:flatten(io_lib:format("~s -noshell~s -eval 'yew_bench:memory_child(~w), halt().'", [Erl, Paths, What])),
    {ok, [Bytes], _} = io_lib:fread("~f", lists:last(string:lexemes(os:cmd(Cmd), "\n"))),
    Bytes.

%% Prints the resident growth per leaf of one depth-3 store (or ETS set).
-spec memory_child(ets | list()) -> ok.
memory_child(What) ->
    N = ?FANOUT * ?FANOUT * ?FANOUT,
    Rss0 = rss(),
    Built = case What of ets -> depth3_ets([set]); Opts -> depth3_store(Opts) end,
    Rss1 = rss(),
    io:format("~n~.3f~n", [(Rss1 - Rss0) / N]),
    _ = Built,
    ok.

%% ---------------------------------------------------------------------------
%% Case: the floor of a NIF call.

floor() ->
    R = yew_nif:new([]),
    N = 1000000,
    [{Y, E}] = interleave([{fun() -> is_root_loop(R, N) end, fun() -> empty_loop(R, N) end}]),
    [row("floor: is_root/1 vs empty loop", Y / N, E / N, "a NIF that does almost nothing")].

is_root_loop(_, 0) -> ok;
is_root_loop(R, N) -> true = yew_nif:is_root(R), is_root_loop(R, N - 1).

empty_loop(_, 0) -> ok;
empty_loop(R, N) -> true = is_reference(R), empty_loop(R, N - 1).

%% ---------------------------------------------------------------------------
%% Case: ordered searches of an indexed parent (the ordered index): get-next
%% through the store from rows that are there and from keys that are not,
%% random insertion, the child at a position, and the index's memory.

-define(ORDERED_SAMPLE, 20000).

ordered() ->
    {R, _C, T} = snmp_table(?ROWS),
    Present = [row_key(rand:uniform(?ROWS)) || _ <- lists:seq(1, ?ORDERED_SAMPLE)],
    %% {I, <<"nam">>} sorts just before row I in both orders: not a row.
    Missing = [{rand:uniform(?ROWS), <<"nam">>} || _ <- lists:seq(1, ?ORDERED_SAMPLE)],
    [{Yp, Ep}, {Ym, Em}] =
        interleave([{fun() -> root_next(R, Present) end, fun() -> ets_next(T, Present) end},
                    {fun() -> root_next(R, Missing) end, fun() -> ets_next(T, Missing) end}]),
    ok = yew_nif:delete(R, []),
    ets:delete(T),
    M = ?ORDERED_SAMPLE,
    Walk = [row("get-next via store root, random rows (100k)", Yp / M, Ep / M,
                "from random rows: next/2 vs ets:next/2, snmp order"),
            row("get-next via store root, random missing keys (100k)", Ym / M, Em / M,
                "from random keys between rows")],
    Walk ++ ordered_inserts(?RANDOM_INSERTS, "20k") ++ ordered_inserts(?INSERTS, "1M")
        ++ child_at_middle() ++ ordered_memory().

ordered_inserts(N, Label) ->
    Keys = shuffle(lists:seq(1, N)),
    Y = fun() ->
            R = yew_nif:new([]),
            ok = yew_nif:insert(R, [p]),
            ok = yew_nif:create_index(R, [p], []),
            {Ns, ok} = timed(fun() -> yew_insert_list(R, Keys) end),
            ok = yew_nif:delete(R, []),
            Ns
        end,
    [{Yt, Et}] = interleave_raw([{Y, ets_random_inserts(Keys)}]),
    [row("insert " ++ Label ++ " random, indexed parent", Yt / N, Et / N, "vs ets:insert/2 into an ordered_set")].

%% child/3 at the middle: 1M children against 1k, both indexed; the ratio
%% shows the growth (logarithmic: the ring would make it 1000).
child_at_middle() ->
    Build = fun(N) ->
                R = yew_nif:new([]),
                ok = yew_nif:insert(R, [p]),
                ok = yew_nif:create_index(R, [p], []),
                loop(1, N, fun(I) -> ok = yew_nif:insert(R, [I, p]) end),
                R
            end,
    Big = Build(?INSERTS),
    Small = Build(1000),
    Calls = 100000,
    [{Yb, Ys}] = interleave([{fun() -> child_loop(Big, ?INSERTS div 2, Calls) end,
                              fun() -> child_loop(Small, 500, Calls) end}]),
    ok = yew_nif:delete(Big, []),
    [row("child/3 at the middle, 1M vs 1k children", Yb / Calls, Ys / Calls, "peer: the same call at 1k children")].

child_loop(_, _, 0) -> ok;
child_loop(R, Mid, N) -> {ok, _} = yew_nif:child(R, [p], Mid), child_loop(R, Mid, N - 1).

%% Memory of 1M children under one parent with an index, kept in order term
%% (hash and ordered index) against order none (hash index only), keys
%% inserted in random order: the difference is the ordered index. Counted as
%% the runtime's allocated system memory, which holds what the library takes
%% with enif_alloc (resident memory does not fall back when a store goes, so
%% two stores built one after the other cannot be told apart by it). Its
%% peer is 16 bytes, the budget per child.
ordered_memory() ->
    N = ?INSERTS,
    Keys = shuffle(lists:seq(1, N)),
    Grow = fun(Order) ->
               M0 = erlang:memory(system),
               R = yew_nif:new([]),
               ok = yew_nif:insert(R, [p]),
               ok = yew_nif:set_meta(R, [p], Order, sort_order),
               ok = yew_nif:create_index(R, [p], []),
               yew_insert_list(R, Keys),
               {R, erlang:memory(system) - M0}
           end,
    {R1, None} = Grow(none),
    {R2, Term} = Grow(term),
    [ok = yew_nif:delete(R, []) || R <- [R1, R2]],
    [row("memory/child of the ordered index (1M random)", (Term - None) / N, 16,
         "allocated, term minus none parent; peer: 16 bytes")].

%% ---------------------------------------------------------------------------
%% Case: files. save/2 + load/1 of the 1M-leaf tree at depth 3 against
%% ets:tab2file/2 + ets:file2tab/1 of the same {{A, B, C}, Value} objects
%% in a set (ETS's fastest table type for these calls); neither side syncs
%% ({sync, false}, tab2file's default), so both measure their own work, not
%% the disk's. Then the sizes of the two files, the load of 10M leaves
%% against building the same store by inserts in key order, and how far
%% the resident memory peaks above the store (or table) while it is saved.

files() ->
    Dir = filename:join("/tmp", "yew_bench_files_" ++ os:getpid()),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    YF = filename:join(Dir, "tree.yew"),
    EF = filename:join(Dir, "tree.ets"),
    try
        R = depth3_store([{auto_index, 32}]),
        T = depth3_ets([set]),
        N = ?FANOUT * ?FANOUT * ?FANOUT,
        {YewPeak, EtsPeak} = {save_peak(fun() -> ok = yew_nif:save(R, YF, [{sync, false}]) end),
                              save_peak(fun() -> ok = ets:tab2file(T, EF) end)},
        Rounds = [begin
                      garbage_collect(),
                      {Ys, ok} = timed(fun() -> ok = yew_nif:save(R, YF, [{sync, false}]) end),
                      {Yl, {ok, L}} = timed(fun() -> yew_nif:load(YF) end),
                      ok = yew_nif:delete(L, []),
                      garbage_collect(),
                      {Es, ok} = timed(fun() -> ets:tab2file(T, EF) end),
                      {El, {ok, T2}} = timed(fun() -> ets:file2tab(EF) end),
                      ets:delete(T2),
                      {Ys, Yl, Es, El}
                  end || _ <- lists:seq(1, ?FILE_ROUNDS)],
        [Ys, Yl, Es, El] = [median([element(I, X) || X <- Rounds]) || I <- [1, 2, 3, 4]],
        YewSize = filelib:file_size(YF),
        EtsSize = filelib:file_size(EF),
        ets:delete(T),
        ok = yew_nif:delete(R, []),
        [row("save+load 1M leaves depth 3 vs tab2file+file2tab", (Ys + Yl) / N, (Es + El) / N,
             "ns per leaf, whole store; set; no sync either side"),
         row("save 1M leaves vs tab2file", Ys / N, Es / N, "ns per leaf"),
         row("load 1M leaves vs file2tab", Yl / N, El / N, "ns per leaf, indexes built"),
         row("file size 1M leaves vs tab2file", YewSize / N, EtsSize / N, "bytes per leaf"),
         row("memory peak during save, MB above the data", YewPeak / 1.0e6, EtsPeak / 1.0e6,
             "resident set peak minus before; 1M leaves")]
            ++ big_load(Dir)
    after
        _ = [file:delete(F) || F <- filelib:wildcard(filename:join(Dir, "*"))],
        file:del_dir(Dir)
    end.

%% The load of 10M leaves at depth 3 against the same store built by
%% inserts in key order. The ETS column is the insert side here.
big_load(Dir) ->
    {FA, FB, FC} = ?BIG_LOAD,
    N = FA * FB * FC,
    File = filename:join(Dir, "big.yew"),
    Build = fun() ->
                R = yew_nif:new([{auto_index, 32}]),
                loop(1, FA, fun(A) ->
                    ok = yew_nif:insert(R, [A]),
                    loop(1, FB, fun(B) ->
                        ok = yew_nif:insert(R, [B, A]),
                        loop(1, FC, fun(C) -> ok = yew_nif:insert(R, [C, B, A], C) end)
                    end)
                end),
                R
            end,
    R0 = Build(),
    ok = yew_nif:save(R0, File, [{sync, false}]),
    ok = yew_nif:delete(R0, []),
    Rounds = [begin
                  garbage_collect(),
                  {Tl, {ok, L}} = timed(fun() -> yew_nif:load(File) end),
                  ok = yew_nif:delete(L, []),
                  garbage_collect(),
                  {Ti, R} = timed(Build),
                  ok = yew_nif:delete(R, []),
                  {Tl, Ti}
              end || _ <- lists:seq(1, ?FILE_ROUNDS)],
    [row(io_lib:format("load ~pM leaves vs inserts in key order", [N div 1000000]),
         median([L || {L, _} <- Rounds]) / N, median([I || {_, I} <- Rounds]) / N,
         "ns per leaf; ets column: yew built by insert/3, {auto_index,32}")].

%% How far the resident set rises above its level before F while F runs:
%% the kernel's peak is reset first (clear_refs), then read after.
save_peak(F) ->
    garbage_collect(),
    ok = file:write_file("/proc/self/clear_refs", <<"5">>),
    Before = rss(),
    F(),
    peak_rss() - Before.


%% ---------------------------------------------------------------------------
%% Timing helpers.

%% Each pair is {YewFun, EtsFun} whose run is timed here; returns the median
%% nanoseconds of each side.
interleave(Pairs) ->
    interleave_raw([{fun() -> element(1, timed(A)) end, fun() -> element(1, timed(B)) end} || {A, B} <- Pairs]).

%% As interleave/1, but each fun returns its own elapsed nanoseconds.
interleave_raw(Pairs) ->
    Runs = [[begin
                 garbage_collect(),
                 Ya = A(),
                 garbage_collect(),
                 Eb = B(),
                 {Ya, Eb}
             end || {A, B} <- Pairs] || _ <- lists:seq(1, ?ROUNDS)],
    PerPair = transpose(Runs),
    [{median([Y || {Y, _} <- Rs]), median([E || {_, E} <- Rs])} || Rs <- PerPair].

timed(F) ->
    T0 = erlang:monotonic_time(nanosecond),
    V = F(),
    {erlang:monotonic_time(nanosecond) - T0, V}.

transpose([[] | _]) -> [];
transpose(Ls) -> [[hd(L) || L <- Ls] | transpose([tl(L) || L <- Ls])].

median(L) -> lists:nth((length(L) + 1) div 2, lists:sort(L)).

loop(I, N, _) when I > N -> ok;
loop(I, N, F) -> F(I), loop(I + 1, N, F).

shuffle(L) -> [X || {_, X} <- lists:sort([{rand:uniform(), X} || X <- L])].

row(Name, Y, E, Note) -> {lists:flatten(Name), Y, E, Y / E, Note}.

%% ---------------------------------------------------------------------------
%% Output.

print_table(Rows) ->
    io:format("~n~-46s ~12s ~12s ~8s  ~s~n", ["case", "yew", "ets", "yew/ets", "note"]),
    [io:format("~-46s ~12.1f ~12.1f ~8.2f  ~s~n", [N, float(Y), float(E), float(Ra), No])
     || {N, Y, E, Ra, No} <- Rows],
    io:format("(time rows: ns per operation; memory rows: bytes per leaf)~n"),
    ok.

write_csv(Rows) ->
    Dir = filename:join(filename:dirname(filename:dirname(code:which(?MODULE))), "../bench"),
    File = case filelib:is_dir("bench") of true -> "bench/results.csv"; false -> filename:join(Dir, "results.csv") end,
    Lines = ["case,yew,ets,ratio,note\n" |
             [io_lib:format("\"~s\",~.1f,~.1f,~.3f,\"~s\"~n", [N, float(Y), float(E), float(Ra), No])
              || {N, Y, E, Ra, No} <- Rows]],
    ok = file:write_file(File, Lines),
    io:format("written ~s~n", [File]).
