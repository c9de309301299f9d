%% Random command sequences against the library and its model.
-module(yew_model_tests).

-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

model_test_() ->
    %% Fewer sequences against the (slower) sanitizer build.
    N = case string:find(os:getenv("LD_PRELOAD", ""), "asan") of
            nomatch -> 4000;
            _ -> 1500
        end,
    {timeout, 300, fun() -> ?assert(yew_model:quickcheck(N)) end}.

%% Stores with a ballast subtree, where automatic compactions run in
%% slices among the commands.
compaction_model_test_() ->
    N = case string:find(os:getenv("LD_PRELOAD", ""), "asan") of
            nomatch -> 300;
            _ -> 80
        end,
    {timeout, 300, fun() -> ?assert(yew_model:compaction_quickcheck(N)) end}.

watch_model_test_() ->
    {timeout, 300, fun() -> ?assert(yew_model:watch_quickcheck(1500)) end}.
