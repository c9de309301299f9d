%% @doc The process behind `yew_mnesia:mirror/2': a local yew store that
%% follows one `yew_mnesia' table.
%%
%% Loading. Under a read lock on the local copy of the table (which waits
%% for every transaction that holds a lock there, and mnesia releases those
%% only once the local copy has the transaction's writes), the mirror sends
%% itself a marker and reads the table in chunks into a new store. Table
%% events in the mailbox before the marker are in what it read and are
%% dropped; those after it come from later transactions and are applied in
%% order. Writers of the table wait while a load runs.
%%
%% Publishing. The store readers get from `yew_mnesia:store/1' is held in
%% `persistent_term' under `{yew_mnesia, Table}'; a reload builds a new
%% store and replaces it there only once it is complete. Changes are applied
%% one record at a time, so a reader can see part of a transaction.
%%
%% Reloads happen when an event cannot be applied exactly (a record this
%% module does not know, a node that loses its value while it keeps
%% children), when more than `mirror_backlog' messages wait (an environment
%% value of the yew application, default ?BACKLOG), when mnesia reports an
%% inconsistent database (a partition healed), and when the subscription is
%% lost (mnesia stopped here): the mirror then keeps the last store and
%% tries again every ?RETRY milliseconds until the table is back.
%% @private
-module(yew_mnesia_mirror).
-behaviour(gen_server).

-include("yew_mnesia.hrl").

-export([start_link/2, wait_live/2, sync/2, published/1]).
-export([init/1, handle_continue/2, handle_call/3, handle_cast/2, handle_info/2, terminate/2]).

-define(CHUNK, 1000).       % records read per select while loading
-define(BACKLOG, 100000).   % waiting messages that make the mirror reload
-define(GC_EVERY, 1000).    % events between checks of the store's dead terms
-define(RETRY, 200).        % ms between attempts to subscribe again

-record(state, {tab :: atom(),
                opts :: [yew_nif:option()],
                store :: yew_nif:store() | undefined,
                live = false :: boolean(),
                backlog :: pos_integer(),
                waiting = [] :: [gen_server:from()],
                applied = 0 :: non_neg_integer()}).

%% @doc Starts the mirror of Tab, registered locally under a name made from
%% Tab. Called by the supervisor; see `yew_mnesia:mirror/2'.
-spec start_link(atom(), [yew_nif:option()]) -> {ok, pid()} | {error, term()}.
start_link(Tab, Opts) ->
    gen_server:start_link({local, registered_name(Tab)}, ?MODULE, {Tab, Opts}, []).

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
handle_info({mnesia_table_event, Event}, #state{live = true} = S) ->
    case apply_event(S#state.store, S#state.tab, Event) of
        ok -> {noreply, checked(S#state{applied = S#state.applied + 1})};
        reload -> {noreply, reload(S)}
    end;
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

-spec terminate(term(), #state{}) -> ok.
terminate(Reason, #state{tab = Tab}) when Reason =:= normal; Reason =:= shutdown ->
    _ = mnesia:unsubscribe({table, Tab, detailed}),
    _ = persistent_term:erase({yew_mnesia, Tab}),
    ok;
terminate(_, _) ->
    ok.                                 % keep the last store for readers while a restart loads

%% ---------------------------------------------------------------------------
%% Loading

%% Subscribes and loads; on failure keeps the last store and retries later.
attach(#state{tab = Tab} = S) ->
    _ = catch mnesia:subscribe(system),
    Subscribed = case catch mnesia:subscribe({table, Tab, detailed}) of
                     {ok, _} -> watch_subscriptions();
                     {error, {already_exists, _}} -> true;
                     _ -> false
                 end,
    case Subscribed andalso load(Tab, S#state.opts) of
        {ok, Store} ->
            persistent_term:put({yew_mnesia, Tab}, Store),
            [gen_server:reply(From, ok) || From <- S#state.waiting],
            S#state{store = Store, live = true, waiting = [], applied = 0};
        _ ->
            lost(S)
    end.

reload(S) ->
    attach(S#state{live = false}).

%% A monitor on the process that holds mnesia's subscriptions here.
watch_subscriptions() ->
    case whereis(mnesia_subscr) of
        undefined -> false;
        Pid -> is_reference(erlang:monitor(process, Pid))
    end.

lost(S) ->
    erlang:send_after(?RETRY, self(), retry),
    S#state{live = false}.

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

load_chunks(Store, {Records, Cont}) ->
    %% A fresh store built parents first never has to take a value away.
    lists:foreach(fun(R) -> true = apply_record(Store, R, []) =/= cannot end, Records),
    load_chunks(Store, mnesia:select(Cont));
load_chunks(_, '$end_of_table') ->
    ok.

drop_until(Marker) ->
    receive
        {?MODULE, marker, Marker} -> ok;
        {?MODULE, marker, _} -> drop_until(Marker);     % from a restarted attempt
        {mnesia_table_event, _} -> drop_until(Marker)
    end.

%% After each event: reload when the mailbox has fallen too far behind;
%% every ?GC_EVERY events, compact the store when most of its term storage
%% is dead.
checked(#state{store = Store, applied = N} = S) ->
    _ = N rem ?GC_EVERY =:= 0 andalso compact(Store),
    {message_queue_len, Behind} = process_info(self(), message_queue_len),
    case Behind > S#state.backlog of
        true -> reload(S);
        false -> S
    end.

compact(Store) ->
    Info = yew_nif:info(Store),
    proplists:get_value(heap_deleted, Info) * 2 > proplists:get_value(heap_size, Info)
        andalso yew_nif:gc(Store) =:= ok.

%% ---------------------------------------------------------------------------
%% Applying changes

apply_event(Store, Tab, {write, Tab, #yew_node{} = R, Old, _Tid}) ->
    case apply_record(Store, R, Old) of
        cannot -> reload;
        _ -> ok
    end;
apply_event(Store, Tab, {delete, Tab, {_, Top}, _Old, _Tid}) ->
    _ = is_path(Top) andalso yew_nif:delete(Store, lists:reverse(Top)),
    ok;
apply_event(_, _, _) ->
    reload.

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

%% Makes the node of record R in Store what the record says: creates it
%% (with any missing node above it, without a value, until that node's own
%% record comes), sets its value, sort order and index; Old is the record it
%% replaces, if any, in a list. Returns `cannot' when the store cannot show
%% the record exactly: a node without a value in the record still has one
%% and has children (yew has no call that only takes a value away);
%% `skipped' for a record that is not a node.
-spec apply_record(yew_nif:store(), #yew_node{}, [#yew_node{}]) -> ok | cannot | skipped.
apply_record(Store, #yew_node{path = Top, value = Value, sort_order = Order, indexed = Indexed} = R, Old) ->
    case is_node(R) of
        true -> apply_node(Store, lists:reverse(Top), Value, Order, Indexed, Old);
        false -> skipped
    end.

apply_node(Store, Path, Value, Order, Indexed, Old) ->
    case set_value(Store, Path, Value) of
        ok ->
            _ = Order =:= yew_nif:get_meta(Store, Path, sort_order)
                orelse yew_nif:set_meta(Store, Path, Order, sort_order),
            _ = case {Indexed, Old} of
                    {true, _} -> yew_nif:create_index(Store, Path, []);
                    {false, [#yew_node{indexed = true}]} -> yew_nif:destroy_index(Store, Path);
                    {false, _} -> ok
                end,
            ok;
        cannot ->
            cannot
    end.

set_value(Store, Path, Value) ->
    case {yew_nif:lookup(Store, Path), Value} of
        {not_found, _} ->
            ok = yew_nif:insertr(Store, tl(Path)),
            insert(Store, Path, Value);
        {{ok, V}, {value, V}} ->
            ok;
        {_, {value, V}} ->
            yew_nif:set(Store, Path, V);
        {ok, undefined} ->
            ok;
        {{ok, _}, undefined} ->
            case yew_nif:num_children(Store, Path) of
                0 -> ok = yew_nif:delete(Store, Path), insert(Store, Path, undefined);
                _ -> cannot
            end
    end.

insert(Store, Path, {value, V}) -> yew_nif:insert(Store, Path, V);
insert(Store, Path, undefined) -> yew_nif:insert(Store, Path).
