%% One record per tree node in a yew_mnesia table (an ordered_set).
%%
%% path is the node's key path from the top down (the reverse of a yew key
%% path), so that a parent sorts before its children and a node's subtree is
%% one range of the table. value is {value, Term} or undefined for a node
%% without a value; sort_order and indexed are the node's child order and
%% whether it has a hash index over its children.
-record(yew_node, {path :: [term()],
                   value :: {value, term()} | undefined,
                   sort_order = term :: yew_nif:sort_order(),
                   indexed = false :: boolean()}).

%% The store options of a mirror started without any: the chunk allocator,
%% and a hash index on every node with 32 children or more.
-define(MIRROR_STORE_OPTS, [{allocator, chunk}, {auto_index, 32}]).
