%% Benchmarks of yew_mnesia against plain mnesia on a cluster of three peer
%% nodes on this machine (disc_copies on all three, a mirror on every node).
%%
%% - replicated puts: yew_mnesia:put/3 against mnesia:transaction/1 writing
%%   the same records to a second table of the same layout (which has no
%%   mirror);
%% - local reads: yew_nif:lookup/2 on yew_mnesia:store/1 of the local mirror
%%   against mnesia:dirty_read/2 of the same records on the same node;
%% - torn snapshots: while the first node runs transactions that each set
%%   ?TX_ROWS rows and their parent to the transaction's number, readers on
%%   the second node read the rows again and again in one call, from the
%%   mirror (yew_nif:to_term/2) and from mnesia's copy there
%%   (mnesia:dirty_select/2), and count the snapshots that hold more than
%%   one number; torn snapshots per 1000 reads;
%% - lag after a burst: ?BURST transactions of ?TX_ROWS rows from ?WRITERS
%%   processes at once on the first node; from the moment the last returns,
%%   the time until the mirror shows every writer's last transaction,
%%   against the time until mnesia's copy does, on the first node and on
%%   the second.
%%
%% Both sides run interleaved over ?ROUNDS rounds (the torn snapshots side
%% by side); the median of each is kept. The table goes to standard output and as CSV to
%% _build/mnesia_results.csv.
-module(yew_mnesia_bench).
-export([main/0]).

-include("../src/yew_mnesia.hrl").

-define(ROUNDS, 5).
-define(PUTS, 2000).        % puts per round and side
-define(ROWS, 10000).       % rows read from
-define(READS, 200000).     % reads per round and side
-define(TX_ROWS, 8).        % rows per transaction
-define(TXS, 1000).         % transactions per round while the readers read
-define(BURST, 4000).       % transactions of a burst
-define(WRITERS, 8).        % processes that write a burst at once

main() ->
    C = yew_cluster:start("yewbench", 3),
    try
        [A, B, _] = Nodes = yew_cluster:members(C),
        Yew = yew_bench_tree, Plain = yew_bench_plain,
        [ok = erpc:call(A, yew_mnesia, create_table, [T, [{disc_copies, Nodes}]]) || T <- [Yew, Plain]],
        [{ok, _} = erpc:call(X, yew_mnesia, mirror, [Yew]) || X <- Nodes],
        io:format("yew_mnesia benchmark: 3 nodes, disc_copies on all, OTP ~s, ~p rounds, median per side~n",
                  [erlang:system_info(otp_release), ?ROUNDS]),
        Puts = erpc:call(A, fun() -> puts(Yew, Plain) end, infinity),
        [ok = erpc:call(X, yew_mnesia, sync, [Yew]) || X <- Nodes],
        Reads = erpc:call(B, fun() -> reads(Yew) end, infinity),
        Tx = yew_bench_tx,
        ok = erpc:call(A, yew_mnesia, create_table, [Tx, [{disc_copies, Nodes}]]),
        [{ok, _} = erpc:call(X, yew_mnesia, mirror, [Tx]) || X <- Nodes],
        {Torn, Counts} = torn(A, B, Tx),
        [LagA, LagB] = [erpc:call(X, fun() -> lags(A, Tx) end, infinity) || X <- [A, B]],
        Rows = [row("replicated put vs mnesia:transaction write", Puts, "3 disc_copies, mirrors on all nodes, ns per put"),
                row("mirror lookup vs mnesia:dirty_read, same node", Reads, "store/1 fetched for every read, ns per read"),
                row("torn snapshots: mirror vs dirty_select", Torn,
                    io_lib:format("per 1000 reads of ~p rows on another node while transactions write them; "
                                  "torn/reads: mirror ~p/~p, dirty_select ~p/~p", [?TX_ROWS + 1 | Counts])),
                row("burst lag, writers' node: mirror vs copy", LagA,
                    io_lib:format("us from the end of a burst of ~p transactions of ~p rows by ~p writers until "
                                  "the same node shows it", [?BURST, ?TX_ROWS, ?WRITERS])),
                row("burst lag, other node: mirror vs copy", LagB, "the same, shown on another node")],
        print(Rows),
        write_csv(Rows)
    after
        yew_cluster:stop(C)
    end.

