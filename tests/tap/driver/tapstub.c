/* Stand-in for the TAP-Windows adapter driver, for the tests: a kernel-mode driver that
 * Wine's winedevice loads as a kernel-driver service. It behaves as the product expects
 * of the real driver (device \\.\Global\{instance id}.tap opened without sharing, the
 * media-status control with its 4-byte value, whole Ethernet frames per overlapped read
 * or write, reads pending until a frame arrives, pending I/O cancelled on CancelIo and on
 * close), and offers a control device through which the harness adds TAP devices,
 * injects frames, collects what the product wrote and steers failures.
 *
 * Sharing: Wine hands out a handle before the driver has seen the open, so a refused
 * open cannot make CreateFile fail. While an open that shares nothing is held, the
 * device's \DosDevices link is therefore taken away, so that later opens do not find the
 * device; an open that still gets through is refused and fails all its I/O.
 *
 * Locking: every queue of every device is guarded by the I/O manager's cancel spin lock,
 * so that a cancel routine (which runs holding it) and the dispatch routines never see a
 * half-changed queue. IRPs are completed only after the lock is released. */
#include <ntddk.h>

#include "tapstub_ioctl.h"

/* Writes longer than this many bytes, or empty ones, are refused with STATUS_INVALID_PARAMETER
   before anything is recorded. */
#define kReadMax 1518

/* One frame slot of a ring; only the first length bytes of data are meaningful. */
typedef struct StoredFrame {
  ULONG length;
  UCHAR data[TAPSTUB_FRAME_MAX];
} StoredFrame;

/* Fixed-size circular queue: frames live at head, head+1, … (mod TAPSTUB_QUEUE_MAX) for count
   entries, so count ranges from 0 to TAPSTUB_QUEUE_MAX and nothing is allocated at run time. */
typedef struct FrameRing {
  ULONG head;
  ULONG count;
  StoredFrame frames[TAPSTUB_QUEUE_MAX];
} FrameRing;

/* One TAP device. All fields after device are read and changed only under the cancel spin lock;
   the counters are reported as they stand by TAPSTUB_IOCTL_STATUS. */
typedef struct Adapter {
  /* Nonzero while dispatch routines may find the adapter; cleared first on removal so that new
     IRPs see no device. */
  ULONG in_use;
  /* NULL for a free slot, the value 1 while AddAdapter is building the device, and the real device
     object once in_use is set. */
  PDEVICE_OBJECT device;
  UNICODE_STRING link;
  WCHAR link_buffer[128];
  UNICODE_STRING name;
  WCHAR name_buffer[40];
  char instance_id[64];
  /* open_count counts accepted opens only, and shared_opens never exceeds it; an open is accepted
     only when no open is held or every held open and the new one are shared. */
  ULONG open_count;
  ULONG shared_opens; /* opens that allow others to read and write */
  ULONG opens_refused;
  LIST_ENTRY reads;   /* pending read IRPs */
  LIST_ENTRY writes;  /* held write IRPs */
  LIST_ENTRY cancelling; /* cancelled reads held by slow_cancel */
  PIRP media_irp;     /* held media-status control */
  FrameRing inbound;  /* injected frames waiting for a read */
  FrameRing outbound; /* frames the product wrote, waiting for the harness */
  ULONG hold_writes;
  /* Number of coming reads to fail at once with STATUS_UNEXPECTED_NETWORK_ERROR; each such read
     takes one off. */
  ULONG fail_reads;
  ULONG media_mode;
  /* When nonzero, a cancelled read is parked on cancelling instead of completing, until the
     harness releases it. */
  ULONG slow_cancel;
  ULONG reads_cancelling;
  ULONG media_value;
  ULONG media_requests;
  ULONG reads_started;
  ULONG reads_pending;
  ULONG reads_cancelled;
  ULONG writes_started;
  ULONG writes_pending;
  ULONG frames_lost;
} Adapter;

/* Indexed by the slot number the harness gets back from TAPSTUB_IOCTL_ADD and passes in
   TapStubSlot. */
static Adapter g_adapters[TAPSTUB_ADAPTER_MAX];
static PDEVICE_OBJECT g_control;
/* Kept so DriverUnload can remove the control link it created in DriverEntry. */
static UNICODE_STRING g_control_link;

