/*
 * Reads tunnel wire messages incrementally from a libevent bufferevent into records the caller
 * supplies. A caller arms the reader with one of the Expect functions, giving the record, a
 * callback and a user pointer. Each MessageReaderStep then reads whatever bytes are buffered and
 * moves the multi-phase kinds from their header to their variable parts. On completion it hands
 * the record to the callback, which may arm the reader again to keep the loop going. A record that
 * is armed but not yet delivered is released by kind when the reader is freed. Readers come from
 * an object pool once MessageReaderPoolInit has run, and from malloc otherwise.
 */
#include "tunnel/message_reader.h"

#include <cstdlib>
#include <cstring>

#include <event2/bufferevent.h>

#include "support/fatal.h"
#include "support/object_pool.h"
#include "tunnel/tunnel_message.h"

namespace {

// Set by MessageReaderPoolInit; while it is NULL, readers are allocated and freed directly.
ObjectPool* g_readerPool = nullptr;

enum PhaseResult { kPhaseMore, kPhaseDone, kPhaseFailed };

// Phases of the multi-phase kinds.
enum {
  kSocksPhaseHeader = 0,
  kSocksPhaseNameLength = 1,
  kSocksPhaseAddress = 2,
  kSocksPhasePort = 3,
};
enum { kPhaseFirst = 0, kPhaseBody = 1 };

void* ReaderAlloc() {
  void* object = malloc(sizeof(MessageReader));
  if (object == nullptr) FatalErrorCode(kErrorMalloc);
  return object;
}

void ReaderDestroyObject(void* object) { free(object); }

void* AllocOrDie(u32 size) {
  // A size of 0 still allocates one byte, so a zero-length address or method list gets a non-NULL
  // buffer.
  void* p = malloc(size > 0 ? size : 1);
  if (p == nullptr) FatalErrorCode(kErrorMalloc);
  return p;
}

// Each kind has its own release function. The fixed-size and length-framed records are released
// with free, so the caller must allocate them with malloc.
void ReleaseRecord(u32 kind, void* record) {
  if (record == nullptr) return;
  switch (kind) {
    case kReaderControlHelloReply:
    case kReaderStatusNotice:
    case kReaderBytes6:
    case kReaderBytes2:
    case kReaderLengthFramed:
      free(record);
      break;
    case kReaderDataHelloReply:
      DataHelloReplyRelease(static_cast<u8*>(record));
      break;
    case kReaderHelloMessage:
      HelloMessageRelease(static_cast<u8*>(record));
      break;
    case kReaderSocksRequest:
      SocksRequestFree(static_cast<SocksRequest*>(record));
      break;
    case kReaderSocksReply:
      SocksReplyFree(static_cast<SocksReply*>(record));
      break;
    case kReaderDatagram:
      DatagramFree(static_cast<Datagram*>(record));
      break;
    case kReaderSocksGreeting:
      SocksGreetingFree(static_cast<SocksGreeting*>(record));
      break;
    default:  // idle or destroy pending: nothing is awaited
      break;
  }
}

void Arm(MessageReader* r, u32 kind, void* record, MessageReaderCallback callback, void* user,
         u32 count) {
  r->kind = kind;
  r->record = record;
  r->callback = callback;
  r->user = user;
  // Single-phase kinds read straight into the record. rearmed tells a running MessageReaderStep
  // that the callback armed the reader again.
  r->writePointer = static_cast<u8*>(record);
  r->capacity = count;
  r->expected = count;
  r->received = 0;
  r->rearmed = 1;
}

// Arms a phase of a multi-phase kind.
void SetPhase(MessageReader* r, i32 substate, u8* area, u32 count) {
  r->substate = substate;
  r->writePointer = area;
  // The inline buffer always reports its full size as capacity; any other area reports the phase
  // length.
  r->capacity = area == r->inlineBuffer ? kMessageReaderInlineSize : count;
  r->expected = count;
  r->received = 0;
}

void SetInlinePhase(MessageReader* r, i32 substate, u32 count) {
  SetPhase(r, substate, r->inlineBuffer, count);
}

// The four leading bytes of a SOCKS request or reply share one layout.
struct SocksHead {
  u8* version;
  u8* second;  // command or reply code
  u8* reserved;
  u8* addressType;
  u8* addressLength;
  u8** address;
  u16* port;
};

SocksHead SocksFields(MessageReader* r) {
  if (r->kind == kReaderSocksRequest) {
    SocksRequest* q = static_cast<SocksRequest*>(r->record);
    return {&q->version, &q->command, &q->reserved, &q->addressType, &q->addressLength,
            &q->address, &q->port};
  }
  SocksReply* p = static_cast<SocksReply*>(r->record);
  return {&p->version, &p->reply, &p->reserved, &p->addressType, &p->addressLength,
          &p->address, &p->port};
}

PhaseResult SocksAddressPhase(MessageReader* r, SocksHead* f, u32 length) {
  *f->addressLength = static_cast<u8>(length);
  // The record may be reused from an earlier message, so any previous address is freed before the
  // new one is allocated.
  free(*f->address);
  *f->address = static_cast<u8*>(AllocOrDie(length));
  if (length > 0) {
    SetPhase(r, kSocksPhaseAddress, *f->address, length);
  } else {
    SetInlinePhase(r, kSocksPhasePort, 2);
  }
  return kPhaseMore;
}

PhaseResult AdvanceSocks(MessageReader* r) {
  SocksHead f = SocksFields(r);
  switch (r->substate) {
    case kSocksPhaseHeader:
      *f.version = r->inlineBuffer[0];
      *f.second = r->inlineBuffer[1];
      *f.reserved = r->inlineBuffer[2];
      *f.addressType = r->inlineBuffer[3];
      // Domain names carry a one-byte length first; IPv4 and IPv6 addresses have fixed lengths of
      // 4 and 16.
      switch (*f.addressType) {
        case kSocksAddressDomain:
          SetInlinePhase(r, kSocksPhaseNameLength, 1);
          return kPhaseMore;
        case kSocksAddressIpv4:
          return SocksAddressPhase(r, &f, 4);
        case kSocksAddressIpv6:
          return SocksAddressPhase(r, &f, 16);
        default:
          // An unknown address type fails the phase, and MessageReaderStep then frees the reader.
          LogErrorCode(kErrorAddressTypeUnknown);
          return kPhaseFailed;
      }
    case kSocksPhaseNameLength:
      return SocksAddressPhase(r, &f, r->inlineBuffer[0]);
    case kSocksPhaseAddress:
      SetInlinePhase(r, kSocksPhasePort, 2);
      return kPhaseMore;
    default:  // port: kept in network order
      memcpy(f.port, r->inlineBuffer, 2);
      return kPhaseDone;
  }
}

PhaseResult AdvanceLengthFramed(MessageReader* r) {
  u8* buffer = static_cast<u8*>(r->record);
  if (r->substate == kPhaseFirst) {
    // The length arrives big-endian in the record's first 2 bytes and is rewritten there in host
    // order, so the callback can read it directly. The body is read into buffer + 2, so the record
    // needs room for 2 + kReaderMaxFramed bytes.
    u16 length = WireLoadU16Be(buffer);
    memcpy(buffer, &length, sizeof length);
    if (length > kReaderMaxFramed) return kPhaseFailed;
    // A zero length completes the record with no body phase.
    if (length == 0) return kPhaseDone;
    SetPhase(r, kPhaseBody, buffer + 2, length);
    return kPhaseMore;
  }
  return kPhaseDone;
}

PhaseResult AdvanceDatagram(MessageReader* r) {
  Datagram* d = static_cast<Datagram*>(r->record);
  if (r->substate == kPhaseFirst) {
    const u8* h = r->inlineBuffer;
    // The two 16-bit fields and the address are copied raw in wire order; only payloadLength is
    // converted.
    memcpy(&d->first, h, 2);
    memcpy(&d->second, h + 2, 2);
    memcpy(&d->address, h + 4, 4);
    d->payloadLength = WireLoadU16Be(h + 8);
    d->flag = h[10];
    if (d->payloadLength == 0) return kPhaseDone;
    // The payload buffer is reused when it is large enough and replaced otherwise, so
    // payloadCapacity never shrinks. With capacity 512, a 100-byte payload reuses the buffer,
    // while a 600-byte one frees it and allocates 600 bytes.
    if (d->payloadCapacity < d->payloadLength || d->payload == nullptr) {
      free(d->payload);
      d->payload = static_cast<u8*>(AllocOrDie(d->payloadLength));
      d->payloadCapacity = d->payloadLength;
    }
    SetPhase(r, kPhaseBody, d->payload, d->payloadLength);
    return kPhaseMore;
  }
  return kPhaseDone;
}

PhaseResult AdvanceGreeting(MessageReader* r) {
  SocksGreeting* g = static_cast<SocksGreeting*>(r->record);
  if (r->substate == kPhaseFirst) {
    g->version = r->inlineBuffer[0];
    g->methodCount = r->inlineBuffer[1];
    free(g->methods);
    // Allocated even for zero methods (one byte then), so methods points to a fresh buffer after
    // every header.
    g->methods = static_cast<u8*>(AllocOrDie(g->methodCount));
    if (g->methodCount == 0) return kPhaseDone;
    SetPhase(r, kPhaseBody, g->methods, g->methodCount);
    return kPhaseMore;
  }
  return kPhaseDone;
}

// Called when the current phase is complete: arms the kind's next phase, or reports the
// record complete. The multi-phase kinds start over at their first phase afterwards.
PhaseResult AdvancePhase(MessageReader* r) {
  PhaseResult result;
  switch (r->kind) {
    case kReaderSocksRequest:
    case kReaderSocksReply:
      result = AdvanceSocks(r);
      break;
    case kReaderLengthFramed:
      result = AdvanceLengthFramed(r);
      break;
    case kReaderDatagram:
      result = AdvanceDatagram(r);
      break;
    case kReaderSocksGreeting:
      result = AdvanceGreeting(r);
      break;
    default:
      result = kPhaseDone;
      break;
  }
  // Resetting on completion or failure returns the multi-phase kinds to their first phase.
  if (result != kPhaseMore) r->substate = 0;
  return result;
}

// Multi-phase kinds start with a header phase in the inline buffer or in the record.
void ArmMultiPhase(MessageReader* r, u32 kind, void* record, MessageReaderCallback callback,
                   void* user) {
  switch (kind) {
    case kReaderSocksRequest:
    case kReaderSocksReply:
      Arm(r, kind, record, callback, user, 4);
      SetInlinePhase(r, kSocksPhaseHeader, 4);
      break;
    case kReaderLengthFramed:
      // The 2-byte length goes straight into the record rather than the inline buffer, which is
      // where AdvanceLengthFramed reads it.
      Arm(r, kind, record, callback, user, 2);
      break;
    case kReaderDatagram:
      Arm(r, kind, record, callback, user, kDatagramHeaderSize);
      SetInlinePhase(r, kPhaseFirst, kDatagramHeaderSize);
      break;
    default:  // kReaderSocksGreeting
      Arm(r, kind, record, callback, user, 2);
      SetInlinePhase(r, kPhaseFirst, 2);
      break;
  }
  // Every multi-phase kind starts at substate 0, the value of both kSocksPhaseHeader and
  // kPhaseFirst.
  r->substate = kPhaseFirst;
}

}  // namespace

