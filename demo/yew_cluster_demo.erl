%% make cluster-demo: a tree in a mnesia table replicated on three nodes of
%% this machine, with a yew mirror on each. Every node starts the yew
%% application at boot, before mnesia runs, with `{mirrors, [hosts]}' in its
%% environment: the mirrors wait for mnesia and the table and start
%% themselves. Writes on the first node, walks the table through a cursor
%% on the second, halts the third, writes on, starts it again and shows
%% that its mirror came back by itself and has caught up.
-module(yew_cluster_demo).
-export([main/0]).

main() ->
    Args = ["-yew", "mirrors", "[hosts]", "-eval", "{ok, _} = application:ensure_all_started(yew)"],
    C0 = yew_cluster:start("yewdemo", 3, Args),
    try
        [A, B, D] = Nodes = yew_cluster:members(C0),
        say("three nodes on 127.0.0.1: ~p, each started with -yew mirrors \"[hosts]\"", [Nodes]),
        ok = erpc:call(A, yew_mnesia, create_table, [hosts, [{disc_copies, Nodes}]]),
        [ok = erpc:call(X, yew_mnesia, sync, [hosts]) || X <- Nodes],
        say("table hosts: disc_copies on all three; the mirror on each started by itself", []),

        ok = erpc:call(A, yew_mnesia, batch, [hosts, [{put, [table], #{}}, {set_meta, [table], {sort_order, snmp}}]]),
        Rows = [{{<<"web">>, 443}, https}, {{<<"db">>, 5432}, postgres}, {{<<"web">>, 80}, http},
                {{<<"a">>, 7}, echo}],
        [ok = erpc:call(A, yew_mnesia, put, [hosts, [K, table], V]) || {K, V} <- Rows],
        say("~s wrote ~p rows under table (snmp order)", [A, length(Rows)]),

        say("~s walks its mirror with a cursor and get-next:", [B]),
        ok = erpc:call(B, yew_mnesia, sync, [hosts]),
        [say("    ~p => ~p", [K, V]) || {K, V} <- erpc:call(B, fun() -> walk(hosts) end)],

        C1 = yew_cluster:halt_node(C0, D),
        say("~s halted", [D]),
        More = [{{<<"cache">>, 11211}, memcached}, {{<<"web">>, 8080}, admin}],
        [ok = erpc:call(A, yew_mnesia, put, [hosts, [K, table], V]) || {K, V} <- More],
        ok = erpc:call(A, yew_mnesia, delete, [hosts, [{<<"a">>, 7}, table]]),
        say("~s wrote ~p more rows and deleted one while ~s was down", [A, length(More), D]),

        C2 = yew_cluster:start_node(C1, D),
        ok = erpc:call(D, mnesia, wait_for_tables, [[hosts], 30000]),
        ok = erpc:call(D, yew_mnesia, sync, [hosts]),
        Walk = erpc:call(D, fun() -> walk(hosts) end),
        say("~s started again, no call to mirror/1; its mirror holds:", [D]),
        [say("    ~p => ~p", [K, V]) || {K, V} <- Walk],
        Same = Walk =:= erpc:call(A, fun() -> walk(hosts) end),
        say("caught up with ~s: ~p", [A, Same]),
        yew_cluster:stop(C2),
        true = Same
    catch
        Class:Reason:Stack ->
            yew_cluster:stop(C0),
            erlang:raise(Class, Reason, Stack)
    end.

%% The rows under table, in order, through a cursor: the get-next chain.
walk(Tab) ->
    S = yew_mnesia:store(Tab),
    Cur = yew_nif:cursor(S),
    ok = yew_nif:cursor_path(Cur, [table]),
    case yew_nif:child(Cur, 0) of
        {ok, First} -> walk_from(Cur, First, []);
        undefined -> []
    end.

walk_from(Cur, K, Acc) ->
    Acc1 = [{K, yew_nif:lookup_value(Cur)} | Acc],
    case yew_nif:next(Cur) of
        {ok, K2} -> walk_from(Cur, K2, Acc1);
        undefined -> lists:reverse(Acc1)
    end.

say(Format, Args) ->
    io:format(Format ++ "~n", Args).
