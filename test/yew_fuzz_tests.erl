%% A short round of bad-input fuzzing (make fuzz runs a long one).
-module(yew_fuzz_tests).

-include_lib("eunit/include/eunit.hrl").

fuzz_test_() ->
    {timeout, 120,
     fun() ->
             {Calls, _Badargs, Problems} = yew_fuzz:run(100000, erlang:unique_integer([positive])),
             ?assertEqual(100000, Calls),
             ?assertEqual([], Problems)
     end}.
