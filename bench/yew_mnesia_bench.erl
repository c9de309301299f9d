%% Benchmarks of yew_mnesia against plain mnesia on a cluster of three peer
%% nodes on this machine (disc_copies on all three, a mirror on every node).
%%
%% - replicated puts: yew_mnesia:put/3 against mnesia:transaction/1 writing
%%   the same records to a second table of the same layout (which has no
%%   mirror);
%% - local reads: yew_nif:lookup/2 on yew_mnesia:store/1 of the local mirror
%%   against mnesia:dirty_read/2 of the same records on the same node.
%%
%% Both sides run interleaved over ?ROUNDS rounds; the median of each is
%% kept. The table goes to standard output and as CSV to
%% _build/mnesia_results.csv.
-module(yew_mnesia_bench).
-export([main/0]).

-include("../src/yew_mnesia.hrl").

-define(ROUNDS, 5).
-define(PUTS, 2000).        % puts per round and side
-define(ROWS, 10000).       % rows read from
-define(READS, 200000).     % reads per round and side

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
        Rows = [row("replicated put vs mnesia:transaction write", Puts, "3 disc_copies, mirrors on all nodes, ns per put"),
                row("mirror lookup vs mnesia:dirty_read, same node", Reads, "store/1 fetched for every read, ns per read")],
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

row(Name, {Y, P}, Note) -> {Name, Y, P, Y / P, Note}.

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
