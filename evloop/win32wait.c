/* libevent backend for Windows that waits on sockets and plain handles in one
 * WaitForMultipleObjects: each socket gets a WSAEVENT through WSAEventSelect, each handle
 * (an event flagged EV_HANDLE, see event_handle.h) is waited on as it is. Compiled into
 * libevent in place of win32select.c, so it uses libevent's internal headers. */
#include "event2/event-config.h"
#include "evconfig-private.h"

#ifdef _WIN32

#include <winsock2.h>
#include <windows.h>
#include <string.h>

#include "event2/event.h"
#include "event2/util.h"
#include "util-internal.h"
#include "event-internal.h"
#include "evmap-internal.h"
#include "evsignal-internal.h"
#include "mm-internal.h"
#include "time-internal.h"
#include "event_handle.h"

/* The tables are used from the loop's thread only and the wait runs without releasing a
 * base lock; a threaded build would need both. */
#ifndef EVENT__DISABLE_THREAD_SUPPORT
#error "win32wait needs libevent built without thread support"
#endif

/* The limit of WaitForMultipleObjects. */
#define kWaitSlots MAXIMUM_WAIT_OBJECTS

enum { kSlotHandle = 0, kSlotSocket = 1 };
enum { kWaitRead = 0, kWaitWrite = 1, kWaitBoth = 2 };
enum { kSignalsBroken = 1 };

/* FD_CONNECT beside FD_WRITE wakes the wait when a pending connect ends, also when it
 * fails, which FD_WRITE alone never reports. */
#define kMaskRead (FD_READ | FD_ACCEPT | FD_CLOSE)
#define kMaskWrite (FD_WRITE | FD_CONNECT)
#define kMaskBoth (kMaskRead | kMaskWrite)

/* Kept by libevent after each descriptor's map entry, zero at first. */
struct win32wait_fdinfo {
	ev_uint32_t slot_number; /* slot position + 1, 0 without a slot */
	ev_uint32_t closed_seen; /* a close was seen and not yet drained */
};

struct win32wait_entry {
	ev_uint32_t slot_kind;
	struct win32wait_fdinfo *fdinfo;
	ev_int32_t closed_pos;
	ev_int32_t write_pos;
	union {
		ev_uint32_t interest; /* socket slot */
		HANDLE handle;        /* handle slot */
	} u;
	SOCKET sock;
	/* Made the first time the record serves a socket and kept, also while it is spare or
	 * serves a handle, until dealloc: a socket whose interest comes and goes at every
	 * readiness then costs no event object made and closed each time. */
	WSAEVENT wsa_event;
};

struct win32wait_table {
	ev_uint32_t slot_count;
	struct win32wait_entry *slots[kWaitSlots];
	HANDLE wait_handles[kWaitSlots];
	ev_uint32_t closed_count;
	struct win32wait_entry *closed_list[kWaitSlots];
	fd_set write_set;
	struct win32wait_entry *write_entries[kWaitSlots];
	fd_set select_set;
	/* A failed non-blocking connect shows in select's exception set only. */
	fd_set except_set;
	/* WSAEVENTs made so far; each record keeps its own for every later socket. */
	ev_uint32_t events_made;
};

struct win32waitop {
	struct win32wait_table *wait_table;
	ev_uint32_t backend_flags;
};

_Static_assert(sizeof(struct win32wait_fdinfo) == 8, "the per-descriptor area is 8 bytes");
_Static_assert(FD_SETSIZE >= kWaitSlots, "an fd_set must hold every slot");

static void *win32wait_init(struct event_base *base);
static int win32wait_add(struct event_base *base, evutil_socket_t fd, short old, short events,
    void *fdinfo);
static int win32wait_del(struct event_base *base, evutil_socket_t fd, short old, short events,
    void *fdinfo);
static int win32wait_dispatch(struct event_base *base, struct timeval *tv);
static void win32wait_dealloc(struct event_base *base);

