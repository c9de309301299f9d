-module(yew_load_tests).
-include_lib("eunit/include/eunit.hrl").

%% Without its shared object the module refuses to load, and the message
%% names the file it looked for.
missing_library_is_named_test() ->
    Tmp = filename:join(["/tmp", "yew_load_test_" ++ os:getpid(), "yew"]),
    Ebin = filename:join(Tmp, "ebin"),
    ok = filelib:ensure_dir(filename:join(Ebin, "x")),
    {ok, _} = file:copy(code:which(yew_nif), filename:join(Ebin, "yew_nif.beam")),
    Erl = os:find_executable("erl"),
    Out = os:cmd(Erl ++ " -noshell -pa " ++ Ebin ++
                 " -eval 'io:format(\"~p~n\", [code:ensure_loaded(yew_nif)]), timer:sleep(300), halt().'"
                 " 2>&1"),
    os:cmd("rm -rf " ++ filename:dirname(Tmp)),
    ?assertNotEqual(nomatch, string:find(Out, "{error,on_load_failure}")),
    ?assertNotEqual(nomatch, string:find(Out, filename:join([Tmp, "priv", "yew_nif"]) ++ ".so")).

%% Loading the module again (an upgrade of its code) keeps the stores and
%% cursors made before it working, and purging old code (which unloads its
%% copy of the library) waits for stores still being freed: run in a VM of
%% its own, with large stores dropped just before each step.
upgrade_and_unload_test_() ->
    {timeout, 120, fun upgrade_and_unload/0}.

upgrade_and_unload() ->
    Ebin = filename:dirname(code:which(yew_nif)),
    Script =
        "Big = fun() -> S = yew_nif:new([]), [ok = yew_nif:insert(S, [A], A) || A <- lists:seq(1, 30000)], S end,"
        "Drop = fun() -> _ = [Big() || _ <- lists:seq(1, 4)], true = erlang:garbage_collect() end,"
        "R = Big(), C = yew_nif:cursor(R), ok = yew_nif:cursor_path(C, [7]),"
        "Drop(), {module, yew_nif} = code:load_file(yew_nif),"
        "{ok, 7} = yew_nif:lookup(C), {ok, 8} = yew_nif:next(C), ok = yew_nif:delete(R, [9]),"
        "Drop(), true = code:soft_purge(yew_nif),"
        "ok = yew_nif:delete(R, []), 1 = yew_nif:num_children(Big(), []) - 29999,"
        "Drop(), true = code:delete(yew_nif), true = code:soft_purge(yew_nif),"
        "io:format(\"upgrade_and_unload_ok~n\"), halt().",
    Out = os:cmd(os:find_executable("erl") ++ " -noshell -pa " ++ Ebin ++ " -eval '" ++ Script ++ "' 2>&1"),
    ?assertNotEqual(nomatch, string:find(Out, "upgrade_and_unload_ok"), Out).

%% The module and the library agree: every function yew_nif exports is a
%% stub named in its -nifs attribute, and the library replaced each one (a
%% stub left in place raises nif_not_loaded; here every other call raises
%% badarg or answers). The build writes both attributes from the library's
%% function list; this holds the module to it.
module_and_library_agree_test() ->
    {ok, {yew_nif, [{abstract_code, {raw_abstract_v1, Forms}}]}} =
        beam_lib:chunks(code:which(yew_nif), [abstract_code]),
    Exported = lists:sort(yew_test_lib:nif_functions()),
    Nifs = lists:sort(lists:append([L || {attribute, _, nifs, L} <- Forms])),
    Stubs = lists:sort([{F, A} || {function, _, F, A, Clauses} <- Forms, lists:all(fun is_stub/1, Clauses)]),
    ?assertEqual(Exported, Nifs),
    ?assertEqual(Exported, Stubs),
    NotReplaced = [FA || FA = {F, A} <- Exported, still_a_stub(F, A)],
    ?assertEqual([], NotReplaced).

is_stub({clause, _, _, [], [{call, _, {remote, _, {atom, _, erlang}, {atom, _, nif_error}}, [_]}]}) -> true;
is_stub(_) -> false.

still_a_stub(F, A) ->
    try apply(yew_nif, F, lists:duplicate(A, '$not_a_handle')) of
        _ -> false
    catch
        error:{nif_not_loaded, yew_nif, _} -> true;
        error:badarg -> false
    end.