/* The open file's share state, kept in FsContext2. */
#define kOpenExclusive ((PVOID)(ULONG_PTR)1)
#define kOpenShared ((PVOID)(ULONG_PTR)2)
/* FsContext2 is NULL before create and after close; only kOpenRefused makes the read, write and
   control paths fail with STATUS_SHARING_VIOLATION. */
#define kOpenRefused ((PVOID)(ULONG_PTR)3)

/* A refused open still reaches read, write and control, so each of them asks this first; IRPs
   without a file object are never treated as refused. */
static BOOLEAN Refused(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->FileObject != NULL &&
         IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2 == kOpenRefused;
}

/* Linear search over all slots; callers hold the cancel spin lock so in_use and device cannot
   change mid-search. */
static Adapter* AdapterOfDevice(PDEVICE_OBJECT device) {
  ULONG i;
  for (i = 0; i < TAPSTUB_ADAPTER_MAX; i++) {
    if (g_adapters[i].in_use && g_adapters[i].device == device) return &g_adapters[i];
  }
  return NULL;
}

/* NULL for an out-of-range slot or one not in use, so a stale slot number from the harness yields
   STATUS_NO_SUCH_DEVICE. */
static Adapter* AdapterOfSlot(ULONG slot) {
  if (slot >= TAPSTUB_ADAPTER_MAX || !g_adapters[slot].in_use) return NULL;
  return &g_adapters[slot];
}

/* Prefers an MDL, then the system buffer that buffered I/O supplies, then the raw user buffer;
   NULL when the IRP has none, which read and write turn into an error. */
static PVOID IrpBuffer(PIRP irp) {
  if (irp->MdlAddress != NULL) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (irp->AssociatedIrp.SystemBuffer != NULL) return irp->AssociatedIrp.SystemBuffer;
  return irp->UserBuffer;
}

/* Returns the status so dispatch routines can end with return Complete(...); the IRP belongs to
   the I/O manager afterwards and must not be touched. */
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Returns 0 without copying when full. With head 5 and count 3 the new frame goes to slot 8 modulo
   TAPSTUB_QUEUE_MAX, so the ring wraps to the front once head+count passes the end. */
static int RingPush(FrameRing* ring, const UCHAR* data, ULONG length) {
  StoredFrame* f;
  if (ring->count == TAPSTUB_QUEUE_MAX) return 0;
  f = &ring->frames[(ring->head + ring->count) % TAPSTUB_QUEUE_MAX];
  f->length = length;
  RtlCopyMemory(f->data, data, length);
  ring->count++;
  return 1;
}

/* Copies the oldest frame out (at most capacity bytes) and drops it; its length or 0. */
static ULONG RingPop(FrameRing* ring, UCHAR* out, ULONG capacity) {
  StoredFrame* f;
  ULONG n;
  if (ring->count == 0) return 0;
  f = &ring->frames[ring->head];
  /* A frame longer than the caller's buffer is cut to capacity and the rest is dropped with it. */
  n = f->length < capacity ? f->length : capacity;
  RtlCopyMemory(out, f->data, n);
  ring->head = (ring->head + 1) % TAPSTUB_QUEUE_MAX;
  ring->count--;
  return n;
}

/* Cancel routine of every held IRP; runs with the cancel spin lock held. */
static VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
  /* HoldIrp stored the adapter here, since the IRP alone does not name its adapter. */
  Adapter* a = (Adapter*)irp->Tail.Overlay.DriverContext[0];
  (void)device;
  /* The media IRP is kept in a field, not on a list, so it has no list entry to unlink. */
  if (irp == a->media_irp) {
    a->media_irp = NULL;
  } else {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ) {
      a->reads_pending--;
      a->reads_cancelled++;
      /* The cancel routine has already been cleared by the I/O manager, so a parked read can only
         end through FlushFile or TAPSTUB_IOCTL_RELEASE with kTapStubReleaseCancelled. */
      if (a->slow_cancel) {
        /* Ends when the harness says so, long after CancelIo has returned. */
        InsertTailList(&a->cancelling, &irp->Tail.Overlay.ListEntry);
        a->reads_cancelling++;
        /* The lock is released with the IRQL the I/O manager saved in the IRP when it took the
           lock to call this routine. */
        IoReleaseCancelSpinLock(irp->CancelIrql);
        return;
      }
    } else {
      a->writes_pending--;
    }
  }
  IoReleaseCancelSpinLock(irp->CancelIrql);
  /* Completion happens after the lock is released, keeping the rule that no IRP is completed under
     the cancel spin lock. */
  Complete(irp, STATUS_CANCELLED, 0);
}

