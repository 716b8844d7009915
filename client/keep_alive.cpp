/*
 * Runs one short exchange with a local adb server on a libevent loop, driven wholly by callbacks.
 * KeepAliveStart connects a bufferevent to the loopback port, queues the transport request and
 * arms a one-shot timer. OnRead sends "jdwp" after an OKAY status and ends the exchange at the
 * next status, while OnEvent and OnLimit end it on an error, end of stream or the limit. Every
 * path ends in Finish, which releases the connection and the timer; the record itself stays until
 * KeepAliveFree.
 */
#include "client/keep_alive.h"

#include <winsock2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "support/fatal.h"

struct KeepAlive {
  // Created with BEV_OPT_CLOSE_ON_FREE, so freeing it also closes the socket.
  bufferevent* bev;
  event* limit;
  int stage;  // 0: waiting for the transport's status, 1: for jdwp's
  bool done;  // ended; only the record is left for its owner to free
};

namespace {

// Shared by all exchanges; the code here only ever increases it.
std::atomic<u32> g_answered{0};

// Everything but the record itself: the connection and the limit's timer.
void Finish(KeepAlive* request) {
  // Several paths can reach this, such as a final status and then KeepAliveFree; the flag makes
  // every call after the first do nothing.
  if (request->done) return;
  request->done = true;
  if (request->bev != NULL) bufferevent_free(request->bev);
  request->bev = NULL;
  if (request->limit != NULL) event_free(request->limit);
  request->limit = NULL;
}

bool SendRequest(bufferevent* bev, const char* text) {
  char header[5];
  // The length goes out as four hex digits: "host:transport-any" is 18 bytes, so its header is
  // "0012", and "jdwp" gets "0004".
  snprintf(header, sizeof header, "%04x", static_cast<unsigned>(strlen(text) & 0xFFFF));
  return bufferevent_write(bev, header, 4) == 0 && bufferevent_write(bev, text, strlen(text)) == 0;
}

void OnRead(bufferevent* bev, void* argument) {
  KeepAlive* request = static_cast<KeepAlive*>(argument);
  evbuffer* input = bufferevent_get_input(bev);
  if (evbuffer_get_length(input) < 4) return;
  char status[4];
  evbuffer_remove(input, status, sizeof status);
  if (request->stage == 0 && memcmp(status, "OKAY", 4) == 0 && SendRequest(bev, "jdwp")) {
    request->stage = 1;
    return;
  }
  // Any status after jdwp counts, OKAY or not; a first status other than OKAY ends the exchange
  // without counting.
  if (request->stage == 1) g_answered.fetch_add(1);
  // What the phone sends after jdwp's status is not read.
  Finish(request);
}

void OnEvent(bufferevent*, short events, void* argument) {
  if (events & (BEV_EVENT_ERROR | BEV_EVENT_EOF | BEV_EVENT_TIMEOUT)) {
    Finish(static_cast<KeepAlive*>(argument));
  }
}

void OnLimit(evutil_socket_t, short, void* argument) { Finish(static_cast<KeepAlive*>(argument)); }

}  // namespace

KeepAlive* KeepAliveStart(event_base* base, u16 port, const char* serial, u32 limitMs) {
  KeepAlive* request = static_cast<KeepAlive*>(calloc(1, sizeof(KeepAlive)));
  if (request == NULL) FatalErrorCode(kErrorMalloc);
  char text[1024];
  int n = serial != NULL && serial[0] != '\0'
              ? snprintf(text, sizeof text, "host:transport:%s", serial)
              : snprintf(text, sizeof text, "host:transport-any");
  request->bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  request->limit = evtimer_new(base, OnLimit, request);
  if (n <= 0 || n >= static_cast<int>(sizeof text) || request->bev == NULL ||
      request->limit == NULL) {
    Finish(request);
    free(request);
    return NULL;
  }
  bufferevent_setcb(request->bev, OnRead, NULL, OnEvent, request);
  // limitMs 1500 becomes 1 second and 500000 microseconds; 15000 becomes 15 seconds and 0.
  timeval limit = {static_cast<long>(limitMs / 1000), static_cast<long>(limitMs % 1000) * 1000};
  event_add(request->limit, &limit);
  sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  // The request waits in the output buffer until the connect is done.
  if (!SendRequest(request->bev, text) ||
      bufferevent_enable(request->bev, EV_READ | EV_WRITE) != 0 ||
      bufferevent_socket_connect(request->bev, reinterpret_cast<sockaddr*>(&server),
                                 sizeof server) != 0) {
    // A connect that fails at once may already have reported its end.
    Finish(request);
  }
  // Returned even when Finish already ran; KeepAliveDone then reports the exchange as ended.
  return request;
}

bool KeepAliveDone(const KeepAlive* request) { return request == NULL || request->done; }

u32 KeepAliveAnswered() { return g_answered.load(); }

void KeepAliveFree(KeepAlive* request) {
  if (request == NULL) return;
  Finish(request);
  free(request);
}
