%% @doc yew trees kept in mnesia tables, with a local yew store on every
%% node that follows the table.
%%
%% == Table layout ==
%% One mnesia table per tree, an `ordered_set' of `yew_node' records, one
%% record per node: `{yew_node, Path, Value, SortOrder, Indexed}'. Path is
%% the node's key path from the top down (the reverse of a yew key path:
%% `[eth0, mtu]' for the yew path `[mtu, eth0]'), so a parent sorts before
%% its children and a subtree is one range of the table. Value is
%% `{value, Term}', or `undefined' for a node without one. SortOrder
%% (default `term') and Indexed (default `false') are the node's child order
%% and whether it has a hash index. The table always holds the parent of
%% every node; the top node itself has no record. Write it only through
%% this module.
%%
%% Keys compare as the ordered_set compares them, by value (`=='): the
%% paths `[a, 1]' and `[a, 1.0]' name one record and so one node, in the
%% table and in the mirrors. A record keeps the path it was first written
%% with, and a new node takes the keys of the records above it: after
%% `put(T, [a, 1.0], v)' and `put(T, [b, 1], w)' the table holds `[1.0]',
%% `[1.0, a]' and `[1.0, b]', and `delete(T, [1])' deletes all three.
%%
%% == Writes ==
%% `put/3', `delete/2', `set_meta/3' and `batch/2' each run as one mnesia
%% transaction, so they are replicated, logged and recovered exactly as
%% mnesia does for the table's copies (`disc_copies', `ram_copies').
%%
%% == Mirrors ==
%% `mirror/1' starts, under the `yew' application's supervisor, a process
%% that loads the table into a local yew store and then applies each change
%% mnesia reports for the table. `store/1' gives the store to readers, who
%% use it with every `yew_nif' call; `sync/1' waits until every write
%% committed before it is in the store. The writes of one transaction are
%% applied as one `yew_nif:batch/2' once mnesia reports the transaction
%% complete, so a reader sees a transaction whole or not at all (the sort
%% orders and indexes it changes follow its batch). A write made outside a
%% transaction (`mnesia:dirty_write/2' and the dirty activities) is applied
%% alone as soon as it arrives; writes in an `ets' activity send no events
%% and reach a mirror only when it loads again. A reload (when the mirror
%% falls behind, loses its subscription, or mnesia reports a partitioned
%% network) builds a new store while readers keep the old one, then
%% switches.
%%
%% The `yew' application's environment value `mirrors',
%% `[Name | {Name, StoreOpts}]', names tables whose mirrors start with the
%% application (a bare Name takes the options of `mirror/1'): each waits,
%% trying again at growing intervals up to two seconds, until mnesia runs
%% here and the table has a local copy, then loads; so after a node restart
%% its mirrors come back by themselves, e.g. with `-yew mirrors "[hosts]"'
%% on the command line or in sys.config. When mnesia stops and starts again
%% under a mirror, it loads again the same way.
%%
%% == Example ==
%% ```
%% ok = yew_mnesia:create_table(T, [{ram_copies, [node()]}]),
%% {ok, _} = yew_mnesia:mirror(T),
%% ok = yew_mnesia:put(T, [mtu, eth0], 1500),
%% ok = yew_mnesia:sync(T),
%% {ok, 1500} = yew_nif:lookup(yew_mnesia:store(T), [mtu, eth0]).
%% '''
%% The examples below each start from an empty table `T' with a copy on the
%% local node, and no mirror.
-module(yew_mnesia).

-include("yew_mnesia.hrl").

-export([create_table/2, put/3, delete/2, set_meta/3, batch/2,
         mirror/1, mirror/2, stop_mirror/1, store/1, sync/1, sync/2]).

-export_type([meta/0, op/0]).

-type meta() :: {sort_order, term | snmp | snmp_implied} | {indexed, boolean()}.
%% A node property set by `set_meta/3'. The order `none' (siblings in the
%% order they were inserted) is not one: the table does not record the
%% order of siblings, so the mirrors could not agree on it.
-type op() :: {put, yew_nif:key_path(), term()} | {delete, yew_nif:key_path()}
            | {set_meta, yew_nif:key_path(), meta()}.
%% One write of a `batch/2'.

-define(SYNC_TIMEOUT, 60000).

%% @doc Creates the mnesia table Name for one tree.
%%
%% Opts are mnesia's own table options, such as `{disc_copies, Nodes}',
%% `{ram_copies, Nodes}' or `{majority, true}'; the options that fix the
%% layout (`type', `attributes', `record_name') are this module's and raise
%% `badarg'. Returns `ok' or `{error, Reason}' from mnesia.
%% ```
%% ok = yew_mnesia:create_table(tree_a, [{ram_copies, [node()]}]),
%% {error, {already_exists, tree_a}} = yew_mnesia:create_table(tree_a, []).
%% '''
-spec create_table(atom(), [tuple()]) -> ok | {error, term()}.
create_table(Name, Opts) when is_atom(Name), is_list(Opts) ->
    lists:foreach(fun check_table_opt/1, Opts),
    Layout = [{type, ordered_set}, {record_name, yew_node},
              {attributes, record_info(fields, yew_node)}],
    case mnesia:create_table(Name, Layout ++ Opts) of
        {atomic, ok} -> ok;
        {aborted, Reason} -> {error, Reason}
    end;
create_table(_, _) ->
    erlang:error(badarg).

check_table_opt({Key, _}) when Key =/= type, Key =/= attributes, Key =/= record_name -> ok;
check_table_opt(_) -> erlang:error(badarg).

%% @doc Stores Value in the node at Path, creating the node and any missing
%% node above it (those without a value), in one transaction.
%%
%% Returns `ok' or `{error, Reason}' when mnesia aborts the transaction.
%% Raises `badarg' for a Path that is not a non-empty proper list.
%% ```
%% ok = yew_mnesia:put(T, [mtu, eth0], 1500),
%% [{yew_node, [eth0], undefined, term, false}] = mnesia:dirty_read(T, [eth0]).
%% '''
-spec put(atom(), yew_nif:key_path(), term()) -> ok | {error, term()}.
put(Name, Path, Value) ->
    transact(Name, [{put, Path, Value}]).

%% @doc Deletes the node at Path with its whole subtree, in one transaction.
%%
%% Returns `ok', `not_found' when there is no node at Path, or
%% `{error, Reason}' when mnesia aborts. Raises `badarg' as `put/3' does.
%% ```
%% ok = yew_mnesia:put(T, [mtu, eth0], 1500),
%% ok = yew_mnesia:delete(T, [eth0]),
%% [] = mnesia:dirty_read(T, [eth0, mtu]),
%% not_found = yew_mnesia:delete(T, [eth0]).
%% '''
-spec delete(atom(), yew_nif:key_path()) -> ok | not_found | {error, term()}.
delete(Name, Path) ->
    not_found_as(not_found, transact(Name, [{delete, Path}])).

%% @doc Sets the child sort order (`{sort_order, Order}') of the node at
%% Path, or gives it or takes away its hash index (`{indexed, Bool}').
%%
%% Returns `ok', `false' when there is no node at Path (as
%% `yew_nif:set_meta/4'), or `{error, Reason}' when mnesia aborts. Raises
%% `badarg' for a bad Path or Meta (the order `none' among them, see
%% `meta()').
%% ```
%% ok = yew_mnesia:put(T, [ifTable], #{}),
%% ok = yew_mnesia:set_meta(T, [ifTable], {sort_order, snmp}),
%% false = yew_mnesia:set_meta(T, [ipTable], {indexed, true}).
%% '''
-spec set_meta(atom(), yew_nif:key_path(), meta()) -> ok | false | {error, term()}.
set_meta(Name, Path, Meta) ->
    not_found_as(false, transact(Name, [{set_meta, Path, Meta}])).

%% @doc Runs the writes of Ops in order, in one transaction: all of them
%% or none.
%%
%% Returns `ok', `{error, {not_found, Op}}' when a delete or set_meta finds
%% no node (nothing is written), or `{error, Reason}' when mnesia aborts.
%% Raises `badarg' when Ops is not a proper list of `op()'.
%% ```
%% ok = yew_mnesia:batch(T, [{put, [a, t], 1}, {put, [b, t], 2}, {delete, [a, t]}]),
%% [{yew_node, [t, b], {value, 2}, term, false}] = mnesia:dirty_read(T, [t, b]),
%% {error, {not_found, {delete, [c]}}} = yew_mnesia:batch(T, [{put, [d], 4}, {delete, [c]}]),
%% [] = mnesia:dirty_read(T, [d]).
%% '''
-spec batch(atom(), [op()]) -> ok | {error, term()}.
batch(Name, Ops) ->
    case transact(Name, Ops) of
        {not_found, Op} -> {error, {not_found, Op}};
        Result -> Result
    end.

%% @doc Starts the mirror of the table Name on this node, in a store with
%% the chunk allocator that indexes every node with 32 children or more:
%% `mirror(Name, [{allocator, chunk}, {auto_index, 32}])'.
%% ```
%% ok = yew_mnesia:put(T, [a], 1),
%% {ok, Pid} = yew_mnesia:mirror(T),
%% {error, {already_started, Pid}} = yew_mnesia:mirror(T),
%% {ok, 1} = yew_nif:lookup(yew_mnesia:store(T), [a]).
%% '''
-spec mirror(atom()) -> {ok, pid()} | {error, term()}.
mirror(Name) ->
    mirror(Name, ?MIRROR_STORE_OPTS).

%% @doc Starts the mirror of the table Name on this node, a child of the
%% `yew' application's supervisor (the application is started when it is
%% not). It returns once the table is loaded into a store made with
%% `yew_nif:new(StoreOpts)'.
%%
%% mnesia must be running, and the table, made by `create_table/2', must
%% have a copy on this node. A table that does not exist, is not a tree
%% table or has no copy here is refused at once; a local copy that is still
%% loading is waited for, up to 60 seconds. Returns `{ok, Pid}',
%% `{error, {already_started, Pid}}', or `{error, Reason}':
%% `{no_such_table, Name}', `{no_local_copy, Name}',
%% `{not_a_tree_table, Name}', `{timeout, Name}', or mnesia's reason.
%% Raises `badarg' when Name is not an atom or StoreOpts not a list.
%% ```
%% {ok, _} = yew_mnesia:mirror(T, [{allocator, chunk}, {auto_index, 64}]),
%% chunk = proplists:get_value(allocator, yew_nif:info(yew_mnesia:store(T))),
%% {error, {no_such_table, no_table}} = yew_mnesia:mirror(no_table, []).
%% '''
-spec mirror(atom(), [yew_nif:option()]) -> {ok, pid()} | {error, term()}.
mirror(Name, StoreOpts) when is_atom(Name), is_list(StoreOpts) ->
    case local_copy(Name) of
        ok ->
            case application:ensure_all_started(yew) of
                {ok, _} -> start_mirror(Name, StoreOpts);
                Error -> Error
            end;
        Error ->
            Error
    end;
mirror(_, _) ->
    erlang:error(badarg).

start_mirror(Name, StoreOpts) ->
    case supervisor:start_child(yew_sup, yew_mnesia_mirror:child_spec(Name, StoreOpts)) of
        {ok, Pid} ->
            ok = yew_mnesia_mirror:wait_live(Pid, infinity),
            {ok, Pid};
        {error, {already_started, Pid}} ->
            {error, {already_started, Pid}};
        {error, already_present} ->
            _ = supervisor:delete_child(yew_sup, {yew_mnesia_mirror, Name}),
            start_mirror(Name, StoreOpts);
        {error, Reason} ->
            {error, Reason}
    end.

%% The table is known from the schema at once; only a local copy that is
%% still loading is waited for. While mnesia starts or is stopped here,
%% wait_for_tables/2 says which.
local_copy(Name) ->
    case mnesia:system_info(is_running) =:= yes andalso tree_table(Name) of
        Known when Known =:= ok; Known =:= false ->
            case mnesia:wait_for_tables([Name], ?SYNC_TIMEOUT) of
                ok -> active_copy(Name);
                {timeout, _} -> {error, {timeout, Name}};
                {error, Reason} -> {error, Reason}
            end;
        Error ->
            Error
    end.

tree_table(Name) ->
    Layout = {yew_node, record_info(fields, yew_node)},
    try {mnesia:table_info(Name, record_name), mnesia:table_info(Name, attributes)} of
        Layout ->
            case mnesia:table_info(Name, storage_type) of
                unknown -> {error, {no_local_copy, Name}};
                _ -> ok
            end;
        _ ->
            {error, {not_a_tree_table, Name}}
    catch
        exit:{aborted, {no_exists, _, _}} -> {error, {no_such_table, Name}}
    end.

active_copy(Name) ->
    case lists:member(node(), mnesia:table_info(Name, active_replicas)) of
        true -> ok;
        false -> {error, {no_local_copy, Name}}
    end.

%% @doc Stops the mirror of Name on this node and drops its store from
%% `store/1' (readers that hold the store keep it).
%%
%% Returns `ok', or `not_found' when there is no such mirror.
%% ```
%% {ok, _} = yew_mnesia:mirror(T),
%% ok = yew_mnesia:stop_mirror(T),
%% not_found = yew_mnesia:stop_mirror(T).
%% '''
-spec stop_mirror(atom()) -> ok | not_found.
stop_mirror(Name) when is_atom(Name) ->
    Id = {yew_mnesia_mirror, Name},
    case whereis(yew_sup) =/= undefined andalso supervisor:terminate_child(yew_sup, Id) of
        ok -> ok = supervisor:delete_child(yew_sup, Id);
        _ -> not_found
    end;
stop_mirror(_) ->
    erlang:error(badarg).

%% @doc The store of the mirror of Name on this node: the last one it loaded
%% completely, with every change applied since. After a reload it is a new
%% store, so fetch it again for each read rather than keeping it.
%%
%% Raises `{no_mirror, Name}' when no mirror of Name has loaded on this
%% node, `badarg' when Name is not an atom.
%% ```
%% ok = yew_mnesia:put(T, [a], 1),
%% {'EXIT', {{no_mirror, T}, _}} = catch yew_mnesia:store(T),
%% {ok, _} = yew_mnesia:mirror(T),
%% [a] = yew_nif:children(yew_mnesia:store(T), []).
%% '''
-spec store(atom()) -> yew_nif:store().
store(Name) when is_atom(Name) ->
    yew_mnesia_mirror:published(Name);
store(_) ->
    erlang:error(badarg).

%% @doc Waits until every write to Name committed before the call, on any
%% node, is in the store of this node's mirror: `sync(Name, 60000)'.
%% ```
%% {ok, _} = yew_mnesia:mirror(T),
%% ok = yew_mnesia:put(T, [a], 1),
%% ok = yew_mnesia:sync(T),
%% true = yew_nif:exists(yew_mnesia:store(T), [a]).
%% '''
-spec sync(atom()) -> ok | {error, term()}.
sync(Name) ->
    sync(Name, ?SYNC_TIMEOUT).

%% @doc As `sync/1', giving up after Timeout milliseconds.
%%
%% It takes a read lock on the table at this node, which waits for every
%% transaction that has written to this node's copy to be applied here
%% (mnesia holds its locks on each copy until it has applied it), and then
%% waits for the mirror to have handled what mnesia reported until then.
%% Returns `ok', or `{error, Reason}': `timeout', `not_mirrored' when there
%% is no mirror of Name on this node, or mnesia's reason.
%% ```
%% {error, not_mirrored} = yew_mnesia:sync(T, 1000).
%% '''
-spec sync(atom(), timeout()) -> ok | {error, term()}.
sync(Name, Timeout) when is_atom(Name), Timeout =:= infinity;
                         is_atom(Name), is_integer(Timeout), Timeout >= 0 ->
    case mnesia:transaction(fun() -> mnesia:read_lock_table(Name) end) of
        {atomic, _} -> yew_mnesia_mirror:sync(Name, Timeout);
        {aborted, Reason} -> {error, Reason}
    end;
sync(_, _) ->
    erlang:error(badarg).

%% ---------------------------------------------------------------------------
%% Writes.
%%
%% Paths are equal when they compare equal (`=='), as the keys of an
%% ordered_set do: `[1]' and `[1.0]' are one record, and so one node. mnesia
%% itself keeps a transaction's writes and its locks by exact key, so every
%% key this module hands it is the one the table already holds for that
%% node: a record keeps the key it was first written with, and a new node
%% takes the keys of the records above it. The writes of a transaction are
%% remembered by path (in a gb_tree, which compares with `==') with the key
%% they used, so that a later op of the same batch reaches the same key,
%% and a node deleted and written again in one batch is one key.

%% Checks every op, then runs them in one transaction. An op that finds no
%% node aborts it with {not_found, Op}, returned as it is.
transact(Name, Ops) when is_atom(Name), is_list(Ops) ->
    Checked = try lists:map(fun check_op/1, Ops) catch error:function_clause -> erlang:error(badarg) end,
    Run = fun() ->
                  _ = lists:foldl(fun(Op, Done) -> write_op(Name, Op, Done) end, gb_trees:empty(), Checked),
                  ok
          end,
    case mnesia:transaction(Run) of
        {atomic, ok} -> ok;
        {aborted, {not_found, Op}} -> {not_found, original_op(Op)};
        {aborted, Reason} -> {error, Reason}
    end;
transact(_, _) ->
    erlang:error(badarg).

not_found_as(Atom, {not_found, _}) -> Atom;
not_found_as(_, Result) -> Result.

%% Ops with their path turned top down.
check_op({put, Path, Value}) -> {put, top_down(Path), Value};
check_op({delete, Path}) -> {delete, top_down(Path)};
check_op({set_meta, Path, {sort_order, O} = M}) when O =:= term; O =:= snmp; O =:= snmp_implied ->
    {set_meta, top_down(Path), M};
check_op({set_meta, Path, {indexed, B} = M}) when is_boolean(B) -> {set_meta, top_down(Path), M};
check_op(_) -> erlang:error(badarg).

original_op({put, Top, Value}) -> {put, lists:reverse(Top), Value};
original_op({delete, Top}) -> {delete, lists:reverse(Top)};
original_op({set_meta, Top, Meta}) -> {set_meta, lists:reverse(Top), Meta}.

top_down([_ | _] = Path) ->
    try lists:reverse(Path) catch error:_ -> erlang:error(badarg) end;
top_down(_) ->
    erlang:error(badarg).

%% One op; Done holds the keys the transaction has written or deleted.
write_op(Tab, {put, Top, Value}, Done) ->
    case find(Tab, Top, write, Done) of
        {found, N} ->
            write(Tab, N#yew_node{value = {value, Value}}, Done);
        Missing ->
            {Parent, Done1} = ensure_parent(Tab, Top, Done),
            write(Tab, #yew_node{path = key_below(Parent, Top, Missing), value = {value, Value}}, Done1)
    end;
write_op(Tab, {delete, Top} = Op, Done) ->
    case find(Tab, Top, write, Done) of
        {found, #yew_node{path = Key}} ->
            %% The select holds a write lock on the whole table.
            lists:foldl(fun(K, D) -> ok = mnesia:delete(Tab, K, write), gb_trees:enter(K, K, D) end,
                        Done, subtree_keys(Tab, Key));
        _ ->
            mnesia:abort({not_found, Op})
    end;
write_op(Tab, {set_meta, Top, Meta} = Op, Done) ->
    case find(Tab, Top, write, Done) of
        {found, N} -> write(Tab, with_meta(N, Meta), Done);
        _ -> mnesia:abort({not_found, Op})
    end.

with_meta(N, {sort_order, O}) -> N#yew_node{sort_order = O};
with_meta(N, {indexed, B}) -> N#yew_node{indexed = B}.

%% The node at Top: `{found, Record}'; `{gone, Key}' when this transaction
%% deleted it under Key; `new' when the table has no record equal to Top.
%% Lock is the lock taken on every path equal to Top and on the record.
%% mnesia's own record locks are only ever asked for a key the table holds
%% (under the lock on every equal path, that key cannot change), or for a
%% new key by the one transaction that writes it: its lock manager keeps
%% locks by exact key, and waits for ever when two transactions lock two
%% equal keys of an ordered_set.
find(Tab, Top, Lock, Done) ->
    Key = case gb_trees:lookup(Top, Done) of
              {value, K} ->
                  K;
              none ->
                  lock_equal(Tab, Top, Lock),
                  case mnesia:dirty_read(Tab, Top) of
                      [#yew_node{path = K}] -> K;
                      [] -> new
                  end
          end,
    case Key =/= new andalso mnesia:read(Tab, Key, Lock) of
        [N] -> {found, N};
        [] -> {gone, Key};
        false -> new
    end.

%% The key of a node that is not in the table, below the key Parent.
key_below(_, _, {gone, Key}) -> Key;
key_below(Parent, Top, new) -> Parent ++ [lists:last(Top)].

write(Tab, #yew_node{path = Key} = N, Done) ->
    lock_equal(Tab, Key, write),
    ok = mnesia:write(Tab, N, write),
    gb_trees:enter(Key, Key, Done).

%% mnesia locks a record by its exact key; this lock is one for all the
%% paths equal to Path, so that two transactions that write `[1]' and
%% `[1.0]' wait for each other like any two writers of one record. A
%% write lock on the table (a delete) covers it too.
lock_equal(Tab, Path, Lock) ->
    _ = mnesia:lock({record, Tab, {?MODULE, by_value(Path)}}, Lock),
    ok.

%% One term for all the terms equal to T (it may stand for more): numbers
%% as floats where a float can hold them, and 0.0 for -0.0.
by_value(T) when is_number(T) ->
    try float(T) + 0.0 catch error:badarg -> T end;
by_value([H | Tail]) ->
    [by_value(H) | by_value(Tail)];
by_value(T) when is_tuple(T) ->
    list_to_tuple(by_value(tuple_to_list(T)));
by_value(T) when is_map(T) ->
    maps:fold(fun(K, V, M) -> M#{by_value(K) => by_value(V)} end, #{}, T);
by_value(T) ->
    T.

%% Writes the missing nodes above Top, without values, and returns the key
%% of Top's parent ([] for a top node). The table holds the parent of every
%% node, so the walk up stops at the first one that exists.
ensure_parent(Tab, Top, Done) ->
    ensure_parent(Tab, proper_prefixes(Top), [], Done).

ensure_parent(Tab, [P | Ps], Missing, Done) ->
    case find(Tab, P, read, Done) of
        {found, #yew_node{path = Key}} -> write_missing(Tab, Key, Missing, Done);
        Gone -> ensure_parent(Tab, Ps, [{P, Gone} | Missing], Done)
    end;
ensure_parent(Tab, [], Missing, Done) ->
    write_missing(Tab, [], Missing, Done).

%% Missing is top down.
write_missing(Tab, Parent, [{P, Gone} | Missing], Done) ->
    Key = key_below(Parent, P, Gone),
    write_missing(Tab, Key, Missing, write(Tab, #yew_node{path = Key}, Done));
write_missing(_, Parent, [], Done) ->
    {Parent, Done}.

%% [a, b, c] -> [[a, b], [a]]: the paths above a node, nearest first.
proper_prefixes(Top) ->
    [lists:sublist(Top, N) || N <- lists:seq(length(Top) - 1, 1, -1)].

%% The keys of Top and every node below it: the keys that begin with keys
%% equal to those of Top. They are one range of the ordered_set; the
%% pattern binds the leading keys that only match themselves (so the select
%% reads just that range) and the prefix test decides.
subtree_keys(Tab, Top) ->
    Pattern = {yew_node, exact_prefix(Top), '_', '_', '_'},
    Keys = mnesia:select(Tab, [{Pattern, [], [{element, 2, '$_'}]}], write),
    [K || K <- Keys, starts_with(K, Top)].

starts_with(_, []) -> true;
starts_with([K | Ks], [T | Ts]) when K == T -> starts_with(Ks, Ts);
starts_with(_, _) -> false.

%% [K1, ..., Kn | '_'] for the leading keys that are exact: no number (equal
%% to other numbers), map (a partial pattern) or atom that a match pattern
%% reads as a variable.
exact_prefix(Top) ->
    lists:foldr(fun(K, Tail) -> [K | Tail] end, '_', lists:takewhile(fun is_exact/1, Top)).

is_exact(K) when is_atom(K) ->
    case atom_to_binary(K) of
        <<"_">> -> false;
        <<"$", _/binary>> -> false;
        _ -> true
    end;
is_exact([]) -> true;
is_exact([H | T]) -> is_exact(H) andalso is_exact(T);
is_exact(K) when is_tuple(K) -> is_exact(tuple_to_list(K));
is_exact(K) -> is_bitstring(K) orelse is_pid(K) orelse is_port(K) orelse is_reference(K).
