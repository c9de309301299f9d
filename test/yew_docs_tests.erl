%% Runs every example of the documentation of yew_nif, yew and yew_snmp, of
%% the overview page and of the README, against the real library,
%% so that the documented results stay true. Each example starts from a fresh
%% fixture store bound to R (and a cursor on its top node bound to C), unless
%% the example binds those names itself.
-module(yew_docs_tests).
-include_lib("eunit/include/eunit.hrl").

examples_test_() ->
    [module_examples(yew_nif, fun fixture/0) ++
         [{"README", fun() -> run(fun fixture/0, Text) end} || Text <- readme_examples()],
     [{"overview.edoc", fun() -> run(fun fixture/0, Text) end} || Text <- overview_examples()],
     module_examples(yew, fun users_fixture/0),
     module_examples(yew_snmp, fun fixture/0)].

module_examples(Module, Fixture) ->
    Examples = yew_test_lib:doc_examples(Module),
    [{atom_to_list(Module) ++ ": every function has an example",
      fun() -> every_function_has_one(Module, Examples) end} |
     [{atom_to_list(Module) ++ ":" ++ Label, fun() -> run(Fixture, Text) end}
      || {Label, Text} <- Examples]].

%% An example is labelled with the function whose type declaration follows
%% it; every exported function has one (those of yew_nif are its function
%% list).
every_function_has_one(Module, Examples) ->
    Labels = [lists:flatten(io_lib:format("~s/~p", [F, A]))
              || {F, A} <- Module:module_info(exports), F =/= module_info],
    FunctionsWithoutExample = Labels -- [Label || {Label, _} <- Examples],
    ?assertEqual([], FunctionsWithoutExample).

%% Fixture the examples share: an interface with an mtu, and a table under a
%% parent kept in snmp order.
fixture() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [eth0], #{}),
    ok = yew_nif:insert(R, [mtu, eth0], 1500),
    ok = yew_nif:insert(R, [ifTable]),
    ok = yew_nif:set_meta(R, [ifTable], snmp, sort_order),
    [ok = yew_nif:insert(R, [{K}, ifTable], V)
     || {K, V} <- [{<<"eth10">>, 3}, {<<"lo">>, 1}, {<<"eth0">>, 2}]],
    R.

%% The examples of the yew module: a node users with two children that
%% have values and one that has none.
users_fixture() ->
    R = yew_nif:new([]),
    ok = yew_nif:insert(R, [users]),
    ok = yew_nif:insert(R, [alice, users], 31),
    ok = yew_nif:insert(R, [bob, users], 17),
    ok = yew_nif:insert(R, [carol, users]),
    R.

run(Fixture, Text) ->
    R = Fixture(),
    B0 = erl_eval:new_bindings(),
    B1 = bind_unless_bound(Text, 'R', R, B0),
    B2 = bind_unless_bound(Text, 'C', yew_nif:cursor(R), B1),
    {ok, Tokens, _} = erl_scan:string(Text),
    {ok, Exprs} = erl_parse:parse_exprs(Tokens),
    {value, _, _} = erl_eval:exprs(Exprs, B2),
    ok.

bind_unless_bound(Text, Name, Value, Bindings) ->
    case re:run(Text, "(^|[^A-Za-z0-9_])" ++ atom_to_list(Name) ++ " = ") of
        nomatch -> erl_eval:add_binding(Name, Value, Bindings);
        _ -> Bindings
    end.

%% A file at the top of the source tree.
top_file(Name) ->
    Source = proplists:get_value(source, yew_nif:module_info(compile)),
    filename:join(filename:dirname(filename:dirname(Source)), Name).

%% The examples of the overview page of make docs (it has at least one).
overview_examples() ->
    [_ | _] = Examples = [Text || {_, Text} <- yew_test_lib:overview_examples(top_file("overview.edoc"))],
    Examples.

%% The Erlang blocks of the README, beside the source directory.
readme_examples() ->
    {ok, Bin} = file:read_file(top_file("README.md")),
    readme_blocks(string:split(binary_to_list(Bin), "\n", all), none, []).

readme_blocks([], _, Acc) ->
    lists:reverse(Acc);
readme_blocks(["```erlang" | T], none, Acc) ->
    readme_blocks(T, [], Acc);
readme_blocks(["```" | T], Block, Acc) when is_list(Block) ->
    Text = lists:flatten(lists:join("\n", lists:reverse(Block))),
    readme_blocks(T, none, [Text | Acc]);
readme_blocks([Line | T], Block, Acc) when is_list(Block) ->
    readme_blocks(T, [Line | Block], Acc);
readme_blocks([_ | T], none, Acc) ->
    readme_blocks(T, none, Acc).
