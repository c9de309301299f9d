%% @doc The process behind `yew_mnesia:mirror/2': a local yew store that
%% follows one `yew_mnesia' table.
%%
%% Loading. Under a read lock on the local copy of the table (which waits
%% for every transaction that holds a lock there, and mnesia releases those
%% only once the local copy has the transaction's writes), the mirror sends
%% itself a marker and reads the table in chunks into a new store. Table
%% and activity events in the mailbox before the marker are in what it read
%% and are dropped; those after it come from later transactions and are
%% applied in order. Writers of the table wait while a load runs.
%%
%% Publishing. The store readers get from `yew_mnesia:store/1' is held in
%% `persistent_term' under `{yew_mnesia, Table}'; a reload builds a new
%% store and replaces it there only once it is complete.
%%
%% Whole transactions. The mirror subscribes to mnesia's activity events as
%% well as to the table's detailed events (every transaction that writes on
%% this node sends it a `complete', whatever tables it writes). The table
%% events of a
%% transaction (activity id `{tid, _, _}') are kept, by activity id, until
%% `{complete, ActivityId}' arrives (mnesia sends it after the transaction's
%% last table event on this node, before it releases the transaction's
%% locks), and are then applied as one `yew_nif:batch/2': a reader of the
%% store sees all the values and nodes of a transaction or none of them.
%% Sort orders and indexes are not batch operations; the ones a transaction
%% changes are set right after its batch, so for that moment a reader can
%% see the transaction's nodes in the order their parent had before.
%% A write made outside a transaction has no activity and no `complete':
%% a dirty write (`dirty_write/2', `sync_dirty' and `async_dirty'
%% activities) carries the activity id `{dirty, Pid}', shared by every
%% dirty write of that process, and is applied at once, alone. Writes in an
%% `ets' activity send no events at all and reach the mirror only with its
%% next load.
%%
%% Reloads happen when an event cannot be applied exactly (a record this
%% module does not know, a node that loses its value while a node below it
%% is neither deleted nor written again by the same transaction, the table
%% cleared),
%% when more than `mirror_backlog' messages wait (an environment value of
%% the yew application, default ?BACKLOG), when mnesia reports an
%% inconsistent database (a partition healed), and when the subscription is
%% lost (mnesia stopped here): the mirror then keeps the last store and
%% tries again, first after ?RETRY milliseconds and then twice as long each
%% time up to ?RETRY_MAX, until mnesia and the table are back. A mirror
%% started before mnesia or before its table waits for them the same way.
%% @private
-module(yew_mnesia_mirror).
-behaviour(gen_server).

-include("yew_mnesia.hrl").

-export([start_link/2, child_spec/2, wait_live/2, sync/2, published/1]).
-export([init/1, handle_continue/2, handle_call/3, handle_cast/2, handle_info/2, terminate/2]).

-define(CHUNK, 1000).       % records read per select while loading
-define(BACKLOG, 100000).   % waiting messages that make the mirror reload
-define(GC_EVERY, 1000).    % records applied between checks of the store's dead terms
-define(RETRY, 100).        % ms before the first attempt to attach again
-define(RETRY_MAX, 2000).   % ms between attempts at most

