-module(yew_dump_tests).
-include_lib("eunit/include/eunit.hrl").

info(R, Key) -> proplists:get_value(Key, yew_nif:info(R)).

text(Term) -> lists:flatten(io_lib:format("~w", [Term])).

node_of(D, Key) -> yew_dump:node_by_key(D, Key).

%% A fresh, empty directory for file-name cases.
tmp_dir() ->
    Dir = yew_dump:file("dir"),
    ok = file:make_dir(Dir),
    Dir.

rm_dir(Dir) -> ok = file:del_dir_r(Dir).

%% ------------------------------------------------------------ the layout

dbg_print_to_stderr_test() ->
    R = yew_nif:new([{allocator, chunk}]),
    ok = yew_nif:insert(R, [a], 1),
    _ = yew_nif:cursor(R),
    ?assertEqual(ok, yew_nif:dbg_print(R)),
    ?assertEqual(ok, yew_nif:dbg_print(yew_nif:cursor(R))).

dbg_print_bad_target_test_() ->
    File = yew_dump:file("bad_target"),
    [[?_assertError(badarg, yew_nif:dbg_print(T)),
      ?_assertError(badarg, yew_nif:dbg_print(T, File)),
      ?_assertEqual(false, filelib:is_file(File))]
     || T <- [foo, [], make_ref(), self(), {root}, <<>>]].

%% A new store: the top node alone, a ring of one, no value, no children,
%% and no index-table or cursor section.
new_store_dump_test_() ->
    [{atom_to_list(A), fun() ->
                           R = yew_nif:new([{allocator, A}]),
                           D = yew_dump:dump(R),
                           ?assertMatch(#{nodes := [#{key := "root", indent := 1, value := none,
                                                      meta := none, children := none}],
                                          index_table := none, cursors := none}, D),
                           [#{addr := Addr, next := Next, prev := Prev}] = maps:get(nodes, D),
                           ?assertEqual({Addr, Addr}, {Next, Prev}),
                           ?assertEqual(text(yew_nif:info(R)), maps:get(info, D))
                       end} || A <- [default, heap, chunk]].

%% A tree of three levels with values, meta records of every sort order,
%% indexes at two depths and cursors: node lines in pre-order with their
%% indentation, ring links, child pointers, meta and index lines, the INFO
%% line and the cursor lines. The reader checks the line endings.
tree_dump_test_() ->
    [{atom_to_list(A), fun() -> tree_dump(A) end} || A <- [default, heap, chunk]].