const struct eventop win32waitops = {
	"win32wait",
	win32wait_init,
	win32wait_add,
	win32wait_del,
	win32wait_dispatch,
	win32wait_dealloc,
	0, /* need_reinit */
	0, /* features */
	sizeof(struct win32wait_fdinfo),
};

static void
closed_append(struct win32wait_table *t, struct win32wait_entry *e)
{
	e->closed_pos = (ev_int32_t)t->closed_count;
	t->closed_list[t->closed_count++] = e;
}

static void
closed_remove(struct win32wait_table *t, struct win32wait_entry *e)
{
	ev_uint32_t pos, last;
	if (e->closed_pos < 0)
		return;
	pos = (ev_uint32_t)e->closed_pos;
	last = --t->closed_count;
	if (pos != last) {
		t->closed_list[pos] = t->closed_list[last];
		t->closed_list[pos]->closed_pos = (ev_int32_t)pos;
	}
	t->closed_list[last] = NULL;
	e->closed_pos = -1;
}

static void
write_append(struct win32wait_table *t, struct win32wait_entry *e)
{
	ev_uint32_t pos = t->write_set.fd_count++;
	t->write_set.fd_array[pos] = e->sock;
	t->write_entries[pos] = e;
	e->write_pos = (ev_int32_t)pos;
}

static void
write_remove(struct win32wait_table *t, struct win32wait_entry *e)
{
	ev_uint32_t pos, last;
	if (e->write_pos < 0)
		return;
	pos = (ev_uint32_t)e->write_pos;
	last = --t->write_set.fd_count;
	if (pos != last) {
		t->write_set.fd_array[pos] = t->write_set.fd_array[last];
		t->write_entries[pos] = t->write_entries[last];
		t->write_entries[pos]->write_pos = (ev_int32_t)pos;
	}
	t->write_set.fd_array[last] = INVALID_SOCKET;
	t->write_entries[last] = NULL;
	e->write_pos = -1;
}

/* The last live slot moves into the hole; the freed record becomes the spare after it. */
static void
free_slot(struct win32wait_table *t, struct win32wait_entry *e)
{
	ev_uint32_t pos = e->fdinfo->slot_number - 1;
	ev_uint32_t last = t->slot_count - 1;
	if (pos != last) {
		t->slots[pos] = t->slots[last];
		t->wait_handles[pos] = t->wait_handles[last];
		t->slots[pos]->fdinfo->slot_number = pos + 1;
		t->slots[last] = e;
	}
	t->wait_handles[last] = NULL;
	t->slot_count = last;
	e->fdinfo->slot_number = 0;
	e->fdinfo = NULL;
}

static struct win32wait_entry *
slot_of(struct win32wait_table *t, const struct win32wait_fdinfo *fi)
{
	return fi->slot_number ? t->slots[fi->slot_number - 1] : NULL;
}

/* After a reported FD_READ, Winsock may record the next one only after a recv (Wine does),
 * not when read interest returns: a reader that left data unread before dropping its
 * interest would never hear of it again. So a socket that is readable when read interest
 * returns joins the closed list, whose pass reports it without waiting and drops it once
 * Winsock shows nothing more. */
static void
report_waiting_input(struct win32wait_table *t, struct win32wait_entry *e)
{
	fd_set set;
	struct timeval zero = { 0, 0 };
	if (e->closed_pos >= 0)
		return;
	FD_ZERO(&set);
	FD_SET(e->sock, &set);
	if (select(0, &set, NULL, NULL, &zero) > 0)
		closed_append(t, e);
}

