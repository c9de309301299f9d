-module(yew_delete_tests).
-include_lib("eunit/include/eunit.hrl").

%% The fixture tree, with its node paths:
%%   root
%%     a          [a]
%%       b        [b, a]
%%         c      [c, b, a]
%%         d      [d, b, a]   value {1, 2}
%%       e        [e, a]
%%     f          [f]
tree() -> tree([]).

tree(Opts) ->
    R = yew_nif:new(Opts),
    ok = yew_nif:insertr(R, [c, b, a]),
    ok = yew_nif:insert(R, [d, b, a], {1, 2}),
    ok = yew_nif:insert(R, [e, a], "e"),
    ok = yew_nif:insert(R, [f], <<"f">>),
    R.

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

at(R, Path) ->
    C = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C, Path),
    C.

%% A cursor standing on Path whose cached chain reaches down to Cache
%% (Cache extends Path below it).
at(R, Path, Cache) ->
    C = at(R, Path),
    Below = lists:sublist(Cache, length(Cache) - length(Path)),
    _ = yew_nif:lookup(C, Below),
    Cache = yew_nif:cursor_cache(C),
    C.

%% Sum of the heap words of every key and value in a subtree term.
subtree_words({Key, [], Children}) ->
    erts_debug:flat_size(Key) + lists:sum([subtree_words(Ch) || Ch <- Children]);
subtree_words({Key, [], Children, Value}) ->
    erts_debug:flat_size(Value) + subtree_words({Key, [], Children}).

subtree_nodes({_, [], Children}) -> 1 + lists:sum([subtree_nodes(Ch) || Ch <- Children]);
subtree_nodes({K, [], Children, _}) -> subtree_nodes({K, [], Children}).

delete_subtree_test() ->
    R = tree(),
    ?assertEqual(7, info(R, node_count)),
    ?assertEqual(ok, yew_nif:delete(R, [b, a])),
    ?assertEqual(4, info(R, node_count)),
    ?assertEqual(not_found, yew_nif:lookup(R, [b, a])),
    ?assertEqual(not_found, yew_nif:lookup(R, [c, b, a])),
    ?assertEqual([e], yew_nif:children(R, [a])),
    ?assertEqual(1, yew_nif:num_children(R, [a])),
    ?assertEqual(not_found, yew_nif:delete(R, [b, a])),
    ?assertEqual(not_found, yew_nif:delete(R, [x, q])),
    ?assertEqual(not_found, yew_nif:delete(R, [q])),
    ?assertEqual(4, info(R, node_count)),
    %% The parent takes new children as before.
    ok = yew_nif:insert(R, [b, a], 1),
    ?assertEqual([b, e], yew_nif:children(R, [a])).

delete_bad_arguments_test_() ->
    R = tree(),
    C = at(R, [a]),
    [?_assertError(badarg, yew_nif:delete(Target, Path))
     || {Target, Path} <- [{foo, [a]}, {R, [a | b]}, {R, a}, {C, [b | c]}, {make_ref(), []}]].