tree_dump(Alloc) ->
    R = yew_nif:new([{allocator, Alloc}, {default_term, {d}}]),
    ok = yew_nif:insert(R, [a], {v, 1}),
    ok = yew_nif:insert(R, [b, a]),
    ok = yew_nif:insert(R, [c, b, a], [1, 2]),
    ok = yew_nif:insert(R, [d, a]),
    ok = yew_nif:insert(R, [z]),
    [ok = yew_nif:insert(R, [K, z]) || K <- [1, 2, 3]],
    ok = yew_nif:set_meta(R, [z], snmp_implied, sort_order),
    ok = yew_nif:set_meta(R, [a], none, sort_order),
    ok = yew_nif:set_meta(R, [b, a], snmp, sort_order),
    ok = yew_nif:create_index(R, [], []),
    ok = yew_nif:create_index(R, [z], []),
    C1 = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C1, [c, b, a]),
    C2 = yew_nif:cursor(R),
    ok = yew_nif:cursor_path(C2, [c, b, a]),
    {ok, b} = yew_nif:parent(C2),
    C3 = yew_nif:cursor(R),
    Info = yew_nif:info(R),
    D = yew_dump:dump(R),
    ?assertEqual(text(Info), maps:get(info, D)),
    Nodes = maps:get(nodes, D),
    ?assertEqual([{"root", 1}, {"a", 3}, {"b", 5}, {"c", 7}, {"d", 5}, {"z", 3},
                  {"1", 5}, {"2", 5}, {"3", 5}],
                 [{K, I} || #{key := K, indent := I} <- Nodes]),
    Addr = fun(K) -> maps:get(addr, node_of(D, K)) end,
    check_links(Nodes),
    ?assertEqual({Addr(root), Addr(root)}, {maps:get(next, node_of(D, root)), maps:get(prev, node_of(D, root))}),
    ?assertEqual([Addr(a), Addr(b), Addr(c), none, none, Addr(1), none, none, none],
                 [maps:get(children, node_of(D, K)) || K <- [root, a, b, c, d, z, 1, 2, 3]]),
    %% Values: the default term for nodes inserted without one.
    ?assertEqual([text({d}), text({v, 1}), text({d}), text([1, 2]), text({d})],
                 [maps:get(value, node_of(D, K)) || K <- [root, a, b, c, z]]),
    %% Meta records: the sort order's code and the child count.
    ?assertEqual([{0, 2}, {1, 2}, {2, 1}, {3, 3}],
                 [{maps:get(flags, node_of(D, K)), maps:get(num, node_of(D, K))}
                  || K <- [root, a, b, z]]),
    ?assertEqual([none, none, none, none],
                 [maps:get(meta, node_of(D, K)) || K <- [c, d, 1, 2]]),
    %% Index lines below the meta lines of the indexed nodes.
    ?assertMatch([{127, 2, _}, {127, 3, _}],
                 [maps:get(index, node_of(D, K)) || K <- [root, z]]),
    ?assertNot(maps:is_key(index, node_of(D, a))),
    %% Cursors, newest first: depth, position and the cached chain.
    Chain = [{"a", Addr(a)}, {"b", Addr(b)}, {"c", Addr(c)}],
    ?assertEqual([{0, 0, []}, {3, 2, Chain}, {3, 3, Chain}], maps:get(cursors, D)),
    %% A cursor that lost its position shows the rest of its chain.
    ok = yew_nif:delete(R, [b, a]),
    ?assertEqual([{0, 0, []}, {1, 2, [{"a", Addr(a)}]}, {1, 3, [{"a", Addr(a)}]}],
                 maps:get(cursors, yew_dump:dump(R))),
    [true = yew_nif:is_cursor(C) || C <- [C1, C2, C3]].  % alive until here

%% The lines of each node's children follow it, two spaces further in, in
%% ring order: its "children:" address is the first of them, and each one's
%% next and prev are its neighbours in that order, round the ring.
check_links([]) ->
    ok;
check_links([#{indent := Ind, children := First} | Rest]) ->
    Below = lists:takewhile(fun(#{indent := I}) -> I > Ind end, Rest),
    Kids = [N || N = #{indent := I} <- Below, I =:= Ind + 2],
    case Kids of
        [] ->
            ?assertEqual(none, First);
        [#{addr := A} | _] ->
            ?assertEqual(A, First),
            Addrs = [X || #{addr := X} <- Kids],
            Next = tl(Addrs) ++ [hd(Addrs)],
            Prev = [lists:last(Addrs) | lists:droplast(Addrs)],
            ?assertEqual({Next, Prev}, {[X || #{next := X} <- Kids], [X || #{prev := X} <- Kids]})
    end,
    check_links(Rest).

%% A deep chain is printed without running out of anything, two more
%% spaces per level.
deep_tree_dump_test() ->
    R = yew_nif:new([]),
    Depth = 2000,
    lists:foldl(fun(K, Path) -> P = [K | Path], ok = yew_nif:insert(R, P), P end,
                [], lists:seq(1, Depth)),
    Nodes = maps:get(nodes, yew_dump:dump(R)),
    ?assertEqual([{"root", 1} | [{integer_to_list(K), 1 + 2 * K} || K <- lists:seq(1, Depth)]],
                 [{K, I} || #{key := K, indent := I} <- Nodes]),
    ?assertEqual(maps:get(addr, lists:nth(Depth, Nodes)),
                 maps:get(children, lists:nth(Depth - 1, Nodes))).

%% Cursors that step down and up a tree while the store is dumped, taking
%% either child at each level, so that their chains are cut and grow again:
%% each cursor line must show one state of its cursor, as many entries as its
%% depth, one key of each level in order and only nodes of the tree.
dump_while_cursors_move_test_() ->
    {timeout, 60, fun dump_while_cursors_move/0}.

-define(LEVELS, 7).

dump_while_cursors_move() ->
    R = yew_nif:new([]),
    [ok = yew_nif:insertr(R, P) || P <- leaf_paths(?LEVELS)],
    Stop = atomics:new(1, []),
    Cursors = [yew_nif:cursor(R) || _ <- lists:seq(1, 12)],
    Movers = [spawn_monitor(fun() -> move_loop(C, Stop, 0) end) || C <- Cursors],
    Deadline = erlang:monotonic_time(millisecond) + 2000,
    Dumps = dump_loop(R, Deadline, 0),
    atomics:put(Stop, 1, 1),
    Steps = [receive {'DOWN', Ref, process, Pid, {steps, N}} -> N end || {Pid, Ref} <- Movers],
    ?assert(Dumps > 0),
    [?assert(N > 0) || N <- Steps].

read_term(Text) ->
    {ok, Tokens, _} = erl_scan:string(Text ++ "."),
    {ok, Term} = erl_parse:parse_term(Tokens),
    Term.

%% Every path of a full binary tree: level I holds {l, I, x} and {l, I, y}.
leaf_paths(0) -> [[]];
leaf_paths(N) -> [[{l, N, S} | P] || P <- leaf_paths(N - 1), S <- [x, y]].

move_loop(C, Stop, Steps) ->
    case atomics:get(Stop, 1) of
        1 ->
            exit({steps, Steps});
        0 ->
            [{ok, _} = yew_nif:child(C, rand:uniform(2) - 1) || _ <- lists:seq(1, ?LEVELS)],
            [{ok, _} = yew_nif:parent(C) || _ <- lists:seq(1, ?LEVELS)],
            move_loop(C, Stop, Steps + 2 * ?LEVELS)
    end.

dump_loop(R, Deadline, Dumps) ->
    case erlang:monotonic_time(millisecond) < Deadline of
        false ->
            Dumps;
        true ->
            #{nodes := Nodes, cursors := Cursors = [_ | _]} = yew_dump:dump(R),
            Addrs = [A || #{addr := A} <- Nodes],
            [begin
                 ?assertEqual(Depth, length(Entries)),
                 ?assert(Set =< Depth),
                 ?assertEqual(lists:seq(1, Depth), [element(2, read_term(K)) || {K, _} <- Entries]),
                 ?assertEqual([], [A || {_, A} <- Entries] -- Addrs)
             end || {Depth, Set, Entries} <- Cursors],
            dump_loop(R, Deadline, Dumps + 1)
    end.

%% The meta line's flags are the sort order's code alone: the count of
%% child keys that hold a float, which an indexed sorted parent keeps in the
%% same record, is not shown, whether keys with floats come or go, and the
%% children stay found under the order's equality (1.5 matches 1.5, 3.0
%% matches 3).
meta_flags_with_float_keys_test_() ->
    [{atom_to_list(Order), fun() -> meta_flags_with_float_keys(Order, Code) end}
     || {Order, Code} <- [{term, 0}, {snmp, 2}, {snmp_implied, 3}]].

meta_flags_with_float_keys(Order, Code) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:set_meta(R, [p], Order, sort_order),
    ok = yew_nif:create_index(R, [p], []),
    Flags = fun() -> maps:get(flags, node_of(yew_dump:dump(R), p)) end,
    Steps = [fun() -> [ok = yew_nif:insert(R, [K, p]) || K <- [1.5, {2.0, a}, 3.0, b]] end,
             fun() -> ok = yew_nif:insert(R, [4.5, p]) end,
             fun() -> ok = yew_nif:delete(R, [1.5, p]) end],
    [begin
         _ = Step(),
         ?assertEqual(Code, Flags())
     end || Step <- Steps],
    ?assertNotEqual(not_found, yew_nif:lookup(R, [3, p])),
    ?assertEqual(not_found, yew_nif:lookup(R, [1.5, p])),
    ?assertEqual(5 - 1, yew_nif:num_children(R, [p])).

%% ------------------------------------------------------------ file names

%% A name of Len characters that names Dir/f.dump, padded with "./".
name(Dir, Len) ->
    Base = "f.dump",
    Pad = Len - length(Dir) - 1 - length(Base),
    true = Pad >= 0,
    Dir ++ "/" ++ lists:duplicate(Pad rem 2, $/) ++ lists:append(lists:duplicate(Pad div 2, "./"))
        ++ Base.

%% Names are used whole up to the system's path limit of 4095 characters
%% (4096 bytes with the terminator); nothing is cut short.
long_name_accepted_test_() ->
    [{integer_to_list(Len), fun() ->
                                Dir = tmp_dir(),
                                Name = name(Dir, Len),
                                ?assertEqual(Len, length(Name)),
                                R = yew_nif:new([]),
                                ?assertEqual(ok, yew_nif:dbg_print(R, Name)),
                                {ok, Bin} = file:read_file(Dir ++ "/f.dump"),
                                ?assertMatch(#{nodes := [_]}, yew_dump:parse(Bin)),
                                ?assertEqual({ok, ["f.dump"]}, file:list_dir(Dir)),
                                rm_dir(Dir)
                            end} || Len <- [254, 255, 256, 300, 1000, 4095]].

%% Every refused name raises badarg and writes nothing anywhere in Dir (a
%% name cut short would have written a file there).
bad_name_test_() ->
    Long = lists:duplicate(1400, 16#20AC),  % 1400 characters, 4200 bytes in UTF-8
    Cases = [{"too long by one", fun(Dir) -> name(Dir, 4096) end},
             {"far too long", fun(Dir) -> name(Dir, 20000) end},
             {"too long in bytes", fun(Dir) -> utf8_name(Dir, 4096) end},
             {"far too long in bytes", fun(Dir) -> Dir ++ "/" ++ Long end},
             {"binary too long", fun(Dir) -> list_to_binary(name(Dir, 4096)) end},
             {"deep list too long",
              fun(Dir) -> [Dir, $/, lists:duplicate(20, list_to_atom(lists:duplicate(250, $a)))] end},
             {"embedded NUL", fun(Dir) -> Dir ++ "/f\0.dump" end},
             {"trailing NUL", fun(Dir) -> Dir ++ "/f.dump\0" end},
             {"NUL in a binary", fun(Dir) -> list_to_binary(Dir ++ "/f\0.dump") end},
             {"NUL in an atom", fun(Dir) -> [Dir, $/, list_to_atom("f\0.dump")] end},
             {"surrogate", fun(Dir) -> Dir ++ "/f" ++ [16#D800] end},
             {"beyond Unicode", fun(Dir) -> Dir ++ "/f" ++ [16#110000] end},
             {"negative character", fun(Dir) -> Dir ++ "/f" ++ [-1] end},
             {"big integer", fun(Dir) -> Dir ++ "/f" ++ [1 bsl 70] end},
             {"float in the list", fun(Dir) -> Dir ++ "/f" ++ [1.0] end},
             {"binary in the list", fun(Dir) -> [Dir, <<"/f.dump">>] end},
             {"tuple in the list", fun(Dir) -> [Dir, {"/f.dump"}] end},
             {"integer tail", fun(Dir) -> Dir ++ [$/, $f | $g] end},
             {"binary tail", fun(Dir) -> Dir ++ [$/, $f | <<"g">>] end},
             {"integer", fun(_) -> 42 end},
             {"tuple", fun(Dir) -> {Dir} end},
             {"empty", fun(_) -> "" end},
             {"empty binary", fun(_) -> <<>> end},
             {"empty atom", fun(_) -> '' end},
             {"empty deep list", fun(_) -> [[], [[]], ''] end},
             {"missing directory", fun(Dir) -> Dir ++ "/missing/f.dump" end},
             {"a directory", fun(Dir) -> Dir end}],
    [{Title, fun() ->
                 Dir = tmp_dir(),
                 R = yew_nif:new([]),
                 ?assertError(badarg, yew_nif:dbg_print(R, Make(Dir))),
                 ?assertEqual({ok, []}, file:list_dir_all(Dir)),
                 rm_dir(Dir)
             end} || {Title, Make} <- Cases].

%% Every form of name that file:open/2 takes names the file that the file
%% module reads under the same name: binaries as they are, character lists
%% (deep, with atoms in them or as their tail) and atoms in the runtime's
%% file name encoding. The file is the only one in Dir.
name_forms_test_() ->
    Unicode = "caf" ++ [16#E9] ++ "-" ++ [16#100, 16#20AC, 16#1F600],
    Cases = [{"flat list", fun(Dir) -> Dir ++ "/f.dump" end},
             {"binary", fun(Dir) -> list_to_binary(Dir ++ "/f.dump") end},
             {"binary, not UTF-8", fun(Dir) -> <<(list_to_binary(Dir))/binary, "/f", 16#FF, 16#E9>> end},
             {"atom", fun(Dir) -> list_to_atom(Dir ++ "/f.dump") end},
             {"deep list with atoms", fun(Dir) -> [Dir, "/", f, [[$.], ['', [], "du"]], mp] end},
             {"atom as the tail", fun(Dir) -> [Dir, "/f." | dump] end},
             {"Latin-1 characters", fun(Dir) -> Dir ++ "/caf" ++ [16#E9, 16#FF] end},
             {"Unicode characters", fun(Dir) -> Dir ++ "/" ++ Unicode end},
             {"Unicode atom", fun(Dir) -> [Dir, $/, list_to_atom(Unicode)] end},
             {"Unicode, 4095 bytes", fun(Dir) -> utf8_name(Dir, 4095) end}],
    [{Title, fun() ->
                 Dir = tmp_dir(),
                 Name = Make(Dir),
                 R = yew_nif:new([]),
                 ok = yew_nif:insert(R, [Title]),
                 case file:native_name_encoding() =:= utf8 orelse not lists:member(Title, utf8_only()) of
                     true ->
                         ?assertEqual(ok, yew_nif:dbg_print(R, Name)),
                         {ok, Bin} = file:read_file(Name),
                         ?assertMatch(#{nodes := [_, _]}, yew_dump:parse(Bin)),
                         ?assertMatch({ok, [_]}, file:list_dir_all(Dir));
                     false ->
                         %% Characters beyond Latin-1 under a Latin-1 runtime.
                         ?assertError(badarg, yew_nif:dbg_print(R, Name))
                 end,
                 rm_dir(Dir)
             end} || {Title, Make} <- Cases].

utf8_only() -> ["Unicode characters", "Unicode atom", "Unicode, 4095 bytes"].

%% A name of Bytes bytes in UTF-8 for a file of 80 three-byte characters in
%% Dir, padded with "./".
utf8_name(Dir, Bytes) ->
    Base = lists:duplicate(80, 16#20AC),
    Pad = Bytes - length(Dir) - 1 - 3 * length(Base),
    Dir ++ "/" ++ lists:duplicate(Pad rem 2, $/) ++ lists:append(lists:duplicate(Pad div 2, "./")) ++ Base.

%% The bytes of a character name on disk are those the runtime makes.
encoding_test() ->
    Dir = tmp_dir(),
    Name = Dir ++ "/caf" ++ [16#E9, 16#FF],
    R = yew_nif:new([]),
    ?assertEqual(ok, yew_nif:dbg_print(R, Name)),
    Raw = unicode:characters_to_binary(Name, unicode, file:native_name_encoding()),
    {ok, Bin} = file:read_file(Raw),  % a binary name is used as it is
    ?assertMatch(#{nodes := [_]}, yew_dump:parse(Bin)),
    ?assertMatch({ok, [_]}, file:list_dir_all(Dir)),
    rm_dir(Dir).

%% An existing file is emptied first; the dump is complete on return.
replaces_file_test() ->
    Dir = tmp_dir(),
    File = Dir ++ "/f.dump",
    ok = file:write_file(File, binary:copy(<<"old content\n">>, 10000)),
    R = yew_nif:new([{allocator, heap}]),
    [ok = yew_nif:insert(R, [K], {v, K}) || K <- lists:seq(1, 50)],
    ?assertEqual(ok, yew_nif:dbg_print(R, File)),
    {ok, Bin} = file:read_file(File),
    ?assertEqual(nomatch, binary:match(Bin, <<"old content">>)),
    ?assertEqual(51, length(maps:get(nodes, yew_dump:parse(Bin)))),
    rm_dir(Dir).

%% ---------------------------------------------- the list of indexed nodes

%% The list as the dump shows it: one list of four keys (or '-') per list
%% node, first list node first; the links are checked on the way.
index_table(R) ->
    D = yew_dump:dump(R),
    case maps:get(index_table, D) of
        none ->
            none;
        Table ->
            ByMeta = maps:from_list([{M, list_to_atom(K)} || #{meta := M, key := K} <- maps:get(nodes, D),
                                                           M =/= none]),
            Addrs = [A || {A, _, _} <- Table],
            ?assertEqual(tl(Addrs) ++ [0], [N || {_, N, _} <- Table]),
            [[case M of 0 -> '-'; _ -> maps:get(M, ByMeta) end || M <- Slots] || {_, _, Slots} <- Table]
    end.

index_table_test_() ->
    [{atom_to_list(A), fun() -> index_table_slots(A) end} || A <- [heap, chunk]].

index_table_slots(Alloc) ->
    R = yew_nif:new([{allocator, Alloc}]),
    [ok = yew_nif:insert(R, [K]) || K <- [a, b, c, d, e, f, g, h]],
    Create = fun(Ks) -> [ok = yew_nif:create_index(R, [K], []) || K <- Ks] end,
    Drop = fun(Ks) -> [ok = yew_nif:destroy_index(R, [K]) || K <- Ks] end,
    ?assertEqual(none, index_table(R)),
    Create([a, b, c, d]),
    ?assertEqual([[a, b, c, d]], index_table(R)),
    [{First, 0, _}] = maps:get(index_table, yew_dump:dump(R)),
    Create([e]),
    ?assertEqual([[e, '-', '-', '-'], [a, b, c, d]], index_table(R)),
    Create([f]),
    ?assertEqual([[e, f, '-', '-'], [a, b, c, d]], index_table(R)),
    Drop([a]),
    ?assertEqual([[e, f, '-', '-'], ['-', b, c, d]], index_table(R)),
    %% Only the first list node is searched for a free slot.
    Create([g]),
    ?assertEqual([[e, f, g, '-'], ['-', b, c, d]], index_table(R)),
    Blocks = info(R, allocated_nodes),
    Drop([e, f, g]),
    ?assertEqual([['-', b, c, d]], index_table(R)),
    %% The emptied list node went back to the allocator.
    ?assertEqual(case Alloc of chunk -> Blocks - 1; heap -> Blocks end, info(R, allocated_nodes)),
    Create([h]),
    ?assertEqual([[h, b, c, d]], index_table(R)),
    ?assertMatch([{First, 0, _}], maps:get(index_table, yew_dump:dump(R))),
    %% Dropping an index that is not there, or a second create, changes nothing.
    Drop([a]),
    Create([b]),
    ?assertEqual([[h, b, c, d]], index_table(R)),
    %% Deleting an indexed node takes it out of the list; deleting the last
    %% ones removes the list.
    ok = yew_nif:delete(R, [c]),
    ?assertEqual([[h, b, '-', d]], index_table(R)),
    [ok = yew_nif:delete(R, [K]) || K <- [b, d, h]],
    ?assertEqual(none, index_table(R)),
    %% Deleting the whole tree leaves an empty list, too.
    Create([a]),
    ok = yew_nif:create_index(R, [], []),
    ?assertEqual([[a, root, '-', '-']], index_table(R)),
    ok = yew_nif:delete(R, []),
    ?assertEqual(none, index_table(R)).

%% Automatic indexes are listed like requested ones, and leave the list when
%% the parent shrinks enough to drop them.
index_table_auto_index_test_() ->
    [{atom_to_list(A), fun() ->
                           R = yew_nif:new([{allocator, A}, {auto_index, 32}]),
                           ok = yew_nif:insert(R, [p]),
                           [ok = yew_nif:insert(R, [K, p]) || K <- lists:seq(1, 32)],
                           ?assertEqual([[p, '-', '-', '-']], index_table(R)),
                           [ok = yew_nif:delete(R, [K, p]) || K <- lists:seq(1, 17)],
                           ?assertEqual(none, index_table(R))
                       end} || A <- [heap, chunk]].

%% Stores with the default allocator keep no list and print no section.
default_allocator_no_index_table_test() ->
    R = yew_nif:new([{auto_index, 32}]),
    [ok = yew_nif:insert(R, [K]) || K <- lists:seq(1, 40)],
    [ok = yew_nif:create_index(R, [K], []) || K <- lists:seq(1, 10)],
    D = yew_dump:dump(R),
    ?assertEqual(none, maps:get(index_table, D)),
    ?assertMatch({_, 40, _}, maps:get(index, node_of(D, root))),
    ?assertMatch({127, 0, []}, maps:get(index, node_of(D, 1))).

%% -------------------------------------------------------- the hash index

%% {table_size, items, buckets} of the index of p.
index_of(R) -> maps:get(index, node_of(yew_dump:dump(R), p)).

size_items(R) -> {S, I, _} = index_of(R), {S, I}.

%% A store whose node p has the children 1..N (term order) and an index.
indexed(N) ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [p]),
    [ok = yew_nif:insert(R, [K, p]) || K <- lists:seq(1, N)],
    ok = yew_nif:create_index(R, [p], []),
    R.

hash_initial_size_test_() ->
    [?_assertEqual({Size, N}, size_items(indexed(N)))
     || {N, Size} <- [{0, 127}, {10, 127}, {76, 127}, {77, 137}, {100, 179}, {126, 223},
                      {200, 353}, {1000, 1753}]].

hash_growth_test() ->
    R = indexed(0),
    [ok = yew_nif:insert(R, [K, p]) || K <- lists:seq(1, 126)],
    ?assertEqual({127, 126}, size_items(R)),
    ok = yew_nif:insert(R, [127, p]),
    ?assertEqual({223, 127}, size_items(R)),
    [ok = yew_nif:insert(R, [K, p]) || K <- lists:seq(128, 223)],
    ?assertEqual({397, 223}, size_items(R)),
    check_buckets(R, lists:seq(1, 223)).

hash_shrink_test() ->
    R = indexed(127),
    ?assertEqual({223, 127}, size_items(R)),
    [ok = yew_nif:delete(R, [K, p]) || K <- lists:seq(1, 124)],
    ?assertEqual({223, 3}, size_items(R)),
    ok = yew_nif:delete(R, [125, p]),
    ?assertEqual({127, 2}, size_items(R)),
    check_buckets(R, [126, 127]),
    %% Still in use after the rebuild.
    ?assert(yew_nif:exists(R, [127, p])),
    ?assertEqual(ok, yew_nif:lookup(R, [127.0, p])).

%% A large table shrinks when fewer than one entry per hundred buckets is
%% left, to the size those entries call for.
hash_shrink_to_larger_size_test_() ->
    {timeout, 60, fun() ->
        R = yew_nif:new([]),
        ok = yew_nif:insert(R, [p]),
        ok = yew_nif:set_meta(R, [p], none, sort_order),  % appends: no ring walk
        [ok = yew_nif:insert(R, [K, p]) || K <- lists:seq(1, 7500)],
        ok = yew_nif:create_index(R, [p], []),
        ?assertEqual({13127, 7500}, size_items(R)),
        [ok = yew_nif:delete(R, [K, p]) || K <- lists:seq(1, 7368)],
        ?assertEqual({13127, 132}, size_items(R)),
        ok = yew_nif:delete(R, [7369, p]),
        ?assertEqual({229, 131}, size_items(R)),
        check_buckets(R, lists:seq(7370, 7500)),
        ?assert(yew_nif:exists(R, [7400, p]))
    end}.

hash_127_never_shrinks_test() ->
    R = indexed(10),
    [ok = yew_nif:delete(R, [K, p]) || K <- lists:seq(1, 10)],
    ?assertEqual({127, 0, []}, index_of(R)).

%% Bucket lines: ascending distinct bucket numbers below table_size, every
%% child once.
check_buckets(R, Keys) ->
    {Size, Items, Buckets} = index_of(R),
    Idx = [I || {I, _} <- Buckets],
    ?assertEqual(lists:usort(Idx), Idx),
    ?assert(lists:all(fun(I) -> I < Size end, Idx)),
    All = lists:append([Ks || {_, Ks} <- Buckets]),
    ?assertEqual(Items, length(All)),
    ?assertEqual(lists:sort([integer_to_list(K) || K <- Keys]), lists:sort(All)).

%% Chains list their keys newest first, separated by ", ". Built from the
%% ring (ascending here), a chain descends; filled by inserting in
%% descending order, it ascends.
hash_chain_order_test() ->
    N = 76,  % a table of 127 buckets from the start, and no rebuild
    Built = indexed(N),
    Filled = yew_nif:new([]),
    ok = yew_nif:insert(Filled, [p]),
    ok = yew_nif:create_index(Filled, [p], []),
    [ok = yew_nif:insert(Filled, [K, p]) || K <- lists:seq(N, 1, -1)],
    {127, N, B1} = index_of(Built),
    {127, N, B2} = index_of(Filled),
    %% Same hash, same buckets.
    ?assertEqual([{I, lists:sort(Ks)} || {I, Ks} <- B1], [{I, lists:sort(Ks)} || {I, Ks} <- B2]),
    Chains = fun(B) -> [[list_to_integer(K) || K <- Ks] || {_, Ks} <- B, length(Ks) > 1] end,
    ?assertNotEqual([], Chains(B1)),
    ?assertEqual([lists:reverse(lists:sort(C)) || C <- Chains(B1)], Chains(B1)),
    ?assertEqual([lists:sort(C) || C <- Chains(B2)], Chains(B2)),
    check_buckets(Built, lists:seq(1, N)).

%% The index lines end in a plain newline and are indented with their node:
%% the header by the node's indentation, the buckets by two more.
hash_lines_raw_test() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [p]),
    ok = yew_nif:insert(R, [q, p]),
    ok = yew_nif:create_index(R, [q, p], []),
    ok = yew_nif:insert(R, [k, q, p]),
    File = yew_dump:file("raw"),
    ok = yew_nif:dbg_print(R, File),
    {ok, Bin} = file:read_file(File),
    ok = file:delete(File),
    ?assertEqual(match, re:run(Bin, "\n\r      meta: flags: 0x00000000 num: 1\n\r"
                                    "     HASH INDEX table_size=127 items=1\n"
                                    "       \\d+: k\n"
                                    "       k <", [{capture, none}])).