MessageReader* MessageReaderNew() {
  MessageReader* r = static_cast<MessageReader*>(g_readerPool != nullptr
                                                     ? ObjectPoolGet(g_readerPool)
                                                     : ReaderAlloc());
  if (r == nullptr) FatalErrorCode(kErrorMalloc);
  // A pooled object may still hold an earlier reader's fields, so everything is zeroed before the
  // reader is set idle on its inline buffer.
  memset(r, 0, sizeof *r);
  r->kind = kReaderIdle;
  r->writePointer = r->inlineBuffer;
  r->capacity = kMessageReaderInlineSize;
  return r;
}

void MessageReaderFree(MessageReader* r) {
  if (r == nullptr) return;
  // A delivered record is not released here, because Step sets the kind to idle before the
  // callback; only a record still awaited is freed.
  ReleaseRecord(r->kind, r->record);
  if (g_readerPool != nullptr) {
    ObjectPoolPut(g_readerPool, r);
  } else {
    free(r);
  }
}

void MessageReaderDestroy(MessageReader* r) {
  if (r == nullptr) return;
  // Freeing inside the callback would leave Step using freed memory. Instead the reader is marked,
  // and Step frees it once the callback returns and then reports -1.
  if (r->inCallback != 0) {
    // A callback that armed the reader again and then ended it handed that record back:
    // it is released now, since the step will not deliver it.
    ReleaseRecord(r->kind, r->record);
    r->record = nullptr;
    r->kind = kReaderDestroyPending;
    return;
  }
  MessageReaderFree(r);
}