-record(state, {tab :: atom(),
                opts :: [yew_nif:option()],
                store :: yew_nif:store() | undefined,
                live = false :: boolean(),
                backlog :: pos_integer(),
                waiting = [] :: [gen_server:from()],
                applied = 0 :: non_neg_integer(),
                retry = ?RETRY :: pos_integer(),
                %% the table events of transactions not complete yet, by
                %% activity id, latest first
                open = #{} :: #{term() => [tuple()]}}).

%% @doc Starts the mirror of Tab, registered locally under a name made from
%% Tab. Called by the supervisor; see `yew_mnesia:mirror/2'.
-spec start_link(atom(), [yew_nif:option()]) -> {ok, pid()} | {error, term()}.
start_link(Tab, Opts) ->
    gen_server:start_link({local, registered_name(Tab)}, ?MODULE, {Tab, Opts}, []).

%% @doc The supervisor's child for the mirror of Tab, one per table.
-spec child_spec(atom(), [yew_nif:option()]) -> supervisor:child_spec().
child_spec(Tab, Opts) ->
    #{id => {?MODULE, Tab}, start => {?MODULE, start_link, [Tab, Opts]},
      restart => transient, shutdown => 5000, type => worker, modules => [?MODULE]}.

%% @doc Returns once the mirror has a complete store and has handled every
%% message that reached it before this call.
-spec wait_live(pid() | atom(), timeout()) -> ok.
wait_live(Mirror, Timeout) ->
    gen_server:call(Mirror, wait_live, Timeout).

%% @doc `wait_live/2' on the mirror of Tab, waiting for it to be registered
%% again when it is being restarted. Returns `{error, not_mirrored}' when
%% there is no mirror of Tab under the supervisor, `{error, timeout}' when
%% Timeout runs out.
-spec sync(atom(), timeout()) -> ok | {error, timeout | not_mirrored}.
sync(Tab, Timeout) ->
    Deadline = case Timeout of infinity -> infinity; _ -> now_ms() + Timeout end,
    sync_until(Tab, Deadline).

sync_until(Tab, Deadline) ->
    Left = case Deadline of infinity -> infinity; _ -> max(0, Deadline - now_ms()) end,
    try wait_live(registered_name(Tab), Left)
    catch
        exit:{timeout, _} -> {error, timeout};
        exit:{noproc, _} ->
            case is_supervised(Tab) andalso Left =/= 0 of
                true -> receive after 10 -> sync_until(Tab, Deadline) end;
                false -> {error, not_mirrored}
            end
    end.

is_supervised(Tab) ->
    whereis(yew_sup) =/= undefined andalso
        lists:keymember({?MODULE, Tab}, 1, supervisor:which_children(yew_sup)).

now_ms() -> erlang:monotonic_time(millisecond).

%% @doc The published store of Tab; raises `{no_mirror, Tab}' when there
%% is none.
-spec published(atom()) -> yew_nif:store().
published(Tab) ->
    case persistent_term:get({yew_mnesia, Tab}, undefined) of
        undefined -> erlang:error({no_mirror, Tab});
        Store -> Store
    end.

registered_name(Tab) ->
    list_to_atom("yew_mnesia_" ++ atom_to_list(Tab)).

%% ---------------------------------------------------------------------------
%% gen_server

-spec init({atom(), [yew_nif:option()]}) -> {ok, #state{}, {continue, attach}}.
init({Tab, Opts}) ->
    process_flag(trap_exit, true),
    Backlog = application:get_env(yew, mirror_backlog, ?BACKLOG),
    {ok, #state{tab = Tab, opts = Opts, backlog = Backlog}, {continue, attach}}.

-spec handle_continue(attach, #state{}) -> {noreply, #state{}}.
handle_continue(attach, S) ->
    {noreply, attach(S)}.

-spec handle_call(term(), gen_server:from(), #state{}) -> {reply, term(), #state{}} | {noreply, #state{}}.
handle_call(wait_live, _From, #state{live = true} = S) ->
    {reply, ok, S};
handle_call(wait_live, From, #state{waiting = W} = S) ->
    {noreply, S#state{waiting = [From | W]}};
handle_call(_, _From, S) ->
    {reply, {error, badarg}, S}.

-spec handle_cast(term(), #state{}) -> {noreply, #state{}}.
handle_cast(_, S) ->
    {noreply, S}.

-spec handle_info(term(), #state{}) -> {noreply, #state{}}.
handle_info({mnesia_table_event, Event}, #state{live = true, open = Open} = S) ->
    case element(tuple_size(Event), Event) of
        {tid, _, _} = Tid ->
            {noreply, S#state{open = Open#{Tid => [Event | maps:get(Tid, Open, [])]}}};
        _ ->
            applied(apply_events(S#state.store, S#state.tab, [Event]), S)
    end;
handle_info({mnesia_activity_event, {complete, Tid}}, #state{live = true, open = Open} = S) ->
    case maps:take(Tid, Open) of
        {Events, Open1} ->
            applied(apply_events(S#state.store, S#state.tab, lists:reverse(Events)), S#state{open = Open1});
        error ->
            {noreply, S}                % a transaction that did not write the table
    end;
handle_info({mnesia_activity_event, _}, S) ->
    {noreply, S};
handle_info({mnesia_table_event, _}, S) ->
    {noreply, S};                       % not subscribed any more: a reload follows
handle_info({mnesia_system_event, {inconsistent_database, _, _}}, #state{live = true} = S) ->
    {noreply, reload(S)};
handle_info({mnesia_system_event, {mnesia_down, Node}}, #state{live = true} = S) when Node =:= node() ->
    {noreply, lost(S)};                 % mnesia stops here, and the subscription with it
handle_info({'DOWN', _, process, _, _}, #state{live = true} = S) ->
    {noreply, lost(S)};                 % mnesia's subscription process went away
handle_info({'EXIT', _, _}, #state{live = true} = S) ->
    {noreply, lost(S)};
handle_info(retry, #state{live = false} = S) ->
    {noreply, attach(S)};
handle_info(_, S) ->
    {noreply, S}.

applied({ok, N}, S) -> {noreply, checked(S#state{applied = S#state.applied + N})};
applied(reload, S) -> {noreply, reload(S)}.

-spec terminate(term(), #state{}) -> ok.
terminate(Reason, #state{tab = Tab}) when Reason =:= normal; Reason =:= shutdown ->
    _ = mnesia:unsubscribe({table, Tab, detailed}),
    _ = mnesia:unsubscribe(activity),
    _ = persistent_term:erase({yew_mnesia, Tab}),
    ok;
terminate(_, _) ->
    ok.                                 % keep the last store for readers while a restart loads

%% ---------------------------------------------------------------------------
%% Loading

%% Subscribes and loads; on failure keeps the last store and retries later.
attach(#state{tab = Tab} = S) ->
    _ = catch mnesia:subscribe(system),
    Subscribed = subscribe(activity) =/= false andalso case subscribe({table, Tab, detailed}) of
                                                 new -> watch_subscriptions();
                                                 Known -> Known
                                             end,
    case Subscribed andalso load(Tab, S#state.opts) of
        {ok, Store} ->
            persistent_term:put({yew_mnesia, Tab}, Store),
            [gen_server:reply(From, ok) || From <- S#state.waiting],
            S#state{store = Store, live = true, waiting = [], applied = 0, retry = ?RETRY, open = #{}};
        _ ->
            lost(S)
    end.

%% `new' for a new subscription, true for one held already, false when
%% mnesia does not run here.
subscribe(What) ->
    case catch mnesia:subscribe(What) of
        {ok, _} -> new;
        {error, {already_exists, _}} -> true;
        _ -> false
    end.

reload(S) ->
    attach(S#state{live = false}).

%% A monitor on the process that holds mnesia's subscriptions here.
watch_subscriptions() ->
    case whereis(mnesia_subscr) of
        undefined -> false;
        Pid -> is_reference(erlang:monitor(process, Pid))
    end.

%% Tries again later, each time waiting twice as long, up to ?RETRY_MAX.
lost(#state{retry = Retry} = S) ->
    erlang:send_after(Retry, self(), retry),
    S#state{live = false, retry = min(2 * Retry, ?RETRY_MAX), open = #{}}.

%% A new store holding the table as it stood under the read lock, with the
%% events of the transactions before it dropped from the mailbox.
load(Tab, Opts) ->
    Load = fun() ->
                   mnesia:read_lock_table(Tab),
                   node() =:= mnesia:table_info(Tab, where_to_read) orelse mnesia:abort(no_local_copy),
                   Marker = make_ref(),
                   self() ! {?MODULE, marker, Marker},
                   Store = yew_nif:new(Opts),
                   ok = load_chunks(Store, mnesia:select(Tab, [{'_', [], ['$_']}], ?CHUNK, read)),
                   {Store, Marker}
           end,
    case mnesia:transaction(Load) of
        {atomic, {Store, Marker}} ->
            ok = drop_until(Marker),
            {ok, Store};
        {aborted, Reason} ->
            {error, Reason}
    end.

%% One batch per chunk; a fresh store never has to take a value away.
load_chunks(Store, {Records, Cont}) ->
    {ok, _} = apply_changes(Store, [{Key, {R, []}} || #yew_node{path = Key} = R <- Records]),
    load_chunks(Store, mnesia:select(Cont));
load_chunks(_, '$end_of_table') ->
    ok.

drop_until(Marker) ->
    receive
        {?MODULE, marker, Marker} -> ok;
        {?MODULE, marker, _} -> drop_until(Marker);     % from a restarted attempt
        {mnesia_table_event, _} -> drop_until(Marker);
        {mnesia_activity_event, _} -> drop_until(Marker)
    end.

%% After each change: reload when the mailbox has fallen too far behind;
%% after every ?GC_EVERY records, compact the store when most of its term
%% storage is dead.
checked(#state{store = Store, applied = N} = S) ->
    S1 = case N >= ?GC_EVERY of
             true -> _ = compact(Store), S#state{applied = 0};
             false -> S
         end,
    {message_queue_len, Behind} = process_info(self(), message_queue_len),
    case Behind > S1#state.backlog of
        true -> reload(S1);
        false -> S1
    end.

compact(Store) ->
    Info = yew_nif:info(Store),
    proplists:get_value(heap_deleted, Info) * 2 > proplists:get_value(heap_size, Info)
        andalso yew_nif:gc(Store) =:= ok.

%% ---------------------------------------------------------------------------
%% Applying changes

%% The table events of one activity, in the order they came, applied as
%% one batch: `{ok, Records}' or `reload'. mnesia reports the last write or
%% delete of each key once; the table holds one record per node, under its
%% exact key.
apply_events(Store, Tab, Events) ->
    case changes(Tab, Events, #{}) of
        {ok, Changes} -> apply_changes(Store, lists:sort(maps:to_list(Changes)));
        reload -> reload
    end.

changes(Tab, [{write, Tab, #yew_node{path = Key} = R, Old, _} | Events], Acc) ->
    changes(Tab, Events, Acc#{Key => {R, Old}});
changes(Tab, [{delete, Tab, {_, Key}, Old, _} | Events], Acc) ->
    changes(Tab, Events, Acc#{Key => {deleted, Old}});
changes(_, [], Acc) ->
    {ok, Acc};
changes(_, _, _) ->
    reload.                             % not a record of this table, or the table cleared

%% Changes, sorted by key (so a parent comes before its children), made one
%% yew_nif:batch/2: first the deletes, then the writes, parents first; the
%% sort orders and indexes they change follow. A node that loses its value
%% is deleted and written again, which takes its subtree with it: allowed
%% only when this activity deletes or writes again every node below it (as
%% a batch that deletes the node and writes below it does); otherwise the
%% store cannot show the table exactly and the mirror reloads.
-spec apply_changes(yew_nif:store(), [{term(), {#yew_node{} | deleted, [tuple()]}}]) -> {ok, non_neg_integer()} | reload.
apply_changes(Store, Changes) ->
    Byes = [{delete, lists:reverse(Key)} || {Key, {deleted, _}} <- Changes, is_path(Key)],
    Writes = [{lists:reverse(Key), R, Old} || {Key, {#yew_node{} = R, Old}} <- Changes, is_node(R)],
    Dropped = [Path || {Path, #yew_node{value = undefined}, [#yew_node{value = {value, _}}]} <- Writes],
    Covered = Dropped =:= [] orelse
        covered(Store, [lists:reverse(P) || P <- Dropped], maps:from_list(Changes)),
    Fresh = Dropped =/= [],             % nodes below a dropped one are all new again
    Ops = Byes ++ [{delete, P} || P <- Dropped] ++ lists:append([write_ops(W, Fresh) || W <- Writes]),
    case Covered andalso batch(Store, Ops) of
        true ->
            lists:foreach(fun(W) -> set_meta(Store, W, Fresh) end, Writes),
            {ok, length(Changes)};
        false ->
            reload
    end.

batch(_, []) ->
    true;
batch(Store, Ops) ->
    try yew_nif:batch(Store, Ops) of
        Results -> not lists:member(badarg, Results)
    catch
        error:badarg -> false
    end.

%% A value stored again only when it changed (or its node is new again).
write_ops({Path, #yew_node{value = {value, V}}, Old}, Fresh) ->
    case Old of
        [#yew_node{value = {value, V}}] when not Fresh -> [];
        _ -> [{put, Path, V}]
    end;
write_ops({Path, #yew_node{value = undefined}, _}, _) ->
    [{insertr, Path}].

set_meta(Store, {Path, #yew_node{sort_order = Order, indexed = Indexed}, Old}, Fresh) ->
    case Old of
        [#yew_node{sort_order = Order, indexed = Indexed}] when not Fresh ->
            ok;
        _ ->
            _ = Order =:= yew_nif:get_meta(Store, Path, sort_order)
                orelse yew_nif:set_meta(Store, Path, Order, sort_order),
            _ = case {Indexed, Old} of
                    {true, _} -> yew_nif:create_index(Store, Path, []);
                    {false, [#yew_node{indexed = true}]} -> yew_nif:destroy_index(Store, Path);
                    {false, _} -> ok
                end,
            ok
    end.

%% Whether every node the store holds below the top-down keys Keys is
%% deleted or written in Changes. Below a deleted node nothing needs
%% looking at (its subtree goes anyway); below a written one, all of it.
covered(_, [], _) ->
    true;
covered(Store, [Key | Keys], Changes) ->
    Below = case yew_nif:children(Store, lists:reverse(Key)) of
                not_found -> [];
                Kids -> [Key ++ [K] || K <- Kids]
            end,
    case lists:all(fun(K) -> maps:is_key(K, Changes) end, Below) of
        true -> covered(Store, [K || K <- Below, element(1, maps:get(K, Changes)) =/= deleted] ++ Keys, Changes);
        false -> false
    end.

%% A record the table's writers make: a non-empty proper list as path, and
%% fields of their types. Others (written by other means) are skipped.
is_node(#yew_node{path = Top, value = Value, sort_order = Order, indexed = Indexed}) ->
    is_path(Top) andalso (Value =:= undefined orelse (is_tuple(Value) andalso tuple_size(Value) =:= 2
                                                      andalso element(1, Value) =:= value))
        andalso lists:member(Order, [term, none, snmp, snmp_implied]) andalso is_boolean(Indexed).

is_path([_ | _] = Top) ->
    try length(Top) of _ -> true catch error:badarg -> false end;
is_path(_) ->
    false.
