%% A short tour of yew against the real VM: a small routing table held in a
%% store, read back by path, walked through a cursor, inspected and timed.
-module(yew_demo).
-export([main/0]).

-define(ROUTERS, 20).
-define(ROUTES, 150).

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

    io:format("~n== Timing ~b random lookups at depth 3 ==~n", [100000]),
    time_lookups(R, 100000),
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

time_lookups(R, Count) ->
    Paths = [[{route, rand:uniform(?ROUTES)}, routes, {router, rand:uniform(?ROUTERS)}]
             || _ <- lists:seq(1, Count)],
    {Micros, ok} = timer:tc(fun() -> lists:foreach(fun(P) -> {ok, _} = yew_nif:lookup(R, P) end, Paths) end),
    io:format("yew: ~b lookups in ~.1f ms, ~b ns per lookup~n",
              [Count, Micros / 1000, round(Micros * 1000 / Count)]),
    %% The same data in an ETS set, for comparison in the same run.
    T = ets:new(routes, [set]),
    [ets:insert(T, {{N, I}, yew_nif:lookup_value(R, [{route, I}, routes, {router, N}])})
     || N <- lists:seq(1, ?ROUTERS), I <- lists:seq(1, ?ROUTES)],
    Keys = [{N, I} || [{route, I}, routes, {router, N}] <- Paths],
    {EtsMicros, ok} = timer:tc(fun() -> lists:foreach(fun(K) -> [_] = ets:lookup(T, K) end, Keys) end),
    io:format("ets: ~b lookups in ~.1f ms, ~b ns per lookup~n",
              [Count, EtsMicros / 1000, round(EtsMicros * 1000 / Count)]).
