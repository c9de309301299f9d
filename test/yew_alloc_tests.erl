-module(yew_alloc_tests).
-include_lib("eunit/include/eunit.hrl").

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

%% {node_count, allocated_nodes, chunk count} of a store.
blocks(R) ->
    I = yew_nif:info(R),
    Chunks = proplists:get_value(chunks, I, proplists:get_value(node_heap_chunks, I)),
    {proplists:get_value(node_count, I), proplists:get_value(allocated_nodes, I), Chunks}.

%% A store whose top node has the children 1..N, inserted in that order.
store(Alloc, N) ->
    R = yew_nif:new([{allocator, Alloc}]),
    [ok = yew_nif:insert(R, [K]) || K <- lists:seq(1, N)],
    R.

addr(R, Key) -> maps:get(addr, yew_dump:node_by_key(yew_dump:dump(R), Key)).

%% ---------------------------------------------------------------- info/1

info_test_() ->
    Self = self(),
    Tail = fun(Rest) -> Rest ++ [{owner, Self}, {node_size, 40}, {cursors, []}] end,
    Head = [{node_count, 1}, {heap_size, 0}, {heap_deleted, 0}],
    D = {a, "b"},
    [?_assertEqual(Head ++ Alloc ++ Tail(Settings), yew_nif:info(yew_nif:new(Opts)))
     || {Opts, Alloc, Settings} <-
            [{[], [{allocated_nodes, 1}], [{allocator, default}]},
             {[{allocator, heap}], [{node_heap_chunks, 1}, {allocated_nodes, 1}], [{allocator, heap}]},
             {[{allocator, chunk}], [{chunks, 1}, {allocated_nodes, 1}, {page_size, 4096}],
              [{allocator, chunk}]},
             {[{allocator, chunk}, {auto_index, 10}, {default_term, x}],
              [{chunks, 1}, {allocated_nodes, 1}, {page_size, 4096}],
              [{auto_index, 32}, {allocator, chunk}, {default_term, x}]},
             {[{allocator, default}, {auto_index, 100}],
              [{allocated_nodes, 1}], [{auto_index, 100}, {allocator, default}]}]]
    %% A default term that lives on the heap is counted in heap_size.
    ++ [?_assertEqual([{node_count, 1}, {heap_size, erts_debug:flat_size(D)}, {heap_deleted, 0},
                       {node_heap_chunks, 1}, {allocated_nodes, 1}]
                      ++ Tail([{allocator, heap}, {default_term, D}]),
                      yew_nif:info(yew_nif:new([{default_term, D}, {allocator, heap}])))].

info_through_cursor_and_cursor_entries_test_() ->
    [{atom_to_list(A), fun() -> info_cursors(A) end} || A <- [default, heap, chunk]].

info_cursors(Alloc) ->
    R = yew_nif:new([{allocator, Alloc}]),
    ok = yew_nif:insert(R, [a]),
    ok = yew_nif:insert(R, [b, a]),
    ok = yew_nif:insert(R, [c, b, a]),
    Top = yew_nif:cursor(R),
    ?assertEqual([{[], []}], info(R, cursors)),
    Deep = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(Deep, [c, b, a]),
    %% Oldest cursor first; the same list through either cursor.
    ?assertEqual([{[], []}, {[c, b, a], [c, b, a]}], info(R, cursors)),
    ?assertEqual(yew_nif:info(R), yew_nif:info(Top)),
    ?assertEqual(yew_nif:info(R), yew_nif:info(Deep)),
    ok = yew_nif:delete(R, []),
    ?assertEqual([{[], []}, {not_found, []}], info(Deep, cursors)).

info_badarg_test_() ->
    [?_assertError(badarg, yew_nif:info(T)) || T <- [foo, [], make_ref(), self(), {root}, <<>>]].

%% ------------------------------------------------- block accounting, all

%% Tree nodes, meta records and index-table list nodes all take blocks; only
%% tree nodes count in node_count. The default and chunk allocators count
%% the blocks in use, the heap allocator every block ever handed out.
accounting_test_() ->
    [{atom_to_list(A), fun() -> accounting(A) end} || A <- [default, heap, chunk]].

