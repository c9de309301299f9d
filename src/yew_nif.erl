%% @doc Shared ordered trees of Erlang terms, kept outside every process heap.
%%
%% A store (`new/1') holds one tree under a top node whose key is `root'.
%% Nodes are addressed by key paths whose head is the key of the addressed
%% node and whose last element is the key one level below the start:
%% `[c, b, a]' is the node reached from the top by a, then b, then c.
%% Cursors (`cursor/1') remember a position and a cached chain of up to 16
%% nodes, and can stand in for a store as the target of every path call.
-module(yew_nif).

-export([new/1, gc/1, insert/2, insert/3, insertr/2, set/3, set_element/4, move/3,
         lookup/1, lookup/2, lookup_value/1, lookup_value/2, lookup_element/2, lookup_element/3,
         child/2, child/3, parent/1, children/2, num_children/2, exists/2, delete/2,
         get_meta/3, set_meta/4, create_index/3, destroy_index/2, create_secondary_index/3,
         cursor/1, cursor_path/2, cursor_path/1, cursor_cache/1, next/1, next/2, prev/1, prev/2,
         is_root/1, is_cursor/1, is_valid/1, to_term/1, to_term/2, dbg_print/1, dbg_print/2,
         cmp_keys/3, info/1]).

-export_type([store/0, cursor/0, target/0, key/0, key_path/0, sort_order/0, option/0,
              position/0, node_term/0]).

-nifs([new/1, gc/1, insert/2, insert/3, insertr/2, set/3, set_element/4, move/3,
       lookup/1, lookup/2, lookup_value/1, lookup_value/2, lookup_element/2, lookup_element/3,
       child/2, child/3, parent/1, children/2, num_children/2, exists/2, delete/2,
       get_meta/3, set_meta/4, create_index/3, destroy_index/2, create_secondary_index/3,
       cursor/1, cursor_path/2, cursor_path/1, cursor_cache/1, next/1, next/2, prev/1, prev/2,
       is_root/1, is_cursor/1, is_valid/1, to_term/1, to_term/2, dbg_print/1, dbg_print/2,
       cmp_keys/3, info/1]).

-on_load(init/0).

-type store() :: reference().
%% A store handle (a resource of type "root").
-type cursor() :: reference().
%% A cursor handle (a resource of type "cursor").
-type target() :: store() | cursor().
-type key() :: term().
-type key_path() :: [key()].
%% Deepest key first: `[Child, Parent, Grandparent]'.
-type sort_order() :: term | none | snmp | snmp_implied.
-type option() :: {allocator, default | heap | chunk} | {default_term, term()}
                | {auto_index, non_neg_integer()}.
-type position() :: first | last | {before, key()} | {'after', key()}.
-type node_term() :: {key(), [], [node_term()]} | {key(), [], [node_term()], term()}.

-define(NOT_LOADED, erlang:nif_error({nif_not_loaded, ?MODULE, ?LINE})).

%% Loads priv/yew_nif.so: from the application's priv dir, or, when the
%% application is not known (a plain -pa), from ../priv beside this module.
init() ->
    File = filename:join(priv_dir(), "yew_nif"),
    case erlang:load_nif(File, 0) of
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

%% @doc Creates a store. Options: `{allocator, default | heap | chunk}',
%% `{default_term, Term}' (the value of nodes created without one) and
%% `{auto_index, N}' (index a parent's children once it has N; 0 is off,
%% 1 to 31 become 32). Raises `badarg' for a bad option list.
-spec new([option()]) -> store().
new(_Options) -> ?NOT_LOADED.

%% @doc Compacts the store's term storage, dropping every term the tree no longer uses.
-spec gc(target()) -> ok.
gc(_Target) -> ?NOT_LOADED.

%% @doc Makes sure the node at Path exists below an existing parent.
-spec insert(target(), key_path()) -> ok | not_found.
insert(_Target, _Path) -> ?NOT_LOADED.

%% @doc Makes sure the node at Path exists below an existing parent and stores Value in it.
-spec insert(target(), key_path(), term()) -> ok | not_found.
insert(_Target, _Path, _Value) -> ?NOT_LOADED.

%% @doc Creates every missing node along Path.
-spec insertr(target(), key_path()) -> ok.
insertr(_Target, _Path) -> ?NOT_LOADED.

%% @doc Replaces the value of the node at Path.
-spec set(target(), key_path(), term()) -> ok | not_found.
set(_Target, _Path, _Value) -> ?NOT_LOADED.

%% @doc Replaces element Index (from 1) of the tuple value of the node at Path, in place.
-spec set_element(target(), key_path(), pos_integer(), term()) -> ok | not_found.
set_element(_Target, _Path, _Index, _Value) -> ?NOT_LOADED.

%% @doc Moves the node at Path among its siblings; the parent's sort order must be `none'.
%% `{before, K}' and `{after, K}' with no sibling K move the node to the last place.
%% Raises `badarg' under a sorted parent or for a move relative to the node itself.
-spec move(target(), key_path(), position()) -> ok | not_found.
move(_Target, _Path, _Where) -> ?NOT_LOADED.

%% @doc The value of the top node (store) or of the current node (cursor).
-spec lookup(target()) -> ok | {ok, term()} | not_found.
lookup(_Target) -> ?NOT_LOADED.

%% @doc `{ok, Value}' of the node at Path; `ok' when it has no value.
-spec lookup(target(), key_path()) -> ok | {ok, term()} | not_found.
lookup(_Target, _Path) -> ?NOT_LOADED.

