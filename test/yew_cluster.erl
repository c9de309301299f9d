%% A cluster of real nodes on this machine for the yew_mnesia tests, the
%% cluster demo and the benchmark: peers started with OTP's peer module,
%% distribution on the loopback interface only, each with its own mnesia
%% directory under one fresh temporary directory and the yew code paths of
%% this node.
-module(yew_cluster).
-export([start/2, start/3, stop/1, members/1, stop_node/2, halt_node/2, start_node/2, start_mnesia/1, wait/3]).

-type cluster() :: #{dir := file:filename(), peers := #{node() => pid()},
                     names := #{node() => atom()}, started_dist := boolean(), args := [string()]}.
-export_type([cluster/0]).

%% Starts N peers named Prefix1.., Prefix2.. (with this OS process's id, so
%% that runs side by side do not collide), makes one mnesia schema on all
%% of them and starts mnesia everywhere.
-spec start(string(), pos_integer()) -> cluster().
start(Prefix, N) ->
    start(Prefix, N, []).

%% As start/2, with more arguments for the peers' command lines.
-spec start(string(), pos_integer(), [string()]) -> cluster().
start(Prefix, N, ExtraArgs) ->
    StartedDist = ensure_distributed(),
    Dir = temp_dir(Prefix),
    Names = [list_to_atom(lists:flatten(io_lib:format("~s~p_~s", [Prefix, I, os:getpid()])))
             || I <- lists:seq(1, N)],
    C0 = #{dir => Dir, peers => #{}, names => #{}, started_dist => StartedDist, args => ExtraArgs},
    C = lists:foldl(fun(Name, Acc) -> boot(Acc, Name) end, C0, Names),
    Nodes = members(C),
    ok = erpc:call(hd(Nodes), mnesia, create_schema, [Nodes]),
    lists:foreach(fun(Node) -> ok = start_mnesia(Node) end, Nodes),
    C.

%% Stops every peer, removes the directory and, when start/2 started
%% distribution here, stops it again.
-spec stop(cluster()) -> ok.
stop(#{peers := Peers, dir := Dir, started_dist := StartedDist}) ->
    [catch peer:stop(Pid) || Pid <- maps:values(Peers)],
    ok = file:del_dir_r(Dir),
    _ = StartedDist andalso net_kernel:stop(),
    ok.

-spec members(cluster()) -> [node()].
members(#{peers := Peers}) ->
    lists:sort(maps:keys(Peers)).

%% Stops a peer in an orderly way (peer:stop/1).
-spec stop_node(cluster(), node()) -> cluster().
stop_node(#{peers := Peers} = C, Node) ->
    ok = peer:stop(maps:get(Node, Peers)),
    C#{peers := maps:remove(Node, Peers)}.

%% Kills a peer from inside: halt/0, with no orderly stop of anything.
-spec halt_node(cluster(), node()) -> cluster().
halt_node(#{peers := Peers} = C, Node) ->
    true = erlang:monitor_node(Node, true),
    ok = erpc:cast(Node, erlang, halt, []),
    receive {nodedown, Node} -> ok after 30000 -> error({still_up, Node}) end,
    C#{peers := maps:remove(Node, Peers)}.

%% Starts again a peer stopped by stop_node/2 or halt_node/2, with the same
%% name and mnesia directory, and starts mnesia on it.
-spec start_node(cluster(), node()) -> cluster().
start_node(#{names := Names} = C, Node) ->
    C1 = boot(C, maps:get(Node, Names)),
    ok = start_mnesia(Node),
    C1.

-spec start_mnesia(node()) -> ok.
start_mnesia(Node) ->
    ok = erpc:call(Node, mnesia, start, []).

%% Polls F every 10 ms until it returns true; fails after Ms milliseconds
%% with What.
-spec wait(fun(() -> boolean()), non_neg_integer(), term()) -> ok.
wait(F, Ms, What) ->
    Deadline = erlang:monotonic_time(millisecond) + Ms,
    wait_until(F, Deadline, What).

wait_until(F, Deadline, What) ->
    case F() of
        true -> ok;
        false ->
            erlang:monotonic_time(millisecond) < Deadline orelse error({timeout, What}),
            receive after 10 -> wait_until(F, Deadline, What) end
    end.

%% ---------------------------------------------------------------------------

boot(#{dir := Dir, peers := Peers, names := Names, args := Extra} = C, Name) ->
    MnesiaDir = filename:join(Dir, atom_to_list(Name)),
    Args = ["-proto_dist", "inet_tcp",
            "-kernel", "inet_dist_use_interface", "{127,0,0,1}",
            "-mnesia", "dir", "\"" ++ MnesiaDir ++ "\"",
            "-pa", filename:dirname(code:which(yew_nif)),
            "-pa", filename:dirname(code:which(?MODULE)) | Extra],
    {ok, Pid, Node} = peer:start(#{name => Name, host => "127.0.0.1", longnames => true, args => Args}),
    C#{peers := Peers#{Node => Pid}, names := Names#{Node => Name}}.

%% Starts distribution on this node (loopback only, epmd started when it is
%% not running). Returns whether it did.
ensure_distributed() ->
    case node() of
        nonode@nohost ->
            _ = os:cmd(epmd() ++ " -address 127.0.0.1 -daemon"),
            ok = application:set_env(kernel, inet_dist_use_interface, {127, 0, 0, 1}),
            Name = list_to_atom("yew_origin_" ++ os:getpid() ++ "@127.0.0.1"),
            start_dist(Name, 50),
            true;
        _ ->
            false
    end.

epmd() ->
    case os:find_executable("epmd") of
        false -> filename:join([code:root_dir(), "bin", "epmd"]);
        Path -> Path
    end.

start_dist(Name, Tries) ->
    case net_kernel:start([Name, longnames]) of
        {ok, _} -> ok;
        {error, _} when Tries > 0 -> receive after 100 -> start_dist(Name, Tries - 1) end;
        {error, Reason} -> error({no_distribution, Reason})
    end.

temp_dir(Prefix) ->
    Base = case os:getenv("TMPDIR") of false -> "/tmp"; T -> T end,
    Dir = filename:join(Base, lists:flatten(io_lib:format("~s_~s_~p", [Prefix, os:getpid(),
                                                                       erlang:unique_integer([positive])]))),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Dir.
