%% @doc Shared, ordered trees of Erlang terms, kept outside every process heap.
%%
%% == Stores ==
%% A store (`new/1') holds one tree under a top node whose key is the atom
%% `root'. Every node has a key (any term), an optional value (any term) and
%% an ordered set of children. Keys and values are copied into the store when
%% they are stored and copied out again when they are read, so every process
%% that holds the store handle sees the same tree and no result refers into
%% the store. A store lives as long as a handle or one of its cursors does.
%%
%% == Key paths ==
%% A node is addressed by a key path whose head is the key of the addressed
%% node itself and whose last element is the key one level below the start:
%% `[c, b, a]' is the node reached from the top by the keys a, then b, then c,
%% and the tail of a node's path is the path of its parent. From a store the
%% path starts at the top node; from a cursor it starts at the cursor's
%% current node. The empty path addresses the starting node.
%%
%% == Sort orders ==
%% The children of a node are kept in the node's sort order, set with
%% `set_meta/4': `term' (the default, Erlang's term order), `none' (insertion
%% order, keys matched by identity, rearranged with `move/3'), `snmp' (tuple
%% keys by arity, then component by component, integers by value and
%% binaries shorter first, as SNMP table indexes; bitstrings by their length
%% in bits, then bit by bit) and `snmp_implied' (as
%% `snmp', but the last component in plain byte order, as an IMPLIED index).
%% `cmp_keys/3' compares two keys under an order.
%%
%% == Cursors ==
%% `cursor/1' opens a cursor on the top node. It steps to siblings
%% (`next/1', `prev/1'), to the parent (`parent/1') and to a child
%% (`child/2'), keeps a cached chain of up to 16 nodes below the top, and can
%% stand in for a store as the target of every path call, with paths taken
%% relative to its current node. `next/2' is SNMP's get-next: the key that
%% follows a given key among its siblings, which costs no search when the
%% key is the one the previous call answered: a cursor caches its answer,
%% and through the store each scheduler remembers its last one.
%% `next_value/2' gives the value with the key, and `prev/2' is the mirror
%% of `next/2': the key that precedes.
%%
%% == Indexes, allocators, garbage collection ==
%% Without an index a node's children are a ring that finding a child,
%% get-next, insertion and `child/3' walk from the first child, in time that
%% grows with their number. `create_index/3' gives a node a hash index over
%% its children's keys (and, under a sorted order, an ordered index for
%% get-next, insertion and `child/3' in logarithmic time: only an indexed
%% node has it); the option `{auto_index, N}' of `new/1' creates one
%% automatically once a node has N children. Use `{auto_index, 32}' unless
%% every node stays small. Indexes never change an answer. The option
%% `{allocator, A}' chooses where nodes live: `default' (one block per
%% node), `heap' (bump allocation, freed with the store) or `chunk' (pages
%% with slot reuse). Overwritten and deleted terms stay in the store's term
%% storage, counted by `info/1' (`heap_size' words stored, `heap_deleted' of
%% them no longer used), until it is compacted: by default the store does
%% that itself once more than 65536 words are unused and they outnumber the
%% live ones; with `{auto_gc, false}' only `gc/1' does.
%%
%% == Scheduling ==
%% Calls are short and run on the caller's scheduler, except where that
%% would hold it for more than about a millisecond: a call whose work grows
%% with the data (`to_term/1,2', `save/2,3', `load/1,2', `children/2', `create_index/3', a re-sort
%% by `set_meta/4', `gc/1', `dbg_print/1,2', `delete/2' of a large subtree,
%% a path of thousands of keys, a value of many thousands of words, the
%% insertion that builds a large automatic index, a walk along thousands of
%% children of an unindexed parent) continues on a dirty CPU scheduler
%% before it changes anything, and so does a call that finds the store busy
%% for more than some tens of microseconds; there it sleeps for under a
%% millisecond at a time and queues again, so waiters never hold every
%% dirty scheduler. The store's lock is fair: readers that arrive while a
%% writer holds it go before the next writer. A writer that meets a long
%% read (a reading call that runs on a dirty scheduler, such as
%% `to_term/1') waits for it without holding back the readers that come
%% meanwhile. Results and atomicity are the
%% same either way. `delete/2' of a large subtree takes it out of the tree
%% at once, then counts it in short turns that other calls run between,
%% and returns once the counters of `info/1' are settled; its memory is
%% given back after that, and a large store's memory, when its last handle
%% goes, by a thread of the library.
%%
%% == Errors ==
%% A malformed argument raises `badarg'. A path that leads to no node gives
%% `not_found' (`false' for the meta and index calls, `[]' for `to_term/2');
%% a missing neighbour during navigation gives `undefined'. `next/2' gives
%% `undefined' only after a key that is a child; after one that is not, with
%% no child following it, it gives `not_found' (and `prev/2' likewise before
%% a key).
%%
%% == Example ==
%% ```
%% R = yew_nif:new([{auto_index, 32}]),
%% ok = yew_nif:insert(R, [ifTable], #{}),
%% ok = yew_nif:set_meta(R, [ifTable], snmp, sort_order),
%% ok = yew_nif:insert(R, [{<<"eth10">>}, ifTable], 3),
%% ok = yew_nif:insert(R, [{<<"lo">>}, ifTable], 1),
%% ok = yew_nif:insert(R, [{<<"eth0">>}, ifTable], 2),
%% [{<<"lo">>}, {<<"eth0">>}, {<<"eth10">>}] = yew_nif:children(R, [ifTable]),
%% {ok, {<<"eth0">>}} = yew_nif:next(R, [{<<"lo">>}, ifTable]),
%% {ok, 2} = yew_nif:lookup(R, [{<<"eth0">>}, ifTable]).
%% '''
%%
%% The examples of the functions below each start from such a store `R':
%% `eth0' (value `#{}') with the child `mtu' (value 1500), and `ifTable' in
%% `snmp' order with the rows `{<<"lo">>}', `{<<"eth0">>}' and
%% `{<<"eth10">>}' (values 1, 2 and 3); `C' is a new cursor on it.
-module(yew_nif).

%% The -export and -nifs attributes of every function, written by the build
%% from the library's function list (c_src/yew/nif_list.h).
-include("yew_nif_functions.hrl").

-export_type([store/0, cursor/0, target/0, key/0, key_path/0, sort_order/0, option/0,
              position/0, node_term/0, increment/0, batch_op/0, watch_option/0, watch_event/0,
              save_option/0, load_option/0, file_error/0, load_error/0]).

-on_load(init/0).

