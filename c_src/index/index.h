// Child index module interface and the "hash" module.
#pragma once

#include <erl_nif.h>

#include <cstddef>
#include <cstdio>

#include "../store/term.h"

struct node;
struct node_meta;

// Operation table of an index module. Every operation slot may be empty.
struct index_module {
    ERL_NIF_TERM name;
    void* (*create)(node_meta* meta, ERL_NIF_TERM argument);
    void (*destroy)(node_meta* meta);
    void (*insert)(node_meta* meta, node* next, node* child);
    void (*remove)(node_meta* meta, node* child);
    void (*reserved)();  // no operation of the library calls this slot
    node* (*lookup)(node_meta* meta, ERL_NIF_TERM key);
    void (*print)(FILE* out, node_meta* meta, int indent);
    size_t (*memory)(const node_meta* meta);  // bytes the index holds
};

index_module* hash_onload(ErlNifEnv* env);
uint32_t next_prime(uint32_t n);

