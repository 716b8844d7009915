// Turns the byte stream of one tunnel channel into fixed-size records. The owner arms the
// reader with a record, a callback and a user argument; each step moves bytes from the
// bufferevent's input into the record and hands the complete record to the callback. A step
// never takes more bytes than the awaited records lack: what follows stays in the input.
#pragma once

#include "support/basic_types.h"

struct bufferevent;

// record is the pointer given to the Expect operation; from this call on it belongs to the
// callback, which may hand it back by arming the reader with it again.
typedef void (*MessageReaderCallback)(void* record, void* user);

enum MessageReaderKind : u32 {
  kReaderIdle = 0,
  kReaderDestroyPending = 1,     // freed by the step once its callback returns
  kReaderControlHelloReply = 2,  // 48 bytes
  kReaderStatusNotice = 3,       // 8 bytes
  kReaderBytes6 = 4,             // 6 bytes
  kReaderBytes2 = 5,             // 2 bytes
  kReaderDataHelloReply = 6,     // 12 bytes
  kReaderHelloMessage = 7,       // 356 bytes
  kReaderSocksRequest = 8,       // a SocksRequest in several phases
  kReaderSocksReply = 9,         // a SocksReply in several phases
  kReaderLengthFramed = 10,      // a big-endian length (at most 1500), then that many bytes
  kReaderDatagram = 11,          // a Datagram header, then its payload
  kReaderSocksGreeting = 12,     // version, method count, then the methods
};

const u32 kMessageReaderInlineSize = 256;
// The longest body of a length-framed record.
const u32 kReaderMaxFramed = 1500;

struct MessageReader {
  u32 kind;      // MessageReaderKind
  u8 rearmed;    // set by every Expect, cleared before each read of a step
  i32 substate;  // phase within a multi-phase kind
  void* record;
  MessageReaderCallback callback;
  void* user;
  u8 inlineBuffer[kMessageReaderInlineSize];  // headers of multi-phase kinds
  u8* writePointer;  // the area the current phase fills
  u32 capacity;
  u32 received;
  u32 expected;
  u8 inCallback;
};

// An idle reader (fatal kErrorMalloc when memory runs out).
MessageReader* MessageReaderNew();
// Releases the awaited record as its kind says, then frees the reader. NULL is allowed.
void MessageReaderFree(MessageReader* reader);
// Inside the reader's own callback this only marks the reader, which the step then frees;
// otherwise it is MessageReaderFree. NULL is allowed.
void MessageReaderDestroy(MessageReader* reader);

// Each arms an idle reader; the reader owns the record until it reaches the callback.
void MessageReaderExpectControlHelloReply(MessageReader* reader, void* record,
                                          MessageReaderCallback callback, void* user);
void MessageReaderExpectStatusNotice(MessageReader* reader, void* record,
                                     MessageReaderCallback callback, void* user);
void MessageReaderExpectDataHelloReply(MessageReader* reader, void* record,
                                       MessageReaderCallback callback, void* user);
void MessageReaderExpectBytes6(MessageReader* reader, void* record,
                               MessageReaderCallback callback, void* user);
void MessageReaderExpectBytes2(MessageReader* reader, void* record,
                               MessageReaderCallback callback, void* user);
void MessageReaderExpectHelloMessage(MessageReader* reader, void* record,
                                     MessageReaderCallback callback, void* user);
// record: a SocksRequest or a SocksReply.
void MessageReaderExpectSocksRequest(MessageReader* reader, void* record,
                                     MessageReaderCallback callback, void* user);
void MessageReaderExpectSocksReply(MessageReader* reader, void* record,
                                   MessageReaderCallback callback, void* user);
// record: a buffer of at least 2 + kReaderMaxFramed bytes; the length is left in host order.
void MessageReaderExpectLengthFramed(MessageReader* reader, void* record,
                                     MessageReaderCallback callback, void* user);
// record: a Datagram; its payload buffer grows to the payload length when too small.
void MessageReaderExpectDatagram(MessageReader* reader, void* record,
                                 MessageReaderCallback callback, void* user);
// record: a SocksGreeting.
void MessageReaderExpectSocksGreeting(MessageReader* reader, void* record,
                                      MessageReaderCallback callback, void* user);

// Reads what the input holds for the awaited records. Returns 0, or -1 after the reader
// has freed itself (the caller must forget it): when the first read of the step found no
// byte, when a record could not be parsed, or when the callback asked for the reader's end.
int MessageReaderStep(bufferevent* bev, MessageReader* reader);

// The process-wide reader pool; nothing creates it by default.
void MessageReaderPoolInit(u32 target, u32 capacity, bool preload);
void MessageReaderPoolFree();