/* Holds the IRP on the list (or as the media IRP when list is NULL), with the cancel
 * spin lock held by the caller. False when it was cancelled already. */
static BOOLEAN HoldIrp(Adapter* a, PIRP irp, PLIST_ENTRY list) {
  /* An IRP cancelled before it is queued would never see its cancel routine run, so the caller
     completes it as cancelled instead of holding it. */
  if (irp->Cancel) return FALSE;
  irp->Tail.Overlay.DriverContext[0] = a;
  IoSetCancelRoutine(irp, CancelHeld);
  /* Marked pending before the caller returns STATUS_PENDING, as the I/O manager requires for an
     IRP completed later. */
  IoMarkIrpPending(irp);
  if (list != NULL) {
    InsertTailList(list, &irp->Tail.Overlay.ListEntry);
  } else {
    a->media_irp = irp;
  }
  return TRUE;
}

/* Takes the oldest IRP of the list out of the cancel road; NULL when the list is empty. */
static PIRP TakeHeld(PLIST_ENTRY list) {
  PLIST_ENTRY e;
  PIRP irp;
  if (IsListEmpty(list)) return NULL;
  e = RemoveHeadList(list);
  irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, NULL);
  return irp;
}

/* Moves every IRP of the file (all files when file is NULL) from the list to out. */
static VOID TakeFileIrps(PLIST_ENTRY list, PFILE_OBJECT file, PLIST_ENTRY out, ULONG* pending) {
  /* The next entry is read before the current one is unlinked, so removing entries does not break
     the walk. */
  PLIST_ENTRY e = list->Flink;
  while (e != list) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    e = e->Flink;
    /* Passing the pending counter lets the same walk serve reads and writes and keep reads_pending
       or writes_pending equal to the list length. */
    if (file == NULL || IoGetCurrentIrpStackLocation(irp)->FileObject == file) {
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      IoSetCancelRoutine(irp, NULL);
      InsertTailList(out, &irp->Tail.Overlay.ListEntry);
      (*pending)--;
    }
  }
}

/* The cancelled reads held by slow_cancel; they have no cancel routine any more. */
static VOID TakeCancelling(Adapter* a, PLIST_ENTRY out) {
  while (!IsListEmpty(&a->cancelling)) {
    InsertTailList(out, RemoveHeadList(&a->cancelling));
    a->reads_cancelling--;
  }
}

/* Callers run this after dropping the cancel spin lock, since completion may call into other code. */
static VOID CompleteList(PLIST_ENTRY list, NTSTATUS status) {
  while (!IsListEmpty(list)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
    Complete(irp, status, 0);
  }
}

/* Ends every held IRP of the file with STATUS_CANCELLED. */
static VOID FlushFile(Adapter* a, PFILE_OBJECT file) {
  LIST_ENTRY done;
  PIRP media = NULL;
  KIRQL irql;
  InitializeListHead(&done);
  /* Everything is detached under one hold of the lock, so a concurrent cancel or inject sees each
     IRP either still held or already gone. */
  IoAcquireCancelSpinLock(&irql);
  TakeFileIrps(&a->reads, file, &done, &a->reads_pending);
  TakeFileIrps(&a->writes, file, &done, &a->writes_pending);
  if (file == NULL) TakeCancelling(a, &done);
  if (a->media_irp != NULL &&
      (file == NULL || IoGetCurrentIrpStackLocation(a->media_irp)->FileObject == file)) {
    media = a->media_irp;
    a->media_irp = NULL;
    IoSetCancelRoutine(media, NULL);
  }
  IoReleaseCancelSpinLock(irql);
  CompleteList(&done, STATUS_CANCELLED);
  if (media != NULL) Complete(media, STATUS_CANCELLED, 0);
}

