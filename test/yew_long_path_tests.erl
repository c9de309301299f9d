%% Long paths of new nodes, made while other calls go on: a call that
%% meets the build in progress sees the store as it was, and a change to
%% what the new nodes hang from sends the build back to the start.
-module(yew_long_path_tests).
-include_lib("eunit/include/eunit.hrl").

-define(N, 300000).                         % new keys: many slices of the build

w(T) -> erts_debug:flat_size(T).

%% Deepest first: the path of ?N new keys below [p]; {1} is the first new one.
path() -> [{I} || I <- lists:seq(?N, 1, -1)] ++ [p].

live_words() -> ?N * w({1}).

%% Blocks made but not yet in the tree (the default allocator counts every
%% block it hands out; these stores have no meta records).
unlinked(R) ->
    {Nodes, _, _, Allocated} = yew_test_lib:counters(R),
    Allocated - Nodes.

%% Waits until the build has made many nodes that are not linked yet.
await_build(R) ->
    case unlinked(R) > 20000 of
        true -> ok;
        false -> erlang:yield(), await_build(R)
    end.

%% Runs Make (insertr/2 or put/3 of the path) in a process of its own and
%% Between in this one while the build is under way, when the tree is still
%% as it was before the call; Make's result.
with_call_between(R, Make, Between) ->
    Self = self(),
    {Pid, Ref} = spawn_monitor(fun() -> Self ! {made, self(), Make(R, path())} end),
    await_build(R),
    ?assertEqual({not_found, 2}, {yew_nif:lookup(R, [{1}, p]), element(1, yew_test_lib:counters(R))}),
    Between(R),
    Made = receive {made, Pid, Result} -> Result end,
    receive {'DOWN', Ref, process, Pid, normal} -> ok end,
    Made.

%% The blocks of a thrown-away build go back once the call has returned.
await_blocks_back(R, 0) -> ?assertEqual(0, unlinked(R));
await_blocks_back(R, Tries) ->
    case unlinked(R) of
        0 -> ok;
        _ -> timer:sleep(10), await_blocks_back(R, Tries - 1)
    end.

between_cases() ->
    %% {name, what another process does during the build, the node to look
    %% at after and what it holds, the dropped words: the keys of a build
    %% thrown away while the store kept its term storage, or none}
    [{"the first new key inserted under the same parent",
      fun(R) -> ok = yew_nif:insert(R, [{1}, p], first) end, [{1}, p], {ok, first}, some},
     {"the parent the path hangs from deleted",
      fun(R) -> ok = yew_nif:delete(R, [p]) end, [p], ok, some},
     {"the whole tree deleted",
      fun(R) -> ok = yew_nif:delete(R, []) end, [p], ok, none},
     {"a compaction",
      fun(R) -> ok = yew_nif:gc(R) end, [p], {ok, old}, none},
     {"nothing the build depends on (a value overwritten)",
      fun(R) -> ok = yew_nif:put(R, [p], new) end, [p], {ok, new}, none}].

makers() ->
    [{"insertr/2", fun(R, Path) -> yew_nif:insertr(R, Path) end, ok},
     {"put/3", fun(R, Path) -> yew_nif:put(R, Path, bottom) end, {ok, bottom}}].

call_between_test_() ->
    [{Name ++ " during " ++ MakerName,
      {timeout, 120, fun() -> call_between(Make, Bottom, Between, {Probe, Expected, Dropped}) end}}
     || {Name, Between, Probe, Expected, Dropped} <- between_cases(), {MakerName, Make, Bottom} <- makers()].

call_between(Make, Bottom, Between, {Probe, Expected, Dropped}) ->
    R = yew_nif:new([{auto_gc, false}]),
    ok = yew_nif:insert(R, [p], old),
    Made = with_call_between(R, Make, Between),
    ?assertEqual(ok, Made),
    ?assertEqual(Bottom, yew_nif:lookup(R, path())),
    ?assertEqual(Expected, yew_nif:lookup(R, Probe)),
    %% One child at each level: no key was made twice.
    ?assertEqual([{1}], yew_nif:children(R, [p])),
    ?assertEqual([{?N}], yew_nif:children(R, tl(path()))),
    %% Counters exact: every node counted once, the live words those of the
    %% keys and the value; garbage only what was dropped.
    Value = case Bottom of ok -> 0; _ -> w(bottom) end,
    {Nodes, Heap, Deleted, _} = yew_test_lib:counters(R),
    ?assertEqual(?N + 2, Nodes),
    ?assertEqual(live_words() + Value, Heap - Deleted),
    ?assertEqual(Dropped =:= none, Deleted =:= 0),
    await_blocks_back(R, 500),
    ok = yew_nif:gc(R),
    ?assertEqual({?N + 2, live_words() + Value, 0, ?N + 2}, yew_test_lib:counters(R)),
    ?assertEqual(Bottom, yew_nif:lookup(R, path())),
    yew_test_lib:assert_unlocked(R).

%% The process that makes the path is killed during the build and the last
%% other handle goes with its owner: the call ends, the store goes, and
%% the runtime goes on.
store_dropped_during_build_test_() ->
    {timeout, 120,
     fun() ->
             Self = self(),
             Owner = spawn(fun() ->
                 R = yew_nif:new([]),
                 Maker = spawn(fun() -> yew_nif:insertr(R, path()) end),
                 await_build(R),
                 exit(Maker, kill),
                 Self ! {killed, self(), yew_test_lib:counters(R)}
             end),
             {Nodes, _, _, _} = receive {killed, Owner, Counters} -> Counters end,
             ?assertEqual(1, Nodes),
             true = erlang:garbage_collect(),
             R2 = yew_nif:new([]),
             ok = yew_nif:insertr(R2, path()),
             ?assertEqual(?N + 2, element(1, yew_test_lib:counters(R2)))
     end}.