accounting(Alloc) ->
    Live = Alloc =/= heap,
    ListNode = Alloc =/= default,  % only stores that drop blocks at once keep the list
    R = store(Alloc, 3),
    ?assertEqual({4, 4}, nodes_blocks(R)),
    ok = yew_nif:insert(R, [a, 1]),
    ?assertEqual({5, 5}, nodes_blocks(R)),
    %% A meta record: one block, no node.
    ok = yew_nif:set_meta(R, [2], snmp, sort_order),
    ?assertEqual({5, 6}, nodes_blocks(R)),
    ok = yew_nif:set_meta(R, [2], snmp, sort_order),
    ok = yew_nif:set_meta(R, [2], none, sort_order),
    ?assertEqual({5, 6}, nodes_blocks(R)),
    %% An index on a node with a meta record: the list node, if any.
    ok = yew_nif:create_index(R, [2], []),
    ?assertEqual({5, 6 + b(ListNode)}, nodes_blocks(R)),
    %% An index on a node without one: a meta record; the list node has room.
    ok = yew_nif:create_index(R, [3], []),
    ?assertEqual({5, 7 + b(ListNode)}, nodes_blocks(R)),
    ok = yew_nif:destroy_index(R, [2]),
    ok = yew_nif:destroy_index(R, [3]),
    %% The emptied list node goes back; the meta records stay.
    ?assertEqual({5, 7 + b(ListNode and not Live)}, nodes_blocks(R)),
    %% Deleting a node with a meta record gives back both blocks; deleting a
    %% subtree gives back all of its nodes.
    ok = yew_nif:delete(R, [2]),
    ok = yew_nif:delete(R, [1]),
    Expect = case Live of
                 true -> {2, 3};
                 false -> {2, 7 + b(ListNode)}
             end,
    ?assertEqual(Expect, nodes_blocks(R)).

b(true) -> 1;
b(false) -> 0.

nodes_blocks(R) -> {info(R, node_count), info(R, allocated_nodes)}.

%% --------------------------------------------------------- heap allocator

heap_chunks_test() ->
    R = store(heap, 100),
    %% The top node and 100 children fill the first chunk, 40 bytes apart.
    ?assertEqual({101, 101, 1}, blocks(R)),
    D = yew_dump:dump(R),
    Top = maps:get(addr, yew_dump:node_by_key(D, root)),
    ?assertEqual([Top + 40 * K || K <- lists:seq(1, 100)],
                 [maps:get(addr, yew_dump:node_by_key(D, K)) || K <- lists:seq(1, 100)]),
    ok = yew_nif:insert(R, [101]),
    ?assertEqual({102, 102, 2}, blocks(R)),
    ?assertNotEqual(Top + 40 * 101, addr(R, 101)),
    ok = yew_nif:insert(R, [102]),
    ?assertEqual(addr(R, 101) + 40, addr(R, 102)),
    %% Deleting lowers node_count only; slots are never reused.
    Freed = [addr(R, K) || K <- lists:seq(1, 50)],
    [ok = yew_nif:delete(R, [K]) || K <- lists:seq(1, 50)],
    ?assertEqual({53, 103, 2}, blocks(R)),
    ok = yew_nif:insert(R, [new]),
    ?assertEqual({54, 104, 2}, blocks(R)),
    ?assertEqual(addr(R, 102) + 40, addr(R, new)),
    ?assertNot(lists:member(addr(R, new), Freed)),
    %% A meta record takes a slot too.
    ok = yew_nif:set_meta(R, [new], snmp, sort_order),
    ?assertEqual({54, 105, 2}, blocks(R)),
    ?assertEqual(addr(R, new) + 40, maps:get(meta, yew_dump:node_by_key(yew_dump:dump(R), new))).

