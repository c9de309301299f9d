-module(yew_lifetime_tests).
-include_lib("eunit/include/eunit.hrl").

%% A cursor stored as a value of its own store: when the store's environment
%% is replaced (gc/1, or deleting the whole tree), the old copy of the cursor
%% term goes, and with it possibly the cursor's last reference.
stored_cursor_released_by_env_replacement_test_() ->
    [{atom_to_list(Op), fun() -> stored_cursor_released(Op) end} || Op <- [gc, delete_all]].

stored_cursor_released(Op) ->
    R = yew_nif:new([]),
    ok = store_own_cursor(R),
    true = erlang:garbage_collect(),  % now only the store's copy refers to it
    ?assertMatch([_], proplists:get_value(cursors, yew_nif:info(R))),
    ok = yew_nif:set(R, [c], replaced),  % the tree no longer references it
    case Op of
        gc -> ok = yew_nif:gc(R);
        delete_all -> ok = yew_nif:delete(R, [])
    end,
    %% The store is still usable and unlocked, and the cursor has gone.
    ok = yew_nif:insert(R, [d], 1),
    ?assertEqual([], wait_no_cursors(R, 200)).

%% The runtime may run the cursor's destructor a little later.
wait_no_cursors(R, 0) ->
    proplists:get_value(cursors, yew_nif:info(R));
wait_no_cursors(R, N) ->
    case proplists:get_value(cursors, yew_nif:info(R)) of
        [] -> [];
        _ -> timer:sleep(10), wait_no_cursors(R, N - 1)
    end.

store_own_cursor(R) ->
    ok = yew_nif:insert(R, [c], yew_nif:cursor(R)).