%% Deleting a leaf charges its key and value to heap_deleted, except a value
%% that is the store's default term itself.
delete_leaf_accounting_test_() ->
    D = {dflt, "x"},
    Rows = [{a, {1, 2}}, {a, atom}, {{k, 1}, "abc"}, {<<"key">>, #{x => [1, 2.5]}},
            {7, <<7:800>>}, {"k", 12345678901234567890}],
    [{lists:flatten(io_lib:format("~P", [Row, 6])), fun() -> leaf_accounting(Row) end} || Row <- Rows]
    ++ [{"default value not charged", fun() ->
            R = yew_nif:new([{default_term, D}]),
            ok = yew_nif:insert(R, [k]),
            ok = yew_nif:insert(R, [j], D),  % an equal term, but a copy of its own
            ok = yew_nif:delete(R, [k]),
            ?assertEqual(0, info(R, heap_deleted)),
            ok = yew_nif:delete(R, [j]),
            ?assertEqual(erts_debug:flat_size(D), info(R, heap_deleted)),
            ?assertEqual({ok, D}, yew_nif:lookup(R, []))
        end}].

leaf_accounting({Key, Value}) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:insert(R, [Key, p], Value),
    Size = info(R, heap_size),
    ok = yew_nif:delete(R, [Key, p]),
    ?assertEqual(erts_debug:flat_size(Key) + erts_debug:flat_size(Value), info(R, heap_deleted)),
    ?assertEqual(Size, info(R, heap_size)),
    ?assertEqual(2, info(R, node_count)),
    ?assertEqual(0, yew_nif:num_children(R, [p])).

%% A node with three children and five grandchildren, some of them indexed,
%% with every allocator: the counts fall by exactly what the subtree held.
delete_subtree_accounting_test_() ->
    [{atom_to_list(A), fun() -> subtree_accounting(A) end} || A <- [default, heap, chunk]].

subtree_accounting(Alloc) ->
    R = yew_nif:new([{allocator, Alloc}, {default_term, {dflt}}]),
    ok = yew_nif:insert(R, [keep], "kept"),
    ok = yew_nif:insert(R, [{n}], [1, 2, 3]),
    ok = yew_nif:insert(R, [c1, {n}], "one"),
    ok = yew_nif:insert(R, [<<"c2">>, {n}]),
    ok = yew_nif:insert(R, [c3, {n}], 3),
    [ok = yew_nif:insert(R, [G, C, {n}], {G}) || {C, G} <- [{c1, g1}, {c1, g2}, {<<"c2">>, g3},
                                                          {c3, "g4"}, {c3, g5}]],
    ok = yew_nif:create_index(R, [{n}], []),
    ok = yew_nif:create_index(R, [c3, {n}], []),
    ok = yew_nif:create_index(R, [keep], []),
    Sub = yew_nif:to_term(R, [{n}]),
    9 = subtree_nodes(Sub),
    %% Values that are the default term itself are not charged: <<"c2">>.
    Words = subtree_words(Sub) - erts_debug:flat_size({dflt}),
    Count = info(R, node_count),
    Size = info(R, heap_size),
    ?assertEqual(ok, yew_nif:delete(R, [{n}])),
    ?assertEqual(Count - 9, info(R, node_count)),
    ?assertEqual(Words, info(R, heap_deleted)),
    ?assertEqual(Size, info(R, heap_size)),
    ?assertEqual([keep], yew_nif:children(R, [])),
    %% Only keep's index is left in the store's list of indexed nodes.
    %% Live blocks: the nodes, keep's meta record and, for chunk, one list node.
    case Alloc of
        default ->
            ?assertEqual(0, index_table_slots(R)),
            ?assertEqual(info(R, node_count) + 1, info(R, allocated_nodes));
        heap ->
            ?assertEqual(1, index_table_slots(R));
        chunk ->
            ?assertEqual(1, index_table_slots(R)),
            ?assertEqual(info(R, node_count) + 2, info(R, allocated_nodes))
    end,
    ok = yew_nif:delete(R, [keep]),
    ?assertEqual(0, index_table_slots(R)),
    ?assertEqual(1, info(R, node_count)),
    Alloc =:= heap orelse ?assertEqual(1, info(R, allocated_nodes)).

%% The number of meta slots in use in the store's list of indexed nodes.
index_table_slots(R) ->
    File = filename:join(os:getenv("TMPDIR", "/tmp"),
                         "yew_delete_tests." ++ os:getpid() ++ ".dump"),
    ok = yew_nif:dbg_print(R, File),
    {ok, Bin} = file:read_file(File),
    ok = file:delete(File),
    Lines = binary:split(Bin, [<<"\n">>, <<"\r">>], [global, trim_all]),
    length([L || L <- Lines, match =:= re:run(L, "^  meta\\[\\d\\]: <", [{capture, none}]),
                 nomatch =:= re:run(L, "<(0x)?0*>|\\(nil\\)", [{capture, none}])]).

%% Deleting the whole tree leaves exactly what a new store with the same
%% options has: a fresh top node (no meta record, no index), node_count 1,
%% heap_deleted 0, heap_size of the default term.
delete_whole_tree_test_() ->
    [{lists:flatten(io_lib:format("~p via ~p", [Opts, Via])), fun() -> whole_tree(Opts, Via) end}
     || Opts <- [[], [{default_term, {d, "ef"}}], [{allocator, heap}, {default_term, 7}],
                 [{allocator, chunk}, {auto_index, 40}]],
        Via <- [root, cursor]].

whole_tree(Opts, Via) ->
    R = tree(Opts),
    ok = yew_nif:set_meta(R, [], none, sort_order),
    ok = yew_nif:insert(R, [1], one),
    ok = yew_nif:create_index(R, [], []),
    ok = yew_nif:create_index(R, [a], []),
    not_found = yew_nif:lookup(R, [1.0]),  % order none matches by identity
    Top = at(R, [], [c, b, a]),
    Deep = at(R, [c, b, a]),
    Other = at(R, [f]),
    ok = yew_nif:gc(R),
    ok = yew_nif:set(R, [f], replaced),
    true = info(R, heap_deleted) > 0,
    ?assertEqual(ok, case Via of
                         root -> yew_nif:delete(R, []);
                         cursor -> yew_nif:delete(Top, [])
                     end),
    Fresh = yew_nif:new(Opts),
    %% The heap allocator never reuses a block and the chunk allocator may keep
    %% chunks; live blocks are comparable for default and chunk.
    Kept = case proplists:get_value(allocator, Opts, default) of
               heap -> [allocated_nodes];
               _ -> []
           end,
    Strip = fun(I) -> [E || {K, _} = E <- I,
                            not lists:member(K, [cursors, chunks, node_heap_chunks | Kept])] end,
    ?assertEqual(Strip(yew_nif:info(Fresh)), Strip(yew_nif:info(R))),
    ?assertEqual(yew_nif:lookup(Fresh, []), yew_nif:lookup(R, [])),
    ?assertEqual(yew_nif:to_term(Fresh), yew_nif:to_term(R)),
    ?assertEqual(term, yew_nif:get_meta(R, [], sort_order)),
    %% Cursors: the one on the top node is valid with an empty chain, the
    %% others have lost their position.
    ?assert(yew_nif:is_valid(Top)),
    ?assertEqual([], yew_nif:cursor_cache(Top)),
    ?assertEqual([], yew_nif:cursor_path(Top)),
    [begin
         ?assertNot(yew_nif:is_valid(C)),
         ?assertEqual(not_found, yew_nif:cursor_path(C)),
         ?assertEqual([], yew_nif:cursor_cache(C)),
         ?assertEqual(not_found, yew_nif:lookup(C))
     end || C <- [Deep, Other]],
    ?assertEqual([{[], []}, {not_found, []}, {not_found, []}], info(R, cursors)),
    %% The new top node sorts by term and has no index: 1.0 finds child 1.
    ok = yew_nif:insert(R, [b], 2),
    ok = yew_nif:insert(R, [1], 1),
    ok = yew_nif:insert(R, [a]),
    ?assertEqual([1, a, b], yew_nif:children(R, [])),
    ?assertEqual({ok, 1}, yew_nif:lookup(R, [1.0])),
    ?assertEqual(4, info(R, node_count)),
    %% Cursors work on the new tree.
    ?assertEqual({ok, 1}, yew_nif:child(Top, 0)),
    ?assertEqual({ok, a}, yew_nif:next(Top)),
    ?assertEqual(ok, yew_nif:cursor_path(Deep, [b])),
    ?assertEqual({ok, 2}, yew_nif:lookup(Deep)),
    %% And it can be emptied again.
    ?assertEqual(ok, yew_nif:delete(R, [])),
    ?assertEqual(1, info(R, node_count)),
    ?assertNot(yew_nif:is_valid(Deep)).

%% How a deletion treats the cursors of the store. Each row: the position
%% and cached chain of an observed cursor, the node deleted, and the
%% observed cursor's cached chain afterwards (invalid when its position went).
cursor_rows() ->
    [%% on, below and above the deleted node
     {[c, b, a], [c, b, a], [c, b, a], invalid},
     {[c, b, a], [c, b, a], [b, a], invalid},
     {[c, b, a], [c, b, a], [a], invalid},
     {[b, a], [c, b, a], [b, a], invalid},
     {[b, a], [c, b, a], [c, b, a], [b, a]},
     {[a], [c, b, a], [c, b, a], [b, a]},
     {[a], [c, b, a], [b, a], [a]},
     {[], [c, b, a], [a], []},
     {[], [c, b, a], [c, b, a], [b, a]},
     %% beside it
     {[c, b, a], [c, b, a], [d, b, a], [c, b, a]},
     {[c, b, a], [c, b, a], [e, a], [c, b, a]},
     {[c, b, a], [c, b, a], [f], [c, b, a]},
     {[a], [c, b, a], [e, a], [c, b, a]},
     {[f], [f], [a], [f]},
     {[], [f], [a], [f]}].

%% The deleted node named from the store root.
delete_cursor_rules_root_test_() ->
    [{row_name(Row), fun() -> cursor_row(Row, fun(R, Del) -> yew_nif:delete(R, Del) end) end}
     || Row <- cursor_rows()].

%% The deleted node named through another cursor, standing on each ancestor
%% of it in turn, by a relative path.
delete_cursor_rules_cursor_test_() ->
    [{row_name(Row) ++ " from " ++ lists:flatten(io_lib:format("~p", [Start])),
      fun() ->
          cursor_row(Row, fun(R, Node) ->
                              Deleter = at(R, Start),
                              Rel = lists:sublist(Node, length(Node) - length(Start)),
                              Res = yew_nif:delete(Deleter, Rel),
                              %% The deleting cursor keeps its position, its chain
                              %% ending at most at the deleted node's parent.
                              ?assertEqual(Start, yew_nif:cursor_path(Deleter)),
                              ?assert(length(yew_nif:cursor_cache(Deleter)) < length(Node)),
                              Res
                          end)
      end}
     || {_, _, Del, _} = Row <- cursor_rows(), Start <- proper_ancestors(Del)].

proper_ancestors([_ | Parent]) -> suffixes(Parent).

suffixes([]) -> [[]];
suffixes([_ | T] = L) -> [L | suffixes(T)].

row_name({Pos, Cache, Del, Expect}) ->
    lists:flatten(io_lib:format("on ~p cache ~p delete ~p -> ~p", [Pos, Cache, Del, Expect])).

cursor_row({Pos, Cache, Del, Expect}, DeleteFun) ->
    R = tree(),
    C = at(R, Pos, Cache),
    Count = info(R, node_count),
    Gone = subtree_nodes(yew_nif:to_term(R, Del)),
    ?assertEqual(ok, DeleteFun(R, Del)),
    ?assertEqual(Count - Gone, info(R, node_count)),
    ?assertEqual(not_found, yew_nif:lookup(R, Del)),
    case Expect of
        invalid ->
            ?assertNot(yew_nif:is_valid(C)),
            ?assertEqual(not_found, yew_nif:cursor_path(C)),
            ?assertEqual(not_found, yew_nif:lookup(C)),
            ?assertEqual(not_found, yew_nif:next(C)),
            ?assertEqual(not_found, yew_nif:parent(C)),
            ?assertEqual(lists:nthtail(length(Cache) - length(Del) + 1, Cache),
                         yew_nif:cursor_cache(C)),
            %% It can be placed again.
            ?assertEqual(ok, yew_nif:cursor_path(C, [])),
            ?assert(yew_nif:is_valid(C));
        _ ->
            ?assert(yew_nif:is_valid(C)),
            ?assertEqual(Pos, yew_nif:cursor_path(C)),
            ?assertEqual(Expect, yew_nif:cursor_cache(C)),
            ?assertEqual(yew_nif:lookup(R, Pos), yew_nif:lookup(C))
    end.

%% Cursors that reached the deleted node by navigation or by get-next rather
%% than by path are cut just the same.
delete_cursor_reached_by_navigation_test() ->
    R = tree(),
    Nav = yew_nif:cursor(R),
    {ok, a} = yew_nif:child(Nav, 0),
    {ok, b} = yew_nif:child(Nav, 0),
    {ok, c} = yew_nif:child(Nav, 0),
    {ok, d} = yew_nif:next(Nav),
    Get = yew_nif:cursor(R),
    {ok, b} = yew_nif:next(Get, [aa, a]),
    [b, a] = yew_nif:cursor_cache(Get),
    Deleter = at(R, [a]),
    ?assertEqual(ok, yew_nif:delete(Deleter, [b])),
    ?assertNot(yew_nif:is_valid(Nav)),
    ?assertEqual([a], yew_nif:cursor_cache(Nav)),
    ?assert(yew_nif:is_valid(Get)),
    ?assertEqual([a], yew_nif:cursor_cache(Get)),
    ?assertEqual({ok, e}, yew_nif:next(Get, [aa, a])).

%% delete(C, []) on a node below the top deletes it, and every cursor that
%% stood below the top (not only those under the deleted node) loses its
%% position; cursors on the top node keep it with an empty chain.
delete_at_cursor_position_test() ->
    R = tree(),
    C = at(R, [b, a], [c, b, a]),
    Under = at(R, [d, b, a]),
    Beside = at(R, [f]),
    Top = at(R, [], [b, a]),
    ?assertEqual(ok, yew_nif:delete(C, [])),
    ?assertEqual(4, info(R, node_count)),
    ?assertEqual(not_found, yew_nif:lookup(R, [b, a])),
    ?assertEqual([e], yew_nif:children(R, [a])),
    [?assertNot(yew_nif:is_valid(X)) || X <- [C, Under, Beside]],
    [?assertEqual([], yew_nif:cursor_cache(X)) || X <- [C, Under, Beside, Top]],
    ?assert(yew_nif:is_valid(Top)),
    %% The cursor no longer has a position: nothing more is deleted through it.
    ?assertEqual(not_found, yew_nif:delete(C, [])),
    ?assertEqual(not_found, yew_nif:delete(C, [e])),
    ?assertEqual(4, info(R, node_count)).

delete_through_cursor_not_found_test() ->
    R = tree(),
    C = at(R, [a]),
    ?assertEqual(not_found, yew_nif:delete(C, [zz])),
    ?assertEqual(not_found, yew_nif:delete(C, [c, zz])),
    ?assertEqual(not_found, yew_nif:delete(C, [zz, e])),
    ?assertEqual(7, info(R, node_count)),
    ?assertEqual([a], yew_nif:cursor_path(C)),
    %% Two levels down through the cursor.
    ?assertEqual(ok, yew_nif:delete(C, [c, b])),
    ?assertEqual([d], yew_nif:children(R, [b, a])),
    %% A cursor deleting below itself with its cached child in the chain.
    D = at(R, [a], [d, b, a]),
    ?assertEqual(ok, yew_nif:delete(D, [b])),
    ?assertEqual([a], yew_nif:cursor_cache(D)),
    ?assertEqual([e], yew_nif:children(R, [a])),
    ?assertEqual(4, info(R, node_count)).