-type store() :: reference().
%% A store handle (a resource of type "root"), made by `new/1'.
-type cursor() :: reference().
%% A cursor handle (a resource of type "cursor"), made by `cursor/1'.
-type target() :: store() | cursor().
%% Where a path starts: the top node of a store, or the current node of a cursor.
-type key() :: term().
%% Any term. Under the orders `snmp' and `snmp_implied', tuples of integers
%% and binaries, such as `{1}' or `{<<"eth0">>, 7}'.
-type key_path() :: [key()].
%% Deepest key first: `[Child, Parent, Grandparent]'.
-type sort_order() :: term | none | snmp | snmp_implied.
%% The order of a node's children; see the module description.
-type option() :: {allocator, default | heap | chunk} | {default_term, term()}
                | {auto_index, non_neg_integer()} | {auto_gc, boolean()}.
%% An option of `new/1'.
-type position() :: first | last | {before, key()} | {'after', key()}.
%% Where `move/3' puts a child among its siblings.
-type node_term() :: {key(), [], [node_term()]} | {key(), [], [node_term()], term()}.
%% A subtree as a term: key, always `[]', the children's terms, and the value
%% when the node has one.
-type increment() :: integer() | {pos_integer(), integer()}
                   | {pos_integer(), integer(), integer(), integer()}.
%% What `update_counter/3,4' adds: to an integer value, or to element Pos of
%% a tuple value; `{Pos, Incr, Threshold, SetValue}' wraps the element: a
%% result above Threshold (Incr >= 0) or below it (Incr < 0) becomes
%% SetValue.
-type batch_op() :: {insert, key_path()} | {insert, key_path(), term()} | {insertr, key_path()}
                  | {put, key_path(), term()} | {set, key_path(), term()}
                  | {set_element, key_path(), pos_integer(), term()} | {delete, key_path()}.
%% One write of `batch/2', named and shaped as its single call.
-type watch_option() :: values | {depth, non_neg_integer()} | {pid, pid()}.
%% An option of `watch/3'.
-type watch_event() :: {insert, key_path()} | {set, key_path()} | {set, key_path(), {value, term()}}
                     | {delete, key_path()} | {move, key_path()} | {sort_order, key_path(), sort_order()}
                     | {index, key_path(), boolean()}.
%% One change told by `watch/3', its path relative to the watched node.
-type save_option() :: {sync, boolean()}.
%% An option of `save/3'.
-type load_option() :: option() | {safe, boolean()} | {into, target(), key_path()}.
%% An option of `load/2'.
-type file_error() :: file:posix() | {errno, integer()}.
%% Why a file could not be opened, read or written.
-type load_error() :: file_error() | not_a_yew_file | {unsupported_version, pos_integer()}
                    | truncated | {bad_checksum, non_neg_integer()} | {unsafe_term, non_neg_integer()}.
%% Why `load/1,2' could not build a store from a file.

-define(NOT_LOADED, erlang:nif_error({nif_not_loaded, ?MODULE, ?LINE})).

%% Loads priv/yew_nif.so: from the application's priv dir, or, when the
%% application is not known (a plain -pa), from ../priv beside this module.
init() ->
    File = filename:join(priv_dir(), "yew_nif"),
    %% The library encodes file names as the runtime does.
    case erlang:load_nif(File, file:native_name_encoding()) of
        ok ->
            ok;
        {error, {Reason, Text}} ->
            Message = io_lib:format("yew_nif: cannot load ~ts.so (~p): ~ts", [File, Reason, Text]),
            error_logger:error_msg("~ts~n", [Message]),
            {error, {Reason, lists:flatten(Message)}}
    end.

priv_dir() ->
    case code:priv_dir(yew) of
        Dir when is_list(Dir) ->
            Dir;
        {error, bad_name} ->
            filename:join(filename:dirname(filename:dirname(code:which(?MODULE))), "priv")
    end.

%% @doc Creates a store: a tree holding only its top node, whose key is `root'.
%%
%% Options (the last occurrence of an option wins):
%% <ul>
%% <li>`{allocator, default | heap | chunk}': where nodes live (default `default');</li>
%% <li>`{default_term, Term}': the value of every node created without one,
%%     the top node included (default: no value);</li>
%% <li>`{auto_index, N}': give a node an index (a hash index, and under a
%%     sorted order an ordered one) once it has N children, and drop it
%%     again when a delete leaves the node fewer than N/2, also one made
%%     by `create_index/3'; 0 (the default) is off, 1 to 31 become 32.
%%     Without an index, finding one of a node's children walks them all:
%%     use `{auto_index, 32}' unless every node stays small;</li>
%% <li>`{auto_gc, Bool}': whether the store compacts its term storage by
%%     itself (default `true'), as `gc/1' does, once the words it no longer
%%     uses exceed both the live words and 65536 (`heap_deleted' above
%%     65536 and above `heap_size - heap_deleted' in `info/1'). In a
%%     store of at most 2000 nodes the compaction runs on a dirty scheduler
%%     before the write that crossed the line returns; in a larger one the
%%     write returns at once and the library's own thread compacts in
%%     slices, as `gc/1' does, other calls running in between. With
%%     `false' only `gc/1' compacts.</li>
%% </ul>
%% Returns the store handle. Raises `badarg' for a list that is not proper,
%% an element that is not one of the options, an unknown allocator, an
%% `auto_index' outside the unsigned 32-bit range or an `auto_gc' that is
%% not a boolean.
%% ```
%% R = yew_nif:new([{allocator, chunk}, {default_term, 0}]),
%% ok = yew_nif:insert(R, [counter]),
%% {ok, 0} = yew_nif:lookup(R, [counter]).
%% '''
-spec new([option()]) -> store().
new(_Options) -> ?NOT_LOADED.

%% @doc Compacts the store's term storage, dropping every key and value the
%% tree no longer uses (what `info/1' reports as `heap_deleted').
%%
%% A store compacts itself once the unused words pass both 65536 and the
%% live words, unless made with `{auto_gc, false}' (see `new/1'); `gc/1'
%% compacts at once, whatever the counters say.
%% Target is the store or one of its cursors, which keep their positions.
%% Returns `ok' once the compaction is complete. Raises `badarg' when
%% Target is neither a store nor a cursor.
%%
%% A store of at most 2000 nodes is locked for writing while its live terms
%% are copied. A larger one moves its terms to the new storage a slice of
%% nodes at a time, each slice holding the store's lock for writing well
%% under a millisecond; other calls run between the slices, reads find
%% each term whole in one storage or the other, and writes put their terms
%% in the new one. The old storage goes when the last slice is done. While
%% the compaction runs, `info/1' counts in `heap_size' and `heap_deleted'
%% only the new storage (the words moved so far, and the writes since it
%% began); they are exact again once it ends. A `gc/1' called while a
%% compaction runs (an automatic one, or another `gc/1') waits for that
%% one. Blocks of subtrees deleted meanwhile are given back when it ends.
%% ```
%% ok = yew_nif:insert(R, [name], <<"a much longer name">>),
%% ok = yew_nif:set(R, [name], short),
%% ok = yew_nif:gc(R),
%% {heap_deleted, 0} = lists:keyfind(heap_deleted, 1, yew_nif:info(R)).
%% '''
-spec gc(target()) -> ok.
gc(_Target) -> ?NOT_LOADED.

%% @doc Makes sure the node at Path exists below an existing parent.
%%
%% A new node gets the store's default term as value, or no value. An
%% existing node is left as it is. Returns `ok', or `not_found' when the
%% parent does not exist. Raises `badarg' for a bad target, a path that is
%% not a proper list, or the empty path on a store (through a cursor the
%% empty path names the cursor's current node).
%% ```
%% ok = yew_nif:insert(R, [eth0]),
%% ok = yew_nif:insert(R, [mtu, eth0]),
%% not_found = yew_nif:insert(R, [mtu, eth1]).
%% '''
-spec insert(target(), key_path()) -> ok | not_found.
insert(_Target, _Path) -> ?NOT_LOADED.

%% @doc Makes sure the node at Path exists below an existing parent and stores
%% a copy of Value in it, replacing any value it had.
%%
%% Returns `ok', or `not_found' when the parent does not exist. Raises
%% `badarg' as `insert/2' does.
%% ```
%% ok = yew_nif:insert(R, [eth0], #{}),
%% ok = yew_nif:insert(R, [mtu, eth0], 1500),
%% {ok, 1500} = yew_nif:lookup(R, [mtu, eth0]).
%% '''
-spec insert(target(), key_path(), term()) -> ok | not_found.
insert(_Target, _Path, _Value) -> ?NOT_LOADED.