%% @doc The value of the top or current node; `badarg' when there is none.
-spec lookup_value(target()) -> term().
lookup_value(_Target) -> ?NOT_LOADED.

%% @doc The value of the node at Path; `badarg' when there is no node or no value.
-spec lookup_value(target(), key_path()) -> term().
lookup_value(_Target, _Path) -> ?NOT_LOADED.

%% @doc Element Index of the tuple value of the top or current node.
-spec lookup_element(target(), pos_integer()) -> term().
lookup_element(_Target, _Index) -> ?NOT_LOADED.

%% @doc Element Index of the tuple value of the node at Path; `badarg' otherwise.
-spec lookup_element(target(), key_path(), pos_integer()) -> term().
lookup_element(_Target, _Path, _Index) -> ?NOT_LOADED.

%% @doc Moves the cursor to its current node's child chosen by N (0 first, -1 last).
-spec child(cursor(), integer()) -> {ok, key()} | undefined | not_found.
child(_Cursor, _N) -> ?NOT_LOADED.

%% @doc The key of the child chosen by N of the node at Path, without moving a cursor.
-spec child(target(), key_path(), integer()) -> {ok, key()} | undefined | not_found.
child(_Target, _Path, _N) -> ?NOT_LOADED.

%% @doc Moves the cursor to its parent.
-spec parent(cursor()) -> {ok, key()} | undefined | not_found.
parent(_Cursor) -> ?NOT_LOADED.

%% @doc The keys of the children of the node at Path, in child order.
-spec children(target(), key_path()) -> [key()] | not_found.
children(_Target, _Path) -> ?NOT_LOADED.

%% @doc The number of children of the node at Path.
-spec num_children(target(), key_path()) -> non_neg_integer() | not_found.
num_children(_Target, _Path) -> ?NOT_LOADED.

%% @doc Whether a node exists at Path.
-spec exists(target(), key_path()) -> boolean().
exists(_Target, _Path) -> ?NOT_LOADED.

%% @doc Deletes the node at Path with its subtree; the empty path empties the store.
-spec delete(target(), key_path()) -> ok | not_found.
delete(_Target, _Path) -> ?NOT_LOADED.

%% @doc The sort order of the children of the node at Path.
-spec get_meta(target(), key_path(), sort_order) -> sort_order() | false.
get_meta(_Target, _Path, _Key) -> ?NOT_LOADED.

%% @doc Sets the sort order of the children of the node at Path (value third, key fourth).
-spec set_meta(target(), key_path(), sort_order(), sort_order) -> ok | false.
set_meta(_Target, _Path, _Value, _Key) -> ?NOT_LOADED.

%% @doc Gives the node at Path a hash index over its children's keys.
-spec create_index(target(), key_path(), term()) -> ok | false.
create_index(_Target, _Path, _Arg) -> ?NOT_LOADED.

%% @doc Drops the index of the node at Path.
-spec destroy_index(target(), key_path()) -> ok | false.
destroy_index(_Target, _Path) -> ?NOT_LOADED.

%% @doc Accepted for compatibility; does nothing.
-spec create_secondary_index(term(), term(), term()) -> ok.
create_secondary_index(_A, _B, _C) -> ?NOT_LOADED.

%% @doc A new cursor on the top node of the store.
-spec cursor(target()) -> cursor().
cursor(_Target) -> ?NOT_LOADED.

%% @doc Places the cursor on the node at an absolute Path, or copies another cursor of the same store.
-spec cursor_path(cursor(), key_path() | cursor()) -> ok | not_found.
cursor_path(_Cursor, _PathOrCursor) -> ?NOT_LOADED.

%% @doc The key path of the cursor's current node.
-spec cursor_path(cursor()) -> key_path() | not_found.
cursor_path(_Cursor) -> ?NOT_LOADED.

%% @doc The keys of the cursor's whole cached chain, deepest first.
-spec cursor_cache(cursor()) -> key_path().
cursor_cache(_Cursor) -> ?NOT_LOADED.

%% @doc Moves the cursor to the next sibling.
-spec next(cursor()) -> {ok, key()} | undefined | not_found.
next(_Cursor) -> ?NOT_LOADED.

%% @doc The key that follows the head of Path among its siblings (get-next).
-spec next(target(), key_path()) -> {ok, key()} | undefined | not_found.
next(_Target, _Path) -> ?NOT_LOADED.

%% @doc Moves the cursor to the previous sibling.
-spec prev(cursor()) -> {ok, key()} | undefined | not_found.
prev(_Cursor) -> ?NOT_LOADED.

%% @doc Not supported: always raises `badarg'.
-spec prev(term(), term()) -> no_return().
prev(_Target, _Path) -> ?NOT_LOADED.