void MessageReaderExpectControlHelloReply(MessageReader* r, void* record,
                                          MessageReaderCallback callback, void* user) {
  Arm(r, kReaderControlHelloReply, record, callback, user, kControlHelloReplySize);
}

void MessageReaderExpectStatusNotice(MessageReader* r, void* record,
                                     MessageReaderCallback callback, void* user) {
  Arm(r, kReaderStatusNotice, record, callback, user, kStatusNoticeSize);
}

void MessageReaderExpectDataHelloReply(MessageReader* r, void* record,
                                       MessageReaderCallback callback, void* user) {
  Arm(r, kReaderDataHelloReply, record, callback, user, kDataHelloReplySize);
}

void MessageReaderExpectBytes6(MessageReader* r, void* record, MessageReaderCallback callback,
                               void* user) {
  Arm(r, kReaderBytes6, record, callback, user, 6);
}

void MessageReaderExpectBytes2(MessageReader* r, void* record, MessageReaderCallback callback,
                               void* user) {
  Arm(r, kReaderBytes2, record, callback, user, 2);
}

void MessageReaderExpectHelloMessage(MessageReader* r, void* record,
                                     MessageReaderCallback callback, void* user) {
  Arm(r, kReaderHelloMessage, record, callback, user, kHelloMessageSize);
}

