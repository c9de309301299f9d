%% Resident memory stays flat while stores are made and dropped (the
%% LeakSanitizer run of the same loop is make test-lsan).
-module(yew_leak_tests).

-include_lib("eunit/include/eunit.hrl").

-define(STORES, 100000).
-define(WARM_UP, 20000).
-define(MARGIN_KIB, 4 * 1024).

flat_rss_test_() ->
    {timeout, 120,
     fun() ->
             ok = yew_leak:rounds(50),
             Before = yew_leak:rss_kb(),
             case sanitizer() of
                 %% The sanitizer's quarantine holds freed memory back, so
                 %% resident memory says nothing there: the loop only runs.
                 true ->
                     ok = yew_leak:rounds(500);
                 false ->
                     %% 15,000 stores of about 150 blocks each: a leak of
                     %% node blocks would add tens of MiB.
                     ok = yew_leak:rounds(5000),
                     ?assert(yew_leak:rss_kb() - Before < 4096)   % KiB
             end
     end}.

sanitizer() ->
    string:find(os:getenv("LD_PRELOAD", ""), "asan") =/= nomatch.

%% Creating and dropping many stores, each with nodes, values in its own
%% term storage, indexes and cursors, leaves the resident memory of the VM
%% where it was after a warm-up: everything a store owns goes with it.
leak_test_() ->
    [{atom_to_list(A), {timeout, 300, fun() -> no_leak(A) end}} || A <- [default, heap, chunk]].

no_leak(Alloc) ->
    churn(Alloc, ?WARM_UP),
    Before = settled_rss_kib(),
    churn(Alloc, ?STORES),
    After = settled_rss_kib(),
    case sanitizer() of
        true ->
            %% Freed memory waits in the sanitizer's quarantine, so resident
            %% memory tells nothing there; the run itself is the check.
            ok;
        false ->
            ?debugFmt("~p: VmRSS ~p KiB before, ~p KiB after ~p stores",
                      [Alloc, Before, After, ?STORES]),
            ?assert(After - Before < ?MARGIN_KIB)
    end.

%% The stores are made in a process of their own, whose exit drops every
%% term that still refers to one.
churn(Alloc, N) ->
    {Pid, Ref} = spawn_monitor(fun() -> exit(stores(Alloc, N)) end),
    receive {'DOWN', Ref, process, Pid, Reason} -> ?assertEqual(ok, Reason) end.

stores(_, 0) ->
    ok;
stores(Alloc, N) ->
    R = yew_nif:new([{allocator, Alloc}, {auto_index, 32}, {default_term, {d, N}}]),
    ok = yew_nif:insert(R, [a], {v, "value"}),
    ok = yew_nif:insert(R, [b, a], binary:copy(<<N:32>>, 40)),  % off-heap binary
    ok = yew_nif:insert(R, [c, b, a]),
    ok = yew_nif:insert(R, [{k, N}]),
    ok = yew_nif:create_index(R, [a], []),
    ok = yew_nif:set_meta(R, [b, a], snmp, sort_order),
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, [c, b, a]),
    Copy = yew_nif:cursor(C),
    ok = yew_nif:cursor_path(Copy, C),
    {ok, b} = yew_nif:parent(Copy),
    ok = yew_nif:set(R, [a], {replaced, N}),
    case N rem 10 of
        0 -> ok = yew_nif:gc(R);
        1 -> ok = yew_nif:delete(R, [b, a]);
        2 -> ok = yew_nif:delete(R, []);
        3 when N rem 100 =:= 3 ->
            %% Now and then an automatic index, grown and dropped again.
            [ok = yew_nif:insert(R, [K, a]) || K <- lists:seq(1, 40)],
            [ok = yew_nif:delete(R, [K, a]) || K <- lists:seq(1, 30)];
        _ -> ok
    end,
    stores(Alloc, N - 1).

%% Resident memory once garbage has been collected everywhere and the
%% runtime has run the destructors of the released stores.
settled_rss_kib() ->
    [erlang:garbage_collect(P) || P <- processes()],
    timer:sleep(200),
    [erlang:garbage_collect(P) || P <- processes()],
    timer:sleep(200),
    yew_leak:rss_kb().
