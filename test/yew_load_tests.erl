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
