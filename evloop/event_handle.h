/* The event flag that makes an event wait on a Windows handle: the event's descriptor is the
 * HANDLE value, its flags are EV_READ|EV_HANDLE (plus EV_PERSIST to stay), and it is added
 * without time-out. The handle is reported readable at every dispatch in which it is
 * signalled. Plain C, since libevent itself includes it. */
#ifndef EVLOOP_EVENT_HANDLE_H_
#define EVLOOP_EVENT_HANDLE_H_

#include <event2/event.h>

/* 0x40 is EV_FINALIZE since libevent 2.1, which bufferevents set on their socket events;
 * 0x100 is free, and ev_events (a short) still holds it. */
#define EV_HANDLE 0x100

#define EVLOOP_EV_LIBRARY_FLAGS \
  (EV_TIMEOUT | EV_READ | EV_WRITE | EV_SIGNAL | EV_PERSIST | EV_ET | EV_FINALIZE | EV_CLOSED)

#ifdef __cplusplus
static_assert((EV_HANDLE & EVLOOP_EV_LIBRARY_FLAGS) == 0, "EV_HANDLE collides with an EV_ flag");
static_assert(EV_HANDLE <= 0x7FFF, "EV_HANDLE does not fit in ev_events");
#else
_Static_assert((EV_HANDLE & EVLOOP_EV_LIBRARY_FLAGS) == 0, "EV_HANDLE collides with an EV_ flag");
_Static_assert(EV_HANDLE <= 0x7FFF, "EV_HANDLE does not fit in ev_events");
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* How many event objects the base's wait backend has made so far: it makes one per slot
 * record the first time the record serves a socket and keeps it for every later one.
 * -1 when the base runs another backend. */
int evloop_wait_events_made(struct event_base *base);
#ifdef __cplusplus
}
#endif

#endif
