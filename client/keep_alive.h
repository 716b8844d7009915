// The adb keep-alive of a running connection, made on the connection worker's own event
// loop without blocking it: "host:transport:<serial>" (or "host:transport-any" without a
// serial), then "jdwp", each status read, within a limit. Its result is not used; the packet
// relay on the same loop goes on whatever the adb server does.
#pragma once

#include "support/basic_types.h"

struct event_base;
struct KeepAlive;

// The whole exchange ends within this limit.
const u32 kKeepAliveLimitMs = 15000;

// Starts one exchange with the adb server at 127.0.0.1:port. It frees itself when it ends;
// KeepAliveDone tells whether it has. NULL when it could not start.
KeepAlive* KeepAliveStart(event_base* base, u16 port, const char* serial, u32 limitMs);
bool KeepAliveDone(const KeepAlive* request);
// The number of exchanges that reached the jdwp status (any answer); for the tests.
u32 KeepAliveAnswered();
// Ends an exchange under way (NULL allowed); nothing of it stays on the loop.
void KeepAliveFree(KeepAlive* request);