static int
win32wait_add_socket(struct win32wait_table *t, struct win32wait_fdinfo *fi, SOCKET s,
    int write)
{
	struct win32wait_entry *e;
	if (t->slot_count == kWaitSlots)
		return -1;
	e = t->slots[t->slot_count];
	e->slot_kind = kSlotSocket;
	e->fdinfo = fi;
	e->closed_pos = -1;
	e->write_pos = -1;
	e->sock = s;
	if (!e->wsa_event) {
		WSAEVENT ev = WSACreateEvent();
		if (ev == WSA_INVALID_EVENT)
			return -1;
		e->wsa_event = ev;
		t->events_made++;
	}
	/* A kept event may still be signalled from its last socket; the first wait then
	 * finds nothing in the enumeration, which also resets it. */
	if (WSAEventSelect(s, e->wsa_event, write ? kMaskWrite : kMaskRead) != 0)
		return -1;
	t->wait_handles[t->slot_count] = e->wsa_event;
	e->u.interest = write ? kWaitWrite : kWaitRead;
	if (write)
		write_append(t, e);
	else if (fi->closed_seen)
		closed_append(t, e);
	else
		report_waiting_input(t, e);
	fi->slot_number = t->slot_count + 1;
	t->slot_count++;
	return 0;
}

/* Deselects and frees the slot also when Winsock refuses (the socket was closed before its
 * events were deleted): libevent has dropped the interest anyway, and a slot left behind
 * would stay with the descriptor, whose value Winsock soon gives to a new socket. The
 * record keeps its event for the next socket. */
static int
full_removal(struct win32wait_table *t, struct win32wait_entry *e)
{
	int result = 0;
	if (WSAEventSelect(e->sock, NULL, 0) != 0)
		result = -1;
	free_slot(t, e);
	return result;
}

/* As with full_removal, the interest follows libevent's view even when Winsock refuses. */
static int
win32wait_del_socket(struct win32wait_table *t, struct win32wait_entry *e, int write)
{
	switch (e->u.interest) {
	case kWaitRead:
		if (write)
			return 0;
		closed_remove(t, e);
		return full_removal(t, e);
	case kWaitWrite:
		if (!write)
			return 0;
		write_remove(t, e);
		return full_removal(t, e);
	case kWaitBoth:
		if (write) {
			write_remove(t, e);
			e->u.interest = kWaitRead;
		} else {
			closed_remove(t, e);
			e->u.interest = kWaitWrite;
		}
		if (WSAEventSelect(e->sock, e->wsa_event, write ? kMaskRead : kMaskWrite) != 0)
			return -1;
		return 0;
	default:
		return -1;
	}
}

static int
add_handle(struct win32wait_table *t, struct win32wait_fdinfo *fi, evutil_socket_t fd)
{
	struct win32wait_entry *e = slot_of(t, fi);
	if (e)
		return e->slot_kind == kSlotHandle ? 0 : -1;
	if (t->slot_count == kWaitSlots)
		return -1;
	e = t->slots[t->slot_count];
	e->slot_kind = kSlotHandle;
	e->fdinfo = fi;
	e->closed_pos = -1;
	e->write_pos = -1;
	e->u.handle = (HANDLE)fd;
	t->wait_handles[t->slot_count] = e->u.handle;
	fi->slot_number = t->slot_count + 1;
	t->slot_count++;
	return 0;
}

static int
win32wait_add(struct event_base *base, evutil_socket_t fd, short old, short events,
    void *fdinfo)
{
	struct win32waitop *op = base->evbase;
	struct win32wait_table *t = op->wait_table;
	struct win32wait_fdinfo *fi = fdinfo;
	struct win32wait_entry *e;
	int made_slot = 0;
	(void)old;

	if ((events & EV_SIGNAL) && (op->backend_flags & kSignalsBroken))
		return -1;
	if (!(events & (EV_READ | EV_WRITE)))
		return 0;
	if ((events & EV_READ) && (events & EV_HANDLE))
		return add_handle(t, fi, fd);

	if (events & EV_READ) {
		e = slot_of(t, fi);
		if (!e) {
			if (win32wait_add_socket(t, fi, (SOCKET)fd, 0) < 0)
				return -1;
			made_slot = 1;
		} else if (e->slot_kind != kSlotSocket) {
			return -1;
		} else if (e->u.interest == kWaitWrite) {
			if (WSAEventSelect(e->sock, e->wsa_event, kMaskBoth) != 0)
				return -1;
			e->u.interest = kWaitBoth;
			if (fi->closed_seen && e->closed_pos < 0)
				closed_append(t, e);
			else
				report_waiting_input(t, e);
		}
	}
	if (events & EV_WRITE) {
		e = slot_of(t, fi);
		if (!e)
			return win32wait_add_socket(t, fi, (SOCKET)fd, 1);
		if (e->slot_kind != kSlotSocket)
			return -1;
		if (e->u.interest == kWaitRead) {
			if (WSAEventSelect(e->sock, e->wsa_event, kMaskBoth) != 0) {
				/* libevent records neither interest when add fails. */
				if (made_slot)
					win32wait_del_socket(t, e, 0);
				return -1;
			}
			e->u.interest = kWaitBoth;
			write_append(t, e);
		}
	}
	return 0;
}

