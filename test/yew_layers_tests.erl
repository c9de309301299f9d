%% The native code's layers run downward: a file includes only files of its
%% own folder or of a folder below it, calls only functions (and uses only
%% data) defined there, and no files include or call one another in a loop.
%% Includes are read from the sources beside this test's own source file,
%% calls from the symbols of the library's object files (nm).
-module(yew_layers_tests).
-include_lib("eunit/include/eunit.hrl").

%% Top first. c_src/test holds tools built outside the library.
-define(LAYERS, ["yew", "node", "children", "index", "store", "alloc"]).

includes_run_downward_test() ->
    Bad = [{File, Included} || {File, Includes} <- sources(), Included <- Includes,
                               not downward(folder(File), folder(Included))],
    ?assertEqual([], Bad).

no_include_loops_test() ->
    Graph = maps:from_list(sources()),
    ?assertEqual([], [Loop || File <- maps:keys(Graph), Loop <- [loop_from(File, Graph)], Loop =/= none]).

calls_run_downward_test() ->
    {Uses, _} = symbol_graph(),
    ?assertEqual([], [{From, To, Symbol} || {From, To, Symbol} <- Uses, not downward(folder(From), folder(To))]).

no_call_loops_test() ->
    {_, Graph} = symbol_graph(),
    ?assertEqual([], [Loop || File <- maps:keys(Graph), Loop <- [loop_from(File, Graph)], Loop =/= none]).

%% ---------------------------------------------------------------------------

%% The library's object files, as the plain build leaves them: for each use
%% of a symbol that exactly one other object defines, {From, To, Symbol}
%% (files as c_src paths), and the graph of those uses.
symbol_graph() ->
    Dir = filename:join(root(), "_build/cmake/CMakeFiles/yew_nif.dir"),
    Src = filename:join(root(), "c_src"),
    %% An object whose source is gone (a file moved) is left over from an
    %% earlier build, not part of the library.
    Objects = [O || Layer <- ?LAYERS, O <- filelib:wildcard(Layer ++ "/*.o", Dir),
                    filelib:is_regular(filename:join(Src, source_of(O)))],
    ?assert(length(Objects) > 10),
    Symbols = [{source_of(O), nm(filename:join(Dir, O))} || O <- Objects],
    Definers = lists:foldl(fun({File, {Defined, _}}, Acc) ->
                               lists:foldl(fun(S, A) -> maps:update_with(S, fun(Fs) -> [File | Fs] end, [File], A) end,
                                           Acc, Defined)
                           end, #{}, Symbols),
    Uses = lists:usort([{File, To, S} || {File, {_, Used}} <- Symbols, S <- Used,
                                         [To] <- [maps:get(S, Definers, [])], To =/= File]),
    Graph = lists:foldl(fun({F, T, _}, G) -> maps:update_with(F, fun(Ts) -> lists:usort([T | Ts]) end, [T], G) end,
                        #{}, Uses),
    {Uses, Graph}.

%% "node/find.cpp.o" -> "node/find.cpp"
source_of(Object) -> filename:rootname(Object).

%% {Defined, Undefined} symbols of an object file, demangled.
nm(Object) ->
    Lines = string:split(os:cmd("nm -C " ++ Object), "\n", all),
    lists:foldl(fun(Line, {D, U}) ->
                    case string:lexemes(Line, " ") of
                        ["U" | Name] -> {D, [lists:flatten(lists:join(" ", Name)) | U]};
                        [_, Kind | Name] when Kind =:= "T"; Kind =:= "D"; Kind =:= "B"; Kind =:= "R" ->
                            {[lists:flatten(lists:join(" ", Name)) | D], U};
                        _ -> {D, U}
                    end
                end, {[], []}, Lines).

root() ->
    Source = proplists:get_value(source, ?MODULE:module_info(compile)),
    filename:dirname(filename:dirname(Source)).

%% [{File, [IncludedFile]}], paths relative to c_src, for every library file.
sources() ->
    Src = filename:join(root(), "c_src"),
    Files = [F || Layer <- ?LAYERS, F <- filelib:wildcard(Layer ++ "/*.{h,cpp}", Src)],
    ?assert(length(Files) > 10),
    [{F, local_includes(Src, F)} || F <- Files].

local_includes(Src, File) ->
    {ok, Text} = file:read_file(filename:join(Src, File)),
    Dir = filename:dirname(File),
    [normalise(filename:join(Dir, Name))
     || Line <- binary:split(Text, <<"\n">>, [global]),
        {match, [Name]} <- [re:run(Line, "^\\s*#\\s*include\\s+\"([^\"]+)\"", [{capture, all_but_first, list}])]].

%% "node/../store/store.h" -> "store/store.h"
normalise(Path) ->
    filename:join(lists:reverse(lists:foldl(fun("..", [_ | Acc]) -> Acc;
                                               (".", Acc) -> Acc;
                                               (Name, Acc) -> [Name | Acc]
                                            end, [], filename:split(Path)))).

folder(File) -> hd(filename:split(File)).

rank(Folder) ->
    case lists:member(Folder, ?LAYERS) of
        true -> length(?LAYERS) - length(lists:takewhile(fun(L) -> L =/= Folder end, ?LAYERS));
        false -> error({unknown_layer, Folder})
    end.

downward(From, To) -> rank(To) =< rank(From).

%% The first include loop through File, as a list of files, or none.
loop_from(File, Graph) -> loop_from(File, File, Graph, [], #{}).

loop_from(Start, At, Graph, Path, Seen) ->
    Next = maps:get(At, Graph, []),
    case lists:member(Start, Next) of
        true -> lists:reverse([Start, At | Path]);
        false ->
            search([N || N <- Next, not maps:is_key(N, Seen)], Start, Graph, [At | Path],
                   maps:put(At, true, Seen))
    end.

search([], _, _, _, _) -> none;
search([N | Ns], Start, Graph, Path, Seen) ->
    case loop_from(Start, N, Graph, Path, Seen) of
        none -> search(Ns, Start, Graph, Path, maps:put(N, true, Seen));
        Loop -> Loop
    end.
