%% A short concurrent soak (make soak SECONDS=N runs a long one).
-module(yew_soak_tests).

-include_lib("eunit/include/eunit.hrl").

soak_test_() ->
    {timeout, 60, fun() -> ?assertMatch({ok, _}, yew_soak:run(3)) end}.
