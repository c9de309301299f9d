%% A short tour of yew against the real VM: a small routing table held in a
%% store, read back by path, walked through a cursor, inspected and timed.
-module(yew_demo).
-export([main/0]).

-define(ROUTERS, 20).
-define(ROUTES, 150).
-define(ROUNDS, 7).

main() ->
    R = yew_nif:new([{auto_index, 32}, {default_term, unset}]),
    io:format("~n== Building a routing tree: ~b routers x ~b routes ==~n", [?ROUTERS, ?ROUTES]),
    build(R),
    Info = yew_nif:info(R),
    io:format("nodes: ~b, heap words: ~b~n",
              [proplists:get_value(node_count, Info), proplists:get_value(heap_size, Info)]),

    io:format("~n== Reading back by path (deepest key first) ==~n"),
    Route = [{route, 42}, routes, {router, 7}],
    io:format("lookup(~p)~n  -> ~p~n", [Route, yew_nif:lookup(R, Route)]),
    io:format("lookup_element(.., 2) (next hop) -> ~p~n", [yew_nif:lookup_element(R, Route, 2)]),
    io:format("children of {router, 7}: ~p~n", [yew_nif:children(R, [{router, 7}])]),
    io:format("num_children of its routes: ~p~n", [yew_nif:num_children(R, [routes, {router, 7}])]),
    io:format("lookup of a missing route -> ~p~n", [yew_nif:lookup(R, [{route, 999}, routes, {router, 7}])]),

    io:format("~n== A get-next walk through a cursor (the first routes of router 3) ==~n"),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [routes, {router, 3}]),
    walk(C, {route, 0}, 5),

    io:format("~n== info/1 ==~n~p~n", [yew_nif:info(R)]),

    io:format("~n== Part of to_term/2 (router 1's config) ==~n~p~n",
              [yew_nif:to_term(R, [config, {router, 1}])]),

    save_and_load(R),

    io:format("~n== Timing random point lookups at depth 3 against ETS ==~n"),
    time_lookups(R, 100000),
    ok.

%% The store written to a file and read back as a new store, then router 1
%% read back into a subtree of the first; and what a damaged file gives.
save_and_load(R) ->
    File = filename:join("/tmp", "yew_demo_" ++ os:getpid() ++ ".store"),
    io:format("~n== save/2 and load/1 ==~n"),
    ok = yew_nif:save(R, File),
    io:format("save(R, ~p) -> ok, ~b bytes~n", [File, filelib:file_size(File)]),
    {ok, R2} = yew_nif:load(File),
    io:format("load(~p) -> {ok, R2}; same tree: ~p, same info counters: ~p~n",
              [File, yew_nif:to_term(R2) =:= yew_nif:to_term(R),
               [proplists:get_value(K, yew_nif:info(R2)) || K <- [node_count, heap_size]] =:=
                   [proplists:get_value(K, yew_nif:info(R)) || K <- [node_count, heap_size]]]),
    io:format("lookup(R2, [mtu, config, {router, 7}]) -> ~p~n", [yew_nif:lookup(R2, [mtu, config, {router, 7}])]),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [{router, 1}]),
    Part = File ++ ".router1",
    ok = yew_nif:save(C, Part),
    ok = yew_nif:load(Part, [{into, R2, [{router, 1000}]}]),
    io:format("router 1 saved through a cursor, loaded as {router, 1000} of R2: ~p routes~n",
              [yew_nif:num_children(R2, [routes, {router, 1000}])]),
    {ok, Bin} = file:read_file(File),
    <<Head:100/binary, X, Tail/binary>> = Bin,
    ok = file:write_file(File, <<Head/binary, (X bxor 1), Tail/binary>>),
    io:format("the file with one bit flipped at byte 100 -> ~p~n", [yew_nif:load(File)]),
    ok = file:write_file(File, binary:part(Bin, 0, byte_size(Bin) div 2)),
    io:format("the file cut in half -> ~p~n", [yew_nif:load(File)]),
    [ok = file:delete(F) || F <- [File, Part]],
    ok.