%% @doc Creates every missing node along Path, from the start down to the
%% node it addresses; stores no value.
%%
%% Returns `ok' (also through a cursor that has lost its position, where it
%% creates nothing). Raises `badarg' for a bad target or a path that is not
%% a proper list.
%% ```
%% ok = yew_nif:insertr(R, [c, b, a]),
%% true = yew_nif:exists(R, [b, a]).
%% '''
-spec insertr(target(), key_path()) -> ok.
insertr(_Target, _Path) -> ?NOT_LOADED.

%% @doc Replaces the value of the node at Path with a copy of Value.
%%
%% The empty path names the top node (store) or the current node (cursor).
%% Returns `ok', or `not_found' when there is no node. Raises `badarg' for a
%% bad target or path.
%% ```
%% ok = yew_nif:set(R, [mtu, eth0], 9000),
%% 9000 = yew_nif:lookup_value(R, [mtu, eth0]).
%% '''
-spec set(target(), key_path(), term()) -> ok | not_found.
set(_Target, _Path, _Value) -> ?NOT_LOADED.

%% @doc Replaces element Index (from 1) of the tuple value of the node at Path,
%% in place.
%%
%% A node that shares the store's default term first gets its own copy, so
%% the other nodes keep theirs. Returns `ok', or `not_found' when there is no
%% node. Raises `badarg' when the node has no value, the value is not a
%% tuple, or Index is not between 1 and the tuple's size.
%% ```
%% ok = yew_nif:insert(R, [stats], {0, 0}),
%% ok = yew_nif:set_element(R, [stats], 2, 17),
%% {ok, {0, 17}} = yew_nif:lookup(R, [stats]).
%% '''
-spec set_element(target(), key_path(), pos_integer(), term()) -> ok | not_found.
set_element(_Target, _Path, _Index, _Value) -> ?NOT_LOADED.

%% @doc Moves the node at Path among its siblings. The parent's sort order
%% must be `none'.
%%
%% Where is `first', `last', `{before, K}' or `{after, K}'; with no sibling
%% K, the node goes to the last place. Returns `ok', or `not_found' when the
%% parent or the node does not exist. Raises `badarg' under a sorted parent,
%% for a bad position, and for a move relative to the node itself.
%% ```
%% ok = yew_nif:insert(R, [l]),
%% ok = yew_nif:set_meta(R, [l], none, sort_order),
%% ok = yew_nif:insert(R, [a, l]), ok = yew_nif:insert(R, [b, l]),
%% ok = yew_nif:move(R, [b, l], first),
%% [b, a] = yew_nif:children(R, [l]).
%% '''
-spec move(target(), key_path(), position()) -> ok | not_found.
move(_Target, _Path, _Where) -> ?NOT_LOADED.

%% @doc The value of the top node (store) or of the current node (cursor).
%%
%% Returns `{ok, Value}', `ok' when the node has no value, or `not_found'
%% for a cursor that has lost its position. Raises `badarg' for a bad target.
%% ```
%% ok = yew_nif:lookup(yew_nif:new([])),
%% {ok, 0} = yew_nif:lookup(yew_nif:new([{default_term, 0}])).
%% '''
-spec lookup(target()) -> ok | {ok, term()} | not_found.
lookup(_Target) -> ?NOT_LOADED.

%% @doc The value of the node at Path.
%%
%% Returns `{ok, Value}', the bare `ok' when the node has no value, or
%% `not_found' when there is no node. Raises `badarg' for a bad target or
%% path.
%% ```
%% {ok, 1500} = yew_nif:lookup(R, [mtu, eth0]),
%% not_found = yew_nif:lookup(R, [mtu, eth9]).
%% '''
-spec lookup(target(), key_path()) -> ok | {ok, term()} | not_found.
lookup(_Target, _Path) -> ?NOT_LOADED.

%% @doc The value of the top node (store) or of the current node (cursor),
%% unwrapped.
%%
%% Raises `badarg' when the node has no value, a cursor has lost its
%% position, or the target is bad.
%% ```
%% 0 = yew_nif:lookup_value(yew_nif:new([{default_term, 0}])).
%% '''
-spec lookup_value(target()) -> term().
lookup_value(_Target) -> ?NOT_LOADED.

%% @doc The value of the node at Path, unwrapped.
%%
%% Raises `badarg' when there is no node or it has no value, and for a bad
%% target or path.
%% ```
%% 1500 = yew_nif:lookup_value(R, [mtu, eth0]).
%% '''
-spec lookup_value(target(), key_path()) -> term().
lookup_value(_Target, _Path) -> ?NOT_LOADED.

%% @doc Element Index (from 1) of the tuple value of the top node (store) or
%% of the current node (cursor). Only that element is copied out.
%%
%% Raises `badarg' when there is no node or value, the value is not a tuple,
%% or Index is out of range.
%% ```
%% R = yew_nif:new([{default_term, {a, b}}]),
%% b = yew_nif:lookup_element(R, 2).
%% '''
-spec lookup_element(target(), pos_integer()) -> term().
lookup_element(_Target, _Index) -> ?NOT_LOADED.

%% @doc Element Index (from 1) of the tuple value of the node at Path. Only
%% that element is copied out.
%%
%% Raises `badarg' when there is no node or value, the value is not a tuple,
%% or Index is out of range.
%% ```
%% ok = yew_nif:insert(R, [stats], {0, 17}),
%% 17 = yew_nif:lookup_element(R, [stats], 2).
%% '''
-spec lookup_element(target(), key_path(), pos_integer()) -> term().
lookup_element(_Target, _Path, _Index) -> ?NOT_LOADED.

%% @doc Moves the cursor down to a child of its current node chosen by N:
%% 0 the first, 1 the second, -1 the last, -2 the one before it; counts
%% beyond the number of children go on around the ring.
%%
%% Returns `{ok, Key}' of that child; `undefined' when the node has no
%% children (the cursor stays); `not_found' when the cursor has lost its
%% position or already stands 16 levels deep. Raises `badarg' for a bad
%% cursor or an N that is not an integer.
%% ```
%% C = yew_nif:cursor(R),
%% {ok, eth0} = yew_nif:child(C, 0),
%% [eth0] = yew_nif:cursor_path(C).
%% '''
-spec child(cursor(), integer()) -> {ok, key()} | undefined | not_found.
child(_Cursor, _N) -> ?NOT_LOADED.

%% @doc The key of the child chosen by N (as in `child/2') of the node at
%% Path, without moving a cursor.
%%
%% Returns `{ok, Key}', `undefined' when the node has no children, or
%% `not_found' when there is no node. Raises `badarg' for a bad target, path
%% or N.
%% ```
%% {ok, mtu} = yew_nif:child(R, [eth0], -1).
%% '''
-spec child(target(), key_path(), integer()) -> {ok, key()} | undefined | not_found.
child(_Target, _Path, _N) -> ?NOT_LOADED.

%% @doc Moves the cursor up to its parent. The chain below stays cached, so
%% a following `child/2' to the same node makes no search.
%%
%% Returns `{ok, Key}' of the parent (`{ok, root}' for the top node);
%% `undefined' on the top node; `not_found' when the cursor has lost its
%% position. Raises `badarg' when Cursor is not a cursor.
%% ```
%% ok = yew_nif:cursor_path(C, [eth0]),
%% {ok, mtu} = yew_nif:child(C, 0),
%% {ok, eth0} = yew_nif:parent(C).
%% '''
-spec parent(cursor()) -> {ok, key()} | undefined | not_found.
parent(_Cursor) -> ?NOT_LOADED.

%% @doc The keys of the children of the node at Path, in child order (the
%% node's sort order).
%%
%% Returns the list (`[]' for a node without children), or `not_found' when
%% there is no node. Raises `badarg' for a bad target or path. The list is
%% the children as they were at one moment. A node with many children has
%% them copied a slice at a time on a dirty scheduler, other calls (writes
%% too) going in between; when a child comes or goes meanwhile the copy
%% starts over, and after a few such tries it is made in one hold.
%% ```
%% [mtu] = yew_nif:children(R, [eth0]),
%% not_found = yew_nif:children(R, [eth9]).
%% '''
-spec children(target(), key_path()) -> [key()] | not_found.
children(_Target, _Path) -> ?NOT_LOADED.

