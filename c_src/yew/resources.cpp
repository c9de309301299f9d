// The resource types, opened by the load callback.
#include "resources.h"

ErlNifResourceType* yew_root_type;
ErlNifResourceType* yew_cursor_type;
