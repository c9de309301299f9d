%% A pure-Erlang model of yew stores and cursors, and a proper_statem
%% property that runs random command sequences against the library and the
%% model side by side.
%%
%% The model keeps every node with its key, value, ring of children (in ring
%% order) and meta settings, and every cursor with its path array, depth and
%% position. Its operations follow the library's rules step by step, so that
%% ring order, cached chains and the heap counters can be compared exactly.
%%
%% Commands name stores and cursors by number ({'$store', I}, {'$cursor', I});
%% the real handles live in the process dictionary of the process that runs
%% the sequence.
-module(yew_model).

-include_lib("proper/include/proper.hrl").

-export([initial_state/0, command/1, precondition/2, postcondition/3, next_state/3]).
-export([run/2, prop_model/0, prop_model/1, quickcheck/1, compaction_quickcheck/1, main/1]).
-export([cmp/3]).
-export([prop_watch/0, watch_quickcheck/1]).

-define(CAP, 16).
-define(SIZES, [{start_size, 10}, {max_size, 60}]).

-record(m, {stores = #{} :: map(),   % I => store
            cursors = #{} :: map(),  % I => cursor
            ns = 0 :: non_neg_integer(),
            nc = 0 :: non_neg_integer(),
            %% The variant whose stores may start with a ballast subtree
            %% (see ballast/1), where compactions run in slices among the
            %% commands.
            ballast = false :: boolean()}).

%% ---------------------------------------------------------------------------
%% Key ordering

cmp(0, A, B) -> tcmp(A, B);
cmp(1, A, B) when A =:= B -> 0;
cmp(1, _, _) -> 1;
cmp(O, A, B) when is_tuple(A), is_tuple(B) ->
    NA = tuple_size(A),
    NB = tuple_size(B),
    if NA > NB -> 1;
       NA < NB -> -1;
       true -> snmp(O =:= 3, tuple_to_list(A), tuple_to_list(B))
    end;
cmp(_, A, B) -> tcmp(A, B).

tcmp(A, B) when A < B -> -1;
tcmp(A, B) when A > B -> 1;
tcmp(_, _) -> 0.

snmp(_, [], []) -> 0;
snmp(true, [X], [Y]) -> tcmp(X, Y);
snmp(Implied, [X | Xs], [Y | Ys]) ->
    C = if is_bitstring(X), is_bitstring(Y), bit_size(X) > bit_size(Y) -> 1;
           is_bitstring(X), is_bitstring(Y), bit_size(X) < bit_size(Y) -> -1;
           true -> tcmp(X, Y)   % bitstrings of equal length, tuples whole, the rest
        end,
    case C of
        0 -> snmp(Implied, Xs, Ys);
        _ -> C
    end.

sign(X) when X < 0 -> -1;
sign(X) when X > 0 -> 1;
sign(_) -> 0.

%% ---------------------------------------------------------------------------
%% Store model: #{alloc, auto, default (none | {d, T}), nodes, top, next, hs, hd, heap, allocs}
%% Node: #{key, val (none | default | ballast | {v, T}), kids (ring order), meta (none | {Order, Indexed})}

size_of(T) -> erts_debug:flat_size(T).