%% Every chunk gives exactly its 101 slots, each inside the chunk: the
%% blocks of one chunk lie 40 bytes apart, and the slot after a chunk's
%% last one is never handed out.
heap_chunk_boundaries_test() ->
    R = store(heap, 3 * 101 - 1),
    ?assertEqual({303, 303, 3}, blocks(R)),
    D = yew_dump:dump(R),
    Addrs = [maps:get(addr, yew_dump:node_by_key(D, K)) || K <- [root | lists:seq(1, 302)]],
    Chunks = [lists:sublist(Addrs, 1 + 101 * I, 101) || I <- [0, 1, 2]],
    [?assertEqual([hd(C) + 40 * K || K <- lists:seq(0, 100)], C) || C <- Chunks],
    ok = yew_nif:insert(R, [303]),
    ?assertEqual({304, 304, 4}, blocks(R)),
    ?assertNot(lists:member(addr(R, 303), [lists:last(C) + 40 || C <- Chunks])).

%% The 101 slots of a chunk hold any mix of records: the 102nd block, here
%% a meta record, starts the second chunk.
heap_chunk_of_mixed_blocks_test() ->
    R = store(heap, 99),
    ok = yew_nif:set_meta(R, [1], none, sort_order),
    ?assertEqual({100, 101, 1}, blocks(R)),
    ok = yew_nif:create_index(R, [2], []),
    ?assertEqual({100, 103, 2}, blocks(R)).

%% -------------------------------------------------------- chunk allocator

chunk_growth_test() ->
    R = store(chunk, 100),
    ?assertEqual({101, 101, 1}, blocks(R)),
    D = yew_dump:dump(R),
    Top = maps:get(addr, yew_dump:node_by_key(D, root)),
    %% Chunks are aligned to their size: slot 0 is 56 bytes into a page.
    ?assertEqual(56, Top rem 4096),
    ?assertEqual([Top + 40 * K || K <- lists:seq(1, 100)],
                 [maps:get(addr, yew_dump:node_by_key(D, K)) || K <- lists:seq(1, 100)]),
    %% The 102nd block makes a second chunk, which becomes the head: the
    %% next block comes from it too.
    ok = yew_nif:insert(R, [101]),
    ?assertEqual({102, 102, 2}, blocks(R)),
    ok = yew_nif:insert(R, [102]),
    ?assertEqual({103, 103, 2}, blocks(R)),
    ?assertEqual(addr(R, 101) + 40, addr(R, 102)).

%% A freed slot is the lowest free one of the head and is taken next.
chunk_slot_reuse_test() ->
    R = store(chunk, 10),
    A3 = addr(R, 3),
    A7 = addr(R, 7),
    ok = yew_nif:delete(R, [7]),
    ?assertEqual({10, 10, 1}, blocks(R)),
    ok = yew_nif:insert(R, [x]),
    ?assertEqual({11, 11, 1}, blocks(R)),
    ?assertEqual(A7, addr(R, x)),
    ok = yew_nif:delete(R, [x]),
    ok = yew_nif:delete(R, [3]),
    ok = yew_nif:insert(R, [y]),
    ok = yew_nif:insert(R, [z]),
    ?assertEqual({A3, A7}, {addr(R, y), addr(R, z)}),
    ok = yew_nif:insert(R, [w]),
    ?assertEqual(addr(R, 10) + 40, addr(R, w)),
    ?assertEqual({12, 12, 1}, blocks(R)).

%% A chunk that empties is released, unless it is the only one left.
chunk_release_test() ->
    R = store(chunk, 202),  % chunks: 1..100 with the top, 101..201, 202
    ?assertEqual({203, 203, 3}, blocks(R)),
    [begin
         ok = yew_nif:delete(R, [K]),
         ?assertEqual({203 - (K - 100), 203 - (K - 100), 3}, blocks(R))
     end || K <- lists:seq(101, 200)],
    ok = yew_nif:delete(R, [201]),
    ?assertEqual({102, 102, 2}, blocks(R)),
    ok = yew_nif:delete(R, [202]),  % the head chunk
    ?assertEqual({101, 101, 1}, blocks(R)),
    A1 = addr(R, 1),
    [ok = yew_nif:delete(R, [K]) || K <- lists:seq(1, 100)],
    ?assertEqual({1, 1, 1}, blocks(R)),
    ok = yew_nif:insert(R, [again]),
    ?assertEqual(A1, addr(R, again)),
    %% Deleting the whole tree frees the top node too: the chunk, empty for
    %% a moment, stays and serves the new top node.
    Top = addr(R, root),
    ok = yew_nif:delete(R, []),
    ?assertEqual({1, 1, 1}, blocks(R)),
    ?assertEqual(Top, addr(R, root)).

