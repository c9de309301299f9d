%% A loop that creates, fills, indexes, navigates and drops stores of every
%% allocator, for leak checks: resident memory must stay flat, and under
%% LeakSanitizer nothing the library allocated may be left behind.
-module(yew_leak).

-export([rounds/1, rss_kb/0, main/1]).

%% Runs N rounds; each round makes and drops one store of each allocator.
rounds(0) -> ok;
rounds(N) ->
    [cycle(Opts) || Opts <- [[], [{allocator, heap}, {auto_index, 32}],
                             [{allocator, chunk}, {auto_index, 32}, {default_term, {d, "x"}}]]],
    %% Dropped stores and cursors are freed when this process's heap is
    %% collected.
    true = erlang:garbage_collect(),
    rounds(N - 1).

cycle(Opts) ->
    S = yew_nif:new(Opts),
    [ok = yew_nif:insert(S, [K], {K, <<"value">>, [K]}) || K <- lists:seq(1, 60)],
    [ok = yew_nif:insertr(S, [x, {t, I}, I]) || I <- lists:seq(1, 60, 3)],
    ok = yew_nif:create_index(S, [1], []),
    ok = yew_nif:create_index(S, [4], []),
    ok = yew_nif:set_meta(S, [7], snmp, sort_order),
    ok = yew_nif:set_meta(S, [10], none, sort_order),
    ok = yew_nif:set_element(S, [2], 2, <<"changed">>),
    ok = yew_nif:set(S, [3], lists:seq(1, 20)),
    C = yew_nif:cursor(S),
    {ok, 1} = yew_nif:child(C, 0),
    {ok, 2} = yew_nif:next(C),
    D = yew_nif:cursor(C),
    ok = yew_nif:cursor_path(D, [x, {t, 4}, 4]),
    _ = yew_nif:to_term(S),
    _ = yew_nif:info(D),
    [ok = yew_nif:delete(S, [K]) || K <- lists:seq(20, 60, 2)],
    ok = yew_nif:gc(S),
    [ok = yew_nif:delete(S, [K]) || K <- lists:seq(11, 59, 2)],   % drops the automatic index of the top node
    case erlang:phash2(Opts) rem 2 of
        0 -> ok = yew_nif:delete(S, []);
        _ -> ok
    end,
    ok.

rss_kb() ->
    {ok, Status} = file:read_file("/proc/self/status"),
    [Line] = [L || L <- binary:split(Status, <<"\n">>, [global]), binary:match(L, <<"VmRSS:">>) =/= nomatch],
    [_, Kb | _] = binary:split(Line, [<<" ">>, <<"\t">>], [global, trim_all]),
    binary_to_integer(Kb).

%% make test-lsan: the loop, then a marker line for the checking script.
main([N]) ->
    ok = rounds(list_to_integer(N)),
    io:format("leak loop: ~s rounds done~n", [N]),
    halt(0).