node(St, Id) -> maps:get(Id, maps:get(nodes, St)).
put_node(St = #{nodes := Ns}, Id, N) -> St#{nodes := Ns#{Id => N}}.
key(St, Id) -> maps:get(key, node(St, Id)).
kids(St, Id) -> maps:get(kids, node(St, Id)).
set_kids(St, Id, Kids) -> put_node(St, Id, (node(St, Id))#{kids := Kids}).
meta(St, Id) -> maps:get(meta, node(St, Id)).
set_meta_rec(St, Id, Meta) -> put_node(St, Id, (node(St, Id))#{meta := Meta}).
order(St, Id) -> case meta(St, Id) of none -> 0; {O, _} -> O end.

new_store(Alloc, Auto, Def) ->
    St = #{alloc => Alloc, auto => Auto, default => Def,
           nodes => #{0 => #{key => root, val => dval(Def), kids => [], meta => none}},
           top => 0, next => 1, hs => dsize(Def), hd => 0,
           %% exact: hs and hd are the library's counters. compacting: an
           %% automatic compaction may still run on the freeing thread, and
           %% the counters count only what it has reached; hd is then an
           %% upper bound of the dropped words. settled: no compaction runs
           %% and hs - hd is exact, but hd is only an upper bound, since a
           %% write during the compaction dropped a term or not as the walk
           %% had moved it or not.
           heap => exact,
           %% unknown once a subtree went while a compaction ran: its blocks
           %% are given back when that compaction ends, at a time the model
           %% does not know, so the allocators' counts are not compared.
           allocs => exact,
           %% allocator state: blocks ever taken (heap); chunk list, head
           %% first, as {Id, FreeSlots}, the full flag and where each block
           %% lies (chunk)
           ever => 0, chunks => [], full => 0, where => #{}, ncid => 0,
           %% the index-table list, first node first, as {Id, [Slot x 4]}
           itns => [], nitn => 0},
    balloc(St, 0).

%% ---------------------------------------------------------------------------
%% Allocator blocks: nodes (their id), meta records ({meta, Id}) and
%% index-table list nodes ({itn, N}).

-define(SLOTS, 101).

balloc(St = #{alloc := default}, _) -> St;
balloc(St = #{alloc := heap, ever := E}, _) -> St#{ever := E + 1};
balloc(St = #{alloc := chunk, chunks := Cs, full := Full}, B) ->
    case Cs of
        [] -> new_chunk(St#{full := 1}, B);
        [{_, Free} | _] when Free =/= [] -> take_slot(St, B, 1, false);
        _ when Full =:= 1 -> new_chunk(St, B);
        [_ | Rest] ->
            case lists:search(fun({_, F}) -> F =/= [] end, Rest) of
                false -> new_chunk(St#{full := 1}, B);
                {value, {Cid, _}} -> take_slot(St, B, position(Cid, Cs), true)
            end
    end.

position(Cid, Cs) -> length(lists:takewhile(fun({C, _}) -> C =/= Cid end, Cs)) + 1.

new_chunk(St = #{chunks := Cs, ncid := N, where := W}, B) ->
    St#{chunks := [{N, lists:seq(1, ?SLOTS - 1)} | Cs], ncid := N + 1, where := W#{B => {N, 0}}}.

take_slot(St = #{chunks := Cs, where := W}, B, Pos, Searched) ->
    {Cid, [Slot | Free]} = lists:nth(Pos, Cs),
    Cs1 = lists:sublist(Cs, Pos - 1) ++ [{Cid, Free} | lists:nthtail(Pos, Cs)],
    Cs2 = case Searched andalso Free =/= [] of
              true -> [{Cid, Free} | lists:delete({Cid, Free}, Cs1)];
              false -> Cs1
          end,
    St#{chunks := Cs2, where := W#{B => {Cid, Slot}}}.

bfree(St = #{alloc := chunk, chunks := Cs, where := W}, B) ->
    {Cid, Slot} = maps:get(B, W),
    Pos = position(Cid, Cs),
    {Cid, Free} = lists:nth(Pos, Cs),
    Free1 = lists:usort([Slot | Free]),
    Cs1 = lists:sublist(Cs, Pos - 1) ++ [{Cid, Free1} | lists:nthtail(Pos, Cs)],
    St1 = St#{where := maps:remove(B, W)},
    Used = fun({_, F}) -> ?SLOTS - length(F) end,
    if length(Free1) =:= ?SLOTS, length(Cs1) > 1 ->
           St1#{chunks := lists:keydelete(Cid, 1, Cs1)};
       Pos > 1 ->
           case Used({Cid, Free1}) < Used(hd(Cs1)) of
               true -> St1#{chunks := [{Cid, Free1} | lists:keydelete(Cid, 1, Cs1)], full := 0};
               false -> St1#{chunks := Cs1, full := 0}
           end;
       true -> St1#{chunks := Cs1, full := 0}
    end;
bfree(St, _) -> St.

allocator_info(St = #{alloc := default}) ->
    Metas = length([x || #{meta := {_, _}} <- maps:values(maps:get(nodes, St))]),
    [{allocated_nodes, map_size(maps:get(nodes, St)) + Metas}];
allocator_info(#{alloc := heap, ever := E}) ->
    [{node_heap_chunks, (E - 1) div ?SLOTS + 1}, {allocated_nodes, E}];
allocator_info(#{alloc := chunk, chunks := Cs, where := W}) ->
    [{chunks, length(Cs)}, {allocated_nodes, map_size(W)}, {page_size, 4096}].

%% The index-table list, kept by the allocators that free all at once.
itn_add(St = #{alloc := default}, _) -> St;
itn_add(St = #{itns := [{Id, Slots} | Rest]}, Node) ->
    case lists:member(empty, Slots) of
        true -> St#{itns := [{Id, fill_first(Slots, Node)} | Rest]};
        false -> itn_new(St, Node)
    end;
itn_add(St, Node) -> itn_new(St, Node).

itn_new(St = #{itns := L, nitn := N}, Node) ->
    balloc(St#{itns := [{N, [Node, empty, empty, empty]} | L], nitn := N + 1}, {itn, N}).

fill_first([empty | T], X) -> [X | T];
fill_first([H | T], X) -> [H | fill_first(T, X)].

itn_remove(St = #{alloc := default}, _) -> St;
itn_remove(St = #{itns := L}, Node) ->
    case lists:splitwith(fun({_, Slots}) -> not lists:member(Node, Slots) end, L) of
        {_, []} -> St;
        {Before, [{Id, Slots} | After]} ->
            Slots2 = clear_first(Slots, Node),
            case Slots2 of
                [empty, empty, empty, empty] -> bfree(St#{itns := Before ++ After}, {itn, Id});
                _ -> St#{itns := Before ++ [{Id, Slots2} | After]}
            end
    end.

clear_first([X | T], X) -> [empty | T];
clear_first([H | T], X) -> [H | clear_first(T, X)].

dval(none) -> none;
dval(_) -> default.

dsize(none) -> 0;
dsize({d, T}) -> size_of(T).

val_size({v, T}) -> size_of(T);
val_size(ballast) -> 401;  % ballast_value()
val_size(_) -> 0.

val_term(St, default) -> {d, T} = maps:get(default, St), T;
val_term(_, ballast) -> ballast_value();
val_term(_, {v, T}) -> T.

add(Counter, N, St) -> St#{Counter := (maps:get(Counter, St) + N) band 16#ffffffff}.

%% The child that follows Key, and the child whose key equals Key.
find_next(St, P, Key) -> find_beside(St, P, Key, 1).

%% The child beside Key, following it (Sign 1) or preceding it (Sign -1), as
%% a walk from that side's end finds it, and the child whose key equals Key.
find_beside(St, P, Key, Sign) ->
    case in_order(kids(St, P), Sign) of
        [] -> {none, none};
        Kids ->
            O = order(St, P),
            Far = lists:last(Kids),
            C = Sign * cmp(O, key(St, Far), Key),
            if C == 0 ->
                   Run = lists:reverse(lists:takewhile(fun(I) -> cmp(O, key(St, I), Key) == 0 end,
                                                       lists:reverse(Kids))),
                   {run_beside(St, O, Run, Key), Far};
               O =/= 1, C < 0 -> {none, none};
               true -> walk_beside(St, O, Kids, Key, Sign)
            end
    end.

%% Among children that compare equal to Key (1 and 1.0), the answer is the
%% neighbour of the one identical to Key, or with none identical the first
%% child beyond them.
run_beside(St, O, [Id | Rest], Key) ->
    case cmp(O, key(St, Id), Key) of
        0 ->
            case key(St, Id) =:= Key of
                true -> case Rest of [] -> none; [N | _] -> N end;
                false -> run_beside(St, O, Rest, Key)
            end;
        _ -> Id
    end;
run_beside(_, _, [], _) -> none.

in_order(Kids, 1) -> Kids;
in_order(Kids, -1) -> lists:reverse(Kids).

walk_beside(_, _, [], _, _) -> {none, none};
walk_beside(St, O, [Id | Rest], Key, Sign) ->
    C = Sign * cmp(O, key(St, Id), Key),
    if C == 0 -> {run_beside(St, O, [Id | Rest], Key), Id};
       C > 0, O =/= 1 -> {Id, none};
       true -> walk_beside(St, O, Rest, Key, Sign)
    end.

%% One equality per parent, whatever its indexes: the child the ring walk
%% finds, by comparison under a sorted order and by identity under none.
find_child(St, P, Key) -> element(2, find_next(St, P, Key)).

%% A search that starts at a sibling finds the same child.
find_child_sib(St, P, Key, _Sib) -> find_child(St, P, Key).

insert_before(Kids, none, Id) -> Kids ++ [Id];
insert_before(Kids, Next, Id) ->
    {A, B} = lists:splitwith(fun(X) -> X =/= Next end, Kids),
    A ++ [Id | B].

find_or_insert(St, P, Key) ->
    case find_next(St, P, Key) of
        {_, Found} when Found =/= none -> {Found, St};
        {Next0, none} ->
            Id = maps:get(next, St),
            N = #{key => Key, val => dval(maps:get(default, St)), kids => [], meta => none},
            St1 = add(hs, size_of(Key), balloc(put_node(St#{next := Id + 1}, Id, N), Id)),
            Next = case order(St, P) of 1 -> none; _ -> Next0 end,
            St2 = set_kids(St1, P, insert_before(kids(St1, P), Next, Id)),
            {Id, auto_index(St2, P)}
    end.

auto_index(St = #{auto := 0}, _) -> St;
auto_index(St = #{auto := A}, P) ->
    Num = length(kids(St, P)),
    case meta(St, P) of
        {O, false} when Num >= A -> itn_add(set_meta_rec(St, P, {O, true}), P);
        none when Num > 16 -> balloc(set_meta_rec(St, P, {0, false}), {meta, P});
        _ -> St
    end.

subtree(St, Id) -> [Id | lists:append([subtree(St, K) || K <- kids(St, Id)])].

delete_child(St, P, Child) ->
    St1 = set_kids(St, P, lists:delete(Child, kids(St, P))),
    Ids = subtree(St1, Child),
    Dropped = lists:sum([size_of(key(St1, I)) + val_size(maps:get(val, node(St1, I))) || I <- Ids]),
    St2 = add(hd, Dropped, release(removing(St1, length(Ids)), Child)),
    case {meta(St2, P), maps:get(auto, St2)} of
        {{O, true}, A} when A =/= 0 ->
            case length(kids(St2, P)) < A div 2 of
                true -> itn_remove(set_meta_rec(St2, P, {O, false}), P);
                false -> St2
            end;
        _ -> St2
    end.

%% Releases a subtree in the library's order: an indexed node's meta record
%% first, then the children depth-first, then the node's meta record and
%% the node itself.
release(St, Id) ->
    #{kids := Kids, meta := Meta} = node(St, Id),
    St1 = case Meta of
              {_, true} -> bfree(itn_remove(St, Id), {meta, Id});
              _ -> St
          end,
    St2 = lists:foldl(fun(K, S) -> release(S, K) end, St1, Kids),
    St3 = case Meta of
              {_, false} -> bfree(St2, {meta, Id});
              _ -> St2
          end,
    bfree(St3#{nodes := maps:remove(Id, maps:get(nodes, St3))}, Id).

ensure_meta(St, Id) ->
    case meta(St, Id) of
        none -> balloc(set_meta_rec(St, Id, {0, false}), {meta, Id});
        _ -> St
    end.

set_order(St, Id, O) ->
    case order(St, Id) of
        O -> St;
        _ ->
            St1 = ensure_meta(St, Id),
            {_, Ix} = meta(St1, Id),
            St2 = set_meta_rec(St1, Id, {O, Ix}),
            case {kids(St2, Id), O} of
                {[], _} -> St2;
                {_, 1} -> St2;
                {Old, _} ->
                    lists:foldl(fun(C, S) ->
                                        {Next, _} = find_next(S, Id, key(S, C)),
                                        set_kids(S, Id, insert_before(kids(S, Id), Next, C))
                                end, set_kids(St2, Id, []), Old)
            end
    end.

walk_top(St, Keys) ->
    lists:foldl(fun(_, none) -> none; (K, N) -> find_child(St, N, K) end, maps:get(top, St), Keys).

node_term(St, Id) ->
    N = node(St, Id),
    Kids = [node_term(St, K) || K <- maps:get(kids, N)],
    case maps:get(val, N) of
        none -> {maps:get(key, N), [], Kids};
        V -> {maps:get(key, N), [], Kids, val_term(St, V)}
    end.

%% The whole tree goes; unless a compaction may run, so does the
%% environment with both counters.
whole_delete(St0 = #{heap := Heap}) ->
    Dropped = live_words(St0) - dsize(maps:get(default, St0)),
    St = release(removing(St0, map_size(maps:get(nodes, St0))), maps:get(top, St0)),
    Def = maps:get(default, St),
    Id = maps:get(next, St),
    Heap1 = case Heap of
                compacting -> add(hd, Dropped, St);
                _ -> St#{hs := dsize(Def), hd := 0, heap := exact}
            end,
    balloc(Heap1#{nodes := #{Id => #{key => root, val => dval(Def), kids => [], meta => none}},
                  top := Id, next := Id + 1}, Id).

%% The default term and every key and value the tree uses.
live_words(St) ->
    dsize(maps:get(default, St))
        + lists:sum([size_of(maps:get(key, N)) + val_size(maps:get(val, N)) || N <- maps:values(maps:get(nodes, St))]).

%% gc/1: a compaction that may still run is the one it waits for, which
%% leaves the dropped words it counted; else it compacts afresh.
gc_store(St = #{heap := compacting, hd := Hd}) ->
    St#{hs := (live_words(St) + Hd) band 16#ffffffff, heap := settled};
gc_store(St) ->
    St#{hs := live_words(St) band 16#ffffffff, hd := 0, heap := exact}.

%% After each write call: a store that drops more words than it keeps
%% (above the floor) compacts itself; one of more than 2,000 nodes in
%% slices, on the freeing thread, while the calls that follow run.
-define(AUTO_GC_FLOOR, 65536).
-define(SMALL_WORK, 2000).

auto_gc(St = #{heap := exact, hs := Hs, hd := Hd}) when Hd > ?AUTO_GC_FLOOR, Hd > (Hs - Hd) band 16#ffffffff ->
    case map_size(maps:get(nodes, St)) > ?SMALL_WORK of
        true -> St#{hs := dsize(maps:get(default, St)), hd := 0, heap := compacting};
        false -> gc_store(St)
    end;
auto_gc(St = #{heap := exact}) -> St;
%% Counters known only in part (a whole tree deleted while a compaction
%% ran): whether a write compacts is not known. A small store compacts
%% whole, which leaves hs - hd as it was; a large one may begin in slices.
auto_gc(St = #{heap := settled, hd := Hd}) when Hd > ?AUTO_GC_FLOOR ->
    case map_size(maps:get(nodes, St)) > ?SMALL_WORK of
        true -> St#{heap := compacting};
        false -> St
    end;
auto_gc(St) -> St.

%% A subtree of N nodes about to go: while a compaction may run, its blocks
%% wait; and a subtree larger than a call frees at once goes back in slices,
%% partly on the library's thread, so the allocator's counts are not known
%% when the call returns.
removing(St = #{heap := compacting}, _) -> St#{allocs := unknown};
removing(St, N) when N > ?SMALL_WORK -> St#{allocs := unknown};
removing(St, _) -> St.

%% info/1's heap counters as the model knows them: '_' for any value,
%% {at_most, N}, {deleted_plus, N} for heap_deleted's value plus N.
heap_info(St = #{heap := exact}) -> [{heap_size, maps:get(hs, St)}, {heap_deleted, maps:get(hd, St)}];
heap_info(#{heap := compacting}) -> [{heap_size, '_'}, {heap_deleted, '_'}];
heap_info(St = #{heap := settled}) -> [{heap_size, {deleted_plus, live_words(St)}}, {heap_deleted, {at_most, maps:get(hd, St)}}].

info_matches(Res, Exp) when is_list(Res), is_list(Exp), length(Res) =:= length(Exp) ->
    Deleted = proplists:get_value(heap_deleted, Res),
    lists:all(fun({{K, _}, {K, '_'}}) -> true;
                 ({{K, V}, {K, {at_most, N}}}) -> V =< N;
                 ({{K, V}, {K, {deleted_plus, N}}}) -> V =:= (Deleted + N) band 16#ffffffff;
                 ({R, E}) -> R =:= E
              end, lists:zip(Res, Exp));
info_matches(Res, Exp) -> Res =:= Exp.

%% A subtree of more than 2,000 nodes with about 800,000 words of values,
%% that the commands leave alone (no path is made into it), so that a
%% compaction of its store runs in slices for some milliseconds, longer
%% than the model takes between two commands. Its key sorts after
%% every other key of the top node, so that the compaction walks it first
%% and reaches the nodes the commands use last.
ballast(St0) ->
    Top = maps:get(top, St0),
    lists:foldl(fun({insertr, [[P, B]]}, St) ->
                        {Id, St1} = find_or_insert(St, Top, B),
                        element(2, find_or_insert(St1, Id, P));
                   ({insert, [[C, P, B], _]}, St) ->
                        {Id, St1} = find_or_insert(St, walk_top(St, [B, P]), C),
                        add(hs, val_size(ballast), put_node(St1, Id, (node(St1, Id))#{val := ballast}))
                end, St0, ballast_calls()).

%% The model keeps the ballast's value as the atom ballast: states stay
%% small wherever they are copied.
ballast_value() -> erlang:make_tuple(400, 0).

ballast_calls() ->
    Value = ballast_value(),
    B = <<"~ballast">>,
    lists:append([[{insertr, [[P, B]]} | [{insert, [[C, P, B], Value]} || C <- lists:seq(1, 49)]]
                  || P <- lists:seq(1, 41)]).

%% ---------------------------------------------------------------------------
%% Cursor model: #{store, depth, set, path => #{Entry => NodeId}}

pget(#{path := P}, I) -> maps:get(I, P).
pset(Cu = #{path := P}, I, Id) -> Cu#{path := P#{I => Id}, depth := I + 1}.

valid(#{depth := D, set := S}) -> S =< D.

current(St, Cu = #{set := S}) ->
    case S of
        0 -> maps:get(top, St);
        _ -> pget(Cu, S - 1)
    end.

parent_of_current(St, Cu = #{set := S}) ->
    case S of
        1 -> maps:get(top, St);
        _ -> pget(Cu, S - 2)
    end.

index_out(D, T) when D < T -> -2;
index_out(_, T) -> T - 1.

%% The cursor walk: {Node | none, Index, Store, Cursor}. A walk that fails
%% leaves the cursor as it was (nodes it created stay); an absolute walk
%% fails when the node lies below the chain's capacity.
cwalk(St, Cu, Keys, N, Create, Absolute) ->
    case cwalk_edit(St, Cu, Keys, N, Create, Absolute) of
        {none, _, St1, _} -> {none, -2, St1, Cu};
        {_, _, St1, #{depth := D}} when Absolute, D < N -> {none, -2, St1, Cu};
        Walked -> Walked
    end.

cwalk_edit(St, Cu = #{depth := D, set := S}, Keys, N, Create, false) ->
    if D < S -> {none, -2, St, Cu};
       N == -1, S == 0 -> {none, -2, St, Cu};
       N == -1 -> {parent_of_current(St, Cu), index_out(D, S - 1), St, Cu};
       N < -1 -> {none, -2, St, Cu};
       true -> cw_cache(St, Cu, Keys, S, S + N, current(St, Cu), Create)
    end;
cwalk_edit(St, Cu, Keys, N, Create, true) ->
    cw_cache(St, Cu, Keys, 0, N, maps:get(top, St), Create).

cw_cache(St, Cu = #{depth := D}, Keys, I, T, Node, Create) ->
    case I < D andalso I < T andalso hd(Keys) =:= key(St, pget(Cu, I)) of
        true ->
            cw_cache(St, Cu, tl(Keys), I + 1, T, pget(Cu, I), Create);
        false when I < T, I < D ->
            case find_child_sib(St, Node, hd(Keys), pget(Cu, I)) of
                none when not Create -> {none, -2, St, Cu};
                none -> cw_rest(St, Cu, Keys, I, T, Node, Create);
                F -> cw_rest(St, pset(Cu, I, F), tl(Keys), I + 1, T, F, Create)
            end;
        false ->
            cw_rest(St, Cu, Keys, I, T, Node, Create)
    end.

cw_rest(St, Cu = #{depth := D}, _, I, T, Node, _) when I >= T -> {Node, index_out(D, T), St, Cu};
cw_rest(St, Cu, [K | Ks], I, T, Node, Create) ->
    {N1, St1} = case Create of
                    true -> find_or_insert(St, Node, K);
                    false -> {find_child(St, Node, K), St}
                end,
    case N1 of
        none -> {none, -2, St1, Cu};
        _ ->
            Cu1 = if I < ?CAP -> pset(Cu, I, N1); true -> Cu end,
            cw_rest(St1, Cu1, Ks, I + 1, T, N1, Create)
    end.

%% ---------------------------------------------------------------------------
%% Whole-model helpers

store(M, I) -> maps:get(I, M#m.stores).
put_store(M, I, St) -> M#m{stores = (M#m.stores)#{I => St}}.
cur(M, I) -> maps:get(I, M#m.cursors).
put_cur(M, I, Cu) -> M#m{cursors = (M#m.cursors)#{I => Cu}}.

store_cursors(M, SI) ->
    lists:sort([CI || {CI, #{store := S}} <- maps:to_list(M#m.cursors), S =:= SI]).

update_cursors(M, SI, F) ->
    lists:foldl(fun(CI, Acc) -> put_cur(Acc, CI, F(cur(Acc, CI))) end, M, store_cursors(M, SI)).

invalidate(M, SI) -> update_cursors(M, SI, fun(Cu) -> Cu#{depth := 0} end).

cut(M, SI, Child) ->
    update_cursors(M, SI, fun(Cu = #{depth := D}) ->
                                  case [I || I <- lists:seq(0, D - 1), pget(Cu, I) =:= Child] of
                                      [I | _] -> Cu#{depth := I};
                                      [] -> Cu
                                  end
                          end).

target(M, {'$store', I}) when is_map_key(I, M#m.stores) -> {I, none};
target(M, {'$cursor', I}) when is_map_key(I, M#m.cursors) -> {maps:get(store, cur(M, I)), I};
target(_, _) -> badarg.

proper_list(L) when is_list(L) -> try length(L) of _ -> true catch error:badarg -> false end;
proper_list(_) -> false.

%% resolve_node: {found, SI, Node, CI, M} | {not_found, M} | badarg
resolve(M, T, Path) ->
    case {target(M, T), proper_list(Path)} of
        {badarg, _} -> badarg;
        {_, false} -> badarg;
        {{SI, none}, true} ->
            case walk_top(store(M, SI), lists:reverse(Path)) of
                none -> {not_found, M};
                N -> {found, SI, N, none, M}
            end;
        {{SI, CI}, true} ->
            Keys = lists:reverse(Path),
            {N, _, St1, Cu1} = cwalk(store(M, SI), cur(M, CI), Keys, length(Keys), false, false),
            M1 = put_cur(put_store(M, SI, St1), CI, Cu1),
            case N of
                none -> {not_found, M1};
                _ -> {found, SI, N, CI, M1}
            end
    end.

%% resolve_parent: {found, SI, Parent, CI, Index, LastKey, M} | {not_found, M} | badarg
resolve_parent(M, T, Path) ->
    case {target(M, T), proper_list(Path)} of
        {badarg, _} -> badarg;
        {_, false} -> badarg;
        {{_, none}, true} when Path =:= [] -> badarg;
        {{SI, none}, true} ->
            case walk_top(store(M, SI), lists:reverse(tl(Path))) of
                none -> {not_found, M};
                P -> {found, SI, P, none, -2, hd(Path), M}
            end;
        {{SI, CI}, true} ->
            Keys = lists:reverse(Path),
            N = length(Keys),
            {P, Ix, St1, Cu1} = cwalk(store(M, SI), cur(M, CI), Keys, N - 1, false, false),
            M1 = put_cur(put_store(M, SI, St1), CI, Cu1),
            case P of
                none -> {not_found, M1};
                _ ->
                    Last = case N of
                               0 -> key(St1, pget(Cu1, maps:get(set, Cu1) - 1));
                               _ -> hd(Path)
                           end,
                    {found, SI, P, CI, Ix, Last, M1}
            end
    end.

cached_child(_, none, _, _) -> none;
cached_child(M, CI, Ix, Last) when Ix >= -1 ->
    Cu = #{depth := D} = cur(M, CI),
    St = store(M, maps:get(store, Cu)),
    I = Ix + 1,
    case I < D andalso key(St, pget(Cu, I)) =:= Last of
        true -> pget(Cu, I);
        false -> none
    end;
cached_child(_, _, _, _) -> none.

with_node(M, T, Path, F) ->
    case resolve(M, T, Path) of
        badarg -> {badarg, M};
        {not_found, M1} -> {not_found, M1};
        {found, SI, N, _, M1} -> F(SI, store(M1, SI), N, M1)
    end.

%% Missing node answered with Miss instead of not_found.
with_node(M, T, Path, Miss, F) ->
    case with_node(M, T, Path, F) of
        {not_found, M1} -> {Miss, M1};
        Other -> Other
    end.

pick_child(Kids, N) ->
    Cnt = length(Kids),
    lists:nth(((N rem Cnt) + Cnt) rem Cnt + 1, Kids).

record_entry(Cu = #{depth := D}, I, C) ->
    if I >= ?CAP -> Cu;
       I < D ->
           case pget(Cu, I) of
               C -> Cu;
               _ -> pset(Cu, I, C)
           end;
       I == D -> pset(Cu, I, C);
       true -> Cu
    end.

keys_of(St, Cu, N) -> [key(St, pget(Cu, I)) || I <- lists:seq(N - 1, 0, -1)].

cursor_info(M, CI) ->
    Cu = #{depth := D, set := S} = cur(M, CI),
    St = store(M, maps:get(store, Cu)),
    Path = case valid(Cu) of
               true -> keys_of(St, Cu, S);
               false -> not_found
           end,
    {Path, keys_of(St, Cu, D)}.

%% ---------------------------------------------------------------------------
%% One command against the model: {ExpectedResult, NewModel}

step(new, [Opts], M) ->
    Alloc = proplists:get_value(allocator, Opts, default),
    Auto = case proplists:get_value(auto_index, Opts, 0) of
               A when A >= 1, A < 32 -> 32;
               A -> A
           end,
    Def = case lists:keyfind(default_term, 1, Opts) of
              false -> none;
              {_, D} -> {d, D}
          end,
    I = M#m.ns + 1,
    St = new_store(Alloc, Auto, Def),
    St1 = case proplists:get_bool(ballast, Opts) of
              true -> ballast(St);
              false -> St
          end,
    {ok, (put_store(M, I, St1))#m{ns = I}};

step(cursor, [T], M) ->
    case target(M, T) of
        badarg -> {badarg, M};
        {SI, _} ->
            I = M#m.nc + 1,
            {ok, (put_cur(M, I, #{store => SI, depth => 0, set => 0, path => #{}}))#m{nc = I}}
    end;

step(insert, [T, Path | Value], M) ->
    case resolve_parent(M, T, Path) of
        badarg -> {badarg, M};
        {not_found, M1} -> {not_found, M1};
        {found, SI, P, CI, Ix, Last, M1} ->
            St = store(M1, SI),
            {N, St1, M2} =
                case {CI, Ix} of
                    {none, _} -> {N0, S0} = find_or_insert(St, P, Last), {N0, S0, M1};
                    {_, -2} -> {N0, S0} = find_or_insert(St, P, Last), {N0, S0, M1};
                    _ ->
                        case cached_child(M1, CI, Ix, Last) of
                            none ->
                                {N0, S0} = find_or_insert(St, P, Last),
                                Cu = cur(M1, CI),
                                Cu1 = if Ix + 1 < ?CAP -> pset(Cu, Ix + 1, N0); true -> Cu end,
                                {N0, S0, put_cur(M1, CI, Cu1)};
                            N0 -> {N0, St, M1}
                        end
                end,
            St2 = case Value of
                      [] -> St1;
                      [V] ->
                          Nd = node(St1, N),
                          S1 = add(hd, val_size(maps:get(val, Nd)), St1),
                          add(hs, size_of(V), put_node(S1, N, Nd#{val := {v, V}}))
                  end,
            {ok, put_store(M2, SI, St2)}
    end;

step(insertr, [T, Path], M) ->
    case {target(M, T), proper_list(Path)} of
        {badarg, _} -> {badarg, M};
        {_, false} -> {badarg, M};
        {{SI, none}, _} ->
            St = lists:foldl(fun(K, {N, S}) -> find_or_insert(S, N, K) end,
                             {maps:get(top, store(M, SI)), store(M, SI)}, lists:reverse(Path)),
            {ok, put_store(M, SI, element(2, St))};
        {{SI, CI}, _} ->
            Keys = lists:reverse(Path),
            {_, _, St1, Cu1} = cwalk(store(M, SI), cur(M, CI), Keys, length(Keys), true, false),
            {ok, put_cur(put_store(M, SI, St1), CI, Cu1)}
    end;

step(set, [T, Path, V], M) ->
    with_node(M, T, Path, fun(SI, St, N, M1) -> {ok, put_store(M1, SI, store_value(St, N, V))} end);

step(set_element, [T, Path, Ix, V], M) ->
    case is_integer(Ix) andalso Ix >= 1 andalso Ix < 1 bsl 31 of
        false -> {badarg, M};
        true ->
            with_node(M, T, Path,
                      fun(SI, St, N, M1) ->
                              Nd = node(St, N),
                              case maps:get(val, Nd) of
                                  none -> {badarg, M1};
                                  Val ->
                                      Tup = val_term(St, Val),
                                      case is_tuple(Tup) andalso Ix =< tuple_size(Tup) of
                                          false -> {badarg, M1};
                                          true ->
                                              St1 = case Val of
                                                        default -> add(hs, size_of(Tup), St);
                                                        _ -> St
                                                    end,
                                              St2 = add(hd, size_of(element(Ix, Tup)), St1),
                                              St3 = add(hs, size_of(V), St2),
                                              New = {v, setelement(Ix, Tup, V)},
                                              {ok, put_store(M1, SI, put_node(St3, N, Nd#{val := New}))}
                                      end
                              end
                      end)
    end;

step(move, [T, Path, Where], M) ->
    Code = case Where of
               first -> first;
               last -> last;
               {before, K} -> {before, K};
               {'after', K} -> {'after', K};
               _ -> badarg
           end,
    case Code of
        badarg -> {badarg, M};
        _ ->
            case resolve_parent(M, T, Path) of
                badarg -> {badarg, M};
                {not_found, M1} -> {not_found, M1};
                {found, SI, P, CI, Ix, Last, M1} ->
                    St = store(M1, SI),
                    case meta(St, P) of
                        {1, _} ->
                            Child = case cached_child(M1, CI, Ix, Last) of
                                        none -> find_child(St, P, Last);
                                        C -> C
                                    end,
                            case Child of
                                none -> {not_found, M1};
                                _ -> move_child(M1, SI, St, P, Child, Code)
                            end;
                        _ -> {badarg, M1}
                    end
            end
    end;

step(delete, [T, Path], M) ->
    case {target(M, T), proper_list(Path)} of
        {badarg, _} -> {badarg, M};
        {_, false} -> {badarg, M};
        {{SI, none}, _} when Path =:= [] ->
            {ok, put_store(invalidate(M, SI), SI, whole_delete(store(M, SI)))};
        {{SI, none}, _} ->
            St = store(M, SI),
            [Head | _] = Path,
            case walk_top(St, lists:reverse(tl(Path))) of
                none -> {not_found, M};
                P ->
                    case find_child(St, P, Head) of
                        none -> {not_found, M};
                        C -> {ok, del(cut(M, SI, C), SI, P, C)}
                    end
            end;
        {{SI, CI}, _} when Path =:= [] ->
            Cu = cur(M, CI),
            case {maps:get(set, Cu), valid(Cu)} of
                {0, _} -> {ok, put_store(invalidate(M, SI), SI, whole_delete(store(M, SI)))};
                {_, false} -> {not_found, M};
                _ ->
                    St = store(M, SI),
                    C = current(St, Cu),
                    P = parent_of_current(St, Cu),
                    {ok, del(invalidate(M, SI), SI, P, C)}
            end;
        {{SI, CI}, _} ->
            Keys = lists:reverse(Path),
            {P, Ix, St1, Cu1} = cwalk(store(M, SI), cur(M, CI), Keys, length(Keys) - 1, false, false),
            M1 = put_cur(put_store(M, SI, St1), CI, Cu1),
            case P of
                none -> {not_found, M1};
                _ ->
                    [Head | _] = Path,
                    {C, M2} = case cached_child(M1, CI, Ix, Head) of
                                  none -> {find_child(St1, P, Head), M1};
                                  Cc -> {Cc, put_cur(M1, CI, Cu1#{depth := Ix + 1})}
                              end,
                    case C of
                        none -> {not_found, M2};
                        _ -> {ok, del(cut(M2, SI, C), SI, P, C)}
                    end
            end
    end;

step(set_meta, [T, Path, Value, Key], M) ->
    case {Key, order_code(Value)} of
        {sort_order, O} when O =/= badarg ->
            with_node(M, T, Path, false,
                      fun(SI, St, N, M1) -> {ok, put_store(M1, SI, set_order(St, N, O))} end);
        _ -> {badarg, M}
    end;

step(get_meta, [T, Path, Key], M) ->
    case Key of
        sort_order ->
            with_node(M, T, Path, false,
                      fun(_, St, N, M1) -> {lists:nth(order(St, N) + 1, [term, none, snmp, snmp_implied]), M1} end);
        _ -> {badarg, M}
    end;

step(create_index, [T, Path, _Arg], M) ->
    with_node(M, T, Path, false,
              fun(SI, St, N, M1) ->
                      St1 = ensure_meta(St, N),
                      case meta(St1, N) of
                          {_, true} -> {ok, put_store(M1, SI, St1)};
                          {O, false} -> {ok, put_store(M1, SI, itn_add(set_meta_rec(St1, N, {O, true}), N))}
                      end
              end);

step(destroy_index, [T, Path], M) ->
    with_node(M, T, Path, false,
              fun(SI, St, N, M1) ->
                      case meta(St, N) of
                          {O, true} -> {ok, put_store(M1, SI, itn_remove(set_meta_rec(St, N, {O, false}), N))};
                          _ -> {ok, M1}
                      end
              end);

step(gc, [T], M) ->
    case target(M, T) of
        badarg -> {badarg, M};
        {SI, _} -> {ok, put_store(M, SI, gc_store(store(M, SI)))}
    end;

step(lookup, [T], M) -> step(lookup, [T, []], M);
step(lookup, [T, Path], M) ->
    with_node(M, T, Path,
              fun(_, St, N, M1) ->
                      case maps:get(val, node(St, N)) of
                          none -> {ok, M1};
                          V -> {{ok, val_term(St, V)}, M1}
                      end
              end);

step(lookup_value, [T], M) -> step(lookup_value, [T, []], M);
step(lookup_value, [T, Path], M) ->
    with_node(M, T, Path, badarg,
              fun(_, St, N, M1) ->
                      case maps:get(val, node(St, N)) of
                          none -> {badarg, M1};
                          V -> {val_term(St, V), M1}
                      end
              end);

step(lookup_element, [T, Ix], M) -> step(lookup_element, [T, [], Ix], M);
step(lookup_element, [T, Path, Ix], M) ->
    with_node(M, T, Path, badarg,
              fun(_, St, N, M1) ->
                      case maps:get(val, node(St, N)) of
                          none -> {badarg, M1};
                          V ->
                              Tup = val_term(St, V),
                              case is_tuple(Tup) andalso is_integer(Ix) andalso Ix >= 1
                                  andalso Ix =< tuple_size(Tup) of
                                  true -> {element(Ix, Tup), M1};
                                  false -> {badarg, M1}
                              end
                      end
              end);

step(exists, [T, Path], M) ->
    with_node(M, T, Path, false, fun(_, _, _, M1) -> {true, M1} end);

step(children, [T, Path], M) ->
    with_node(M, T, Path, fun(_, St, N, M1) -> {[key(St, K) || K <- kids(St, N)], M1} end);

step(num_children, [T, Path], M) ->
    with_node(M, T, Path, fun(_, St, N, M1) -> {length(kids(St, N)), M1} end);

step(to_term, [T], M) ->
    case target(M, T) of
        badarg -> {badarg, M};
        {SI, _} -> St = store(M, SI), {node_term(St, maps:get(top, St)), M}
    end;
step(to_term, [T, Path], M) ->
    with_node(M, T, Path, [], fun(_, St, N, M1) -> {node_term(St, N), M1} end);

%% save/3 then load/1: the loaded store holds the tree at the target, its
%% key made root (and, for a store, each node's order as the saved store
%% has it, which the real side compares).
step(reload, [T], M) ->
    with_node(M, T, [], fun(_, St, N, M1) -> {{setelement(1, node_term(St, N), root), true}, M1} end);

step(info, [T], M) ->
    case target(M, T) of
        badarg -> {badarg, M};
        {SI, _} ->
            St = store(M, SI),
            Ns = maps:get(nodes, St),
            Alloc = case maps:get(allocs, St) of
                        exact -> allocator_info(St);
                        unknown -> [{K, '_'} || {K, _} <- allocator_info(St)]
                    end,
            Auto = case maps:get(auto, St) of 0 -> []; A -> [{auto_index, A}] end,
            Def = case maps:get(default, St) of none -> []; {d, D} -> [{default_term, D}] end,
            {[{node_count, map_size(Ns)} | heap_info(St)]
             ++ Alloc ++ Auto ++ [{allocator, maps:get(alloc, St)}] ++ Def
             ++ [{cursors, [cursor_info(M, CI) || CI <- store_cursors(M, SI)]}], M}
    end;

step(cmp_keys, [O, A, B], M) ->
    case order_code(O) of
        badarg -> {badarg, M};
        Code -> {sign(cmp(Code, A, B)), M}
    end;

step(is_valid, [C], M) -> cursor_only(M, C, fun(Cu) -> {valid(Cu), M} end);

step(cursor_path, [C], M) ->
    cursor_only(M, C, fun(Cu) -> {element(1, cursor_info_cu(M, Cu)), M} end);

step(cursor_cache, [C], M) ->
    cursor_only(M, C, fun(Cu) -> {element(2, cursor_info_cu(M, Cu)), M} end);

step(cursor_path, [C, Arg], M) ->
    IsList = proper_list(Arg),
    case {IsList, Arg, target(M, C)} of
        {false, {'$cursor', _}, {SI, CI}} when CI =/= none ->
            case target(M, Arg) of
                {SI, CI} -> {ok, M};
                {SI, CI2} ->
                    Other = cur(M, CI2),
                    Cu = cur(M, CI),
                    {ok, put_cur(M, CI, Cu#{depth := maps:get(depth, Other), set := maps:get(set, Other),
                                            path := maps:get(path, Other)})};
                _ -> {badarg, M}
            end;
        {true, _, {SI, CI}} when CI =/= none ->
            Keys = lists:reverse(Arg),
            N = length(Keys),
            {Node, _, St1, Cu1} = cwalk(store(M, SI), cur(M, CI), Keys, N, false, true),
            M1 = put_store(M, SI, St1),
            case Node of
                none -> {not_found, M1};
                _ -> {ok, put_cur(M1, CI, Cu1#{set := N})}
            end;
        _ -> {badarg, M}
    end;

step(next, [C], M) -> sibling(M, C, next);
step(prev, [C], M) -> sibling(M, C, prev);

step(parent, [C], M) ->
    nav(M, C, fun(_, Cu = #{set := S}) ->
                      case S of
                          0 -> {undefined, Cu};
                          _ ->
                              Cu1 = Cu#{set := S - 1},
                              St = store(M, maps:get(store, Cu)),
                              {{ok, key(St, current(St, Cu1))}, Cu1}
                      end
              end);

step(child, [C, N], M) when is_integer(N), N >= -(1 bsl 63), N < 1 bsl 63 ->
    nav(M, C, fun(St, Cu = #{set := S}) ->
                      case kids(St, current(St, Cu)) of
                          _ when S >= ?CAP -> {not_found, Cu};
                          [] -> {undefined, Cu};
                          Kids ->
                              Ch = pick_child(Kids, N),
                              Cu1 = record_entry(Cu, S, Ch),
                              {{ok, key(St, Ch)}, Cu1#{set := S + 1}}
                      end
              end);
step(child, [_, _], M) -> {badarg, M};

step(child, [T, Path, N], M) when is_integer(N), N >= -(1 bsl 63), N < 1 bsl 63 ->
    case resolve(M, T, Path) of
        badarg -> {badarg, M};
        {not_found, M1} -> {not_found, M1};
        {found, SI, Node, CI, M1} ->
            St = store(M1, SI),
            case kids(St, Node) of
                [] -> {undefined, M1};
                Kids ->
                    Ch = pick_child(Kids, N),
                    M2 = case CI of
                             none -> M1;
                             _ ->
                                 Cu = #{depth := D} = cur(M1, CI),
                                 case [I || I <- lists:seq(0, D - 1), pget(Cu, I) =:= Node] of
                                     [K | _] -> put_cur(M1, CI, record_entry(Cu, K + 1, Ch));
                                     [] -> M1
                                 end
                         end,
                    {{ok, key(St, Ch)}, M2}
            end
    end;
step(child, [_, _, _], M) -> {badarg, M};

step(next, [T, Path], M) -> beside(T, Path, M, 1, fun(St, Answer) -> {ok, key(St, Answer)} end);
step(prev, [T, Path], M) -> beside(T, Path, M, -1, fun(St, Answer) -> {ok, key(St, Answer)} end);

%% next_value/2: next/2 with the answer's value.
step(next_value, [T, Path], M) ->
    beside(T, Path, M, 1,
           fun(St, Answer) ->
                   case maps:get(val, node(St, Answer)) of
                       none -> {ok, key(St, Answer)};
                       V -> {ok, key(St, Answer), val_term(St, V)}
                   end
           end);

%% put/3: insertr/2's walk, then the value.
step(put, [T, Path, V], M) ->
    case {target(M, T), proper_list(Path)} of
        {badarg, _} -> {badarg, M};
        {_, false} -> {badarg, M};
        {{SI, none}, _} ->
            {N, St} = lists:foldl(fun(K, {Nd, S}) -> find_or_insert(S, Nd, K) end,
                                  {maps:get(top, store(M, SI)), store(M, SI)}, lists:reverse(Path)),
            {ok, put_store(M, SI, store_value(St, N, V))};
        {{SI, CI}, _} ->
            Keys = lists:reverse(Path),
            {N, _, St1, Cu1} = cwalk(store(M, SI), cur(M, CI), Keys, length(Keys), true, false),
            M1 = put_cur(put_store(M, SI, St1), CI, Cu1),
            case N of
                none -> {not_found, M1};
                _ -> {ok, put_store(M1, SI, store_value(St1, N, V))}
            end
    end;

%% update_counter/3: a read, then set/3 or set_element/4 of each sum, in
%% order; nothing when any update finds no integer.
step(update_counter, [T, Path, Upd], M) ->
    case counter_updates(Upd) of
        badarg -> {badarg, M};
        {Form, Us} ->
            case with_node(M, T, Path, fun(_, St, N, M1) -> {{read, node_value(St, N)}, M1} end) of
                {{read, V}, M1} -> counters(M1, T, Path, Form, Us, V);
                Other -> Other
            end
    end;

%% update_counter/4: a missing node made by put/3 with the default, then
%% updated; a default the updates do not fit makes nothing.
step(update_counter, [T, Path, Upd, Default], M) ->
    case counter_updates(Upd) of
        badarg -> {badarg, M};
        {Form, Us} ->
            case with_node(M, T, Path, fun(_, St, N, M1) -> {{read, node_value(St, N)}, M1} end) of
                {{read, V}, M1} -> counters(M1, T, Path, Form, Us, V);
                {not_found, M1} ->
                    case counters_fit(Us, Default) of
                        false -> {badarg, M1};
                        true ->
                            case step(put, [T, Path, Default], M1) of
                                {ok, M2} -> counters(M2, T, Path, Form, Us, Default);
                                Other -> Other
                            end
                    end;
                Other -> Other
            end
    end;

%% batch/3: with all_or_none, batch/2's results when all are ok, else the
%% first other one and the model as it was.
step(batch, [T, Ops, Opts], M) ->
    case proper_list(Opts) andalso lists:all(fun(O) -> O =:= all_or_none end, Opts) of
        false -> {badarg, M};
        true when Opts =:= [] -> step(batch, [T, Ops], M);
        true ->
            case step(batch, [T, Ops], M) of
                {badarg, _} -> {badarg, M};
                {Rs, M1} ->
                    case lists:splitwith(fun(R) -> R =:= ok end, Rs) of
                        {_, []} -> {ok, M1};
                        {Oks, [R | _]} ->
                            I = length(Oks) + 1,
                            {{error, {I, lists:nth(I, Ops), R}}, M}
                    end
            end
    end;

%% batch/2: every operation checked first, then each as its single call.
step(batch, [T, Ops], M) ->
    case target(M, T) =/= badarg andalso proper_list(Ops) andalso lists:all(fun(Op) -> batch_op_ok(M, T, Op) end, Ops) of
        false -> {badarg, M};
        true ->
            lists:foldl(fun(Op, {Rs, Acc}) ->
                                [Name | Args] = tuple_to_list(Op),
                                {R, Acc1} = step(Name, [T | Args], Acc),
                                {Rs ++ [R], Acc1}
                        end, {[], M}, Ops)
    end.

store_value(St, N, V) ->
    Nd = node(St, N),
    St1 = add(hd, val_size(maps:get(val, Nd)), St),
    add(hs, size_of(V), put_node(St1, N, Nd#{val := {v, V}})).

%% {one | list, [{Pos, Incr, Wrap}]}, Pos 0 for the value itself and Wrap
%% none or {Threshold, SetValue}; badarg.
counter_updates(L) when is_list(L) ->
    case proper_list(L) andalso [U || U <- [counter_update(X) || X <- L], U =/= badarg] of
        Us when length(Us) =:= length(L) -> {list, Us};
        _ -> badarg
    end;
counter_updates(X) ->
    case counter_update(X) of
        badarg -> badarg;
        U -> {one, [U]}
    end.

counter_update(I) when is_integer(I) -> {0, I, none};
counter_update({P, I}) when is_integer(P), P >= 1, P < 1 bsl 31, is_integer(I) -> {P, I, none};
counter_update({P, I, Th, Set}) when is_integer(P), P >= 1, P < 1 bsl 31, is_integer(I), is_integer(Th),
                                     is_integer(Set) -> {P, I, {Th, Set}};
counter_update(_) -> badarg.

node_value(St, N) ->
    case maps:get(val, node(St, N)) of
        none -> none;
        V -> val_term(St, V)
    end.

counter_slot(none, _) -> none;
counter_slot(V, 0) -> V;
counter_slot(V, P) when is_tuple(V), P =< tuple_size(V) -> element(P, V);
counter_slot(_, _) -> none.

counters_fit(Us, V) -> lists:all(fun({P, _, _}) -> is_integer(counter_slot(V, P)) end, Us).

counters(M, T, Path, Form, Us, V) ->
    case counters_fit(Us, V) of
        false -> {badarg, M};
        true ->
            {News, M1} = lists:foldl(fun(U, {Acc, MA}) ->
                                             {New, MB} = counter(MA, T, Path, U),
                                             {[New | Acc], MB}
                                     end, {[], M}, Us),
            case Form of
                one -> {hd(News), M1};
                list -> {lists:reverse(News), M1}
            end
    end.

counter(M, T, Path, {Pos, I, Wrap}) ->
    {{read, Old}, M1} = with_node(M, T, Path, fun(_, St, N, MA) -> {{read, node_value(St, N)}, MA} end),
    Sum = counter_slot(Old, Pos) + I,
    New = case Wrap of
              {Th, Set} when I >= 0, Sum > Th -> Set;
              {Th, Set} when I < 0, Sum < Th -> Set;
              _ -> Sum
          end,
    {ok, M2} = case Pos of
                   0 -> step(set, [T, Path, New], M1);
                   _ -> step(set_element, [T, Path, Pos, New], M1)
               end,
    {New, M2}.

%% What batch/2 refuses before it applies anything.
batch_op_ok(M, T, Op) when is_tuple(Op), tuple_size(Op) >= 2 ->
    OnCursor = element(2, target(M, T)) =/= none,
    proper_list(element(2, Op)) andalso
        case Op of
            {insert, P} -> P =/= [] orelse OnCursor;
            {insert, P, _} -> P =/= [] orelse OnCursor;
            {insertr, _} -> true;
            {delete, _} -> true;
            {put, _, _} -> true;
            {set, _, _} -> true;
            {set_element, _, I, _} -> is_integer(I) andalso I >= 1 andalso I < 1 bsl 31;
            _ -> false
        end;
batch_op_ok(_, _, _) -> false.

%% get-next through a store or cursor: not_found or undefined as next/2
%% gives them, else Ok(Store, AnswerNode).
after_in_ring(Kids, Ch) ->
    case lists:dropwhile(fun(X) -> X =/= Ch end, Kids) of
        [Ch, Next | _] -> Next;
        _ -> none
    end.

order_code(term) -> 0;
order_code(none) -> 1;
order_code(snmp) -> 2;
order_code(snmp_implied) -> 3;
order_code(_) -> badarg.

move_child(M, SI, St, P, Child, Code) ->
    Ref = case Code of
              {_, RefKey} -> find_child(St, P, RefKey);
              _ -> none
          end,
    case Ref of
        Child -> {badarg, M};
        _ ->
            Kids = lists:delete(Child, kids(St, P)),
            New = case Code of
                      first -> [Child | Kids];
                      last -> Kids ++ [Child];
                      {before, _} -> insert_before(Kids, Ref, Child);
                      {'after', _} when Ref =:= none -> Kids ++ [Child];
                      {'after', _} -> insert_before(Kids, after_in_ring(Kids, Ref), Child)
                  end,
            {ok, put_store(M, SI, set_kids(St, P, New))}
    end.

del(M, SI, P, C) -> put_store(M, SI, delete_child(store(M, SI), P, C)).

cursor_only(M, {'$cursor', I}, F) when is_map_key(I, M#m.cursors) -> F(cur(M, I));
cursor_only(M, _, _) -> {badarg, M}.

cursor_info_cu(M, Cu = #{depth := D, set := S}) ->
    St = store(M, maps:get(store, Cu)),
    {case valid(Cu) of true -> keys_of(St, Cu, S); false -> not_found end, keys_of(St, Cu, D)}.

nav(M, {'$cursor', I}, F) when is_map_key(I, M#m.cursors) ->
    Cu = cur(M, I),
    case valid(Cu) of
        false -> {not_found, M};
        true ->
            {Res, Cu1} = F(store(M, maps:get(store, Cu)), Cu),
            {Res, put_cur(M, I, Cu1)}
    end;
nav(M, _, _) -> {badarg, M}.

%% next/2 (Sign 1) and prev/2 (Sign -1): the sibling beside the path's last
%% key; through a cursor the answer is cached at that key's level.
beside(T, Path, M, Sign, Ok) ->
    case resolve_parent(M, T, Path) of
        badarg -> {badarg, M};
        {not_found, M1} -> {not_found, M1};
        {found, SI, P, CI, Ix, Last, M1} ->
            St = store(M1, SI),
            {Answer, Found} =
                case cached_child(M1, CI, Ix, Last) of
                    none -> find_beside(St, P, Last, Sign);
                    Ch -> {after_in_ring(in_order(kids(St, P), Sign), Ch), Ch}
                end,
            M2 = case {CI, Answer} of
                     {none, _} -> M1;
                     {_, none} -> M1;
                     _ when Ix >= -1, Ix + 1 < ?CAP -> put_cur(M1, CI, pset(cur(M1, CI), Ix + 1, Answer));
                     _ -> M1
                 end,
            case {Answer, Found} of
                {none, none} -> {not_found, M2};
                {none, _} -> {undefined, M2};
                _ -> {Ok(St, Answer), M2}
            end
    end.

sibling(M, C, Dir) ->
    nav(M, C, fun(St, Cu = #{set := S}) ->
                      case S of
                          0 -> {not_found, Cu};
                          _ ->
                              Cur = current(St, Cu),
                              Kids = kids(St, parent_of_current(St, Cu)),
                              Sib = case Dir of
                                        next -> after_in_ring(Kids, Cur);
                                        prev -> after_in_ring(in_order(Kids, -1), Cur)
                                    end,
                              case Sib of
                                  none -> {undefined, Cu};
                                  _ -> {{ok, key(St, Sib)}, (pset(Cu, S - 1, Sib))#{depth := S}}
                              end
                      end
              end).

%% Every valid entry of every cursor names a live node of its store, and each
%% entry is a child of the one before it.
cursors_sound(M) ->
    lists:all(fun(#{store := SI, depth := D} = Cu) ->
                      St = store(M, SI),
                      Ids = [pget(Cu, I) || I <- lists:seq(0, D - 1)],
                      Parents = [maps:get(top, St) | Ids],
                      lists:all(fun({Pa, Id}) ->
                                        maps:is_key(Id, maps:get(nodes, St)) andalso
                                            maps:is_key(Pa, maps:get(nodes, St)) andalso
                                            lists:member(Id, kids(St, Pa))
                                end, lists:zip(lists:droplast(Parents), Ids))
              end, maps:values(M#m.cursors)).

%% ---------------------------------------------------------------------------
%% The system under test

%% Each node's sort order, by path.
orders(S, Path) ->
    [{Path, yew_nif:get_meta(S, Path, sort_order)} | lists:append([orders(S, [K | Path]) || K <- yew_nif:children(S, Path)])].

real({'$store', I}) -> get({yew_model_store, I});
real({'$cursor', I}) -> get({yew_model_cursor, I});
real(X) -> X.

call(F, Args) ->
    try apply(yew_nif, F, Args)
    catch error:badarg -> badarg
    end.

run(new, [Opts]) ->
    N = count(yew_model_ns),
    S = yew_nif:new(proplists:delete(ballast, Opts)),
    put({yew_model_store, N}, S),
    [ok = apply(yew_nif, F, [S | Args]) || proplists:get_bool(ballast, Opts), {F, Args} <- ballast_calls()],
    ok;
run(cursor, [T]) ->
    case call(cursor, [real(T)]) of
        badarg -> badarg;
        C ->
            put({yew_model_cursor, count(yew_model_nc)}, C),
            ok
    end;
%% A value of N words put and overwritten: N words dropped at once. The
%% value is made in a process of its own, whose small heap takes it
%% without a collection of the model's.
run(big_drop, [T, Path, N]) ->
    Self = self(),
    Target = real(T),
    Pid = spawn_link(fun() -> Self ! {self(), call(put, [Target, Path, erlang:make_tuple(N - 1, 0)])} end),
    receive {Pid, R} -> [R, call(put, [Target, Path, 0])] end;
run(fill, [T, Path, Keys]) ->
    [call(insert, [real(T), [K | Path]]) || K <- Keys];
run(drain, [T, Path, Keys]) ->
    [call(delete, [real(T), [K | Path]]) || K <- Keys];
run(reload, [T]) ->
    Target = real(T),
    File = filename:join("/tmp", "yew_model_" ++ os:getpid() ++ ".store"),
    case call(save, [Target, File, [{sync, false}]]) of
        ok ->
            {ok, L} = yew_nif:load(File),
            ok = file:delete(File),
            %% Orders by path from a store only: paths through a cursor
            %% would change its cached chain.
            SameOrders = case T of
                             {'$store', _} -> orders(L, []) =:= orders(Target, []);
                             _ -> true
                         end,
            {yew_nif:to_term(L), SameOrders};
        Other ->
            Other
    end;
run(info, [T]) ->
    case call(info, [real(T)]) of
        badarg -> badarg;
        Info ->
            Keep = [node_count, heap_size, heap_deleted, allocated_nodes, node_heap_chunks, chunks,
                    page_size, auto_index, allocator, default_term, cursors],
            [E || E = {K, _} <- Info, lists:member(K, Keep)]
    end;
%% The yew module's walks open a cursor of their own, listed by info/1
%% until it is freed: wait for that, so that the cursors listed are the
%% model's.
run(F, [T, Path, MatchSpec]) when F =:= select; F =:= select_delete ->
    Store = real(T),
    Cursors = length(proplists:get_value(cursors, yew_nif:info(Store))),
    Result = try yew:F(Store, Path, MatchSpec) catch error:badarg -> badarg end,
    settle(Store, Cursors, 1000),
    Result;
run(F, Args) ->
    call(F, [real(A) || A <- Args]).

settle(Store, Cursors, Tries) ->
    erlang:garbage_collect(),
    case length(proplists:get_value(cursors, yew_nif:info(Store))) of
        Cursors -> ok;
        _ when Tries > 0 -> timer:sleep(1), settle(Store, Cursors, Tries - 1);
        _ -> error(temporary_cursor_not_freed)
    end.

count(Name) ->
    N = case get(Name) of undefined -> 1; I -> I + 1 end,
    put(Name, N),
    N.

reset() ->
    [erase(K) || {K, _} <- get(),
                 case K of
                     {yew_model_store, _} -> true;
                     {yew_model_cursor, _} -> true;
                     yew_model_ns -> true;
                     yew_model_nc -> true;
                     _ -> false
                 end],
    ok.

%% ---------------------------------------------------------------------------
%% proper_statem callbacks

initial_state() -> #m{}.

-define(KEYS, [{5, a}, {5, b}, {4, 1}, {2, 2}, {3, 1.0}, {2, {1}}, {2, {1, 2}}, {1, {2, 1}},
               {2, {<<"b">>}}, {2, {<<"ab">>}}, {1, {<<"ab">>, 1}}, {1, {<<"b">>, 1}},
               {1, {{1, 2}, x}}, {1, {{1, 3}, x}}, {1, {{1, 2, 3}, x}}, {1, <<"k">>}, {1, "s"},
               %% a bitstring whose length lies between those of two binaries
               {1, {<<2, 1:1>>}}, {1, {<<2, 1:1>>, 1}},
               %% keys equal by value but not identical
               {1, {1.0}}, {1, {1.0, 2}}, {1, 2.0}, {1, {<<"b">>, 1.0}}, {1, {{1.0, 2}, x}}]).

key() -> frequency([{W, exactly(K)} || {W, K} <- ?KEYS]).

value() ->
    oneof([1, x, {1, 2, 3}, {a, b}, "str", 2.5, [a | b], #{k => v}, {{1, 2}, [3]}, {}, 1 bsl 80]).

random_path() -> ?LET(N, choose(0, 3), vector(N, key())).

%% Match specifications over the objects of the yew module's walks:
%% {Key, Value}, or {Key} without a value.
match_spec() ->
    ?LET({K, V}, {key(), value()},
         oneof([[{'_', [], [true]}],
                [{{'$1'}, [], [true]}],
                [{{'$1', '_'}, [{'=:=', '$1', {const, K}}], [true]}],
                [{{'_', '$1'}, [{'==', '$1', {const, V}}], [true]}, {'_', [], ['$_']}],
                [{{'$1', '$2'}, [{is_tuple, '$2'}], [{{'$2', '$1'}}]}]])).

%% Paths of existing nodes relative to a target, with the order of each
%% node's parent.
existing(M, T) -> [P || {P, _} <- existing_o(M, T)].

existing_o(M, T) ->
    case target(M, T) of
        {SI, none} -> node_paths_o(store(M, SI));
        {SI, CI} ->
            Cu = cur(M, CI),
            St = store(M, SI),
            case valid(Cu) of
                false -> [];
                true ->
                    CP = keys_of(St, Cu, maps:get(set, Cu)),
                    L = length(CP),
                    [{lists:sublist(P, length(P) - L), O} || {P, O} <- node_paths_o(St),
                                                             length(P) >= L, lists:suffix(CP, P)]
            end
    end.

node_paths_o(St) -> node_paths_o(St, maps:get(top, St), [], 0).
node_paths_o(_, _, Path = [<<"~ballast">>], O) -> [{Path, O}];
node_paths_o(St, Id, Path, O) ->
    [{Path, O} | lists:append([node_paths_o(St, K, [key(St, K) | Path], order(St, Id)) || K <- kids(St, Id)])].

%% Paths of children of unsorted parents, where moves are allowed.
move_path(M, T) ->
    case [P || {P = [_ | _], 1} <- existing_o(M, T)] of
        [] -> path(M, T);
        Ps -> frequency([{4, elements(Ps)}, {1, path(M, T)}])
    end.

%% A path that mostly names a new child of an existing node.
grow_path(M, T) ->
    case existing(M, T) of
        [] -> random_path();
        Ps -> frequency([{6, ?LET({K, P}, {key(), elements(Ps)}, [K | P])}, {2, elements(Ps)},
                         {1, random_path()}])
    end.

path(M, T) ->
    case existing(M, T) of
        [] -> random_path();
        Ps -> frequency([{6, elements(Ps)}, {2, ?LET({K, P}, {key(), elements(Ps)}, [K | P])},
                         {1, random_path()}, {1, []}])
    end.

targets(M) ->
    [{'$store', I} || I <- maps:keys(M#m.stores)] ++ [{'$cursor', I} || I <- maps:keys(M#m.cursors)].

cursors(M) -> [{'$cursor', I} || I <- maps:keys(M#m.cursors)].

store_of(M, {'$cursor', I}) -> maps:get(store, cur(M, I)).

%% The keys of the nodes (but the ballast's) as move references.
ref_keys(M, T) ->
    {SI, _} = target(M, T),
    [a | lists:usort([K || {[K | _], _} <- node_paths_o(store(M, SI))])].

order() -> frequency([{2, term}, {3, none}, {2, snmp}, {2, snmp_implied}]).

%% {ballast, true} is the model's own: the store starts with a ballast
%% subtree (see ballast/1). The variant's first store has one.
store_options(M) ->
    Ballast = M#m.ballast andalso M#m.ns == 0,
    ?LET({A, Auto, Def}, {elements([default, heap, chunk]), elements([none, 0, 1, 32, 40]),
                          elements([none, none, {0, 0}, x, "dflt"])},
         [{allocator, A}] ++ [{auto_index, Auto} || Auto =/= none] ++ [{default_term, Def} || Def =/= none]
         ++ [{ballast, true} || Ballast]).

c(Name, Args) -> {call, ?MODULE, run, [Name, Args]}.

command(M) when M#m.ns == 0 -> c(new, [store_options(M)]);
command(M) ->
    Ts = targets(M),
    T = elements(Ts),
    WithPath = fun(F) -> ?LET(Tg, T, ?LET(P, path(M, Tg), F(Tg, P))) end,
    WithNew = fun(F) -> ?LET(Tg, T, ?LET(P, grow_path(M, Tg), F(Tg, P))) end,
    Cs = cursors(M),
    CursorCmds = case Cs of
                     [] -> [];
                     _ ->
                         C = elements(Cs),
                         [{3, c(next, [C])}, {2, c(prev, [C])}, {2, c(parent, [C])},
                          {3, ?LET(N, small_int(), c(child, [C, N]))},
                          {1, c(is_valid, [C])}, {2, c(cursor_path, [C])}, {2, c(cursor_cache, [C])},
                          {4, ?LET(C1, C, ?LET(P, path(M, {'$store', store_of(M, C1)}),
                                                c(cursor_path, [C1, P])))},
                          {1, ?LET({C1, C2}, {C, C}, c(cursor_path, [C1, C2]))}]
                 end,
    frequency(
      [{1, c(new, [store_options(M)])} || M#m.ns < 3] ++
      %% Enough dropped words for a compaction: a small store's runs whole
      %% within the call; a ballast store's, which needs more dropped words
      %% than its ballast keeps, in slices.
      [case M#m.ballast of
           false -> {1, WithPath(fun(Tg, P) -> c(big_drop, [Tg, P, 70000]) end)};
           true ->
               Ballasted = [Tg || Tg <- Ts, element(1, target(M, Tg)) =:= 1],
               {8, ?LET(Tg, elements(Ballasted), ?LET(P, path(M, Tg), c(big_drop, [Tg, P, 1000000])))}
       end] ++
      [{5, c(cursor, [T])} || M#m.nc < 5] ++
      [{10, WithNew(fun(Tg, P) -> c(insert, [Tg, P]) end)},
       {8, WithNew(fun(Tg, P) -> ?LET(V, value(), c(insert, [Tg, P, V])) end)},
       {3, WithNew(fun(Tg, P) -> c(insertr, [Tg, P]) end)},
       %% chains deeper than a cursor's 16 entries
       {1, ?LET({Tg, N}, {T, choose(14, 19)}, c(insertr, [Tg, lists:duplicate(N, a)]))},
       {2, WithNew(fun(Tg, P) -> ?LET(N, frequency([{3, choose(0, 40)}, {1, choose(60, 130)}]),
                                               c(fill, [Tg, P, lists:seq(10, 9 + N)])) end)},
       %% Many children in random order, with keys that compare equal to
       %% others (1 and 1.0), under parents with and without an index: deep
       %% ordered indexes (with a small fan-out, make proper), then emptied
       %% again in part.
       {2, WithNew(fun(Tg, P) -> ?LET(Ks, many_keys(), c(fill, [Tg, P, Ks])) end)},
       {2, WithPath(fun(Tg, P) -> ?LET(Ks, many_keys(), c(drain, [Tg, P, Ks])) end)},
       {3, WithPath(fun(Tg, P) -> ?LET(V, value(), c(set, [Tg, P, V])) end)},
       {3, WithPath(fun(Tg, P) -> ?LET({I, V}, {choose(0, 4), value()}, c(set_element, [Tg, P, I, V])) end)},
       {4, WithPath(fun(Tg, P) -> c(delete, [Tg, P]) end)},
       {5, ?LET(Tg, T, ?LET(P, move_path(M, Tg),
                               ?LET(W, oneof([first, last, {before, key()}, {'after', key()},
                                              {before, elements(ref_keys(M, Tg))},
                                              {'after', elements(ref_keys(M, Tg))}]),
                                    c(move, [Tg, P, W]))))},
       {4, WithPath(fun(Tg, P) -> ?LET(O, order(), c(set_meta, [Tg, P, O, sort_order])) end)},
       {1, WithPath(fun(Tg, P) -> c(get_meta, [Tg, P, sort_order]) end)},
       {2, WithPath(fun(Tg, P) -> c(create_index, [Tg, P, []]) end)},
       {1, WithPath(fun(Tg, P) -> c(destroy_index, [Tg, P]) end)},
       {1, c(gc, [T])},
       {4, WithPath(fun(Tg, P) -> c(lookup, [Tg, P]) end)},
       {1, c(lookup, [T])},
       {2, WithPath(fun(Tg, P) -> c(lookup_value, [Tg, P]) end)},
       {2, WithPath(fun(Tg, P) -> ?LET(I, choose(0, 4), c(lookup_element, [Tg, P, I])) end)},
       {2, WithPath(fun(Tg, P) -> c(exists, [Tg, P]) end)},
       {4, WithPath(fun(Tg, P) -> c(children, [Tg, P]) end)},
       {2, WithPath(fun(Tg, P) -> c(num_children, [Tg, P]) end)},
       {2, WithPath(fun(Tg, P) -> c(to_term, [Tg, P]) end)},
       {2, c(to_term, [T])},
       {1, c(reload, [T])},
       {2, c(info, [T])},
       {4, WithPath(fun(Tg, P) -> c(next, [Tg, P]) end)},
       {2, WithPath(fun(Tg, P) -> c(prev, [Tg, P]) end)},
       {2, WithPath(fun(Tg, P) -> c(next_value, [Tg, P]) end)},
       {3, WithPath(fun(Tg, P) -> ?LET(N, small_int(), c(child, [Tg, P, N])) end)},
       {1, ?LET({O, A, B}, {order(), key(), key()}, c(cmp_keys, [O, A, B]))},
       {3, WithNew(fun(Tg, P) -> ?LET(V, value(), c(put, [Tg, P, V])) end)},
       {3, WithPath(fun(Tg, P) -> ?LET(I, increment(), c(update_counter, [Tg, P, I])) end)},
       {2, WithNew(fun(Tg, P) -> ?LET({I, D}, {increment(), counter_default()},
                                             c(update_counter, [Tg, P, I, D])) end)},
       {3, ?LET(Tg, T, ?LET(Ops, batch_ops(M, Tg), c(batch, [Tg, Ops])))},
       {3, ?LET(Tg, T, ?LET({Ops, O}, {batch_ops(M, Tg), batch_options()}, c(batch, [Tg, Ops, O])))},
       {1, WithPath(fun(Tg, P) -> ?LET(MS, match_spec(), c(select, [Tg, P, MS])) end)},
       {2, WithPath(fun(Tg, P) -> ?LET(MS, match_spec(), c(select_delete, [Tg, P, MS])) end)}]
      ++ CursorCmds).

increment() -> frequency([{6, one_increment()}, {2, ?LET(N, choose(0, 3), vector(N, one_increment()))}]).

one_increment() ->
    frequency([{4, elements([1, -1, 7, 1 bsl 62, 1 bsl 80, -(1 bsl 80)])},
               {3, ?LET({P, I}, {choose(0, 4), elements([1, -2, 1 bsl 64])}, {P, I})},
               {2, ?LET({P, I, Th, S}, {choose(0, 4), elements([1, -2, 1 bsl 64]), elements([0, 2, -1, 1 bsl 64]),
                                        elements([0, -7, 1 bsl 70])}, {P, I, Th, S})},
               {1, elements([1.0, a, {1, 2, 3}, {1 bsl 40, 1}, {1, 1, a, 0}])}]).

counter_default() -> elements([0, 5, 1 bsl 64, {0, 0, 0}, {a, 1 bsl 64}, x, {}]).

batch_options() -> frequency([{8, exactly([all_or_none])}, {1, exactly([])}, {1, elements([[foo], all_or_none])}]).

batch_ops(M, Tg) -> ?LET(N, choose(0, 5), vector(N, batch_op(M, Tg))).

batch_op(M, Tg) ->
    frequency([{3, ?LET(P, grow_path(M, Tg), {insert, P})},
               {3, ?LET({P, V}, {grow_path(M, Tg), value()}, {insert, P, V})},
               {1, ?LET(P, grow_path(M, Tg), {insertr, P})},
               {3, ?LET({P, V}, {grow_path(M, Tg), value()}, {put, P, V})},
               {3, ?LET({P, V}, {path(M, Tg), value()}, {set, P, V})},
               {2, ?LET({P, I, V}, {path(M, Tg), choose(0, 4), value()}, {set_element, P, I, V})},
               {2, ?LET(P, path(M, Tg), {delete, P})},
               {1, elements([{frob, []}, {set, [a]}, not_an_op, {insert, [a | b]}])}]).

many_keys() ->
    ?LET(N, choose(10, 160),
         vector(N, frequency([{6, choose(1, 300)}, {2, ?LET(I, choose(1, 40), float(I))},
                              {2, ?LET({I, X}, {choose(1, 30), elements([x, 1, 1.0])}, {I, X})},
                              {1, key()}]))).

small_int() -> frequency([{10, choose(-4, 4)}, {1, elements([1 bsl 40, -(1 bsl 40) - 3, (1 bsl 63) - 1, -(1 bsl 63), 1 bsl 63])}]).

refs(Args) ->
    [A || A <- Args, case A of {'$store', _} -> true; {'$cursor', _} -> true; _ -> false end].

precondition(M, {call, _, run, [new, _]}) -> M#m.ns < 3;
precondition(M, {call, _, run, [Name, Args]}) ->
    lists:all(fun({'$store', I}) -> maps:is_key(I, M#m.stores);
                 ({'$cursor', I}) -> maps:is_key(I, M#m.cursors)
              end, refs(Args)) andalso
        case {Name, Args} of
            {big_drop, [T | _]} -> maps:get(heap, store(M, element(1, target(M, T)))) =:= exact;
            _ -> true
        end.

next_state(M, _Res, {call, _, run, [Name, Args]}) ->
    element(2, model_step(Name, Args, M)).

postcondition(M, {call, _, run, [Name, Args]}, Res) ->
    {Exp, M1} = model_step(Name, Args, M),
    Ok = case Name of
             cmp_keys when is_integer(Res) -> sign(Res) =:= Exp;
             info -> info_matches(Res, Exp);
             _ -> Res =:= Exp
         end,
    case Ok of
        true -> cursors_sound(M1);
        false ->
            io:format("~n~p~p:~n  library: ~p~n  model:   ~p~n", [Name, Args, Res, Exp]),
            false
    end.

model_step(fill, [T, Path, Keys], M) ->
    lists:foldl(fun(K, {Rs, Acc}) ->
                        {R, Acc1} = wstep(insert, [T, [K | Path]], Acc),
                        {Rs ++ [R], Acc1}
                end, {[], M}, Keys);
%% yew:select/3 and yew:select_delete/3 walk the children of the node at
%% Path in child order; select_delete deletes each child for which the
%% match_spec gives true, as a delete by its path from the top.
model_step(F, [T, Path, MatchSpec], M) when F =:= select; F =:= select_delete ->
    case absolute(M, T, Path) of
        {SI, Abs} ->
            S = {'$store', SI},
            case step(children, [S, Abs], M) of
                {not_found, _} ->
                    {not_found, M};
                {Keys, _} ->
                    Objects = [case step(lookup, [S, [K | Abs]], M) of
                                   {{ok, V}, _} -> {K, V};
                                   {ok, _} -> {K}
                               end || K <- Keys],
                    Compiled = ets:match_spec_compile(MatchSpec),
                    case F of
                        select ->
                            {ets:match_spec_run(Objects, Compiled), M};
                        select_delete ->
                            lists:foldl(fun(O, {N, Acc}) ->
                                                case ets:match_spec_run([O], Compiled) of
                                                    [true] ->
                                                        {ok, Acc1} = wstep(delete, [S, [element(1, O) | Abs]], Acc),
                                                        {N + 1, Acc1};
                                                    _ ->
                                                        {N, Acc}
                                                end
                                        end, {0, M}, Objects)
                    end
            end;
        Miss ->
            {Miss, M}
    end;

model_step(drain, [T, Path, Keys], M) ->
    lists:foldl(fun(K, {Rs, Acc}) ->
                        {R, Acc1} = wstep(delete, [T, [K | Path]], Acc),
                        {Rs ++ [R], Acc1}
                end, {[], M}, Keys);
%% Each put as a put of 0, the big value's N words counted beside.
model_step(big_drop, [T, Path, N], M) ->
    {R1, M1} = wstep(put, [T, Path, 0], M),
    {R2, M2} = step(put, [T, Path, 0], count_words(R1, T, hs, N, M1)),
    {[R1, R2], wstep_done(T, count_words(R2, T, hd, N, M2))};
model_step(Name, Args, M) -> wstep(Name, Args, M).

%% One call, and the automatic compaction a write may end with.
wstep(Name, Args = [T | _], M) when Name =:= insert; Name =:= insertr; Name =:= put; Name =:= set;
                                    Name =:= set_element; Name =:= delete; Name =:= move;
                                    Name =:= update_counter; Name =:= batch ->
    {R, M1} = step(Name, Args, M),
    {R, wstep_done(T, M1)};
wstep(Name, Args, M) -> step(Name, Args, M).

wstep_done(T, M) ->
    case target(M, T) of
        badarg -> M;
        {SI, _} -> put_store(M, SI, auto_gc(store(M, SI)))
    end.

count_words(ok, T, Counter, N, M) ->
    {SI, _} = target(M, T),
    put_store(M, SI, add(Counter, N, store(M, SI)));
count_words(_, _, _, _, M) -> M.

%% The store and the path from its top of a target and a path.
absolute(M, T, Path) ->
    case target(M, T) of
        badarg -> badarg;
        {SI, none} -> {SI, Path};
        {SI, _} ->
            case step(cursor_path, [T], M) of
                {not_found, _} -> not_found;
                {Here, _} -> {SI, Path ++ Here}
            end
    end.

prop_model() -> prop_model(false).

prop_model(Ballast) ->
    ?FORALL(Cmds, more_commands(8, commands(?MODULE, #m{ballast = Ballast})),
            begin
                reset(),
                {H, S, Res} = run_commands(?MODULE, Cmds),
                Final = case Res of
                            ok -> final_check(S);
                            _ -> []
                        end,
                reset(),
                count_commands(length(H)),
                ?WHENFAIL(io:format("History: ~p~nState: ~p~nResult: ~p~nFinal: ~p~n", [H, S, Res, Final]),
                          Res =:= ok andalso Final =:= [])
            end).

%% After a sequence: every store's whole tree and counters, and every
%% cursor's position and chain, as the model has them.
final_check(M0) ->
    {Settling, M} = lists:foldl(fun settle_heap/2, {[], M0}, maps:keys(M0#m.stores)),
    Settling
        ++ [{store, I, What} || I <- maps:keys(M#m.stores),
                                What <- [to_term, info],
                                not info_matches(run(What, [{'$store', I}]), element(1, step(What, [{'$store', I}], M)))]
        ++ [{cursor, I} || I <- maps:keys(M#m.cursors),
                           {run(cursor_path, [{'$cursor', I}]), run(cursor_cache, [{'$cursor', I}])}
                               =/= cursor_info_cu(M, cur(M, I))].

%% A store that may still compact: gc/1 until its heap counters are
%% exact again, each step checked.
settle_heap(I, {Problems, M}) ->
    S = {'$store', I},
    case maps:get(heap, store(M, I)) of
        exact ->
            {Problems, M};
        _ ->
            {ok, M1} = step(gc, [S], M),
            Gc = run(gc, [S]),
            Info = run(info, [S]),
            Bad = [{store, I, gc, Gc} || Gc =/= ok]
                ++ [{store, I, info_after_gc, Info} || not info_matches(Info, element(1, step(info, [S], M1)))],
            settle_heap(I, {Problems ++ Bad, M1})
    end.

count_commands(N) ->
    case persistent_term:get(yew_model_counter, undefined) of
        undefined -> ok;
        C -> counters:add(C, 1, N)
    end.

quickcheck(N) ->
    proper:quickcheck(prop_model(), [{numtests, N}, quiet | ?SIZES]).

%% The variant with ballast stores: automatic compactions in progress.
compaction_quickcheck(N) ->
    proper:quickcheck(prop_model(true), [{numtests, N}, quiet | ?SIZES]).

%% make proper: runs N sequences and prints the count.
main([N]) ->
    Count = list_to_integer(N),
    C = counters:new(1, []),
    persistent_term:put(yew_model_counter, C),
    T0 = erlang:monotonic_time(millisecond),
    Ok = proper:quickcheck(prop_model(), [{numtests, Count}, {on_output, fun quiet_output/2} | ?SIZES]),
    Ms = erlang:monotonic_time(millisecond) - T0,
    io:format("model: ~p sequences (~p commands), ~s in ~.1f s~n",
              [Count, counters:get(C, 1), case Ok of true -> "all passed"; _ -> "FAILED" end, Ms / 1000]),
    halt(case Ok of true -> 0; _ -> 1 end).

quiet_output(".", _) -> ok;
quiet_output(F, A) -> io:format(F, A).

%% ---------------------------------------------------------------------------
%% Watches: each watcher's events, replayed onto a copy of its subtree
%% taken when the watch started, give the subtree as it is at the end.
%% Watches start among writes made one at a time; then several writers
%% run at once (single writes and batches, deletes of watched nodes and
%% their ancestors, moves and re-sorts).

-define(WKEYS, [a, b, c]).

wpath() -> ?LET(N, choose(1, 3), vector(N, elements(?WKEYS))).

wop() ->
    frequency([{4, {put, wpath(), choose(0, 9)}},
               {2, {insert, wpath(), choose(0, 9)}},
               {1, {insert, wpath()}},
               {1, {insertr, wpath()}},
               {3, {set, wpath(), choose(0, 9)}},
               {1, {update_counter, wpath(), 1}},
               {2, {delete, wpath()}},
               {1, {set_meta, wpath(), elements([none, term])}},
               {1, {move, wpath(), elements([first, last])}},
               {1, {create_index, wpath()}},
               {1, {destroy_index, wpath()}},
               {1, {update_counter, wpath(), 1, 0}},
               {2, {batch, list(wbatch_op())}},
               {1, {batch_all, list(wbatch_op())}}]).

wbatch_op() -> oneof([{put, wpath(), choose(0, 9)}, {set, wpath(), choose(0, 9)}, {insert, wpath()}, {delete, wpath()}]).

wstep() ->
    frequency([{3, {watch, oneof([[], wpath()]), oneof([infinity, choose(0, 2)])}}, {5, {write, wop()}}]).

wapply(R, {put, P, V}) -> yew_nif:put(R, P, V);
wapply(R, {insert, P, V}) -> yew_nif:insert(R, P, V);
wapply(R, {insert, P}) -> yew_nif:insert(R, P);
wapply(R, {insertr, P}) -> yew_nif:insertr(R, P);
wapply(R, {set, P, V}) -> yew_nif:set(R, P, V);
wapply(R, {update_counter, P, I}) -> catch yew_nif:update_counter(R, P, I);
wapply(R, {delete, P}) -> yew_nif:delete(R, P);
wapply(R, {set_meta, P, O}) -> yew_nif:set_meta(R, P, O, sort_order);
wapply(R, {move, P, W}) -> catch yew_nif:move(R, P, W);
wapply(R, {create_index, P}) -> yew_nif:create_index(R, P, []);
wapply(R, {destroy_index, P}) -> yew_nif:destroy_index(R, P);
wapply(R, {update_counter, P, I, D}) -> catch yew_nif:update_counter(R, P, I, D);
wapply(R, {batch, Ops}) -> yew_nif:batch(R, Ops);
wapply(R, {batch_all, Ops}) -> yew_nif:batch(R, Ops, [all_or_none]).

prop_watch() ->
    ?FORALL({Steps, Writers}, {list(wstep()), vector(3, list(wop()))},
            begin
                R = yew_nif:new([]),
                [ok = yew_nif:put(R, P, 0) || P <- [[a], [b, a], [c, b, a], [b]]],
                Watches = lists:append([wstep_run(R, S) || S <- Steps]),
                Self = self(),
                Pids = [spawn_link(fun() -> [wapply(R, Op) || Op <- Ops], Self ! {written, self()} end)
                        || Ops <- Writers],
                [receive {written, P} -> ok end || P <- Pids],
                Bad = [{W, Path, Depth} || {W, Path, Depth, Copy} <- Watches, not watch_agrees(R, W, Path, Depth, Copy)],
                ?WHENFAIL(io:format("Disagree: ~p~nTree: ~p~n", [Bad, yew_nif:to_term(R)]), Bad =:= [])
            end).

%% A watch step gives {Ref, Path, Depth, Copy}.
wstep_run(R, {write, Op}) -> _ = wapply(R, Op), [];
wstep_run(R, {watch, Path, Depth}) ->
    case yew_nif:to_term(R, Path) of
        [] -> [];
        Term ->
            Opts = [values | [{depth, Depth} || Depth =/= infinity]],
            {ok, W} = yew_nif:watch(R, Path, Opts),
            [{W, Path, Depth, wtree(Term)}]
    end.

%% A node as {Value, #{Key => node}}, Value none or {v, V}.
wtree({_, [], Kids}) -> {none, maps:from_list([{element(1, K), wtree(K)} || K <- Kids])};
wtree({_, [], Kids, V}) -> {{v, V}, maps:from_list([{element(1, K), wtree(K)} || K <- Kids])}.

watch_agrees(R, W, Path, Depth, Copy) ->
    {Events, Ended} = watch_heard(W, [], false),
    Replayed = lists:foldl(fun wreplay/2, Copy, Events),
    case Ended of
        ended -> true;
        too_late -> false;   % a message after {deleted, Ref}
        false -> wcut(Replayed, Depth) =:= wcut(wtree(yew_nif:to_term(R, Path)), Depth)
    end.

watch_heard(W, Acc, false) ->
    receive
        {yew_watch, W, Events} -> watch_heard(W, [Events | Acc], false);
        {deleted, W} -> watch_heard(W, Acc, ended)
    after 0 -> {lists:append(lists:reverse(Acc)), false}
    end;
watch_heard(W, Acc, ended) ->
    receive
        {yew_watch, W, _} -> {[], too_late};
        {deleted, W} -> {[], too_late}
    after 0 -> {lists:append(lists:reverse(Acc)), ended}
    end.

wreplay({insert, Rel}, T) -> wat(lists:reverse(Rel), T, fun(_) -> {none, #{}} end, insert);
wreplay({set, Rel, {value, V}}, T) -> wat(lists:reverse(Rel), T, fun({_, Kids}) -> {{v, V}, Kids} end, set);
wreplay({delete, Rel}, T) -> wat(lists:reverse(Rel), T, none, delete);
wreplay({E, _}, T) when E =:= move -> T;
wreplay({E, _, _}, T) when E =:= sort_order; E =:= index -> T.

%% Changes the node at the keys (from the top of T): F applied, or the
%% child made or dropped.
wat([], T, F, set) -> F(T);
wat([K], {V, Kids}, F, insert) -> {V, Kids#{K => F(undefined)}};
wat([K], {V, Kids}, none, delete) -> {V, maps:remove(K, Kids)};
wat([K | Ks], {V, Kids}, F, What) -> {V, Kids#{K => wat(Ks, maps:get(K, Kids), F, What)}}.

wcut({V, _}, 0) -> {V, #{}};
wcut({V, Kids}, D) -> {V, maps:map(fun(_, K) -> wcut(K, dec(D)) end, Kids)}.

dec(infinity) -> infinity;
dec(D) -> D - 1.

watch_quickcheck(N) ->
    proper:quickcheck(prop_watch(), [{numtests, N}, quiet]).
