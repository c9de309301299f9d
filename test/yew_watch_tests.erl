%% Watches on subtrees: the events each write tells, the options, how a
%% watch ends, and info/1's entry.
-module(yew_watch_tests).
-include_lib("eunit/include/eunit.hrl").

%% interfaces/eth0 with mtu 1500 and an unsorted child list (a, b); eth1
%% beside it.
store() ->
    R = yew_nif:new([]),
    ok = yew_nif:put(R, [mtu, eth0, interfaces], 1500),
    ok = yew_nif:put(R, [list, eth0, interfaces], []),
    ok = yew_nif:set_meta(R, [list, eth0, interfaces], none, sort_order),
    [ok = yew_nif:insert(R, [K, list, eth0, interfaces], K) || K <- [a, b]],
    ok = yew_nif:put(R, [mtu, eth1, interfaces], 1500),
    R.

-define(ETH0, [eth0, interfaces]).

%% Every message for Ref in the mailbox, in order, waiting up to Ms for
%% each.
messages(Ref) -> messages(Ref, 100).
messages(Ref, Ms) ->
    receive
        {yew_watch, Ref, Events} -> [Events | messages(Ref, Ms)];
        {deleted, Ref} -> [deleted | messages(Ref, Ms)]
    after Ms -> []
    end.

%% Each write, and the messages a watch on eth0 hears of it.
events_test_() ->
    Cases =
        [{"set", fun(R) -> ok = yew_nif:set(R, [mtu | ?ETH0], 9000) end, [[{set, [mtu]}]]},
         {"put makes the missing nodes", fun(R) -> ok = yew_nif:put(R, [x, y | ?ETH0], 1) end,
          [[{insert, [y]}, {insert, [x, y]}, {set, [x, y]}]]},
         {"insertr", fun(R) -> ok = yew_nif:insertr(R, [x, y | ?ETH0]) end, [[{insert, [y]}, {insert, [x, y]}]]},
         {"insert/3 of a new node", fun(R) -> ok = yew_nif:insert(R, [y | ?ETH0], 1) end,
          [[{insert, [y]}, {set, [y]}]]},
         {"insert/2 of a node that is there tells nothing", fun(R) -> ok = yew_nif:insert(R, [mtu | ?ETH0]) end, []},
         {"set_element", fun(R) -> ok = yew_nif:put(R, [t | ?ETH0], {1, 2}),
                                   ok = yew_nif:set_element(R, [t | ?ETH0], 2, 3) end,
          [[{insert, [t]}, {set, [t]}], [{set, [t]}]]},
         {"update_counter", fun(R) -> 1501 = yew_nif:update_counter(R, [mtu | ?ETH0], 1) end, [[{set, [mtu]}]]},
         {"update_counter with a default makes the node", fun(R) -> 5 = yew_nif:update_counter(R, [c | ?ETH0], 1, 4) end,
          [[{insert, [c]}, {set, [c]}]]},
         {"an all-or-none batch that fails tells nothing",
          fun(R) -> {error, {2, _, not_found}} = yew_nif:batch(R, [{set, [mtu | ?ETH0], 1}, {set, [nope | ?ETH0], 1}],
                                                          [all_or_none]) end, []},
         {"delete: one event for the subtree", fun(R) -> ok = yew_nif:delete(R, [list | ?ETH0]) end,
          [[{delete, [list]}]]},
         {"delete of nothing", fun(R) -> not_found = yew_nif:delete(R, [nope | ?ETH0]) end, []},
         {"a subtree loaded into the node: one insert of its top, with its value",
          fun(R) -> File = filename:join(case os:getenv("TMPDIR") of false -> "/tmp"; D -> D end,
                                           "yew_watched_" ++ os:getpid() ++ ".yew"),
                    S = yew_nif:new([]),
                    ok = yew_nif:set(S, [], 7),
                    ok = yew_nif:put(S, [k], 1),
                    ok = yew_nif:save(S, File),
                    ok = yew_nif:load(File, [{into, R, [new | ?ETH0]}]),
                    ok = file:delete(File) end,
          [[{insert, [new]}, {set, [new]}]]},
         {"move", fun(R) -> ok = yew_nif:move(R, [b, list | ?ETH0], first) end, [[{move, [b, list]}]]},
         {"sort order", fun(R) -> ok = yew_nif:set_meta(R, [list | ?ETH0], term, sort_order),
                                  ok = yew_nif:set_meta(R, [list | ?ETH0], term, sort_order) end,
          [[{sort_order, [list], term}]]},
         {"index", fun(R) -> ok = yew_nif:create_index(R, ?ETH0, []),
                             ok = yew_nif:create_index(R, ?ETH0, []),
                             ok = yew_nif:destroy_index(R, ?ETH0) end,
          [[{index, [], true}], [{index, [], false}]]},
         {"a batch is one message", fun(R) -> [ok, ok, ok] = yew_nif:batch(R, [{set, [mtu | ?ETH0], 1},
                                                                                  {put, [mtu, eth1, interfaces], 2},
                                                                                  {delete, [a, list | ?ETH0]}]) end,
          [[{set, [mtu]}, {delete, [a, list]}]]},
         {"writes elsewhere tell nothing", fun(R) -> ok = yew_nif:set(R, [mtu, eth1, interfaces], 1),
                                                     ok = yew_nif:put(R, [z], 1),
                                                     ok = yew_nif:set(R, [interfaces], 1) end, []},
         {"through a cursor", fun(R) -> C = yew_nif:cursor(R),
                                        ok = yew_nif:cursor_path(C, [list | ?ETH0]),
                                        ok = yew_nif:set(C, [a], 7),
                                        ok = yew_nif:delete(C, [b]) end,
          [[{set, [a, list]}], [{delete, [b, list]}]]}],
    [{Name, fun() ->
                R = store(),
                {ok, W} = yew_nif:watch(R, ?ETH0, []),
                Write(R),
                ?assertEqual(Expected, messages(W))
            end} || {Name, Write, Expected} <- Cases].

