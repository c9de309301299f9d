%% Random command sequences against the library and its model.
-module(yew_model_tests).

-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

model_test_() ->
    {timeout, 120, fun() -> ?assert(yew_model:quickcheck(4000)) end}.