build(R) ->
    [begin
         ok = yew_nif:insert(R, [{router, N}], #{name => iolist_to_binary(io_lib:format("r~b", [N]))}),
         ok = yew_nif:insert(R, [config, {router, N}]),
         ok = yew_nif:insert(R, [mtu, config, {router, N}], 1500),
         ok = yew_nif:insert(R, [vendor, config, {router, N}], <<"acme">>),
         ok = yew_nif:insert(R, [routes, {router, N}]),
         [ok = yew_nif:insert(R, [{route, I}, routes, {router, N}],
                              {{10, N, I div 256, I rem 256}, {192, 168, N, 1}, I rem 7})
          || I <- lists:seq(1, ?ROUTES)]
     end || N <- lists:seq(1, ?ROUTERS)],
    ok.

walk(_C, _Key, 0) ->
    ok;
walk(C, Key, N) ->
    case yew_nif:next(C, [Key]) of
        {ok, Next} ->
            {ok, Value} = yew_nif:lookup(C, [Next]),
            io:format("  next after ~p -> ~p = ~p~n", [Key, Next, Value]),
            walk(C, Next, N - 1);
        Other ->
            io:format("  end of table: ~p~n", [Other])
    end.

%% Point lookups of random routes, timed against ETS honestly: both sides
%% look up the same keys in the same order, in loops of the same shape,
%% after an untimed warm-up pass each, in ROUNDS interleaved rounds (yew,
%% ETS, yew, ETS ...) of which the median of each side is printed. The ETS
%% side is a set keyed {Router, Route}: the fastest table type for point
%% lookups.
time_lookups(R, Count) ->
    Picks = [{rand:uniform(?ROUTERS), rand:uniform(?ROUTES)} || _ <- lists:seq(1, Count)],
    Paths = [[{route, I}, routes, {router, N}] || {N, I} <- Picks],
    T = ets:new(routes, [set]),
    [true = ets:insert(T, {{N, I}, yew_nif:lookup_value(R, [{route, I}, routes, {router, N}])})
     || N <- lists:seq(1, ?ROUTERS), I <- lists:seq(1, ?ROUTES)],
    Yew = fun() -> yew_lookups(R, Paths) end,
    Ets = fun() -> ets_lookups(T, Picks) end,
    _ = {Yew(), Ets()},
    Runs = [{timed(Yew), timed(Ets)} || _ <- lists:seq(1, ?ROUNDS)],
    YewNs = median([Y || {Y, _} <- Runs]) / Count,
    EtsNs = median([E || {_, E} <- Runs]) / Count,
    io:format("the same ~b random routes on both sides, median of ~b interleaved rounds after a warm-up,~n"
              "~p cores, ~b schedulers:~n",
              [Count, ?ROUNDS, erlang:system_info(logical_processors_available), erlang:system_info(schedulers_online)]),
    io:format("  yew lookup/2 at depth 3 ({auto_index, 32}): ~6.1f ns per lookup~n", [YewNs]),
    io:format("  ets:lookup/2 in a set keyed {Router, Route}:  ~6.1f ns per lookup~n", [EtsNs]),
    io:format("  yew/ets: ~.2f~n", [YewNs / EtsNs]).

yew_lookups(R, [P | Ps]) -> {ok, _} = yew_nif:lookup(R, P), yew_lookups(R, Ps);
yew_lookups(_, []) -> ok.

ets_lookups(T, [K | Ks]) -> [_] = ets:lookup(T, K), ets_lookups(T, Ks);
ets_lookups(_, []) -> ok.

timed(F) ->
    T0 = erlang:monotonic_time(nanosecond),
    ok = F(),
    erlang:monotonic_time(nanosecond) - T0.

median(L) -> lists:nth((length(L) + 1) div 2, lists:sort(L)).