%% @doc The number of children of the node at Path.
%%
%% Returns a non-negative integer, or `not_found' when there is no node.
%% Raises `badarg' for a bad target or path.
%% ```
%% 1 = yew_nif:num_children(R, [eth0]).
%% '''
-spec num_children(target(), key_path()) -> non_neg_integer() | not_found.
num_children(_Target, _Path) -> ?NOT_LOADED.

%% @doc Whether a node exists at Path. The empty path on a store is the top
%% node, which always exists.
%%
%% Returns `true' or `false'. Raises `badarg' for a bad target or path.
%% ```
%% true = yew_nif:exists(R, [mtu, eth0]),
%% false = yew_nif:exists(R, [eth9]).
%% '''
-spec exists(target(), key_path()) -> boolean().
exists(_Target, _Path) -> ?NOT_LOADED.

%% @doc Deletes the node at Path with its whole subtree.
%%
%% The empty path on a store (or on a cursor that stands on the top node)
%% empties the store and gives it fresh term storage. Through a cursor, the
%% empty path deletes the cursor's own node. After either, every cursor of
%% the store has lost its cached chain, and every cursor but those on the
%% top node its position (`is_valid/1' gives `false'). After any other
%% delete, cursors that held a deleted node lose that part of their chain,
%% and those that stood on a deleted node lose their position. Returns `ok',
%% or `not_found' when there is no node. Raises `badarg' for a bad target
%% or path.
%%
%% A store that holds its own handle, or one of its cursors, in a key or a
%% value refers to itself: that is a reference cycle, and the runtime never
%% frees the store, even once no process refers to it. `delete(R, [])'
%% breaks the cycle, since it drops every stored term at once; so does
%% deleting the nodes that hold those terms followed by `gc/1' (deleted
%% terms stay in the store until it is compacted, by `gc/1' or by itself).
%% ```
%% ok = yew_nif:delete(R, [eth0]),
%% false = yew_nif:exists(R, [mtu, eth0]),
%% ok = yew_nif:insert(R, [self], R),
%% ok = yew_nif:delete(R, []),
%% [] = yew_nif:children(R, []).
%% '''
-spec delete(target(), key_path()) -> ok | not_found.
delete(_Target, _Path) -> ?NOT_LOADED.

%% @doc The sort order of the children of the node at Path. Key must be the
%% atom `sort_order'.
%%
%% Returns the order, or `false' when there is no node. Raises `badarg' for
%% another Key or a bad target or path.
%% ```
%% term = yew_nif:get_meta(R, [], sort_order).
%% '''
-spec get_meta(target(), key_path(), sort_order) -> sort_order() | false.
get_meta(_Target, _Path, _Key) -> ?NOT_LOADED.

%% @doc Sets the sort order of the children of the node at Path and re-sorts
%% the children it has. The value comes third and the key, the atom
%% `sort_order', fourth.
%%
%% Returns `ok', or `false' when there is no node. Raises `badarg' for
%% another Key, a value that is not a sort order, or a bad target or path.
%% ```
%% ok = yew_nif:insert(R, [ifTable]),
%% ok = yew_nif:set_meta(R, [ifTable], snmp, sort_order),
%% snmp = yew_nif:get_meta(R, [ifTable], sort_order).
%% '''
-spec set_meta(target(), key_path(), sort_order(), sort_order) -> ok | false.
set_meta(_Target, _Path, _Value, _Key) -> ?NOT_LOADED.

%% @doc Gives the node at Path a hash index over its children's keys, so that
%% finding a child does not walk its siblings, and under a sorted order an
%% ordered index, so that get-next, insertion and `child/3' take
%% logarithmic time. Arg is handed to the index and is not otherwise used.
%% In a store made with `{auto_index, N}', the index goes again when a
%% delete leaves the node fewer than N/2 children.
%%
%% Returns `ok', also when the node already has an index, or `false' when
%% there is no node. Raises `badarg' for a bad target or path.
%% ```
%% ok = yew_nif:create_index(R, [ifTable], []).
%% '''
-spec create_index(target(), key_path(), term()) -> ok | false.
create_index(_Target, _Path, _Arg) -> ?NOT_LOADED.

%% @doc Drops the index of the node at Path; its sort order stays.
%%
%% Returns `ok', also when the node has no index, or `false' when there is
%% no node. Raises `badarg' for a bad target or path.
%% ```
%% ok = yew_nif:destroy_index(R, [ifTable]).
%% '''
-spec destroy_index(target(), key_path()) -> ok | false.
destroy_index(_Target, _Path) -> ?NOT_LOADED.