%% @doc Whether Term is a store handle.
-spec is_root(term()) -> boolean().
is_root(_Term) -> ?NOT_LOADED.

%% @doc Whether Term is a cursor.
-spec is_cursor(term()) -> boolean().
is_cursor(_Term) -> ?NOT_LOADED.

%% @doc Whether the cursor still has its position.
-spec is_valid(cursor()) -> boolean().
is_valid(_Cursor) -> ?NOT_LOADED.

%% @doc The whole tree as nested `{Key, [], Children}' or `{Key, [], Children, Value}' tuples.
-spec to_term(target()) -> node_term().
to_term(_Target) -> ?NOT_LOADED.

%% @doc The subtree at Path as a term; `[]' when there is no node.
-spec to_term(target(), key_path()) -> node_term() | [].
to_term(_Target, _Path) -> ?NOT_LOADED.

%% @doc Writes a dump of the store to standard error.
-spec dbg_print(target()) -> ok.
dbg_print(_Target) -> ?NOT_LOADED.

%% @doc Writes a dump of the store to the file FileName.
-spec dbg_print(target(), string()) -> ok.
dbg_print(_Target, _FileName) -> ?NOT_LOADED.

%% @doc Compares two keys under a sort order: negative, 0 or positive.
-spec cmp_keys(sort_order(), key(), key()) -> integer().
cmp_keys(_SortOrder, _Key1, _Key2) -> ?NOT_LOADED.

%% @doc The store's settings and counters.
-spec info(target()) -> [{atom(), term()}].
info(_Target) -> ?NOT_LOADED.