void MessageReaderExpectSocksRequest(MessageReader* r, void* record,
                                     MessageReaderCallback callback, void* user) {
  ArmMultiPhase(r, kReaderSocksRequest, record, callback, user);
}

void MessageReaderExpectSocksReply(MessageReader* r, void* record,
                                   MessageReaderCallback callback, void* user) {
  ArmMultiPhase(r, kReaderSocksReply, record, callback, user);
}

void MessageReaderExpectLengthFramed(MessageReader* r, void* record,
                                     MessageReaderCallback callback, void* user) {
  ArmMultiPhase(r, kReaderLengthFramed, record, callback, user);
}

void MessageReaderExpectDatagram(MessageReader* r, void* record, MessageReaderCallback callback,
                                 void* user) {
  ArmMultiPhase(r, kReaderDatagram, record, callback, user);
}

void MessageReaderExpectSocksGreeting(MessageReader* r, void* record,
                                      MessageReaderCallback callback, void* user) {
  ArmMultiPhase(r, kReaderSocksGreeting, record, callback, user);
}

// Returns -1 when the reader has been freed (no bytes on entry, a failed phase, or a destroy
// during the callback), so the caller must drop it. Otherwise it returns 0, with the reader idle
// or waiting for more bytes.
int MessageReaderStep(bufferevent* bev, MessageReader* r) {
  // An idle reader consumes nothing, so bytes stay buffered until something is armed.
  if (r->kind == kReaderIdle) return 0;
  bool firstRead = true;
  for (;;) {
    if (r->kind == kReaderDestroyPending) {
      MessageReaderFree(r);
      return -1;
    }
    r->rearmed = 0;
    size_t n = bufferevent_read(bev, r->writePointer + r->received, r->expected - r->received);
    if (n == 0) {
      // A call that finds no bytes at all on its first read frees the reader. Zero bytes after
      // some progress only means the buffer is drained for now, and the progress is kept.
      if (firstRead) {
        MessageReaderFree(r);
        return -1;
      }
      return 0;
    }
    firstRead = false;
    r->received += static_cast<u32>(n);
    // After a partial read the loop reads again; the next zero-byte read ends the step.
    if (r->received < r->expected) continue;
    PhaseResult phase = AdvancePhase(r);
    if (phase == kPhaseFailed) {
      MessageReaderFree(r);
      return -1;
    }
    if (phase == kPhaseMore) continue;
    u32 kind = r->kind;
    // The kind goes idle before the callback so the callback can arm the reader again or destroy
    // it.
    r->kind = kReaderIdle;
    if (r->callback != nullptr) {
      r->inCallback = 1;
      r->callback(r->record, r->user);
      r->inCallback = 0;
    } else {
      // Uses the kind saved above, because r->kind is already idle.
      ReleaseRecord(kind, r->record);
      r->record = nullptr;
    }
    if (r->kind == kReaderDestroyPending) {
      MessageReaderFree(r);
      return -1;
    }
    // Only a callback that armed the reader again keeps the loop going, and the next message is
    // then read from bytes already buffered.
    if (r->rearmed == 0) return 0;
  }
}

void MessageReaderPoolInit(u32 target, u32 capacity, bool preload) {
  // A second init keeps the existing pool.
  if (g_readerPool != nullptr) return;
  g_readerPool =
      ObjectPoolNew(target, capacity, ReaderAlloc, ReaderDestroyObject, preload ? 1 : 0);
}

void MessageReaderPoolFree() {
  ObjectPoolFree(g_readerPool);
  g_readerPool = nullptr;
}