%% With the head holding 50 blocks (keys 101..150) and the older chunk full,
%% deleting Deleted of the older chunk's nodes moves it to the head once it
%% has fewer blocks in use than the head; the next block then comes from its
%% lowest free slot, else from the head's next one.
chunk_head_moves_on_free_test_() ->
    [{integer_to_list(N), fun() -> head_move(N, Moves) end}
     || {N, Moves} <- [{1, false}, {10, false}, {51, false}, {52, true}, {60, true}]].

head_move(Deleted, Moves) ->
    R = store(chunk, 150),
    ?assertEqual({151, 151, 2}, blocks(R)),
    Expect = case Moves of
                 true -> addr(R, 1);
                 false -> addr(R, 150) + 40
             end,
    [ok = yew_nif:delete(R, [K]) || K <- lists:seq(1, Deleted)],
    ok = yew_nif:insert(R, [new]),
    ?assertEqual(Expect, addr(R, new)),
    ?assertEqual({152 - Deleted, 152 - Deleted, 2}, blocks(R)).

%% A full head with free slots elsewhere: allocation searches the list and
%% takes them before it makes a new chunk.
chunk_search_before_new_chunk_test() ->
    R = store(chunk, 150),
    Freed = [addr(R, K) || K <- lists:seq(1, 10)],
    [ok = yew_nif:delete(R, [K]) || K <- lists:seq(1, 10)],
    [ok = yew_nif:insert(R, [K]) || K <- lists:seq(151, 201)],  % fills the head
    ?assertEqual({192, 192, 2}, blocks(R)),
    [ok = yew_nif:insert(R, [{n, K}]) || K <- lists:seq(1, 10)],
    ?assertEqual({202, 202, 2}, blocks(R)),
    ?assertEqual(Freed, [addr(R, {n, K}) || K <- lists:seq(1, 10)]),
    ok = yew_nif:insert(R, [last]),
    ?assertEqual({203, 203, 3}, blocks(R)).

%% Blocks freed from every chunk of a long list, in an order unrelated to
%% the list's: each chunk is found from the block's address, the emptied
%% ones are released from any place of the list, and the counts come back.
chunk_scattered_free_test() ->
    R = yew_nif:new([{allocator, chunk}]),
    [ok = yew_nif:insertr(R, [B, A]) || A <- lists:seq(1, 60), B <- lists:seq(1, 50)],
    {3061, 3061, Chunks} = blocks(R),
    ?assertEqual(31, Chunks),
    [ok = yew_nif:delete(R, [A]) || A <- lists:seq(1, 60, 2)],
    {1531, 1531, _} = blocks(R),
    [ok = yew_nif:delete(R, [B, A]) || A <- lists:seq(2, 60, 2), B <- lists:seq(1, 50, 3)],
    [ok = yew_nif:delete(R, [A]) || A <- lists:seq(2, 60, 2)],
    ?assertEqual({1, 1, 1}, blocks(R)),
    [ok = yew_nif:insert(R, [K]) || K <- lists:seq(1, 202)],
    ?assertEqual({203, 203, 3}, blocks(R)).

%% Meta records and index-table list nodes share the chunks' slots.
chunk_meta_and_list_nodes_test() ->
    R = store(chunk, 4),
    ?assertEqual({5, 5, 1}, blocks(R)),
    ok = yew_nif:create_index(R, [1], []),  % meta record and list node
    D = yew_dump:dump(R),
    #{meta := Meta} = yew_dump:node_by_key(D, 1),
    [{List, 0, [Meta, 0, 0, 0]}] = maps:get(index_table, D),
    ?assertEqual({addr(R, 4) + 40, addr(R, 4) + 80}, {Meta, List}),
    ?assertEqual({5, 7, 1}, blocks(R)),
    ok = yew_nif:destroy_index(R, [1]),
    ?assertEqual({5, 6, 1}, blocks(R)),
    ok = yew_nif:insert(R, [5]),
    ?assertEqual(List, addr(R, 5)),
    ok = yew_nif:delete(R, [1]),
    ?assertEqual({5, 5, 1}, blocks(R)).
