%% Stores saved to files and loaded back: round trips of random trees, the
%% errors of files that are missing, foreign, later, cut short or changed,
%% loads into a subtree, and a loader fed thousands of damaged files.
-module(yew_files_tests).

-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([prop_round_trip/1, round_trip/3]).

-define(ORDERS, [term, none, snmp, snmp_implied]).

%% ---------------------------------------------------------------------------
%% Fixtures

dir() ->
    Root = case os:getenv("TMPDIR") of false -> "/tmp"; D -> D end,
    Dir = filename:join(Root, "yew_files_" ++ os:getpid() ++ "_" ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = file:make_dir(Dir),
    Dir.

clean(Dir) ->
    {ok, Fs} = file:list_dir_all(Dir),
    [ok = file:delete(filename:join(Dir, F)) || F <- Fs],
    ok = file:del_dir(Dir).

in_dir(F) ->
    Dir = dir(),
    try F(Dir) after clean(Dir) end.

%% A store of every feature: a default term and nodes that hold it, every
%% order, an index, keys and values of many kinds, a record longer than a
%% block, and enough nodes for several blocks.
sample(Opts) ->
    R = yew_nif:new([{default_term, {dflt, 1}} | Opts]),
    ok = yew_nif:insert(R, [cfg], #{a => 1}),
    ok = yew_nif:insert(R, [plain, cfg]),        % holds the default term
    [begin
         ok = yew_nif:insert(R, [O]),
         ok = yew_nif:set_meta(R, [O], O, sort_order),
         [ok = yew_nif:insert(R, [{K}, O], K * 2) || K <- lists:seq(1, 40)]
     end || O <- ?ORDERS],
    ok = yew_nif:create_index(R, [term], []),
    %% Keys equal by value, side by side under a sorted order.
    ok = yew_nif:insert(R, [equal]),
    ok = yew_nif:set_meta(R, [equal], none, sort_order),
    [ok = yew_nif:insert(R, [K, equal], K) || K <- [1.0, 2, 1, 2.0]],
    ok = yew_nif:set_meta(R, [equal], term, sort_order),
    ok = yew_nif:insert(R, [big], list_to_binary(lists:duplicate(70000, $x))),
    ok = yew_nif:insert(R, [many]),
    [ok = yew_nif:insert(R, [K, many], [K]) || K <- lists:seq(1, 3000)],
    R.

save_sample(Dir, Name) ->
    File = filename:join(Dir, Name),
    ok = yew_nif:save(sample([]), File),
    File.

meta_of(R, Path) ->
    [{P, yew_nif:get_meta(R, P, sort_order)} || P <- node_paths(R, Path)].

node_paths(R, Path) ->
    [Path | [P || K <- yew_nif:children(R, Path), P <- node_paths(R, [K | Path])]].

is_error(R) ->
    case R of
        {error, not_a_yew_file} -> true;
        {error, truncated} -> true;
        {error, {unsupported_version, V}} -> is_integer(V) andalso V > 1;
        {error, {bad_checksum, Off}} -> is_integer(Off) andalso Off >= 0;
        _ -> false
    end.

%% ---------------------------------------------------------------------------
%% Round trips

sample_round_trip_test() ->
    in_dir(fun(Dir) ->
        R = sample([{auto_index, 32}, {auto_gc, false}]),
        File = filename:join(Dir, "s"),
        ok = yew_nif:save(R, File),
        {ok, L} = yew_nif:load(File),
        ?assertEqual(yew_nif:to_term(R), yew_nif:to_term(L)),
        %% Nodes and term words as they were (blocks may differ: a meta
        %% record left from a change of order is not made again).
        Words = fun(S) -> {Nodes, Size, Deleted, _Blocks} = yew_test_lib:counters(S), {Nodes, Size, Deleted} end,
        ?assertEqual(Words(R), Words(L)),
        [?assertEqual(proplists:get_value(K, yew_nif:info(R)), proplists:get_value(K, yew_nif:info(L)))
         || K <- [auto_index, allocator, default_term]],
        ?assertEqual(meta_of(R, []), meta_of(L, [])),
        {ok, {dflt, 1}} = yew_nif:lookup(L, [plain, cfg]),
        %% Options of the caller win over the file's.
        {ok, H} = yew_nif:load(File, [{allocator, chunk}, {auto_index, 0}]),
        ?assertEqual({chunk, 0}, {proplists:get_value(allocator, yew_nif:info(H)),
                                  proplists:get_value(auto_index, yew_nif:info(H), 0)}),
        ?assertEqual(yew_nif:to_term(R), yew_nif:to_term(H)),
        %% The file is the only one left: no temporary beside it.
        ?assertEqual({ok, ["s"]}, file:list_dir(Dir))
    end).

%% An index comes back with its node: destroying it gives memory back.
index_round_trip_test() ->
    in_dir(fun(Dir) ->
        File = save_sample(Dir, "s"),
        {ok, L} = yew_nif:load(File),
        Before = yew_nif:memory(L),
        ok = yew_nif:destroy_index(L, [term]),
        ?assert(yew_nif:memory(L) < Before)
    end).

%% Random trees of keys and values of many kinds, in every order, some
%% nodes indexed, under every allocator, with and without a default term
%% and automatic indexes: the loaded store is the saved one, node by node.
round_trip_property_test_() ->
    {timeout, 120, fun() ->
        in_dir(fun(Dir) ->
            ?assert(proper:quickcheck(prop_round_trip(filename:join(Dir, "p")), [{numtests, 150}, quiet]))
        end)
    end}.

prop_round_trip(File) ->
    ?FORALL({Opts, Ops}, {store_options(), list(op())},
            begin
                Diff = round_trip(Opts, Ops, File),
                ?WHENFAIL(io:format("~p~n", [Diff]), Diff =:= [])
            end).

%% What differs between a store and its copies loaded from a file.
round_trip(Opts, Ops, File) ->
    R = yew_nif:new(Opts),
    [apply_op(R, Op) || Op <- Ops],
    ok = yew_nif:save(R, File),
    {ok, L} = yew_nif:load(File),
    {ok, Other} = yew_nif:load(File, [{allocator, heap}]),
    [{What, A, B} || {What, F} <- [{to_term, fun yew_nif:to_term/1}, {nodes, fun nodes/1},
                                   {meta, fun(S) -> meta_of(S, []) end}],
                     {A, B} <- [{F(R), F(L)}, {F(R), F(Other)}], A =/= B].

%% Nodes. (The words their terms take depend on how a term is built, not
%% on its value: a bitstring decoded takes other words than one made by
%% code.)
nodes(R) -> element(1, yew_test_lib:counters(R)).

store_options() ->
    ?LET({A, I, D}, {oneof([default, heap, chunk]), oneof([0, 32]), oneof([none, {d}, 7])},
         [{allocator, A}, {auto_index, I}] ++ [{default_term, D} || D =/= none]).

op() ->
    frequency([{10, {insert, path(), value()}},
               {3, {insert_novalue, path()}},
               {3, {fill, path(), choose(20, 80)}},
               {2, {set_meta, path(), oneof(?ORDERS)}},
               {1, {create_index, path()}},
               {1, {delete, path()}}]).

path() -> ?LET(N, choose(1, 3), vector(N, key())).

key() ->
    oneof([atom(), big_int(), choose(-3, 3), float(), 1.0, 0.0, -0.0, binary(), bitstring(),
           {big_int(), binary()}, {choose(1, 3)}, list(choose(0, 3)), term_kind()]).

big_int() -> oneof([integer(), choose(-(1 bsl 70), 1 bsl 70), 1 bsl 64, -(1 bsl 63), 255, 256, (1 bsl 31)]).

%% References, pids, funs, maps and nested terms.
term_kind() ->
    oneof([exactly(make_ref()), exactly(self()), exactly(fun lists:reverse/1), exactly(fun() -> ok end),
           exactly(#{a => 1, {b} => [2.5]}), exactly({[<<1:7>>], "é", 'ατομο'}),
           exactly(list_to_tuple(lists:seq(1, 300))), exactly(lists:seq(1, 1000))]).

value() -> oneof([key(), term_kind(), exactly(binary:copy(<<"v">>, 200))]).

apply_op(R, {insert, P, V}) -> grow(R, P), yew_nif:set(R, P, V);
apply_op(R, {insert_novalue, P}) -> grow(R, P);
apply_op(R, {fill, P, N}) -> grow(R, P), [yew_nif:insert(R, [K | P], K) || K <- lists:seq(N, 1, -1)];
apply_op(R, {set_meta, P, O}) -> yew_nif:set_meta(R, P, O, sort_order);
apply_op(R, {create_index, P}) -> yew_nif:create_index(R, P, []);
apply_op(R, {delete, P}) -> yew_nif:delete(R, P).

grow(R, P) -> yew_nif:insertr(R, P).

%% Through a cursor: the subtree at its node, whose key becomes root.
cursor_target_test() ->
    in_dir(fun(Dir) ->
        R = sample([]),
        C = yew_nif:cursor(R),
        ok = yew_nif:cursor_path(C, [snmp]),
        File = filename:join(Dir, "c"),
        ok = yew_nif:save(C, File),
        {ok, L} = yew_nif:load(File),
        {snmp, [], Kids, V} = yew_nif:to_term(R, [snmp]),
        ?assertEqual({root, [], Kids, V}, yew_nif:to_term(L)),
        ?assertEqual(snmp, yew_nif:get_meta(L, [], sort_order)),
        yew_test_lib:invalidate(R, C, [cfg]),
        ?assertEqual(not_found, yew_nif:save(C, File))
    end).

%% File names in every form file:open/2 takes.
file_name_forms_test() ->
    in_dir(fun(Dir) ->
        R = sample([]),
        Forms = [filename:join(Dir, "a"), list_to_binary(filename:join(Dir, "b")),
                 [Dir, "/", c, ["d"]], list_to_atom(filename:join(Dir, "e"))],
        [begin
             ok = yew_nif:save(R, F),
             {ok, L} = yew_nif:load(F),
             ?assertEqual(yew_nif:to_term(R), yew_nif:to_term(L))
         end || F <- Forms],
        ?assertEqual({ok, ["a", "b", "cd", "e"]}, sort(file:list_dir(Dir))),
        [?assertError(badarg, yew_nif:save(R, Bad)) || Bad <- [[], "a\0b", 42, [-1]]],
        [?assertError(badarg, yew_nif:save(R, filename:join(Dir, "x"), Bad)) || Bad <- [[{sync, 1}], x, [sync]]],
        [?assertError(badarg, yew_nif:load(filename:join(Dir, "a"), Bad))
         || Bad <- [[{allocator, foo}], [{into, x, [a]}], [{into, R, x}], [{safe, 1}], [bad]]]
    end).

sort({ok, L}) -> {ok, lists:sort(L)}.

%% Saving over a file replaces it whole.
save_replaces_test() ->
    in_dir(fun(Dir) ->
        File = filename:join(Dir, "f"),
        ok = file:write_file(File, <<"old">>),
        R = yew_nif:new([]),
        ok = yew_nif:insert(R, [a], 1),
        ok = yew_nif:save(R, File, [{sync, false}]),
        {ok, L} = yew_nif:load(File),
        ?assertEqual({ok, 1}, yew_nif:lookup(L, [a])),
        ?assertEqual({error, enoent}, yew_nif:save(R, filename:join([Dir, "no", "f"]))),
        ?assertEqual({ok, ["f"]}, file:list_dir(Dir))
    end).

%% A runtime killed while it saves leaves the file it had, or the new one,
%% whole: here one that saves again and again, killed at some moment
%% after its first save.
killed_while_saving_test_() ->
    {timeout, 60, fun() ->
        in_dir(fun(Dir) ->
            File = filename:join(Dir, "k"),
            Ebin = filename:dirname(code:which(yew_nif)),
            Script = lists:flatten(io_lib:format(
                "R = yew_nif:new([{auto_index, 32}]), "
                "[ok = yew_nif:insert(R, [K], K) || K <- lists:seq(1, 200000)], "
                "ok = yew_nif:save(R, ~p), io:format(\"~~s~~n\", [os:getpid()]), "
                "(fun L(N) -> ok = yew_nif:set(R, [1], N), ok = yew_nif:save(R, ~p), L(N + 1) end)(1).",
                [File, File])),
            Port = open_port({spawn, "erl -noshell -pa " ++ Ebin ++ " -eval '" ++ Script ++ "'"},
                             [{line, 100}, exit_status]),
            Pid = receive {Port, {data, {eol, P}}} -> P after 30000 -> error(no_first_save) end,
            timer:sleep(100 + rand:uniform(400)),
            _ = os:cmd("kill -9 " ++ Pid),
            receive {Port, {exit_status, _}} -> ok after 10000 -> error(not_killed) end,
            {ok, L} = yew_nif:load(File),
            ?assertEqual(200000, yew_nif:num_children(L, [])),
            ?assertEqual({ok, 200000}, yew_nif:lookup(L, [200000]))
        end)
    end}.

%% A save is one snapshot: writers that keep two values equal in every
%% batch never show them apart in a file.
snapshot_test() ->
    in_dir(fun(Dir) ->
        R = yew_nif:new([]),
        [ok = yew_nif:insert(R, [K], 0) || K <- lists:seq(1, 2000)],
        Stop = make_ref(),
        Self = self(),
        W = spawn_link(fun() -> writer(R, 1, Stop, Self) end),
        File = filename:join(Dir, "snap"),
        Seen = [begin
                    ok = yew_nif:save(R, File, [{sync, false}]),
                    {ok, L} = yew_nif:load(File),
                    lists:usort([V || {_, [], [], V} <- element(3, yew_nif:to_term(L))])
                end || _ <- lists:seq(1, 20)],
        W ! Stop,
        receive {Stop, done} -> ok end,
        ?assertEqual([], [S || S <- Seen, length(S) =/= 1])
    end).

writer(R, N, Stop, Parent) ->
    receive
        Stop -> Parent ! {Stop, done}
    after 0 ->
        _ = yew_nif:batch(R, [{set, [K], N} || K <- lists:seq(1, 2000)]),
        writer(R, N + 1, Stop, Parent)
    end.

%% ---------------------------------------------------------------------------
%% Loading into a subtree

into_test() ->
    in_dir(fun(Dir) ->
        File = save_sample(Dir, "s"),
        R = yew_nif:new([{auto_index, 32}]),
        ok = yew_nif:insert(R, [at]),
        ok = yew_nif:set_meta(R, [at], none, sort_order),
        ok = yew_nif:load(File, [{into, R, [copy, at]}]),
        {root, [], Kids, _} = yew_nif:to_term(sample([])),
        ?assertMatch({copy, [], Kids, {dflt, 1}}, yew_nif:to_term(R, [copy, at])),
        ?assertEqual(snmp, yew_nif:get_meta(R, [snmp, copy, at], sort_order)),
        %% The target store keeps its own options.
        ?assertEqual(undefined, proplists:get_value(default_term, yew_nif:info(R))),
        Before = yew_test_lib:snapshot(R),
        ?assertEqual({error, exists}, yew_nif:load(File, [{into, R, [copy, at]}])),
        ?assertEqual({error, not_found}, yew_nif:load(File, [{into, R, [x, missing]}])),
        %% A damaged file leaves nothing behind.
        {ok, B} = file:read_file(File),
        Bad = filename:join(Dir, "bad"),
        ok = file:write_file(Bad, binary:part(B, 0, byte_size(B) - 1)),
        ?assertEqual({error, truncated}, yew_nif:load(Bad, [{into, R, [other, at]}])),
        ?assertEqual(Before, yew_test_lib:snapshot(R)),
        %% Through a cursor: the path starts at its node.
        C = yew_nif:cursor(R),
        ok = yew_nif:cursor_path(C, [at]),
        ok = yew_nif:load(File, [{into, C, [second]}]),
        ?assertEqual([copy, second], yew_nif:children(R, [at])),
        yew_test_lib:assert_unlocked(R)
    end).

%% ---------------------------------------------------------------------------
%% Errors

errors_test() ->
    in_dir(fun(Dir) ->
        File = save_sample(Dir, "s"),
        {ok, B} = file:read_file(File),
        Size = byte_size(B),
        W = fun(Name, Bin) -> P = filename:join(Dir, Name), ok = file:write_file(P, Bin), P end,
        Flip = fun(Off) -> <<H:Off/binary, X, T/binary>> = B, <<H/binary, (X bxor 16#10), T/binary>> end,
        <<Magic:8/binary, _:32, Rest/binary>> = B,
        Cases = [{filename:join(Dir, "missing"), {error, enoent}},
                 {Dir, {error, eisdir}},
                 {W("text", <<"hello, world, this is no store">>), {error, not_a_yew_file}},
                 {W("empty", <<>>), {error, truncated}},
                 {W("later", <<Magic/binary, 7:32/little, Rest/binary>>), {error, {unsupported_version, 7}}},
                 {W("cut_header", binary:part(B, 0, 20)), {error, truncated}},
                 {W("cut_block", binary:part(B, 0, 1000)), {error, truncated}},
                 {W("cut_trailer", binary:part(B, 0, Size - 5)), {error, truncated}},
                 {W("flip_header", Flip(20)), {error, {bad_checksum, 0}}},
                 {W("flip_length", Flip(32)), {error, {bad_checksum, 32}}},
                 {W("flip_payload", Flip(50)), {error, {bad_checksum, 32}}},
                 {W("flip_count", Flip(Size - 8)), {error, {bad_checksum, Size - 24}}},
                 {W("extra", <<B/binary, 0>>), {error, {bad_checksum, Size}}}],
        [?assertEqual({F, Expected}, {F, yew_nif:load(F)}) || {F, Expected} <- Cases]
    end).

%% {safe, true} refuses atoms this runtime has not made; by default they
%% are made. The file comes from another runtime, where the atom was made.
safe_atoms_test_() ->
    {timeout, 60, fun() ->
        in_dir(fun(Dir) ->
            File = filename:join(Dir, "atoms"),
            Name = "yew_files_atom_" ++ integer_to_list(erlang:unique_integer([positive])),
            Ebin = filename:dirname(code:which(yew_nif)),
            Script = lists:flatten(io_lib:format(
                "R = yew_nif:new([]), ok = yew_nif:insert(R, [k], {list_to_atom(~p)}), "
                "ok = yew_nif:save(R, ~p), halt().", [Name, File])),
            _ = os:cmd("erl -noshell -pa " ++ Ebin ++ " -eval '" ++ Script ++ "'"),
            ?assertError(badarg, list_to_existing_atom(Name)),
            ?assertMatch({error, {unsafe_term, 32}}, yew_nif:load(File, [{safe, true}])),
            {ok, L} = yew_nif:load(File),
            ?assertEqual({ok, {list_to_atom(Name)}}, yew_nif:lookup(L, [k]))
        end)
    end}.

%% ---------------------------------------------------------------------------
%% Files made up here: a real file taken apart into its blocks, changed and
%% sealed again with checksums that hold, so that only the loader's reading
%% of the records can find what is wrong.

forged_files_test() ->
    in_dir(fun(Dir) ->
        R = yew_nif:new([]),
        ok = yew_nif:insert(R, [p]),
        [ok = yew_nif:insert(R, [K, p], 100 + K) || K <- lists:seq(1, 5)],
        File = filename:join(Dir, "f"),
        ok = yew_nif:save(R, File),
        {ok, Bin} = file:read_file(File),
        {Header, [Block], Count} = unseal(Bin),
        Leaf = fun(K) -> <<1, 0, 3, 131, 97, K, 3, 131, 97, (100 + K)>> end,
        Swapped = binary:replace(binary:replace(Block, Leaf(1), <<"x">>), Leaf(2), Leaf(1)),
        Load = fun(Blocks, N) ->
                   ok = file:write_file(File, seal(Header, Blocks, N)),
                   yew_nif:load(File)
               end,
        %% Sealed again unchanged, the file loads.
        {ok, Same} = Load([Block], Count),
        ?assertEqual(yew_nif:to_term(R), yew_nif:to_term(Same)),
        %% Children out of their order are sorted again.
        {ok, Sorted} = Load([binary:replace(Swapped, <<"x">>, Leaf(2))], Count),
        ?assertEqual(lists:seq(1, 5), yew_nif:children(Sorted, [p])),
        ?assertEqual(yew_nif:to_term(R), yew_nif:to_term(Sorted)),
        TrailerAt = byte_size(Bin) - 24,
        Cases = [{"unknown flag", [binary:replace(Block, Leaf(3), <<65, (binary:part(Leaf(3), 1, 9))/binary>>)], Count},
                 {"a child more than there are", [binary:replace(Block, <<0, 5, 4, 131, 119, 1, $p>>,
                                                                 <<0, 6, 4, 131, 119, 1, $p>>)], Count},
                 {"a child less", [binary:replace(Block, <<0, 5, 4, 131, 119, 1, $p>>,
                                                  <<0, 4, 4, 131, 119, 1, $p>>)], Count},
                 {"a term cut short", [binary:replace(Block, Leaf(4), <<1, 0, 3, 131, 97, 4, 2, 131, 97, 1>>)], Count},
                 {"another node count", [Block], Count + 1}],
        [?assertMatch({_, {error, {bad_checksum, Off}}} when Off =:= 32; Off =:= TrailerAt,
                      {What, Load(Blocks, N)})
         || {What, Blocks, N} <- Cases]
    end).

%% {Header, Payloads, NodeCount} of a file.
unseal(<<Header:32/binary, Rest/binary>>) -> unseal(Rest, Header, []).

unseal(<<0:32, _:64, Count:64/little, _:32>>, Header, Acc) -> {Header, lists:reverse(Acc), Count};
unseal(<<Len:32/little, _:64, Payload:Len/binary, Rest/binary>>, Header, Acc) -> unseal(Rest, Header, [Payload | Acc]).

%% The file of these payloads, every checksum computed afresh.
seal(Header, Payloads, Count) ->
    <<_:16/binary, Id:64/little, _:32, HeaderCrc:32/little>> = Header,
    Seal = fun(Payload, {Off, Whole, Acc}) ->
                   Len = byte_size(Payload),
                   P = case Len of 0 -> 0; _ -> crc32c(Payload) end,
                   H = crc32c(<<Id:64/little, Off:64/little, Len:32/little, P:32/little>>),
                   BH = <<Len:32/little, P:32/little, H:32/little>>,
                   {Off + 12 + Len, crc32c(Whole, BH), [Acc, BH, Payload]}
           end,
    {_, Whole, Blocks} = lists:foldl(Seal, {32, HeaderCrc, []}, Payloads ++ [<<>>]),
    CountBin = <<Count:64/little>>,
    iolist_to_binary([Header, Blocks, CountBin, <<(crc32c(Whole, CountBin)):32/little>>]).

%% CRC-32C, bit by bit.
crc32c(Bin) -> crc32c(0, Bin).
crc32c(Crc, Bin) -> crc32c_bytes(Crc bxor 16#FFFFFFFF, Bin) bxor 16#FFFFFFFF.

crc32c_bytes(C, <<B, Rest/binary>>) -> crc32c_bytes(crc32c_bits(C bxor B, 8), Rest);
crc32c_bytes(C, <<>>) -> C.

crc32c_bits(C, 0) -> C;
crc32c_bits(C, N) when C band 1 =:= 1 -> crc32c_bits((C bsr 1) bxor 16#82F63B78, N - 1);
crc32c_bits(C, N) -> crc32c_bits(C bsr 1, N - 1).

%% ---------------------------------------------------------------------------
%% The loader against damaged files: bits flipped, bytes cut, inserted and
%% spliced between two real files. Every variant gives one of the
%% documented errors, or (where the damage happens to rebuild the file) the
%% store; none crashes or leaves a store half made.
loader_fuzz_test_() ->
    {timeout, 120, fun() ->
        in_dir(fun(Dir) ->
            A = save_sample(Dir, "a"),
            R = yew_nif:new([{allocator, heap}]),
            [ok = yew_nif:insert(R, [I], {I, <<I:64>>}) || I <- lists:seq(1, 300)],
            Bf = filename:join(Dir, "b"),
            ok = yew_nif:save(R, Bf),
            {ok, BinA} = file:read_file(A),
            {ok, BinB} = file:read_file(Bf),
            Originals = [BinA, BinB],
            rand:seed(exsss, {24, 7, 1}),
            V = filename:join(Dir, "v"),
            Bad = [{Kind, Off} || N <- lists:seq(1, 3000),
                                  {Kind, Off, Bin} <- [variant(N, BinA, BinB)],
                                  not fuzz_ok(V, Bin, Originals)],
            ?assertEqual([], Bad)
        end)
    end}.

fuzz_ok(V, Bin, Originals) ->
    ok = file:write_file(V, Bin),
    case yew_nif:load(V) of
        {ok, S} -> lists:member(Bin, Originals) andalso yew_nif:is_root(S);
        Error -> is_error(Error)
    end.

variant(N, A, B) ->
    {Src, Other} = case N rem 2 of 0 -> {A, B}; 1 -> {B, A} end,
    Size = byte_size(Src),
    Off = rand:uniform(Size) - 1,
    case N rem 5 of
        0 -> %% one bit flipped
            <<H:Off/binary, X, T/binary>> = Src,
            {flip, Off, <<H/binary, (X bxor (1 bsl rand:uniform(8) - 1)), T/binary>>};
        1 -> {cut, Off, binary:part(Src, 0, Off)};
        2 -> %% a prefix of one file, the rest of the other
            O2 = min(Off, byte_size(Other)),
            {splice, Off, <<(binary:part(Src, 0, Off))/binary, (binary:part(Other, O2, byte_size(Other) - O2))/binary>>};
        3 -> %% a range of bytes taken out, or repeated
            Len = rand:uniform(min(64, Size - Off)),
            <<H:Off/binary, Mid:Len/binary, T/binary>> = Src,
            case rand:uniform(2) of
                1 -> {drop, Off, <<H/binary, T/binary>>};
                2 -> {repeat, Off, <<H/binary, Mid/binary, Mid/binary, T/binary>>}
            end;
        4 -> %% random bytes written over a range
            Len = min(rand:uniform(16), Size - Off),
            <<H:Off/binary, _:Len/binary, T/binary>> = Src,
            {overwrite, Off, <<H/binary, (rand:bytes(Len))/binary, T/binary>>}
    end.
