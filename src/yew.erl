%% @doc Folds and queries over the children of one node, in the manner of
%% `ets:foldl/3', `ets:select/2', `ets:select_count/2' and
%% `ets:select_delete/2', and the size of a subtree.
%%
%% == Objects ==
%% Each child is handed to a fun or a match_spec as an object: the
%% tuple `{Key, Value}', or `{Key}' for a child that has no value (where
%% `yew_nif:lookup/2' gives the bare `ok'). A match_spec head such
%% as `{'$1', '$2'}' therefore matches only children with values, while
%% `'_'' matches every child.
%%
%% == Walking while the tree changes ==
%% Every call walks with a cursor of its own, one short `yew_nif' call per
%% child, so it never holds the store's lock for long, its memory stays flat
%% (`select/3' apart, whose result grows), and other processes, or the fun
%% itself, may change the tree meanwhile. A walk goes on from the key it saw
%% last with get-next (`yew_nif:next/2', or `yew_nif:next_value/2', which
%% brings the value along, under the sorted orders where the walk deletes
%% nothing), never by position, so:
%% <ul>
%% <li>each child is seen at most once, and a child that is there for the
%%     whole walk and keeps its place is seen exactly once (but see the
%%     order `none' below);</li>
%% <li>a child inserted after the walk's position may be seen, one inserted
%%     before it is not; a child deleted before the walk reaches it is not
%%     seen;</li>
%% <li>when the child the walk stands on is deleted, the walk goes on at the
%%     next key after it. Under the order `none', where keys have no order,
%%     it goes on after the most recent of the last 16 children it saw that
%%     still exists, or at the first child when every child it saw is gone;
%%     only when all of those 16 are gone while older ones it saw may remain
%%     does it end early. A key deleted and inserted again under `none' is
%%     a new child, linked last, and is seen again;</li>
%% <li>a walk whose node is deleted ends there. Changing the node's sort
%%     order (`yew_nif:set_meta/4') or moving children (`yew_nif:move/3')
%%     during a walk may make it skip children or see one again.</li>
%% </ul>
%% The walks are not atomic: use `yew_nif:batch/2' where a change must be
%% seen whole.
%%
%% Walks below the 15th level of the tree cost more: the cursor caches only
%% 16 levels, so each step there searches its node's children from the first
%% and walks the path down from the 15th level.
%%
%% The walk's cursor is an ordinary one: `yew_nif:info/1' lists it until it
%% is garbage collected.
%%
%% == Errors ==
%% As in `yew_nif', a target that is neither a store nor a cursor, or a path
%% that is not a proper list, raises `badarg', and so does a fun of the wrong
%% arity or a match_spec that `ets:match_spec_compile/1' rejects.
%% A path to no node gives `not_found'.
%%
%% == Example ==
%% ```
%% R = yew_nif:new([]),
%% ok = yew_nif:insert(R, [users]),
%% ok = yew_nif:insert(R, [alice, users], 31),
%% ok = yew_nif:insert(R, [bob, users], 17),
%% ok = yew_nif:insert(R, [carol, users]),
%% [{alice, 31}, {bob, 17}, {carol}] =
%%     lists:reverse(yew:fold(fun(O, Acc) -> [O | Acc] end, [], R, [users])),
%% [alice] = yew:select(R, [users], [{{'$1', '$2'}, [{'>', '$2', 18}], ['$1']}]),
%% 4 = yew:size(R, [users]).
%% '''
%%
%% The examples of the functions below each start from such a store `R',
%% holding `users' with the children `alice' (31), `bob' (17) and `carol'
%% (no value).
-module(yew).

-export([fold/4, select/3, select_count/3, select_delete/3, size/2]).

-export_type([object/0]).

-type object() :: {yew_nif:key(), term()} | {yew_nif:key()}.
%% A child as folds and match_specs see it: key and value, or the
%% key alone for a child without a value.

%% The walk over one node's children: the walk's own cursor, the path from
%% the cursor's node to the node walked, its sort order, the key to visit
%% next (found before the fun runs, so that deleting the current child costs
%% no search), and, under the order none, the most recent keys seen that are
%% not known to be gone, newest first, with whether older ones were dropped.
-record(walk, {cursor :: yew_nif:cursor(),
               path :: yew_nif:key_path(),
               order :: yew_nif:sort_order(),
               ahead = first :: first | done | {ok, yew_nif:key()},
               recent = [] :: [yew_nif:key()],
               dropped = false :: boolean()}).

%% Deepest level the walk's cursor stands on: the children of a node at
%% this level or above are cached in the cursor, so that each get-next step
%% is a constant-time call.
-define(ANCHOR_DEPTH, 15).
%% Keys kept under the order none to go on from when the current one is lost.
-define(RECENT, 16).

%% @doc Folds Fun over the children of the node at Path, in child order:
%% `Fun(Object, AccIn) -> AccOut', with Object `{Key, Value}', or `{Key}'
%% for a child without a value.
%%
%% Returns the last accumulator, or `not_found' when there is no node at
%% Path. The fun may change the tree; see the module description for what
%% the fold then sees. Raises `badarg' for a bad target or path, or when Fun
%% is not a fun of arity 2.
%% ```
%% 48 = yew:fold(fun({_, Age}, Sum) -> Sum + Age; ({_}, Sum) -> Sum end, 0, R, [users]),
%% not_found = yew:fold(fun(_, Acc) -> Acc end, 0, R, [groups]).
%% '''
-spec fold(Fun, Acc, yew_nif:target(), yew_nif:key_path()) -> Acc | not_found
          when Fun :: fun((object(), Acc) -> Acc).
fold(Fun, Acc, T, Path) when is_function(Fun, 2) ->
    walk(T, Path, fun(Object, Walk, A) -> {Walk, Fun(Object, A)} end, Acc, reads);
fold(_, _, _, _) ->
    error(badarg).

%% @doc The results of the match_spec MatchSpec for the children of
%% the node at Path, in child order, as `ets:select/2' gives them for the
%% objects of a table: each child's object is run through the match_spec
%% (`ets:match_spec_run/2'), and children it does not match
%% give nothing.
%%
%% Returns the list, or `not_found' when there is no node at Path. Raises
%% `badarg' for a bad target, path or match_spec.
%% ```
%% [{31, alice}, {17, bob}] = yew:select(R, [users], [{{'$1', '$2'}, [], [{{'$2', '$1'}}]}]),
%% [carol] = yew:select(R, [users], [{{'$1'}, [], ['$1']}]),
%% not_found = yew:select(R, [groups], [{'_', [], ['$_']}]).
%% '''
-spec select(yew_nif:target(), yew_nif:key_path(), ets:match_spec()) -> [term()] | not_found.
select(T, Path, MatchSpec) ->
    Compiled = compile(MatchSpec),
    case walk(T, Path, fun(Object, Walk, Acc) -> {Walk, run(Compiled, Object) ++ Acc} end, [], reads) of
        not_found -> not_found;
        Results -> lists:reverse(Results)
    end.

%% @doc The number of children of the node at Path for which the match_spec
%% MatchSpec gives `true', as `ets:select_count/2' counts.
%%
%% Returns the count, or `not_found' when there is no node at Path. Raises
%% `badarg' for a bad target, path or match_spec.
%% ```
%% 1 = yew:select_count(R, [users], [{{'_', '$1'}, [{'<', '$1', 18}], [true]}]),
%% 3 = yew:select_count(R, [users], [{'_', [], [true]}]).
%% '''
-spec select_count(yew_nif:target(), yew_nif:key_path(), ets:match_spec()) ->
    non_neg_integer() | not_found.
select_count(T, Path, MatchSpec) ->
    Compiled = compile(MatchSpec),
    walk(T, Path, fun(Object, Walk, N) -> {Walk, N + matches(Compiled, Object)} end, 0, reads).

%% @doc Deletes each child of the node at Path, with its subtree, for which
%% the match_spec MatchSpec gives `true', as `ets:select_delete/2'
%% does.
%%
%% Returns the number of children deleted, or `not_found' when there is no
%% node at Path. Each child is tested and then deleted by two separate calls:
%% a child that another process changes in between is deleted as it was
%% tested, and one deleted in between is not counted. Raises `badarg' for a
%% bad target, path or match_spec.
%% ```
%% 1 = yew:select_delete(R, [users], [{{'_', '$1'}, [{'<', '$1', 18}], [true]}]),
%% [alice, carol] = yew_nif:children(R, [users]).
%% '''
-spec select_delete(yew_nif:target(), yew_nif:key_path(), ets:match_spec()) ->
    non_neg_integer() | not_found.
select_delete(T, Path, MatchSpec) ->
    Compiled = compile(MatchSpec),
    walk(T, Path, fun(Object, Walk, N) -> delete_matching(Compiled, Object, Walk, N) end, 0, deletes).

delete_matching(Compiled, Object, Walk, N) ->
    Key = element(1, Object),
    case matches(Compiled, Object) =:= 1
        andalso yew_nif:delete(Walk#walk.cursor, [Key | Walk#walk.path]) of
        ok -> {forget(Walk, Key), N + 1};
        _ -> {Walk, N}
    end.

%% @doc The number of nodes of the subtree at Path: the node itself and
%% every node below it, so a leaf has size 1.
%%
%% Returns the count, or `not_found' when there is no node at Path. The
%% whole store (a store and the empty path) is counted by `yew_nif:info/1'.
%% Otherwise the walk goes depth first, with a stack of its own (a tree may
%% be any number of levels deep), one short call per node; under concurrent
%% changes it counts each node at most once, and under the sorted orders
%% each that stays in place exactly once (under `none', a level whose node
%% being counted is deleted is left there). Below the 15th level each call walks its path from there,
%% so a chain of N levels costs on the order of N * N steps. Raises `badarg'
%% for a bad target or path.
%% ```
%% 4 = yew:size(R, [users]),
%% 1 = yew:size(R, [alice, users]),
%% 5 = yew:size(R, []),
%% not_found = yew:size(R, [groups]).
%% '''
-spec size(yew_nif:target(), yew_nif:key_path()) -> pos_integer() | not_found.
size(T, []) ->
    case yew_nif:is_root(T) of
        true -> proplists:get_value(node_count, yew_nif:info(T));   % the whole store
        false -> count(T, [])
    end;
size(T, Path) ->
    count(T, Path).

count(T, Path) ->
    case anchor(T, Path) of
        {ok, Cursor, Rel} ->
            case yew_nif:exists(Cursor, Rel) of
                true -> count_subtree(Cursor, [{Rel, none}], 1);
                false -> not_found
            end;
        not_found ->
            not_found
    end.

%% Depth first, one frame per level: the path of the node whose children
%% are counted and the key of the child counted last there.
count_subtree(_, [], N) ->
    N;
count_subtree(Cursor, [{Parent, Last} | Up], N) ->
    Next = case Last of
               none -> yew_nif:child(Cursor, Parent, 0);
               {key, K} -> yew_nif:next(Cursor, [K | Parent])
           end,
    case Next of
        {ok, Key} ->
            count_subtree(Cursor, [{[Key | Parent], none}, {Parent, {key, Key}} | Up], N + 1);
        _ ->
            count_subtree(Cursor, Up, N)
    end.

%% ---------------------------------------------------------------------------
%% The walk over one node's children

%% The empty match_spec matches nothing (as in ets:select/2),
%% though ets:match_spec_compile/1 refuses it.
compile([]) ->
    nothing;
compile(MatchSpec) ->
    try ets:match_spec_compile(MatchSpec)
    catch error:_ -> error(badarg)
    end.

%% [Result] when the match_spec matches the object, else [].
run(nothing, _) -> [];
run(Compiled, Object) -> ets:match_spec_run([Object], Compiled).

%% 1 when the match_spec gives true for the object, else 0.
matches(Compiled, Object) ->
    case run(Compiled, Object) of
        [true] -> 1;
        _ -> 0
    end.

%% Folds F(Object, Walk, Acc) -> {Walk, Acc} over the children of the node
%% at Path; not_found when there is no node. A walk whose F only reads goes,
%% under the sorted orders, from each key to the next child with its value
%% in one call (yew_nif:next_value/2), after F has run; one that deletes,
%% or one under the order none, finds the next key before F runs (the
%% look-ahead), so that deleting the current child costs no search, and
%% looks each value up.
walk(T, Path, F, Acc, Kind) ->
    case start(T, Path) of
        {ok, Walk = #walk{order = Order}} when Kind =:= reads, Order =/= none -> values_loop(F, Acc, Walk, first(Walk));
        {ok, Walk} -> walk_loop(F, Acc, Walk);
        not_found -> not_found
    end.

values_loop(F, Acc0, Walk0 = #walk{cursor = C, path = P}, Next) ->
    case Next of
        {ok, Key, Value} ->
            {Walk, Acc} = F({Key, Value}, Walk0, Acc0),
            values_loop(F, Acc, Walk, yew_nif:next_value(C, [Key | P]));
        {ok, Key} ->
            {Walk, Acc} = F({Key}, Walk0, Acc0),
            values_loop(F, Acc, Walk, yew_nif:next_value(C, [Key | P]));
        _ ->
            Acc0
    end.

%% The first child as next_value/2 gives children; one deleted between its
%% key and its value is passed over.
first(#walk{cursor = C, path = P}) ->
    case yew_nif:child(C, P, 0) of
        {ok, Key} ->
            case yew_nif:lookup(C, [Key | P]) of
                {ok, Value} -> {ok, Key, Value};
                ok -> {ok, Key};
                not_found -> yew_nif:next_value(C, [Key | P])
            end;
        Other ->
            Other
    end.

walk_loop(F, Acc0, Walk0) ->
    case step(Walk0) of
        {Object, Walk1} ->
            {Walk, Acc} = F(Object, Walk1, Acc0),
            walk_loop(F, Acc, Walk);
        done ->
            Acc0
    end.

start(T, Path) ->
    case anchor(T, Path) of
        {ok, Cursor, Rel} ->
            case yew_nif:get_meta(Cursor, Rel, sort_order) of
                false -> not_found;
                Order -> {ok, #walk{cursor = Cursor, path = Rel, order = Order}}
            end;
        not_found ->
            not_found
    end.

%% A new cursor of T's store standing on the node at Path, or on its
%% ancestor at the deepest level the cursor caches, with the rest of the
%% path from there. Through a cursor T, Path starts at T's own node.
anchor(T, Path) ->
    _ = length(Path),
    Cursor = yew_nif:cursor(T),
    Absolute = case yew_nif:is_cursor(T) of
                   true -> absolute(Path, yew_nif:cursor_path(T));
                   false -> Path
               end,
    case Absolute of
        not_found ->
            not_found;
        _ ->
            {Rel, Above} = split_at_depth(Absolute, length(Absolute) - ?ANCHOR_DEPTH),
            case yew_nif:cursor_path(Cursor, Above) of
                ok -> {ok, Cursor, Rel};
                not_found -> not_found
            end
    end.

absolute(_, not_found) -> not_found;
absolute(Path, Here) -> Path ++ Here.

split_at_depth(Path, N) when N > 0 -> lists:split(N, Path);
split_at_depth(Path, _) -> {[], Path}.

%% The next child's object and the walk past it, or done. A child deleted
%% between its key and its value is passed over.
step(#walk{ahead = done}) ->
    done;
step(Walk = #walk{ahead = first, cursor = C, path = P}) ->
    case yew_nif:child(C, P, 0) of
        {ok, Key} -> visit(Walk, Key);
        _ -> done
    end;
step(Walk = #walk{ahead = {ok, Key}}) ->
    visit(Walk, Key).

visit(Walk0 = #walk{cursor = C, path = P}, Key) ->
    Found = yew_nif:lookup(C, [Key | P]),
    Walk = ahead(seen(Walk0, Key), Key),
    case Found of
        {ok, Value} -> {{Key, Value}, Walk};
        ok -> {{Key}, Walk};
        not_found -> step(Walk)
    end.

%% The walk with the key that follows Key. Under the order none only a key
%% that exists has a successor: the walk goes on after the newest recent key
%% that still exists, or at the first child when every child it saw is gone.
ahead(Walk = #walk{cursor = C, path = P, order = Order}, Key) ->
    case yew_nif:next(C, [Key | P]) of
        {ok, Next} -> Walk#walk{ahead = {ok, Next}};
        not_found when Order =:= none -> after_recent(Walk);
        _ -> Walk#walk{ahead = done}
    end.

after_recent(Walk = #walk{recent = [], dropped = false}) ->
    Walk#walk{ahead = first};
after_recent(Walk = #walk{recent = []}) ->
    Walk#walk{ahead = done};
after_recent(Walk = #walk{cursor = C, path = P, recent = [K | Older]}) ->
    case yew_nif:next(C, [K | P]) of
        {ok, Next} -> Walk#walk{ahead = {ok, Next}};
        undefined -> Walk#walk{ahead = done};
        not_found -> after_recent(Walk#walk{recent = Older})
    end.

seen(Walk = #walk{order = none, recent = Recent, dropped = Dropped}, Key) ->
    Walk#walk{recent = lists:sublist([Key | Recent], ?RECENT),
              dropped = Dropped orelse length(Recent) >= ?RECENT};
seen(Walk, _) ->
    Walk.

%% A child the walk deleted itself is no place to go on from.
forget(Walk = #walk{recent = [Key | Older]}, Key) -> Walk#walk{recent = Older};
forget(Walk, _) -> Walk.