options_test_() ->
    [{"depth limits how far below the node", fun() ->
          R = store(),
          {ok, W} = yew_nif:watch(R, ?ETH0, [{depth, 1}]),
          {ok, W0} = yew_nif:watch(R, ?ETH0, [{depth, 0}]),
          ok = yew_nif:set(R, [a, list | ?ETH0], 1),
          ok = yew_nif:set(R, [list | ?ETH0], 1),
          ok = yew_nif:set(R, ?ETH0, 1),
          ?assertEqual([[{set, [list]}], [{set, []}]], messages(W)),
          ?assertEqual([[{set, []}]], messages(W0))
      end},
     {"values", fun() ->
          R = store(),
          {ok, W} = yew_nif:watch(R, ?ETH0, [values]),
          ok = yew_nif:set(R, [mtu | ?ETH0], {big, <<"value">>}),
          not_found = yew_nif:update_counter(R, [x | ?ETH0], 7),
          ?assertEqual([[{set, [mtu], {value, {big, <<"value">>}}}]], messages(W))
      end},
     {"another process watches", fun() ->
          R = store(),
          Self = self(),
          P = spawn_link(fun() -> receive M -> Self ! {got, M} end end),
          {ok, W} = yew_nif:watch(R, [mtu | ?ETH0], [{pid, P}]),
          ok = yew_nif:set(R, [mtu | ?ETH0], 1),
          ?assertEqual({got, {yew_watch, W, [{set, []}]}}, receive G -> G after 1000 -> timeout end)
      end},
     {"the top node, through a cursor", fun() ->
          R = store(),
          C = yew_nif:cursor(R),
          {ok, W} = yew_nif:watch(C, [], []),
          ok = yew_nif:set(R, [mtu, eth1, interfaces], 1),
          ?assertEqual([[{set, [mtu, eth1, interfaces]}]], messages(W))
      end},
     {"bad arguments", fun() ->
          R = store(),
          [?assertError(badarg, yew_nif:watch(R, ?ETH0, O)) || O <- [x, [x], [{depth, -1}], [{pid, self}], [values | x]]],
          ?assertError(badarg, yew_nif:watch(x, ?ETH0, [])),
          ?assertError(badarg, yew_nif:unwatch(R, make_ref())),
          ?assertEqual(not_found, yew_nif:watch(R, [nope], []))
      end}].

