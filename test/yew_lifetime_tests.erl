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

%% A store that holds its own handle or one of its cursors refers to itself.
%% Whether the store still exists is read from a binary that only the store
%% and this process refer to, its default term: the binary's reference count
%% falls back to 1 when the store's destructor has run. Each case builds the
%% store in a process that then exits, so that no process refers to it.
self_reference_test_() ->
    Cases = [{"own handle in a value, delete all", value_handle, delete_all, freed},
             {"own handle in a key, delete all", key_handle, delete_all, freed},
             {"own cursor in a value, delete all", value_cursor, delete_all, freed},
             {"own handle in a value, delete the node, gc", value_handle, delete_node_gc, freed},
             {"own handle in a value, left so: never freed", value_handle, nothing, kept},
             {"own handle in a value, gc alone: never freed", value_handle, gc, kept}],
    [{Title, fun() -> self_reference(Hold, Break, Want) end} || {Title, Hold, Break, Want} <- Cases].

self_reference(Hold, Break, Want) ->
    Marker = binary:copy(<<"marker">>, 2001),  % a reference-counted binary of its own size
    {Pid, Ref} = spawn_monitor(fun() -> self_referring_store(Marker, Hold, Break) end),
    receive {'DOWN', Ref, process, Pid, Reason} -> normal = Reason end,
    erlang:garbage_collect(),
    case Want of
        freed -> ?assertEqual(1, wait_refc(Marker, 1, 500));
        kept -> timer:sleep(200), ?assertEqual(2, refc(Marker))
    end.

self_referring_store(Marker, Hold, Break) ->
    R = yew_nif:new([{default_term, Marker}]),
    case Hold of
        value_handle -> ok = yew_nif:insert(R, [self], R);
        key_handle -> ok = yew_nif:insert(R, [R]);
        value_cursor -> ok = yew_nif:insert(R, [self], yew_nif:cursor(R))
    end,
    ok = yew_nif:insert(R, [other], <<"padding">>),
    case Break of
        delete_all -> ok = yew_nif:delete(R, []);
        delete_node_gc -> ok = yew_nif:delete(R, [self]), ok = yew_nif:gc(R);
        gc -> ok = yew_nif:gc(R);
        nothing -> ok
    end,
    {ok, Marker} = yew_nif:lookup(R, []).

%% The reference count of a binary held by this process.
refc(Bin) ->
    {binary, Bins} = process_info(self(), binary),
    [N] = lists:usort([N || {_, Size, N} <- Bins, Size =:= byte_size(Bin)]),
    N.

wait_refc(Bin, Want, Tries) ->
    case refc(Bin) of
        N when N =:= Want; Tries =:= 0 -> N;
        _ -> timer:sleep(10), wait_refc(Bin, Want, Tries - 1)
    end.