static int
win32wait_del(struct event_base *base, evutil_socket_t fd, short old, short events,
    void *fdinfo)
{
	struct win32waitop *op = base->evbase;
	struct win32wait_table *t = op->wait_table;
	struct win32wait_fdinfo *fi = fdinfo;
	struct win32wait_entry *e;
	int result = 0;
	(void)fd;
	(void)old;

	if ((events & EV_READ) && (e = slot_of(t, fi)) != NULL) {
		if (e->slot_kind == kSlotHandle)
			free_slot(t, e);
		else if (e->slot_kind != kSlotSocket || win32wait_del_socket(t, e, 0) < 0)
			result = -1;
	}
	if ((events & EV_WRITE) && (e = slot_of(t, fi)) != NULL) {
		if (e->slot_kind == kSlotHandle)
			free_slot(t, e);
		else if (e->slot_kind != kSlotSocket || win32wait_del_socket(t, e, 1) < 0)
			result = -1;
	}
	return result;
}

/* Handles the signalled object at slot position pos. */
static int
handle_slot(struct event_base *base, struct win32wait_table *t, ev_uint32_t pos)
{
	struct win32wait_entry *e = t->slots[pos];
	WSANETWORKEVENTS ne;
	if (e->slot_kind == kSlotHandle) {
		evmap_io_active_(base, (evutil_socket_t)e->u.handle, EV_READ);
		return 0;
	}
	if (e->slot_kind != kSlotSocket)
		return -1;
	if (WSAEnumNetworkEvents(e->sock, e->wsa_event, &ne) != 0)
		return -1;
	if (ne.lNetworkEvents & (FD_READ | FD_ACCEPT))
		evmap_io_active_(base, (evutil_socket_t)e->sock, EV_READ);
	if (ne.lNetworkEvents & FD_CLOSE) {
		e->fdinfo->closed_seen = 1;
		/* Only readers drain; a close seen before read interest returns waits for it. */
		if (e->closed_pos < 0 && e->u.interest != kWaitWrite)
			closed_append(t, e);
	}
	if (ne.lNetworkEvents & (FD_WRITE | FD_CONNECT))
		evmap_io_active_(base, (evutil_socket_t)e->sock, EV_WRITE);
	return 0;
}

