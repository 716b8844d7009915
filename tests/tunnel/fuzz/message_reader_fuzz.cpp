// Feeds arbitrary byte streams, cut into arbitrary pieces, to a message reader armed with
// each record kind, with re-arming and destroying inside the callback.
#include <cstdlib>
#include <cstring>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "tunnel/message_reader.h"
#include "tunnel/tunnel_message.h"

namespace {

event_base* g_base = nullptr;
bufferevent* g_bev = nullptr;

struct Harness {
  MessageReader* reader;
  u32 kind;       // which Expect to use
  void* record;   // the record the harness holds while the reader is not armed with it
  bool armed;     // the reader owns the record
  u32 calls;
  u32 destroyAt;  // destroy inside the callback on this call (0: never)
  bool destroyed;
};

const u32 kKinds = 11;

void* NewRecord(u32 kind) {
  switch (kind) {
    case 2:
      return DataHelloReplyNew();
    case 5:
      return HelloMessageNew();
    case 6:
      return SocksRequestNew();
    case 7:
      return SocksReplyNew();
    case 8:
      return calloc(1, 2 + kReaderMaxFramed);
    case 9:
      return DatagramNew(static_cast<u16>(0));
    case 10:
      return SocksGreetingNew();
    default:
      return calloc(1, 356);
  }
}

void FreeRecord(u32 kind, void* record) {
  switch (kind) {
    case 2:
      DataHelloReplyRelease(static_cast<u8*>(record));
      break;
    case 5:
      HelloMessageRelease(static_cast<u8*>(record));
      break;
    case 6:
      SocksRequestFree(static_cast<SocksRequest*>(record));
      break;
    case 7:
      SocksReplyFree(static_cast<SocksReply*>(record));
      break;
    case 9:
      DatagramFree(static_cast<Datagram*>(record));
      break;
    case 10:
      SocksGreetingFree(static_cast<SocksGreeting*>(record));
      break;
    default:
      free(record);
      break;
  }
}

void OnRecord(void* record, void* user);

void Arm(Harness* h) {
  MessageReader* r = h->reader;
  void* rec = h->record;
  switch (h->kind) {
    case 0: MessageReaderExpectControlHelloReply(r, rec, OnRecord, h); break;
    case 1: MessageReaderExpectStatusNotice(r, rec, OnRecord, h); break;
    case 2: MessageReaderExpectDataHelloReply(r, rec, OnRecord, h); break;
    case 3: MessageReaderExpectBytes6(r, rec, OnRecord, h); break;
    case 4: MessageReaderExpectBytes2(r, rec, OnRecord, h); break;
    case 5: MessageReaderExpectHelloMessage(r, rec, OnRecord, h); break;
    case 6: MessageReaderExpectSocksRequest(r, rec, OnRecord, h); break;
    case 7: MessageReaderExpectSocksReply(r, rec, OnRecord, h); break;
    case 8: MessageReaderExpectLengthFramed(r, rec, OnRecord, h); break;
    case 9: MessageReaderExpectDatagram(r, rec, OnRecord, h); break;
    default: MessageReaderExpectSocksGreeting(r, rec, OnRecord, h); break;
  }
  h->armed = true;
}

void OnRecord(void* record, void* user) {
  Harness* h = static_cast<Harness*>(user);
  if (record != h->record) abort();
  h->armed = false;
  ++h->calls;
  if (h->kind == 8) {
    u16 length;
    memcpy(&length, record, 2);
    if (length > kReaderMaxFramed) abort();
  }
  if (h->destroyAt != 0 && h->calls == h->destroyAt) {
    MessageReaderDestroy(h->reader);
    h->destroyed = true;
    return;
  }
  Arm(h);  // the next record of the same kind, into the same buffer
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = event_base_new();
  g_bev = bufferevent_socket_new(g_base, -1, 0);
  evbuffer_unfreeze(bufferevent_get_input(g_bev), 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 3) return 0;
  Harness h;
  memset(&h, 0, sizeof h);
  h.kind = data[0] % kKinds;
  h.destroyAt = data[1] % 4;
  u32 cut = data[2];  // seed of the piece sizes
  data += 3;
  size -= 3;
  h.reader = MessageReaderNew();
  h.record = NewRecord(h.kind);
  Arm(&h);
  evbuffer* input = bufferevent_get_input(g_bev);
  size_t at = 0;
  bool alive = true;
  while (alive && at < size) {
    cut = cut * 1103515245u + 12345u;
    size_t piece = 1 + (cut >> 16) % 97;
    if (piece > size - at) piece = size - at;
    evbuffer_add(input, data + at, piece);
    at += piece;
    if (MessageReaderStep(g_bev, h.reader) != 0) alive = false;
  }
  if (alive) {
    // A step on an empty input ends an armed reader.
    if (MessageReaderStep(g_bev, h.reader) != 0) alive = false;
  }
  if (alive) {
    if (!h.armed) FreeRecord(h.kind, h.record);
    MessageReaderFree(h.reader);
  } else if (!h.armed) {
    FreeRecord(h.kind, h.record);  // the callback held it when the reader went
  }
  evbuffer_drain(input, evbuffer_get_length(input));
  return 0;
}