static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  Adapter* a;
  KIRQL irql;
  BOOLEAN shared = TRUE;
  NTSTATUS status = STATUS_SUCCESS;
  /* Opens of the control device are never counted or checked for sharing. */
  if (device == g_control) return Complete(irp, STATUS_SUCCESS, 0);
  IoAcquireCancelSpinLock(&irql);
  a = AdapterOfDevice(device);
  if (a == NULL) {
    status = STATUS_NO_SUCH_DEVICE;
  } else {
    /* Every opener asks to read and write, so sharing reduces to: all opens must let
     * the others read and write. */
    shared = (sp->Parameters.Create.ShareAccess & (FILE_SHARE_READ | FILE_SHARE_WRITE)) ==
             (FILE_SHARE_READ | FILE_SHARE_WRITE);
    /* Example: a shared open (count 1, shared 1) lets a second shared open in; an exclusive first
       open (count 1, shared 0) makes every later open fail, and so does any exclusive open while
       one is held. */
    if (a->open_count > 0 && (!shared || a->shared_opens < a->open_count)) {
      a->opens_refused++;
      /* Marked refused even though the status fails, because the file may still be used and every
         later I/O on it must fail. */
      sp->FileObject->FsContext2 = kOpenRefused;
      status = STATUS_SHARING_VIOLATION;
    } else {
      a->open_count++;
      if (shared) a->shared_opens++;
      sp->FileObject->FsContext2 = shared ? kOpenShared : kOpenExclusive;
    }
  }
  IoReleaseCancelSpinLock(irql);
  /* Removing the link hides the device from later opens while the exclusive open is held; it is
     done outside the spin lock. */
  if (status == STATUS_SUCCESS && !shared) IoDeleteSymbolicLink(&a->link);
  return Complete(irp, status, 0);
}

/* Cleanup comes when the last handle is closed; pending I/O of that file is cancelled here so the
   process is not left waiting on it. */
static NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  Adapter* a;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  a = AdapterOfDevice(device);
  IoReleaseCancelSpinLock(irql);
  if (a != NULL) FlushFile(a, IoGetCurrentIrpStackLocation(irp)->FileObject);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  Adapter* a;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  a = AdapterOfDevice(device);
  IoReleaseCancelSpinLock(irql);
  if (a == NULL) return Complete(irp, STATUS_SUCCESS, 0);
  /* Close flushes again in case an IRP of this file arrived after cleanup. */
  FlushFile(a, file);
  IoAcquireCancelSpinLock(&irql);
  /* Refused opens were never counted, so only exclusive and shared opens are taken back off the
     counts. */
  if (file->FsContext2 == kOpenShared || file->FsContext2 == kOpenExclusive) {
    if (file->FsContext2 == kOpenShared) a->shared_opens--;
    a->open_count--;
  }
  IoReleaseCancelSpinLock(irql);
  /* An exclusive open removed the link in DispatchCreate; it is recreated so the device can be
     found again. */
  if (file->FsContext2 == kOpenExclusive) IoCreateSymbolicLink(&a->link, &a->name);
  /* Cleared so a repeated close of the same file object cannot decrement the counts twice. */
  file->FsContext2 = NULL;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
  ULONG capacity = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  UCHAR* buffer = (UCHAR*)IrpBuffer(irp);
  Adapter* a;
  KIRQL irql;
  ULONG n;
  if (Refused(irp)) return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  IoAcquireCancelSpinLock(&irql);
  a = AdapterOfDevice(device);
  if (a == NULL || buffer == NULL) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  /* A forced failure is taken before reads_started is counted, so failed reads do not show in the
     statistics. */
  if (a->fail_reads > 0) {
    a->fail_reads--;
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_UNEXPECTED_NETWORK_ERROR, 0);
  }
  a->reads_started++;
  /* An injected frame waiting already completes the read at once, cut to the read's length. */
  if (a->inbound.count > 0) {
    n = RingPop(&a->inbound, buffer, capacity);
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_SUCCESS, n);
  }
  if (!HoldIrp(a, irp, &a->reads)) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  /* Counted only after a successful hold, so reads_pending matches the length of the reads list. */
  a->reads_pending++;
  IoReleaseCancelSpinLock(irql);
  return STATUS_PENDING;
}

static NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  const UCHAR* buffer = (const UCHAR*)IrpBuffer(irp);
  Adapter* a;
  KIRQL irql;
  if (Refused(irp)) return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  IoAcquireCancelSpinLock(&irql);
  a = AdapterOfDevice(device);
  /* Checked under the lock with the adapter lookup, so an adapter being removed is treated like a
     bad parameter. */
  if (a == NULL || buffer == NULL || length == 0 || length > kReadMax) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  }
  a->writes_started++;
  /* The frame is kept for TAPSTUB_IOCTL_COLLECT even when the write is held; with the ring full it
     is dropped and counted, yet the write still succeeds. */
  if (!RingPush(&a->outbound, buffer, length)) a->frames_lost++;
  /* With hold_writes set the write stays pending until TAPSTUB_IOCTL_RELEASE ends it, or cancel or
     close does. */
  if (a->hold_writes) {
    if (!HoldIrp(a, irp, &a->writes)) {
      IoReleaseCancelSpinLock(irql);
      return Complete(irp, STATUS_CANCELLED, 0);
    }
    a->writes_pending++;
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  IoReleaseCancelSpinLock(irql);
  return Complete(irp, STATUS_SUCCESS, length);
}

/* Entered with the cancel spin lock held at irql; every path releases it before completing or
   returning. */
static NTSTATUS AdapterControl(Adapter* a, PIRP irp, PIO_STACK_LOCATION sp, KIRQL irql) {
  ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG* value = (ULONG*)irp->AssociatedIrp.SystemBuffer;
  if (sp->Parameters.DeviceIoControl.IoControlCode != TAPSTUB_IOCTL_SET_MEDIA_STATUS ||
      in < sizeof(ULONG) || value == NULL) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  a->media_requests++;
  /* In fail mode the request is counted but media_value is left as it was. */
  if (a->media_mode == kTapStubMediaFail) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  a->media_value = *value;
  /* Only one media IRP is held at a time; a second request while one waits completes at once with
     its value recorded. */
  if (a->media_mode == kTapStubMediaHold && a->media_irp == NULL) {
    if (!HoldIrp(a, irp, NULL)) {
      IoReleaseCancelSpinLock(irql);
      return Complete(irp, STATUS_CANCELLED, 0);
    }
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }
  IoReleaseCancelSpinLock(irql);
  /* Reports at most 4 bytes of output, and fewer when the caller's output buffer is smaller. */
  return Complete(irp, STATUS_SUCCESS, out < sizeof(ULONG) ? out : sizeof(ULONG));
}

static VOID InitRing(FrameRing* ring) {
  ring->head = 0;
  ring->count = 0;
}

/* Equal when the strings match up to their first NUL, or when the first 64 characters match
   without one. */
static BOOLEAN SameId(const char* a, const char* b) {
  ULONG i;
  for (i = 0; i < 64; i++) {
    if (a[i] != b[i]) return FALSE;
    if (a[i] == 0) return TRUE;
  }
  return TRUE;
}

/* Declared ahead because AddAdapter removes an adapter left over with the same id. */
static NTSTATUS RemoveAdapter(Adapter* a);