%% @doc Accepted for compatibility with older callers; does nothing and always
%% returns `ok'.
%% ```
%% ok = yew_nif:create_secondary_index(R, [ifTable], []).
%% '''
-spec create_secondary_index(term(), term(), term()) -> ok.
create_secondary_index(_A, _B, _C) -> ?NOT_LOADED.

%% @doc A new cursor on the top node of the store. Given a cursor, it opens a
%% new one on the same store, again on the top node.
%%
%% The cursor keeps its store alive. Raises `badarg' when Target is neither
%% a store nor a cursor.
%% ```
%% C = yew_nif:cursor(R),
%% [] = yew_nif:cursor_path(C).
%% '''
-spec cursor(target()) -> cursor().
cursor(_Target) -> ?NOT_LOADED.

%% @doc Places the cursor on the node at an absolute Path (from the top
%% node), or gives it the position and cached chain of another cursor of the
%% same store.
%%
%% Returns `ok', or `not_found' when there is no node at Path or it lies
%% more than 16 levels below the top (the cursor and its cached chain are
%% then unchanged).
%% Raises `badarg' when Cursor is not a cursor, the second argument is
%% neither a proper list nor a cursor, or the other cursor belongs to
%% another store.
%% ```
%% ok = yew_nif:cursor_path(C, [mtu, eth0]),
%% {ok, 1500} = yew_nif:lookup(C).
%% '''
-spec cursor_path(cursor(), key_path() | cursor()) -> ok | not_found.
cursor_path(_Cursor, _PathOrCursor) -> ?NOT_LOADED.

%% @doc The key path of the cursor's current node (`[]' on the top node); it
%% can be given back to any path call on the store.
%%
%% Returns `not_found' when the cursor has lost its position. Raises
%% `badarg' when Cursor is not a cursor.
%% ```
%% ok = yew_nif:cursor_path(C, [mtu, eth0]),
%% [mtu, eth0] = yew_nif:cursor_path(C).
%% '''
-spec cursor_path(cursor()) -> key_path() | not_found.
cursor_path(_Cursor) -> ?NOT_LOADED.

%% @doc The keys of the cursor's whole cached chain, deepest first: the path
%% of its current node with the nodes cached below it in front.
%%
%% Raises `badarg' when Cursor is not a cursor.
%% ```
%% ok = yew_nif:cursor_path(C, [mtu, eth0]),
%% {ok, eth0} = yew_nif:parent(C),
%% [mtu, eth0] = yew_nif:cursor_cache(C).
%% '''
-spec cursor_cache(cursor()) -> key_path().
cursor_cache(_Cursor) -> ?NOT_LOADED.

%% @doc Moves the cursor to the next sibling.
%%
%% Returns `{ok, Key}' of it; `undefined' on the last child (the cursor
%% stays); `not_found' on the top node or when the cursor has lost its
%% position. Raises `badarg' when Cursor is not a cursor.
%% ```
%% ok = yew_nif:cursor_path(C, [{<<"lo">>}, ifTable]),
%% {ok, {<<"eth0">>}} = yew_nif:next(C).
%% '''
-spec next(cursor()) -> {ok, key()} | undefined | not_found.
next(_Cursor) -> ?NOT_LOADED.

%% @doc The key that follows the head of Path among its siblings: SNMP's
%% get-next. The tail of Path is the parent's path; under a sorted parent
%% the key itself need not exist.
%%
%% Returns `{ok, Key2}'; `undefined' when the key is a child and the last;
%% `not_found' when the key is not a child and none follows it (under the
%% order `none', whenever the key is not a child), or the parent does not
%% exist. Through a cursor the answer is cached, and through the store
%% each scheduler remembers its last answer and the way to its parent, so
%% a walk that passes each answer back costs no search. `next(Cursor, [])'
%% is `next(Cursor)'. Raises `badarg' for a bad target or path, and for the
%% empty path on a store.
%% ```
%% {ok, {<<"lo">>}} = yew_nif:next(R, [{<<"a">>}, ifTable]),
%% {ok, {<<"eth0">>}} = yew_nif:next(R, [{<<"lo">>}, ifTable]),
%% undefined = yew_nif:next(R, [{<<"eth10">>}, ifTable]),
%% undefined = yew_nif:next(R, [mtu, eth0]),
%% not_found = yew_nif:next(R, [zzz, eth0]).
%% '''
-spec next(target(), key_path()) -> {ok, key()} | undefined | not_found.
next(_Target, _Path) -> ?NOT_LOADED.

%% @doc `next/2' with the value of the key it answers: one call per child
%% for a walk that reads values too.
%%
%% Returns `{ok, Key2, Value}', or `{ok, Key2}' for a child without a
%% value; otherwise what `next/2' returns, and raises `badarg' where it
%% does.
%% ```
%% {ok, {<<"lo">>}, 1} = yew_nif:next_value(R, [{<<"a">>}, ifTable]),
%% {ok, {<<"eth10">>}, 3} = yew_nif:next_value(R, [{<<"eth0">>}, ifTable]),
%% undefined = yew_nif:next_value(R, [{<<"eth10">>}, ifTable]),
%% {ok, ifTable} = yew_nif:next_value(R, [eth0]).
%% '''
-spec next_value(target(), key_path()) -> {ok, key(), term()} | {ok, key()} | undefined | not_found.
next_value(_Target, _Path) -> ?NOT_LOADED.

%% @doc Moves the cursor to the previous sibling.
%%
%% Returns `{ok, Key}' of it; `undefined' on the first child (the cursor
%% stays); `not_found' on the top node or when the cursor has lost its
%% position. Raises `badarg' when Cursor is not a cursor.
%% ```
%% ok = yew_nif:cursor_path(C, [{<<"eth0">>}, ifTable]),
%% {ok, {<<"lo">>}} = yew_nif:prev(C).
%% '''
-spec prev(cursor()) -> {ok, key()} | undefined | not_found.
prev(_Cursor) -> ?NOT_LOADED.

%% @doc The key that precedes the head of Path among its siblings: the
%% mirror of `next/2'. The tail of Path is the parent's path; under a sorted
%% parent the key itself need not exist.
%%
%% Returns `{ok, Key2}'; `undefined' when the key is a child and the first;
%% `not_found' when the key is not a child and none precedes it (under the
%% order `none', whenever the key is not a child), or the parent does not
%% exist. Through a cursor the answer is cached, so a walk that passes
%% each answer back costs no search; through the store every call seeks
%% the key again, through the ordered index where the parent has one.
%% `prev(Cursor, [])' is `prev(Cursor)'. Raises `badarg' for a bad target
%% or path, and for the empty path on a store.
%% ```
%% {ok, {<<"eth10">>}} = yew_nif:prev(R, [{<<"zzzzzz">>}, ifTable]),
%% {ok, {<<"lo">>}} = yew_nif:prev(R, [{<<"eth0">>}, ifTable]),
%% undefined = yew_nif:prev(R, [{<<"lo">>}, ifTable]),
%% undefined = yew_nif:prev(R, [mtu, eth0]),
%% not_found = yew_nif:prev(R, [a, eth0]).
%% '''
-spec prev(target(), key_path()) -> {ok, key()} | undefined | not_found.
prev(_Target, _Path) -> ?NOT_LOADED.

%% @doc Whether Term is a store handle. Never fails.
%% ```
%% true = yew_nif:is_root(R),
%% false = yew_nif:is_root(yew_nif:cursor(R)).
%% '''
-spec is_root(term()) -> boolean().
is_root(_Term) -> ?NOT_LOADED.

%% @doc Whether Term is a cursor. Never fails.
%% ```
%% true = yew_nif:is_cursor(yew_nif:cursor(R)),
%% false = yew_nif:is_cursor(R).
%% '''
-spec is_cursor(term()) -> boolean().
is_cursor(_Term) -> ?NOT_LOADED.

