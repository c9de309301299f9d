%% @doc The yew application: a supervisor for the processes that keep yew
%% stores in step with mnesia tables (see `yew_mnesia'). The NIF module
%% `yew_nif' needs none of it and works without the application started.
%% @private
-module(yew_app).
-behaviour(application).

-export([start/2, stop/1]).

-spec start(application:start_type(), term()) -> {ok, pid()} | {error, term()}.
start(_Type, _Args) ->
    yew_sup:start_link().

-spec stop(term()) -> ok.
stop(_State) ->
    ok.