static NTSTATUS AddAdapter(const TapStubAdd* add, unsigned int* slot_out) {
  static const WCHAR kPrefix[] = L"\\DosDevices\\Global\\";
  static const WCHAR kSuffix[] = L".tap";
  static const WCHAR kDeviceName[] = L"\\Device\\TetherTapStub0";
  PDEVICE_OBJECT device;
  Adapter* a = NULL;
  NTSTATUS status;
  ULONG i, n = 0;
  KIRQL irql;

  /* A device left behind by a test that ended early is replaced. */
  for (i = 0; i < TAPSTUB_ADAPTER_MAX; i++) {
    /* RemoveAdapter fails with STATUS_DEVICE_BUSY while the old device is open, and that failure
       becomes the result of the add. */
    if (g_adapters[i].in_use && SameId(g_adapters[i].instance_id, add->instance_id)) {
      status = RemoveAdapter(&g_adapters[i]);
      if (!NT_SUCCESS(status)) return status;
    }
  }

  IoAcquireCancelSpinLock(&irql);
  for (i = 0; i < TAPSTUB_ADAPTER_MAX; i++) {
    /* A slot still being removed (in_use 0 but device set) or being built is skipped; both fields
       must be clear. */
    if (!g_adapters[i].in_use && g_adapters[i].device == NULL) {
      a = &g_adapters[i];
      /* The marker claims the slot under the lock so two concurrent adds cannot take the same one
         while IoCreateDevice runs unlocked. */
      a->device = (PDEVICE_OBJECT)1; /* reserved while the device is made */
      break;
    }
  }
  IoReleaseCancelSpinLock(irql);
  if (a == NULL) return STATUS_INSUFFICIENT_RESOURCES;

  for (n = 0; kDeviceName[n] != 0; n++) a->name_buffer[n] = kDeviceName[n];
  a->name_buffer[n] = 0;
  /* i still holds the slot index from the search, so slot 2 turns the final 0 into 2, giving
     \Device\TetherTapStub2. */
  a->name_buffer[n - 1] = (WCHAR)(L'0' + i);
  RtlInitUnicodeString(&a->name, a->name_buffer);
  status = IoCreateDevice(g_control->DriverObject, 0, &a->name, FILE_DEVICE_UNKNOWN, 0,
                          FALSE, &device);
  if (!NT_SUCCESS(status)) {
    a->device = NULL;
    return status;
  }
  /* Buffered I/O makes reads and writes arrive with a system buffer, which IrpBuffer then returns. */
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;

  for (n = 0; kPrefix[n] != 0; n++) a->link_buffer[n] = kPrefix[n];
  for (i = 0; i < sizeof(add->instance_id) && add->instance_id[i] != 0; i++) {
    a->link_buffer[n++] = (WCHAR)(UCHAR)add->instance_id[i];
  }
  for (i = 0; kSuffix[i] != 0; i++) a->link_buffer[n++] = kSuffix[i];
  /* The stored id keeps at most 63 characters and is always NUL-terminated, which SameId relies
     on. */
  for (i = 0; i + 1 < sizeof(a->instance_id) && add->instance_id[i] != 0; i++) {
    a->instance_id[i] = add->instance_id[i];
  }
  a->instance_id[i] = 0;
  a->link_buffer[n] = 0;
  RtlInitUnicodeString(&a->link, a->link_buffer);
  status = IoCreateSymbolicLink(&a->link, &a->name);
  /* On failure the slot is freed by clearing the reservation marker; in_use was never set. */
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    a->device = NULL;
    return status;
  }

  /* All state is reset and in_use set in one hold of the lock, so no dispatch routine sees a
     half-initialised adapter. */
  IoAcquireCancelSpinLock(&irql);
  a->device = device;
  a->open_count = a->shared_opens = a->opens_refused = 0;
  InitializeListHead(&a->reads);
  InitializeListHead(&a->writes);
  InitializeListHead(&a->cancelling);
  a->media_irp = NULL;
  InitRing(&a->inbound);
  InitRing(&a->outbound);
  a->hold_writes = a->fail_reads = a->media_mode = a->slow_cancel = 0;
  a->reads_cancelling = 0;
  a->media_value = a->media_requests = 0;
  a->reads_started = a->reads_pending = a->reads_cancelled = 0;
  a->writes_started = a->writes_pending = a->frames_lost = 0;
  a->in_use = 1;
  IoReleaseCancelSpinLock(irql);
  *slot_out = (unsigned int)(a - g_adapters);
  return STATUS_SUCCESS;
}

static NTSTATUS RemoveAdapter(Adapter* a) {
  KIRQL irql;
  PDEVICE_OBJECT device;
  IoAcquireCancelSpinLock(&irql);
  /* An adapter with accepted opens is kept; refused opens do not count. */
  if (a->open_count > 0) {
    IoReleaseCancelSpinLock(irql);
    return STATUS_DEVICE_BUSY;
  }
  /* Cleared before flushing so new IRPs find no adapter and cannot be held after the flush. */
  a->in_use = 0;
  IoReleaseCancelSpinLock(irql);
  /* Every held IRP, parked cancelled reads and the media IRP included, is ended with
     STATUS_CANCELLED before the device goes. */
  FlushFile(a, NULL);
  IoDeleteSymbolicLink(&a->link);
  device = a->device;
  a->device = NULL;
  IoDeleteDevice(device);
  return STATUS_SUCCESS;
}