%% @doc Whether the cursor still has its position. A cursor loses it when the
%% node it stands on, or one above it, is deleted; `cursor_path/2' places it
%% again.
%%
%% Raises `badarg' when Cursor is not a cursor.
%% ```
%% ok = yew_nif:cursor_path(C, [mtu, eth0]),
%% ok = yew_nif:delete(R, [eth0]),
%% false = yew_nif:is_valid(C).
%% '''
-spec is_valid(cursor()) -> boolean().
is_valid(_Cursor) -> ?NOT_LOADED.

%% @doc The whole tree as one term of nested `{Key, [], Children}' and
%% `{Key, [], Children, Value}' tuples, from the top node, whatever a cursor
%% target's position.
%%
%% The term is one consistent snapshot: the store stays locked for reading
%% while it is built, so writers wait for its whole length (readers do not).
%%
%% Raises `badarg' when Target is neither a store nor a cursor.
%% ```
%% R = yew_nif:new([]),
%% ok = yew_nif:insert(R, [a], 1),
%% {root, [], [{a, [], [], 1}]} = yew_nif:to_term(R).
%% '''
-spec to_term(target()) -> node_term().
to_term(_Target) -> ?NOT_LOADED.

%% @doc The subtree at Path as a term (see `to_term/1').
%%
%% Returns `[]' when there is no node. Raises `badarg' for a bad target or
%% path.
%% ```
%% ok = yew_nif:insert(R, [a], 1),
%% {a, [], [], 1} = yew_nif:to_term(R, [a]),
%% [] = yew_nif:to_term(R, [b]).
%% '''
-spec to_term(target(), key_path()) -> node_term() | [].
to_term(_Target, _Path) -> ?NOT_LOADED.

%% @doc Writes a dump of the store (its `info/1', every node, its indexes and
%% cursors) to standard error, for debugging. Like `to_term/1', it is one
%% consistent snapshot, and writers wait for its whole length.
%%
%% Returns `ok'. Raises `badarg' when Target is neither a store nor a cursor.
%% ```
%% ok = yew_nif:dbg_print(R).
%% '''
-spec dbg_print(target()) -> ok.
dbg_print(_Target) -> ?NOT_LOADED.

%% @doc Writes the dump of `dbg_print/1' to the file FileName, replacing its
%% content. FileName takes every form that `file:open/2' takes (a string,
%% deep list, atom or binary) and names the same file.
%%
%% Returns `ok'. Raises `badarg' for a bad target, for a FileName that
%% `file:open/2' would not take, that holds a NUL or that is longer than the
%% system's path limit (it is never cut short), and for a file that cannot
%% be opened for writing.
%% ```
%% ok = yew_nif:dbg_print(R, "/tmp/yew.dump"),
%% ok = yew_nif:dbg_print(R, <<"/tmp/yew.dump">>),
%% ok = yew_nif:dbg_print(R, ["/tmp/", yew, ".dump"]).
%% '''
-spec dbg_print(target(), file:name_all()) -> ok.
dbg_print(_Target, _FileName) -> ?NOT_LOADED.

%% @doc Compares two keys under a sort order, as the children of a node with
%% that order are compared.
%%
%% Returns a negative integer when Key1 sorts first, 0 when the keys are
%% the same key, a positive integer otherwise; under `none', 0 for
%% identical keys and 1 for all others. Raises `badarg' for an unknown
%% order.
%% ```
%% true = yew_nif:cmp_keys(snmp, {<<"lo">>}, {<<"eth0">>}) < 0,
%% true = yew_nif:cmp_keys(snmp_implied, {<<"lo">>}, {<<"eth0">>}) > 0,
%% 0 = yew_nif:cmp_keys(term, 1, 1.0).
%% '''
-spec cmp_keys(sort_order(), key(), key()) -> integer().
cmp_keys(_SortOrder, _Key1, _Key2) -> ?NOT_LOADED.

%% @doc The store's settings and counters, as a property list in this order:
%% `node_count', `heap_size' and `heap_deleted' (words of term storage
%% used and dropped), the allocator's own counters, `auto_index' (when
%% on), `allocator', `default_term' (when given), `owner', `node_size'
%% and `cursors' (one `{Path, Cache}' per cursor, oldest first). A store
%% made with `{auto_gc, false}' shows that option after the allocator's
%% counters. While a compaction runs (see `gc/1'), `heap_size' and
%% `heap_deleted' count only the new term storage. While a `delete/2' of a
%% large subtree runs, other callers may still find that subtree in
%% `node_count' and not yet in `heap_deleted' (the subtree itself is
%% already gone from the tree); the counters are exact once it returns.
%%
%% Raises `badarg' when Target is neither a store nor a cursor.
%% ```
%% [{node_count, 1}, {heap_size, 0}, {heap_deleted, 0} | _] = yew_nif:info(yew_nif:new([])).
%% '''
-spec info(target()) -> [{atom(), term()}].
info(_Target) -> ?NOT_LOADED.

%% @doc Adds Incr to the integer value of the node at Path, or, given
%% `{Pos, Incr}', to the integer element Pos (from 1) of its tuple value, and
%% returns the new integer. Integers of any size are added exactly.
%% `{Pos, Incr, Threshold, SetValue}' adds as `{Pos, Incr}' does, then sets
%% the element to SetValue when the result lies above Threshold (for
%% Incr >= 0) or below it (for Incr < 0), as `ets:update_counter/3' does. A
%% list of increments applies each in order and returns the list of the new
%% integers; an element named twice is added to twice.
%%
%% The read, the addition and the write are one step, so concurrent calls
%% never lose an increment. The common case, one integer Incr added to a
%% value that is a small integer (60 bits signed) with a small sum, changes
%% the value in place with the store's lock held for reading, so counters of
%% one store go up in parallel from many processes; every other case, and
%% any update while a watch is set on the store or a snapshot read
%% (`to_term/1,2', `dbg_print/1,2', `save/2,3') runs, holds the write lock.
%% A snapshot read never sees an update half made. The store keeps
%% its term accounting as `set/3' does. Returns `not_found' when there is no
%% node. Raises `badarg', with nothing changed, for a bad target or path, an
%% Incr, Threshold or SetValue that is not an integer, a Pos below 1, a node
%% without value, a value (or element) that is not an integer, or a Pos
%% beyond the tuple's size; for a list, when any one of its increments would.
%% ```
%% ok = yew_nif:insert(R, [hits], 0),
%% 5 = yew_nif:update_counter(R, [hits], 5),
%% ok = yew_nif:insert(R, [stats], {rx, 10, 1 bsl 64}),
%% 7 = yew_nif:update_counter(R, [stats], {2, -3}),
%% 18446744073709551617 = yew_nif:update_counter(R, [stats], {3, 1}),
%% [8, 0] = yew_nif:update_counter(R, [stats], [{2, 1}, {3, 1, 1 bsl 64, 0}]),
%% {ok, {rx, 8, 0}} = yew_nif:lookup(R, [stats]),
%% not_found = yew_nif:update_counter(R, [nothing], 1).
%% '''
-spec update_counter(target(), key_path(), increment() | [increment()]) -> integer() | [integer()] | not_found.
update_counter(_Target, _Path, _Incr) -> ?NOT_LOADED.

