%% A short round of bad-input fuzzing (make fuzz runs a long one).
-module(yew_fuzz_tests).

-include_lib("eunit/include/eunit.hrl").

%% Every function of yew_nif and of the modules built on it has argument
%% shapes and documented results in yew_fuzz (its fuzz/3); the round below
%% leaves out those that have none.
every_function_is_fuzzed_test() ->
    FunctionsWithoutFuzzShapes = yew_fuzz:unfuzzed(),
    ?assertEqual([], FunctionsWithoutFuzzShapes).

fuzz_test_() ->
    {timeout, 120,
     fun() ->
             {Calls, _Badargs, Problems} = yew_fuzz:run(100000, erlang:unique_integer([positive])),
             ?assertEqual(100000, Calls),
             ?assertEqual([], Problems)
     end}.
