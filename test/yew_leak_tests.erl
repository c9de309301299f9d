%% Resident memory stays flat while stores are made and dropped (the
%% LeakSanitizer run of the same loop is make test-lsan).
-module(yew_leak_tests).

-include_lib("eunit/include/eunit.hrl").

flat_rss_test_() ->
    {timeout, 120,
     fun() ->
             ok = yew_leak:rounds(50),
             Before = yew_leak:rss_kb(),
             ok = yew_leak:rounds(1000),
             After = yew_leak:rss_kb(),
             case sanitizer() of
                 %% The sanitizer's quarantine holds freed memory back, so
                 %% resident memory says nothing there.
                 true -> ok;
                 false -> ?assert(After - Before < 16384)   % KiB
             end
     end}.

sanitizer() ->
    string:find(os:getenv("LD_PRELOAD", ""), "asan") =/= nomatch.