%% Fresh keys in every round: a put creates its node.
puts(Yew, Plain) ->
    ok = yew_mnesia:put(Yew, [rows], rows),
    {atomic, ok} = mnesia:transaction(fun() -> mnesia:write(Plain, #yew_node{path = [rows], value = {value, rows}}, write) end),
    Times = [begin
                 Keys = lists:seq(Round * ?PUTS + 1, (Round + 1) * ?PUTS),
                 Y = timed(fun() -> [ok = yew_mnesia:put(Yew, [I, rows], I) || I <- Keys] end),
                 P = timed(fun() -> [{atomic, ok} = mnesia:transaction(fun() -> plain_write(Plain, I) end) || I <- Keys] end),
                 {Y / ?PUTS, P / ?PUTS}
             end || Round <- lists:seq(0, ?ROUNDS - 1)],
    medians(Times).

plain_write(Plain, I) ->
    mnesia:write(Plain, #yew_node{path = [rows, I], value = {value, I}}, write).

%% Readers on B read the rows of Tx from the mirror and from mnesia's copy
%% while A writes ?TXS transactions, ?ROUNDS times: torn snapshots per 1000
%% reads, and the counts summed over the rounds.
torn(A, B, Tx) ->
    Rounds = [begin
                  Readers = [spawn_reader(B, Tx, How) || How <- [mirror, table]],
                  ok = erpc:call(A, fun() -> [ok = yew_mnesia:batch(Tx, tx_ops(I)) || I <- lists:seq(1, ?TXS)], ok end,
                                 infinity),
                  [begin R ! stop, receive {R, Counts} -> Counts end end || R <- Readers]
              end || _ <- lists:seq(1, ?ROUNDS)],
    [{MT, MN}, {TT, TN}] = [lists:foldl(fun({T, N}, {T0, N0}) -> {T0 + T, N0 + N} end, {0, 0}, Side)
                            || Side <- [[M || [M, _] <- Rounds], [T || [_, T] <- Rounds]]],
    {medians([{1000 * MT1 / max(1, MN1), 1000 * TT1 / max(1, TN1)} || [{MT1, MN1}, {TT1, TN1}] <- Rounds]),
     [MT, MN, TT, TN]}.

tx_ops(I) ->
    [{put, [tx], I} | [{put, [J, tx], I} || J <- lists:seq(1, ?TX_ROWS)]].

spawn_reader(Node, Tx, How) ->
    Self = self(),
    R = spawn(Node, fun() -> Self ! {self(), read_until_stop(Tx, How, 0, 0)} end),
    R.

read_until_stop(Tx, How, Torn, N) ->
    receive
        stop -> {Torn, N}
    after 0 ->
        Values = snapshot(Tx, How),
        Whole = length(Values) =/= ?TX_ROWS + 1 orelse length(lists:usort(Values)) =:= 1,
        read_until_stop(Tx, How, case Whole of true -> Torn; false -> Torn + 1 end, N + 1)
    end.

%% The values of [tx] and the rows below it, [] before the first write.
snapshot(Tx, mirror) ->
    case yew_nif:to_term(yew_mnesia:store(Tx), [tx]) of
        {tx, [], Rows, V} -> [V | [R || {_, [], [], R} <- Rows]];
        _ -> []
    end;
snapshot(Tx, table) ->
    [V || #yew_node{value = {value, V}} <- mnesia:dirty_select(Tx, [{#yew_node{path = [tx | '_'], _ = '_'}, [], ['$_']}])].

%% On the calling node: per round, a burst of ?BURST transactions from ?WRITERS processes
%% on A at once, each setting the ?TX_ROWS rows under its own parent
%% [W, burst]; from the end of the burst, the microseconds until the
%% mirror here and until mnesia's copy here show every writer's last
%% transaction (mnesia's copy usually at the first look).
lags(A, Tx) ->
    PerWriter = ?BURST div ?WRITERS,
    Times = [begin
                 ok = erpc:call(A, fun() -> burst(Tx, Round, PerWriter) end, infinity),
                 T0 = erlang:monotonic_time(nanosecond),
                 shown(Tx, Round * PerWriter, T0, undefined, undefined)
             end || Round <- lists:seq(1, ?ROUNDS)],
    medians(Times).

burst(Tx, Round, PerWriter) ->
    Self = self(),
    Writers = [spawn_link(fun() ->
                                  [ok = yew_mnesia:batch(Tx, [{put, [J, W, burst], I} || J <- lists:seq(1, ?TX_ROWS)])
                                   || I <- lists:seq((Round - 1) * PerWriter + 1, Round * PerWriter)],
                                  Self ! {self(), done}
                          end) || W <- lists:seq(1, ?WRITERS)],
    [receive {W, done} -> ok end || W <- Writers],
    ok.

shown(_, _, _, M, T) when M =/= undefined, T =/= undefined ->
    {M, T};
shown(Tx, Last, T0, M, T) ->
    Now = (erlang:monotonic_time(nanosecond) - T0) / 1.0e3,
    M1 = case M =:= undefined andalso
             lists:all(fun(W) -> yew_nif:lookup(yew_mnesia:store(Tx), [?TX_ROWS, W, burst]) =:= {ok, Last} end,
                       lists:seq(1, ?WRITERS)) of
             true -> Now;
             false -> M
         end,
    T1 = case T =:= undefined andalso
             lists:all(fun(W) -> mnesia:dirty_read(Tx, [burst, W, ?TX_ROWS]) =:= [#yew_node{path = [burst, W, ?TX_ROWS], value = {value, Last}}] end,
                       lists:seq(1, ?WRITERS)) of
             true -> Now;
             false -> T
         end,
    shown(Tx, Last, T0, M1, T1).

%% Rows 1..?ROWS written by puts/2 exist in both tables.
reads(Yew) ->
    Keys = [rand:uniform(?ROWS) || _ <- lists:seq(1, ?READS)],
    Times = [begin
                 Y = timed(fun() -> yew_reads(Yew, Keys) end),
                 D = timed(fun() -> dirty_reads(Yew, Keys) end),
                 {Y / ?READS, D / ?READS}
             end || _ <- lists:seq(1, ?ROUNDS)],
    medians(Times).

yew_reads(T, [I | Is]) -> {ok, I} = yew_nif:lookup(yew_mnesia:store(T), [I, rows]), yew_reads(T, Is);
yew_reads(_, []) -> ok.

dirty_reads(T, [I | Is]) -> [#yew_node{value = {value, I}}] = mnesia:dirty_read(T, [rows, I]), dirty_reads(T, Is);
dirty_reads(_, []) -> ok.

timed(F) ->
    T0 = erlang:monotonic_time(nanosecond),
    _ = F(),
    erlang:monotonic_time(nanosecond) - T0.

medians(Pairs) ->
    {median([Y || {Y, _} <- Pairs]), median([P || {_, P} <- Pairs])}.

median(L) -> lists:nth((length(L) + 1) div 2, lists:sort(L)).

row(Name, {Y, P}, Note) -> {Name, Y, P, Y / max(P, 1.0e-9), lists:flatten(Note)}.

print(Rows) ->
    io:format("~n~-46s ~12s ~12s ~8s  ~s~n", ["case", "yew", "mnesia", "yew/mnesia", "note"]),
    [io:format("~-46s ~12.1f ~12.1f ~8.2f  ~s~n", [N, float(Y), float(P), float(R), No]) || {N, Y, P, R, No} <- Rows],
    ok.

write_csv(Rows) ->
    File = "_build/mnesia_results.csv",
    Lines = ["case,yew,mnesia,ratio,note\n" |
             [io_lib:format("\"~s\",~.1f,~.1f,~.3f,\"~s\"~n", [N, float(Y), float(P), float(R), No])
              || {N, Y, P, R, No} <- Rows]],
    ok = file:write_file(File, Lines),
    io:format("written ~s~n", [File]).
