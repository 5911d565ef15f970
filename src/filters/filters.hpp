// The eight filters the mime table registers (host/module.cpp), each
// defined in this folder's file of its rule.
#pragma once

struct lua_State;

int b64(lua_State *L);
int unb64(lua_State *L);
int qp(lua_State *L);
int unqp(lua_State *L);
int wrp(lua_State *L);
int qpwrp(lua_State *L);
int eol(lua_State *L);
int dot(lua_State *L);