static int
win32wait_dispatch(struct event_base *base, struct timeval *tv)
{
	struct win32waitop *op = base->evbase;
	struct win32wait_table *t = op->wait_table;
	DWORD wait_ms = INFINITE;
	ev_uint32_t b, i;
	DWORD r;

	if (tv) {
		long ms = evutil_tv_to_msec_(tv);
		wait_ms = ms < 0 ? 0x7FFFFFFF : (DWORD)ms;
	}

	/* Sockets closed by the peer stay readable until a pass finds them drained. */
	if (t->closed_count > 0) {
		i = 0;
		while (i < t->closed_count) {
			struct win32wait_entry *e = t->closed_list[i];
			WSANETWORKEVENTS ne;
			if (WSAEnumNetworkEvents(e->sock, e->wsa_event, &ne) != 0)
				return -1;
			evmap_io_active_(base, (evutil_socket_t)e->sock, EV_READ);
			if (ne.lNetworkEvents & (FD_READ | FD_ACCEPT)) {
				i++;
			} else {
				closed_remove(t, e);
				e->fdinfo->closed_seen = 0;
			}
		}
		wait_ms = 0;
	}

	if (t->write_set.fd_count > 0) {
		struct timeval zero = { 0, 0 };
		int n;
		memcpy(&t->select_set, &t->write_set, sizeof(t->write_set));
		memcpy(&t->except_set, &t->write_set, sizeof(t->write_set));
		n = select(0, NULL, &t->select_set, &t->except_set, &zero);
		if (n == SOCKET_ERROR)
			return -1;
		if (n > 0) {
			for (i = 0; i < t->select_set.fd_count; i++)
				evmap_io_active_(base, (evutil_socket_t)t->select_set.fd_array[i], EV_WRITE);
			for (i = 0; i < t->except_set.fd_count; i++) {
				SOCKET s = t->except_set.fd_array[i];
				if (!FD_ISSET(s, &t->select_set))
					evmap_io_active_(base, (evutil_socket_t)s, EV_WRITE);
			}
			wait_ms = 0;
		}
	}

	if (t->slot_count == 0) {
		Sleep(wait_ms);
		return 0;
	}

	/* Each later wait looks only past the last object handled, so every signalled
	 * object is taken at most once per dispatch, in slot order. */
	b = 0;
	r = WaitForMultipleObjects(t->slot_count, t->wait_handles, FALSE, wait_ms);
	for (;;) {
		ev_uint32_t pos;
		if (r == WAIT_FAILED)
			return -1;
		if (r == WAIT_TIMEOUT)
			return 0;
		if (r - WAIT_OBJECT_0 >= t->slot_count - b)
			return -1; /* an abandoned mutex */
		pos = b + (ev_uint32_t)(r - WAIT_OBJECT_0);
		if (handle_slot(base, t, pos) < 0)
			return -1;
		b = pos + 1;
		if (b >= t->slot_count)
			return 0;
		r = WaitForMultipleObjects(t->slot_count - b, t->wait_handles + b, FALSE, 0);
	}
}

int
evloop_wait_events_made(struct event_base *base)
{
	struct win32waitop *op;
	if (!base || base->evsel != &win32waitops)
		return -1;
	op = base->evbase;
	return (int)op->wait_table->events_made;
}

static void
free_table(struct win32waitop *op)
{
	struct win32wait_table *t = op->wait_table;
	int i;
	if (t) {
		for (i = 0; i < kWaitSlots; i++) {
			if (t->slots[i])
				mm_free(t->slots[i]);
		}
		mm_free(t);
	}
	mm_free(op);
}

static void *
win32wait_init(struct event_base *base)
{
	struct win32waitop *op;
	struct win32wait_table *t;
	int i;
	if (!(op = mm_calloc(1, sizeof(*op))))
		return NULL;
	if (!(t = mm_calloc(1, sizeof(*t)))) {
		free_table(op);
		return NULL;
	}
	op->wait_table = t;
	for (i = 0; i < kWaitSlots; i++) {
		if (!(t->slots[i] = mm_calloc(1, sizeof(struct win32wait_entry)))) {
			free_table(op);
			return NULL;
		}
	}
	if (evsig_init_(base) < 0)
		op->backend_flags |= kSignalsBroken;
	return op;
}

static void
win32wait_dealloc(struct event_base *base)
{
	struct win32waitop *op = base->evbase;
	struct win32wait_table *t = op->wait_table;
	ev_uint32_t i;
	evsig_dealloc_(base);
	/* libevent deleted every event before; the records' WSAEVENTs are ours. */
	for (i = 0; i < kWaitSlots; i++) {
		if (t->slots[i]->wsa_event)
			WSACloseEvent(t->slots[i]->wsa_event);
	}
	free_table(op);
	base->evbase = NULL;
}

#endif /* _WIN32 */
