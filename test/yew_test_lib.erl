%% Helpers shared by the EUnit modules.
-module(yew_test_lib).
-export([assert_unlocked/1, counters/1, snapshot/1, watchdog/3, invalidate/3]).
-export([settled_memory/0, settled_memory/1, doc_examples/1, overview_examples/1, nif_functions/0]).

%% A write on the store returns: no call left its lock held. insertr with
%% the empty path takes the lock exclusively and changes nothing. The write
%% runs in another process so that a lock held by this one cannot deadlock
%% it. (A lock leaked for good still stalls the VM: the blocked scheduler
%% thread holds up the runtime's thread progress, so the run hangs rather
%% than reporting; either way it does not pass.)
assert_unlocked(R) ->
    Self = self(),
    Pid = spawn(fun() -> Self ! {self(), yew_nif:insertr(R, [])} end),
    receive
        {Pid, ok} -> ok
    after 5000 ->
        erlang:error({store_left_locked, R})
    end.

%% {node_count, heap_size, heap_deleted, allocated_nodes}
counters(R) ->
    I = yew_nif:info(R),
    list_to_tuple([proplists:get_value(K, I) || K <- [node_count, heap_size, heap_deleted, allocated_nodes]]).

%% Everything a failed call must leave as it was: counters and contents.
snapshot(R) -> {counters(R), yew_nif:to_term(R)}.

%% Makes cursor C of store R not valid with the chain Parent (a path that
%% exists): C is placed on a new child of Parent, which is then deleted.
%% Returns C.
invalidate(R, C, Parent) ->
    Gone = [{gone, make_ref()} | Parent],
    ok = yew_nif:insert(R, Gone),
    ok = yew_nif:cursor_path(C, Gone),
    ok = yew_nif:delete(R, Gone),
    false = yew_nif:is_valid(C),
    C.

%% Halts the VM when the counter Progress has not moved for 10 seconds: a
%% store or cursor left locked blocks every later call on it. Name tells the
%% run in the message; Start is the counter's value to wait from.
watchdog(Name, Progress, Start) ->
    watchdog(Name, Progress, Start, 0).

watchdog(Name, Progress, Last, Idle) ->
    receive after 1000 -> ok end,
    case counters:get(Progress, 1) of
        Last when Idle >= 9 ->
            io:format("~s: no call finished for 10 s after ~p calls: deadlock~n", [Name, Last]),
            halt(3);
        Last -> watchdog(Name, Progress, Last, Idle + 1);
        Now -> watchdog(Name, Progress, Now, 0)
    end.

%% erlang:memory(system) once it has stopped changing (by less than 1 MB in
%% 50 ms, for at most 5 s): stores dropped earlier may still be being freed
%% by the library's thread. settled_memory/1 does the same for another type
%% of erlang:memory/1 (the environments of large values count as processes).
settled_memory() -> settled_memory(system).

settled_memory(Type) -> settled_memory(Type, erlang:memory(Type), 100).

settled_memory(_, Last, 0) -> Last;
settled_memory(Type, Last, Tries) ->
    timer:sleep(50),
    case erlang:memory(Type) of
        M when abs(M - Last) < 1000000 -> M;
        M -> settled_memory(Type, M, Tries - 1)
    end.

%% The functions of yew_nif as {Name, Arity}: its exports, which the build
%% writes from the library's function list, less module_info/0,1.
nif_functions() ->
    [FA || FA = {F, _} <- yew_nif:module_info(exports), F =/= module_info].

%% The example blocks (``` ... ''') of a module's comments, each labelled
%% with the function whose type signature follows it.
doc_examples(Module) ->
    Source = proplists:get_value(source, Module:module_info(compile)),
    {ok, Bin} = file:read_file(Source),
    Lines = string:split(binary_to_list(Bin), "\n", all),
    collect(Lines, none, [], []).

%% The example blocks of an EDoc overview file, each labelled "overview".
%% Its lines carry no comment marks: they are read as a module's comment
%% that ends before a module attribute.
overview_examples(File) ->
    {ok, Bin} = file:read_file(File),
    Lines = ["%% " ++ L || L <- string:split(binary_to_list(Bin), "\n", all)],
    [{"overview", Text} || {"module", Text} <- collect(Lines ++ ["-module(overview)."], none, [], [])].

collect([], _, _, Acc) ->
    lists:reverse(Acc);
collect(["%% ```" | T], none, Pending, Acc) ->
    collect(T, [], Pending, Acc);
collect(["%% '''" | T], Block, Pending, Acc) when is_list(Block) ->
    Text = lists:flatten(lists:join("\n", lists:reverse(Block))),
    collect(T, none, [Text | Pending], Acc);
collect(["%% " ++ Line | T], Block, Pending, Acc) when is_list(Block) ->
    collect(T, [Line | Block], Pending, Acc);
collect([[$-, $s, $p, $e, $c, $\s | Signature] | T], none, Pending, Acc) ->  % a type signature line
    [Name | _] = string:split(Signature, "("),
    Arity = length(string:split(hd(string:split(Signature, ") ->")), ",", all)),
    Label = lists:flatten(io_lib:format("~s/~p", [Name, Arity])),
    collect(T, none, [], [{Label, P} || P <- lists:reverse(Pending)] ++ Acc);
collect(["-module(" ++ _ | T], none, Pending, Acc) ->
    collect(T, none, [], [{"module", P} || P <- Pending] ++ Acc);
collect([_ | T], Block, Pending, Acc) ->
    collect(T, Block, Pending, Acc).