static NTSTATUS ControlControl(PIRP irp, PIO_STACK_LOCATION sp) {
  ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  const TapStubSlot* slot = (const TapStubSlot*)buffer;
  Adapter* a;
  KIRQL irql;
  NTSTATUS status;
  PIRP done = NULL;
  NTSTATUS done_status = STATUS_SUCCESS;
  ULONG_PTR done_information = 0;
  LIST_ENTRY released;

  /* Every request starts with a TapStubSlot, so this minimum applies to all codes before the code
     is even looked at. */
  if (buffer == NULL || in < sizeof(TapStubSlot)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);

  /* The add is handled without the spin lock, since AddAdapter takes it itself and calls
     IoCreateDevice. */
  if (code == TAPSTUB_IOCTL_ADD) {
    TapStubSlot result;
    if (in < sizeof(TapStubAdd) || out < sizeof(TapStubSlot)) {
      return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    status = AddAdapter((const TapStubAdd*)buffer, &result.slot);
    if (!NT_SUCCESS(status)) return Complete(irp, status, 0);
    /* The result is written back over the input in the same system buffer. */
    RtlCopyMemory(buffer, &result, sizeof result);
    return Complete(irp, STATUS_SUCCESS, sizeof result);
  }

  IoAcquireCancelSpinLock(&irql);
  a = AdapterOfSlot(slot->slot);
  if (a == NULL) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  /* Cases that break leave the lock held and set status, done, done_status and done_information;
     the common tail releases the lock and then completes done and the request. */
  switch (code) {
    case TAPSTUB_IOCTL_REMOVE:
      /* Released first because RemoveAdapter takes the lock itself. */
      IoReleaseCancelSpinLock(irql);
      return Complete(irp, RemoveAdapter(a), 0);

    case TAPSTUB_IOCTL_INJECT: {
      const TapStubFrame* f = (const TapStubFrame*)buffer;
      if (in < sizeof(TapStubFrame) || f->length == 0 || f->length > TAPSTUB_FRAME_MAX) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      /* A waiting read is served directly, cut to its length, instead of going through the inbound
         ring; only when no read waits is the frame queued, and a full ring fails the inject. */
      done = TakeHeld(&a->reads);
      if (done != NULL) {
        ULONG capacity = IoGetCurrentIrpStackLocation(done)->Parameters.Read.Length;
        ULONG n = f->length < capacity ? f->length : capacity;
        a->reads_pending--;
        RtlCopyMemory(IrpBuffer(done), f->data, n);
        done_information = n;
        status = STATUS_SUCCESS;
      } else {
        status = RingPush(&a->inbound, f->data, f->length) ? STATUS_SUCCESS
                                                           : STATUS_INSUFFICIENT_RESOURCES;
      }
      break;
    }

    case TAPSTUB_IOCTL_COLLECT: {
      TapStubFrame* f = (TapStubFrame*)buffer;
      if (out < sizeof(TapStubFrame)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      f->slot = slot->slot;
      /* Length is 0 when the product has written nothing new; the request succeeds either way and
         returns the whole TapStubFrame. */
      f->length = RingPop(&a->outbound, f->data, TAPSTUB_FRAME_MAX);
      IoReleaseCancelSpinLock(irql);
      return Complete(irp, STATUS_SUCCESS, sizeof(TapStubFrame));
    }

    case TAPSTUB_IOCTL_SET_MODE: {
      const TapStubMode* m = (const TapStubMode*)buffer;
      if (in < sizeof(TapStubMode)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      /* The four modes are replaced together on every call; a field the harness leaves 0 turns
         that behaviour off. */
      a->hold_writes = m->hold_writes;
      a->fail_reads = m->fail_reads;
      a->media_mode = m->media_mode;
      a->slow_cancel = m->slow_cancel;
      status = STATUS_SUCCESS;
      break;
    }

    case TAPSTUB_IOCTL_RELEASE: {
      const TapStubRelease* r = (const TapStubRelease*)buffer;
      if (in < sizeof(TapStubRelease)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      /* r->fail chooses between success and network error for the media IRP and held writes;
         released cancelled reads always end with STATUS_CANCELLED. */
      done_status = r->fail ? STATUS_UNEXPECTED_NETWORK_ERROR : STATUS_SUCCESS;
      /* Fails with STATUS_NOT_FOUND when no media IRP is held. */
      if (r->what == kTapStubReleaseMedia) {
        done = a->media_irp;
        status = done != NULL ? STATUS_SUCCESS : STATUS_NOT_FOUND;
        if (done != NULL) {
          a->media_irp = NULL;
          IoSetCancelRoutine(done, NULL);
          done_information = r->fail ? 0 : sizeof(ULONG);
        }
        break;
      }
      InitializeListHead(&released);
      if (r->what == kTapStubReleaseCancelled) {
        TakeCancelling(a, &released);
        done_status = STATUS_CANCELLED;
      } else {
        /* Any value other than media and cancelled releases every held write of every file. */
        TakeFileIrps(&a->writes, NULL, &released, &a->writes_pending);
      }
      IoReleaseCancelSpinLock(irql);
      while (!IsListEmpty(&released)) {
        PIRP w = CONTAINING_RECORD(RemoveHeadList(&released), IRP, Tail.Overlay.ListEntry);
        /* A successful write reports its full length as written; failed and cancelled ones report
           0. */
        Complete(w, done_status,
                 done_status != STATUS_SUCCESS
                     ? 0
                     : IoGetCurrentIrpStackLocation(w)->Parameters.Write.Length);
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    }

    /* Fails the oldest pending read with a network error; STATUS_NOT_FOUND when no read is
       pending. */
    case TAPSTUB_IOCTL_FAIL_READ:
      done = TakeHeld(&a->reads);
      if (done != NULL) a->reads_pending--;
      done_status = STATUS_UNEXPECTED_NETWORK_ERROR;
      status = done != NULL ? STATUS_SUCCESS : STATUS_NOT_FOUND;
      break;

    case TAPSTUB_IOCTL_STATUS: {
      TapStubStatus* s = (TapStubStatus*)buffer;
      TapStubStatus v;
      if (out < sizeof(TapStubStatus)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      /* A removed or unknown slot was already answered with STATUS_NO_SUCH_DEVICE, so exists is
         always 1 here. */
      v.exists = 1;
      v.open_count = a->open_count;
      v.opens_refused = a->opens_refused;
      v.media_value = a->media_value;
      v.media_requests = a->media_requests;
      v.media_pending = a->media_irp != NULL;
      v.reads_started = a->reads_started;
      v.reads_pending = a->reads_pending;
      v.reads_cancelled = a->reads_cancelled;
      v.reads_cancelling = a->reads_cancelling;
      v.writes_started = a->writes_started;
      v.writes_pending = a->writes_pending;
      v.frames_queued = a->inbound.count;
      /* frames_written is the number of written frames not yet collected, not a running total. */
      v.frames_written = a->outbound.count;
      v.frames_lost = a->frames_lost;
      RtlCopyMemory(s, &v, sizeof v);
      IoReleaseCancelSpinLock(irql);
      return Complete(irp, STATUS_SUCCESS, sizeof v);
    }

    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  IoReleaseCancelSpinLock(irql);
  if (done != NULL) Complete(done, done_status, done_information);
  return Complete(irp, status, 0);
}

static NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  Adapter* a;
  KIRQL irql;
  /* The control device shares this entry point with the TAP devices and is told apart by its
     device object. */
  if (device == g_control) return ControlControl(irp, sp);
  if (Refused(irp)) return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  IoAcquireCancelSpinLock(&irql);
  a = AdapterOfDevice(device);
  if (a == NULL) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  /* The lock stays held across the call, so the adapter cannot be removed before AdapterControl
     reads it. */
  return AdapterControl(a, irp, sp, irql);
}

static VOID DriverUnload(PDRIVER_OBJECT driver) {
  ULONG i;
  (void)driver;
  for (i = 0; i < TAPSTUB_ADAPTER_MAX; i++) {
    if (g_adapters[i].in_use) {
      /* Forcing the count to zero stops RemoveAdapter from refusing an adapter that is still open,
         so every adapter is torn down on unload. */
      g_adapters[i].open_count = 0;
      RemoveAdapter(&g_adapters[i]);
    }
  }
  IoDeleteSymbolicLink(&g_control_link);
  IoDeleteDevice(g_control);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  UNICODE_STRING name;
  NTSTATUS status;
  (void)registry_path;
  RtlInitUnicodeString(&name, L"\\Device\\TetherTapStubControl");
  RtlInitUnicodeString(&g_control_link, L"\\DosDevices\\Global\\TetherTapStubControl");
  status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_control);
  if (!NT_SUCCESS(status)) return status;
  g_control->Flags |= DO_BUFFERED_IO;
  g_control->Flags &= ~DO_DEVICE_INITIALIZING;
  status = IoCreateSymbolicLink(&g_control_link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(g_control);
    return status;
  }
  /* One dispatch table serves the control device and every TAP device; each routine checks which
     device the IRP is for. */
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