%% @doc `update_counter/3' with a value for a node that is not there: the
%% node is made as `put/3' makes it (with every missing node on the way),
%% Default stored as its value, and then Incr applied, all under one hold of
%% the store's write lock. A node that is there is updated as by
%% `update_counter/3', whatever Default is. Raises `badarg', with nothing
%% made, when Incr does not fit Default; returns `not_found' only through a
%% cursor that has lost its position.
%% ```
%% 1 = yew_nif:update_counter(R, [hits, page], 1, 0),
%% 2 = yew_nif:update_counter(R, [hits, page], 1, 0),
%% [1, 10] = yew_nif:update_counter(R, [mail], [{2, 1}, {3, 10}], {inbox, 0, 0}),
%% {ok, {inbox, 1, 10}} = yew_nif:lookup(R, [mail]).
%% '''
-spec update_counter(target(), key_path(), increment() | [increment()], term()) ->
          integer() | [integer()] | not_found.
update_counter(_Target, _Path, _Incr, _Default) -> ?NOT_LOADED.

%% @doc Applies a list of writes in order under one hold of the store's write
%% lock: no reader sees the store between two of them.
%%
%% It is not all or none: every operation that can be applied is, and one
%% whose node or parent is missing gives `not_found' in its place while the
%% others still apply (`batch/3' with `all_or_none' applies all or none).
%%
%% Each operation is shaped as its single call without the target
%% (`{insert, Path}', `{insert, Path, Value}', `{insertr, Path}',
%% `{put, Path, Value}', `{set, Path, Value}',
%% `{set_element, Path, Index, Value}', `{delete, Path}'), and every path is
%% taken from Target, as the single call would. Returns the list of the
%% operations' results, each what its single call returns; a `set_element'
%% whose node has no tuple value with that element changes nothing and gives
%% `badarg' in its place. Raises `badarg', with nothing applied, for a bad
%% target, a list that is not proper, or any operation that its single call
%% would refuse on its arguments alone. Long batches run on a dirty
%% scheduler.
%% ```
%% [ok, ok, not_found] = yew_nif:batch(R, [{set, [mtu, eth0], 9000},
%%                                          {put, [port, config], 8080},
%%                                          {set, [mtu, eth9], 1}]),
%% {ok, 8080} = yew_nif:lookup(R, [port, config]).
%% '''
-spec batch(target(), [batch_op()]) -> [ok | not_found | badarg].
batch(_Target, _Ops) -> ?NOT_LOADED.

%% @doc `batch/2' with options. With `all_or_none' the operations are applied
%% only when every one of them would give `ok', and the call returns `ok';
%% otherwise none is applied, the store (its tree, values, counters and its
%% cursors, their cached chains included) stays exactly as it was, and the
%% call returns `{error, {Index, Op, Reason}}' for the first operation that
%% would not give `ok': Index its place in the list (from 1), Op the
%% operation as given, Reason what `batch/2' would give in its place
%% (`not_found' or `badarg'). Each operation is judged on the store as the
%% operations before it leave it, so a batch can make a node and then its
%% children. Everything happens under one hold of the store's write lock,
%% so no reader sees any part of a batch that fails. An empty option list
%% is `batch/2'. Raises `badarg' as `batch/2' does, and for options that
%% are not a proper list of `all_or_none'.
%% ```
%% ok = yew_nif:batch(R, [{insert, [row7]}, {insert, [name, row7], <<"ann">>},
%%                        {insert, [age, row7], 41}], [all_or_none]),
%% Op = {set, [mtu, eth9], 1},
%% {error, {2, Op, not_found}} =
%%     yew_nif:batch(R, [{insert, [row8]}, Op], [all_or_none]),
%% false = yew_nif:exists(R, [row8]).
%% '''
-spec batch(target(), [batch_op()], [all_or_none]) -> ok | [ok | not_found | badarg]
          | {error, {pos_integer(), batch_op(), not_found | badarg}}.
batch(_Target, _Ops, _Options) -> ?NOT_LOADED.

%% @doc Stores a copy of Value at Path, first creating every missing node
%% along it as `insertr/2' does, all under one hold of the store's write lock.
%%
%% The empty path names the top node (store) or the current node (cursor).
%% Returns `ok', or `not_found' through a cursor that has lost its position
%% (nothing is created then). Raises `badarg' for a bad target or a path
%% that is not a proper list.
%% ```
%% ok = yew_nif:put(R, [port, http, config], 8080),
%% {ok, 8080} = yew_nif:lookup(R, [port, http, config]),
%% ok = yew_nif:put(R, [port, http, config], 8081),
%% 8081 = yew_nif:lookup_value(R, [port, http, config]).
%% '''
-spec put(target(), key_path(), term()) -> ok | not_found.
put(_Target, _Path, _Value) -> ?NOT_LOADED.