ending_test_() ->
    [{"unwatch", fun() ->
          R = store(),
          {ok, W} = yew_nif:watch(R, ?ETH0, []),
          ?assertEqual(ok, yew_nif:unwatch(R, W)),
          ?assertEqual(not_found, yew_nif:unwatch(R, W)),
          ok = yew_nif:set(R, [mtu | ?ETH0], 1),
          ?assertEqual([], messages(W)),
          ?assertEqual(not_found, yew_nif:unwatch(yew_nif:new([]), element(2, yew_nif:watch(R, [], []))))
      end},
     {"deleting the node, an ancestor, or the whole tree ends the watches on and below it", fun() ->
          [begin
               R = store(),
               {ok, On} = yew_nif:watch(R, ?ETH0, []),
               {ok, Below} = yew_nif:watch(R, [list | ?ETH0], []),
               ok = yew_nif:put(R, [z], 1),
               {ok, Other} = yew_nif:watch(R, [z], []),
               ok = yew_nif:delete(R, Path),
               ?assertEqual([deleted], messages(On)),
               ?assertEqual([deleted], messages(Below)),
               ?assertEqual(not_found, yew_nif:unwatch(R, On)),
               ok = yew_nif:put(R, [mtu | ?ETH0], 1),
               ?assertEqual([], messages(On)),
               ?assertEqual(Path =:= [], [deleted] =:= messages(Other))
           end || Path <- [?ETH0, [interfaces], []]]
      end},
     {"a batch's events come before the end", fun() ->
          R = store(),
          {ok, W} = yew_nif:watch(R, ?ETH0, []),
          [ok, ok, not_found] = yew_nif:batch(R, [{set, [mtu | ?ETH0], 1}, {delete, [interfaces]},
                                                  {set, [mtu | ?ETH0], 1}]),
          ?assertEqual([[{set, [mtu]}], deleted], messages(W))
      end},
     {"the watcher's exit", fun() ->
          R = store(),
          P = spawn(fun() -> receive stop -> ok end end),
          {ok, _} = yew_nif:watch(R, ?ETH0, [{pid, P}]),
          {ok, W} = yew_nif:watch(R, ?ETH0, []),
          ?assertEqual({watches, 2}, lists:last(yew_nif:info(R))),
          Mon = monitor(process, P),
          P ! stop,
          receive {'DOWN', Mon, _, _, _} -> ok end,
          wait_for(fun() -> lists:last(yew_nif:info(R)) =:= {watches, 1} end),
          ok = yew_nif:set(R, [mtu | ?ETH0], 1),
          ?assertEqual([[{set, [mtu]}]], messages(W)),
          {ok, Late} = yew_nif:watch(R, ?ETH0, [{pid, P}]),
          ?assertEqual(not_found, yew_nif:unwatch(R, Late))
      end},
     {"the watcher's exit while readers hold the store", fun() ->
          R = yew_nif:new([]),
          [ok = yew_nif:put(R, [I, big], I) || I <- lists:seq(1, 50000)],
          P = spawn(fun() -> receive stop -> ok end end),
          {ok, W} = yew_nif:watch(R, [big], [{pid, P}]),
          Self = self(),
          Read = fun Read() -> _ = yew_nif:to_term(R), receive stop -> Self ! read after 0 -> Read() end end,
          Readers = [spawn_link(Read) || _ <- [1, 2, 3]],
          timer:sleep(20),
          exit(P, kill),
          timer:sleep(50),
          [begin Reader ! stop, receive read -> ok end end || Reader <- Readers],
          wait_for(fun() -> not lists:keymember(watches, 1, yew_nif:info(R)) end),
          ?assertEqual(not_found, yew_nif:unwatch(R, W)),
          ok = yew_nif:put(R, [1, big], 0),
          ?assertEqual([], messages(W))
      end}].

%% info/1 names the watches only while there are some.
info_test() ->
    R = store(),
    Plain = yew_nif:info(R),
    ?assertNot(lists:keymember(watches, 1, Plain)),
    Ws = [element(2, yew_nif:watch(R, P, [])) || P <- [?ETH0, ?ETH0, [interfaces]]],
    ?assertEqual({watches, 3}, lists:keyfind(watches, 1, yew_nif:info(R))),
    [ok = yew_nif:unwatch(R, W) || W <- Ws],
    ?assertEqual(Plain, yew_nif:info(R)).

%% Many watches on separate subtrees: each write is told to its own only.
many_watches_test() ->
    R = yew_nif:new([{auto_index, 32}]),
    N = 2000,
    [ok = yew_nif:put(R, [v, I, t], 0) || I <- lists:seq(1, N)],
    Ws = maps:from_list([{I, element(2, yew_nif:watch(R, [I, t], [values]))} || I <- lists:seq(1, N)]),
    [ok = yew_nif:put(R, [v, I, t], I) || I <- lists:seq(1, N, 7)],
    [?assertEqual(case I rem 7 of 1 -> [[{set, [v], {value, I}}]]; _ -> [] end, messages(W, 0))
     || {I, W} <- maps:to_list(Ws)],
    ok = yew_nif:delete(R, [t]),
    ?assertEqual(N, length([W || W <- maps:values(Ws), messages(W, 0) =:= [deleted]])),
    ?assertNot(lists:keymember(watches, 1, yew_nif:info(R))).

%% Writers on several processes: each watcher hears of the writes to one
%% node in the order they were made.
ordered_under_writers_test() ->
    R = store(),
    {ok, W} = yew_nif:watch(R, ?ETH0, [values]),
    Self = self(),
    Writers = [spawn_link(fun() ->
                              [begin
                                   V = yew_nif:update_counter(R, [mtu | ?ETH0], 1),
                                   ok = yew_nif:put(R, [I, J | ?ETH0], V)
                               end || I <- lists:seq(1, 300)],
                              Self ! {done, self()}
                          end) || J <- lists:seq(1, 4)],
    [receive {done, P} -> ok end || P <- Writers],
    Counts = [V || Events <- messages(W), {set, [mtu], {value, V}} <- Events],
    ?assertEqual(lists:seq(1501, 1500 + 1200), Counts).

wait_for(F) -> wait_for(F, 200).
wait_for(F, 0) -> ?assert(F());
wait_for(F, N) ->
    case F() of
        true -> ok;
        false -> timer:sleep(10), wait_for(F, N - 1)
    end.
