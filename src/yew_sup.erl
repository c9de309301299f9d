%% @doc The top supervisor of the yew application. Its children are the
%% mirrors of `yew_mnesia': those the application's environment names
%% (`{mirrors, [Name | {Name, StoreOpts}]}'), started with it, and those
%% `yew_mnesia:mirror/2' adds and `yew_mnesia:stop_mirror/1' removes while
%% it runs.
%% @private
-module(yew_sup).
-behaviour(supervisor).

-include("yew_mnesia.hrl").

-export([start_link/1, mirrors/1, init/1]).

%% @doc Starts the supervisor with a mirror of each table of Mirrors, as
%% `mirrors/1' returns them.
-spec start_link([{atom(), [yew_nif:option()]}]) -> {ok, pid()} | ignore | {error, term()}.
start_link(Mirrors) ->
    supervisor:start_link({local, ?MODULE}, ?MODULE, Mirrors).

%% @doc The tables and store options of the `mirrors' environment value:
%% a bare Name takes the options of `yew_mnesia:mirror/1'. Returns
%% `{error, {bad_mirrors, Entry}}' for the first entry that is neither, or
%% names a table a second time, and `{error, {bad_mirrors, Value}}' when
%% Value is not a list.
-spec mirrors(term()) -> {ok, [{atom(), [yew_nif:option()]}]} | {error, {bad_mirrors, term()}}.
mirrors(Value) when is_list(Value) ->
    mirrors(Value, []);
mirrors(Value) ->
    {error, {bad_mirrors, Value}}.

mirrors([Name | Rest], Acc) when is_atom(Name) ->
    mirrors([{Name, ?MIRROR_STORE_OPTS} | Rest], Acc);
mirrors([{Name, Opts} = Entry | Rest], Acc) when is_atom(Name), is_list(Opts) ->
    case lists:keymember(Name, 1, Acc) of
        false -> mirrors(Rest, [Entry | Acc]);
        true -> {error, {bad_mirrors, Name}}
    end;
mirrors([], Acc) ->
    {ok, lists:reverse(Acc)};
mirrors([Entry | _], _) ->
    {error, {bad_mirrors, Entry}};
mirrors(Tail, _) ->
    {error, {bad_mirrors, Tail}}.

%% A mirror started here returns at once and waits, in its own process, for
%% mnesia and its table.
-spec init([{atom(), [yew_nif:option()]}]) -> {ok, {supervisor:sup_flags(), [supervisor:child_spec()]}}.
init(Mirrors) ->
    {ok, {#{strategy => one_for_one, intensity => 10, period => 10},
          [yew_mnesia_mirror:child_spec(Name, Opts) || {Name, Opts} <- Mirrors]}}.
