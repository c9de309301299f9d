%% Test helper: writes a store's dump with dbg_print/2 and reads it back into
%% terms. The reader is strict about the layout (section order, indentation,
%% line endings) and fails with a badmatch on anything it does not expect,
%% so every test that reads a dump also checks its format.
-module(yew_dump).
-export([dump/1, file/1, parse/1, node_by_key/2, addr/1]).

-type addr() :: non_neg_integer().
-type node_line() :: #{indent := pos_integer(), key := string(), addr := addr(),
                       next := addr(), prev := addr(), value := string() | none,
                       meta := addr() | none, children := addr() | none,
                       flags => non_neg_integer(), num => non_neg_integer(),
                       index => {non_neg_integer(), non_neg_integer(),
                                 [{non_neg_integer(), [string()]}]}}.
-type dump() :: #{info := string(), nodes := [node_line()],
                  index_table := none | [{addr(), addr(), [addr()]}],
                  cursors := none | [{integer(), integer(), [{string(), addr()}]}]}.
-export_type([dump/0, node_line/0]).

%% A fresh file name in the test's temporary directory.
-spec file(string()) -> string().
file(Tag) ->
    filename:join(os:getenv("TMPDIR", "/tmp"),
                  lists:flatten(io_lib:format("yew_~s.~s.~p.dump",
                                              [Tag, os:getpid(), erlang:unique_integer([positive])]))).

-spec dump(yew_nif:target()) -> dump().
dump(Target) ->
    File = file("dump"),
    ok = yew_nif:dbg_print(Target, File),
    {ok, Bin} = file:read_file(File),
    ok = file:delete(File),
    parse(Bin).

%% The node line whose key prints as Key (keys are compared as printed).
-spec node_by_key(dump(), term()) -> node_line().
node_by_key(#{nodes := Nodes}, Key) ->
    Text = lists:flatten(io_lib:format("~w", [Key])),
    [N] = [N || N = #{key := K} <- Nodes, K =:= Text],
    N.

-spec addr(string() | binary()) -> addr().
addr("0x" ++ Hex) -> list_to_integer(Hex, 16);
addr(Bin) when is_binary(Bin) -> addr(binary_to_list(Bin)).

%% Lines as {Text, Ending}: the dump's own lines end in "\n\r", the index
%% module's in a plain "\n".
lines(Bin) ->
    [First | Rest] = binary:split(Bin, <<"\n">>, [global]),
    endings(First, Rest).

endings(Last, []) ->
    <<>> = Last,  % nothing after the final line end
    [];
endings(Line, [<<"\r", Next/binary>> | Rest]) -> [{binary_to_list(Line), nr} | endings(Next, Rest)];
endings(Line, [Next | Rest]) -> [{binary_to_list(Line), n} | endings(Next, Rest)].

-spec parse(binary()) -> dump().
parse(Bin) ->
    [{"", nr}, {"INFO: " ++ Info, nr}, {"", nr}, {"TREE:", nr} | L1] = lines(Bin),
    {Nodes, [{"", nr} | L2]} = node_lines(L1, []),
    {Table, L3} = case L2 of
                      [{"INDEX TABLE:", nr} | T] -> table(T, []);
                      _ -> {none, L2}
                  end,
    {Cursors, []} = case L3 of
                        [{"CURSORS:", nr} | C] -> cursors(C, []);
                        _ -> {none, L3}
                    end,
    #{info => Info, nodes => Nodes, index_table => Table, cursors => Cursors}.

-define(A, "(0x[0-9a-f]+)").

node_lines([{Line, nr} | Rest] = All, Acc) ->
    case re:run(Line, "^( +)(.+?) <" ?A "> <" ?A "," ?A "> (value: (.+?) )?(meta: <" ?A "> )?"
                "(children: <" ?A ">)?$", [{capture, all, list}]) of
        nomatch ->
            {lists:reverse(Acc), All};
        {match, [_, Ind, Key, Addr, Next, Prev | Opt]} ->
            Get = fun(I) -> case lists:nth(I, Opt ++ lists:duplicate(6, "")) of
                                "" -> none;
                                V -> V
                            end end,
            Node = #{indent => length(Ind), key => Key, addr => addr(Addr), next => addr(Next),
                     prev => addr(Prev), value => Get(2),
                     meta => opt_addr(Get(4)), children => opt_addr(Get(6))},
            {Node1, Rest1} = meta(Node, Rest),
            node_lines(Rest1, [Node1 | Acc])
    end.

opt_addr(none) -> none;
opt_addr(A) -> addr(A).

meta(#{meta := none} = Node, Rest) ->
    {Node, Rest};
meta(#{indent := Ind} = Node, [{Line, nr} | Rest]) ->
    {match, [Sp, Flags, Num]} =
        re:run(Line, "^( +)meta: flags: 0x([0-9a-f]{8}) num: (\\d+)$", [{capture, all_but_first, list}]),
    Ind = length(Sp) - 1,
    Node1 = Node#{flags => list_to_integer(Flags, 16), num => list_to_integer(Num)},
    case Rest of
        [{Hash, n} | Rest1] ->
            {match, [Sp2, Size, Items]} =
                re:run(Hash, "^( *)HASH INDEX table_size=(\\d+) items=(\\d+)$",
                       [{capture, all_but_first, list}]),
            Ind = length(Sp2),
            {Buckets, Rest2} = buckets(Ind + 2, Rest1, []),
            {Node1#{index => {list_to_integer(Size), list_to_integer(Items), Buckets}}, Rest2};
        _ ->
            {Node1, Rest}
    end.

buckets(Ind, [{Line, n} | Rest] = All, Acc) ->
    case re:run(Line, "^( +)(\\d+): (.+)$", [{capture, all_but_first, list}]) of
        {match, [Sp, Idx, Keys]} ->
            Ind = length(Sp),
            buckets(Ind, Rest, [{list_to_integer(Idx), string:split(Keys, ", ", all)} | Acc]);
        nomatch ->
            {lists:reverse(Acc), All}
    end;
buckets(_, All, Acc) ->
    {lists:reverse(Acc), All}.

table([{"", nr} | Rest], Acc) ->
    {lists:reverse(Acc), Rest};
table([{Head, nr}, {M0, nr}, {M1, nr}, {M2, nr}, {M3, nr} | Rest], Acc) ->
    {match, [Addr, Next]} = re:run(Head, "^ index_table_node: <" ?A "> next: <" ?A ">$",
                                   [{capture, all_but_first, list}]),
    Slots = [begin
                 {match, [A]} = re:run(M, "^  meta\\[" ++ integer_to_list(I) ++ "\\]: <" ?A ">$",
                                       [{capture, all_but_first, list}]),
                 addr(A)
             end || {I, M} <- lists:enumerate(0, [M0, M1, M2, M3])],
    table(Rest, [{addr(Addr), addr(Next), Slots} | Acc]).

cursors([{"", nr} | Rest], Acc) ->
    {lists:reverse(Acc), Rest};
cursors([{Line, nr} | Rest], Acc) ->
    {match, [Depth, Set, Entries]} =
        re:run(Line, "^ depth:(-?\\d+) set:(-?\\d+) ((?:<.+?," ?A "> )*)$",
               [{capture, [1, 2, 3], list}]),
    {match, Es} = case Entries of
                      "" -> {match, []};
                      _ -> re:run(Entries, "<(.+?)," ?A "> ", [global, {capture, all_but_first, list}])
                  end,
    cursors(Rest, [{list_to_integer(Depth), list_to_integer(Set), [{K, addr(A)} || [K, A] <- Es]}
                   | Acc]).