%% @doc The bytes the store holds: its nodes and meta records (the
%% allocator's blocks), its indexes, its term storage (`heap_size' words)
%% and its own records, as `ets:info(Tab, memory)' gives a table's words.
%%
%% Binaries larger than 64 bytes are shared with the processes that stored
%% or read them, and count only by their reference, as in ETS. Raises
%% `badarg' when Target is neither a store nor a cursor.
%% ```
%% Empty = yew_nif:memory(yew_nif:new([])),
%% ok = yew_nif:insert(R, [blob], lists:seq(1, 1000)),
%% true = yew_nif:memory(R) - Empty > 1000 * 16.
%% '''
-spec memory(target()) -> non_neg_integer().
memory(_Target) -> ?NOT_LOADED.

%% @doc Watches the subtree at Path: after each write that changes the node
%% or anything below it, the watcher receives `{yew_watch, Ref, Events}',
%% the changes that write made, in order.
%%
%% Events are `{insert, RelPath}' (a node made, its value the store's
%% default), `{set, RelPath}' (a value stored; `{set, RelPath, {value, V}}'
%% with the option `values'), `{delete, RelPath}' (one for a deleted
%% subtree), `{move, RelPath}', `{sort_order, RelPath, Order}' and
%% `{index, RelPath, Bool}' (an index made or dropped), each RelPath taken
%% from the watched node, deepest key first. A `batch/2' sends one message
%% with all its events. Options: `{depth, N}' tells only of changes at most
%% N levels below the node, `values', and `{pid, Pid}' for a watcher other
%% than the caller. The watch ends with `unwatch/2', when the watcher exits,
%% or when the node is deleted (with its subtree, or an ancestor's), which
%% sends a last `{deleted, Ref}'. Messages are sent after the store's lock
%% is released. A watch keeps its store alive while it lasts. Returns
%% `not_found' when there is no node at Path; raises `badarg' for a bad
%% target, path or option.
%% ```
%% {ok, W} = yew_nif:watch(R, [eth0], []),
%% ok = yew_nif:set(R, [mtu, eth0], 9000),
%% ok = receive {yew_watch, W, [{set, [mtu]}]} -> ok after 1000 -> timeout end,
%% ok = yew_nif:unwatch(R, W),
%% not_found = yew_nif:unwatch(R, W).
%% '''
-spec watch(target(), key_path(), [watch_option()]) -> {ok, reference()} | not_found.
watch(_Target, _Path, _Options) -> ?NOT_LOADED.

%% @doc Ends a watch of `watch/3'. Returns `ok', or `not_found' when the
%% watch had already ended or is not the store's; raises `badarg' when Ref
%% is no watch.
%% ```
%% {ok, W} = yew_nif:watch(R, [ifTable], [{depth, 1}, values]),
%% ok = yew_nif:put(R, [{<<"wlan0">>}, ifTable], 4),
%% ok = receive {yew_watch, W, [{insert, [{<<"wlan0">>}]}, {set, [{<<"wlan0">>}], {value, 4}}]} -> ok
%%      after 1000 -> timeout end,
%% ok = yew_nif:unwatch(R, W).
%% '''
-spec unwatch(target(), reference()) -> ok | not_found.
unwatch(_Target, _Ref) -> ?NOT_LOADED.

%% @doc Writes the tree at Target to the file FileName (see `save/3').
%% ```
%% ok = yew_nif:save(R, "/tmp/yew_doc.store"),
%% {ok, R2} = yew_nif:load("/tmp/yew_doc.store"),
%% true = yew_nif:to_term(R2) =:= yew_nif:to_term(R).
%% '''
-spec save(target(), file:name_all()) -> ok | not_found | {error, file_error()}.
save(_Target, _FileName) -> ?NOT_LOADED.

%% @doc Writes the tree at Target, a store (its whole tree) or a cursor (the
%% subtree at its current node), to the file FileName: every key and
%% value, every node's sort order and index, and the store's options
%% (`allocator', `auto_index', `default_term', `auto_gc'), for `load/1,2'.
%%
%% The file is one snapshot: the store's lock is held shared while it is
%% written, so readers go on and writers wait, as for `to_term/1'. It is
%% written in blocks as they fill (memory stays at one block's buffer),
%% to a new file beside FileName, which is synced and then renamed over
%% FileName: a crash at any moment leaves the old file or the new one
%% (and perhaps the temporary one, named FileName followed by `.tmp-' and
%% two numbers). The call always runs on a dirty scheduler. Keys and values are kept in the
%% external term format (`term_to_binary/1'), and load as
%% `binary_to_term/1' makes them: pids, ports and references stay the terms
%% they were, but in another runtime instance (or after a restart) a
%% local pid or port names nothing alive and a reference equals no
%% reference made there; a fun loads as a fun of the same code, callable
%% where its module is loaded.
%%
%% Options: `{sync, false}' skips the syncs (faster, not crash-safe).
%% Returns `ok', `not_found' for a cursor that has lost its position, or
%% `{error, Posix}' when the file cannot be written. Raises `badarg' for a
%% bad target, FileName (as `dbg_print/2') or option.
%% ```
%% ok = yew_nif:cursor_path(C, [eth0]),
%% ok = yew_nif:save(C, <<"/tmp/yew_doc_eth0.store">>, [{sync, false}]),
%% {ok, E} = yew_nif:load(<<"/tmp/yew_doc_eth0.store">>),
%% {ok, 1500} = yew_nif:lookup(E, [mtu]),
%% {error, enoent} = yew_nif:save(R, "/tmp/no/such/dir/f", []).
%% '''
-spec save(target(), file:name_all(), [save_option()]) -> ok | not_found | {error, file_error()}.
save(_Target, _FileName, _Options) -> ?NOT_LOADED.

%% @doc A new store built from the file FileName that `save/2,3' wrote
%% (see `load/2').
%% ```
%% ok = yew_nif:save(R, "/tmp/yew_doc.store"),
%% {ok, R2} = yew_nif:load("/tmp/yew_doc.store"),
%% [{<<"lo">>}, {<<"eth0">>}, {<<"eth10">>}] = yew_nif:children(R2, [ifTable]),
%% {error, enoent} = yew_nif:load("/tmp/no_such_yew_file").
%% '''
-spec load(file:name_all()) -> {ok, store()} | {error, load_error()}.
load(_FileName) -> ?NOT_LOADED.

%% @doc Builds a store from the file FileName that `save/2,3' wrote: the
%% tree with its values, sort orders and indexes (each index built once
%% over all its node's children), and the options the store had, unless
%% Options (those of `new/1') give others, such as another allocator.
%%
%% `{into, Target, Path}' builds the file's tree as a new node at Path
%% instead (its key is Path's head, its parent must exist and it must not),
%% in the store of Target, whose options stay: the file is read and checked
%% whole first, then the subtree is made in one hold of the store's lock,
%% so that it appears whole or not at all. It gives `ok', `{error,
%% not_found}' when the parent is missing, `{error, exists}' when the node
%% is there. `{safe, true}' refuses atoms that do not exist yet in this
%% runtime, as `binary_to_term(B, [safe])' (by default they are made).
%%
%% A file that cannot be read, or that is not a whole, unchanged file of
%% `save/2,3', gives `{error, Reason}' and no store: `enoent' (or another
%% file error) when it cannot be opened; `not_a_yew_file' when it does not
%% start as one; `{unsupported_version, V}' for a later format; `truncated'
%% when it ends early; `{bad_checksum, Offset}' for a part that does not
%% match its checksum, with the offset of the block where it was found;
%% `{unsafe_term, Offset}' for a term refused under `{safe, true}'. Keys
%% that sort otherwise in this runtime than in the one that saved them
%% (pids and references of another node) are sorted again. Always runs on a
%% dirty scheduler. Raises `badarg' for a bad FileName, option or target.
%% ```
%% ok = yew_nif:save(R, "/tmp/yew_doc.store"),
%% {ok, H} = yew_nif:load("/tmp/yew_doc.store", [{allocator, heap}]),
%% {ok, 2} = yew_nif:lookup(H, [{<<"eth0">>}, ifTable]),
%% ok = yew_nif:load("/tmp/yew_doc.store", [{into, R, [copy]}]),
%% {ok, 1500} = yew_nif:lookup(R, [mtu, eth0, copy]),
%% {error, exists} = yew_nif:load("/tmp/yew_doc.store", [{into, R, [copy]}]),
%% ok = file:write_file("/tmp/yew_doc.txt", <<"hello">>),
%% {error, not_a_yew_file} = yew_nif:load("/tmp/yew_doc.txt").
%% '''
-spec load(file:name_all(), [load_option()]) -> {ok, store()} | ok | {error, load_error() | not_found | exists}.
load(_FileName, _Options) -> ?NOT_LOADED.
