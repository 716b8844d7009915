/* The control interface of the TAP stand-in driver, shared by the driver and the test
 * harness. The driver offers a control device, through which the harness creates TAP
 * devices (\\.\Global\{instance id}.tap), injects the frames the adapter "receives",
 * collects the frames the product wrote, and steers the outcome of reads, writes and the
 * media-status control. Plain C with no system header, so both sides can include it. */
#ifndef TESTS_TAP_DRIVER_TAPSTUB_IOCTL_H_
#define TESTS_TAP_DRIVER_TAPSTUB_IOCTL_H_

/* The control device, as the harness opens it. */
#define TAPSTUB_CONTROL_PATH "\\\\.\\Global\\TetherTapStubControl"

/* Service name under which the tests install the driver. */
#define TAPSTUB_SERVICE "tethertapstub"

/* The media-status control of a TAP device. */
#define TAPSTUB_IOCTL_SET_MEDIA_STATUS 0x220018u

#define TAPSTUB_ADAPTER_MAX 4
#define TAPSTUB_FRAME_MAX 2048
#define TAPSTUB_QUEUE_MAX 16

/* Control codes of the control device: buffered, any access, device type 0x8000. */
#define TAPSTUB_CTL(fn) ((0x8000u << 16) | ((0x800u + (fn)) << 2))
#define TAPSTUB_IOCTL_ADD TAPSTUB_CTL(1)           /* in TapStubAdd, out TapStubSlot */
#define TAPSTUB_IOCTL_REMOVE TAPSTUB_CTL(2)        /* in TapStubSlot */
#define TAPSTUB_IOCTL_INJECT TAPSTUB_CTL(3)        /* in TapStubFrame */
#define TAPSTUB_IOCTL_COLLECT TAPSTUB_CTL(4)       /* in TapStubSlot, out TapStubFrame */
#define TAPSTUB_IOCTL_SET_MODE TAPSTUB_CTL(5)      /* in TapStubMode */
#define TAPSTUB_IOCTL_RELEASE TAPSTUB_CTL(6)       /* in TapStubRelease */
#define TAPSTUB_IOCTL_FAIL_READ TAPSTUB_CTL(7)     /* in TapStubSlot */
#define TAPSTUB_IOCTL_STATUS TAPSTUB_CTL(8)        /* in TapStubSlot, out TapStubStatus */

typedef struct TapStubAdd {
  char instance_id[64]; /* NUL-terminated, e.g. "{...}" */
} TapStubAdd;

typedef struct TapStubSlot {
  unsigned int slot;
} TapStubSlot;

/* A frame to inject, or one collected; length 0 on collect means none was waiting. */
typedef struct TapStubFrame {
  unsigned int slot;
  unsigned int length;
  unsigned char data[TAPSTUB_FRAME_MAX];
} TapStubFrame;

enum {
  kTapStubMediaComplete = 0, /* completed at once with success */
  kTapStubMediaFail = 1,     /* failed at once */
  kTapStubMediaHold = 2,     /* left pending until TAPSTUB_IOCTL_RELEASE */
};

typedef struct TapStubMode {
  unsigned int slot;
  unsigned int hold_writes; /* writes stay pending until released */
  unsigned int fail_reads;  /* this many of the next reads fail at once */
  unsigned int media_mode;
  unsigned int slow_cancel; /* a cancelled read ends only when released */
} TapStubMode;

enum {
  kTapStubReleaseWrites = 0,
  kTapStubReleaseMedia = 1,
  kTapStubReleaseCancelled = 2, /* the reads held by slow_cancel, as cancelled */
};

typedef struct TapStubRelease {
  unsigned int slot;
  unsigned int what;
  unsigned int fail; /* complete with an error in place of success */
} TapStubRelease;

typedef struct TapStubStatus {
  unsigned int exists;
  unsigned int open_count;
  unsigned int opens_refused;
  unsigned int media_value;    /* last value of the media-status control */
  unsigned int media_requests;
  unsigned int media_pending;
  unsigned int reads_started;
  unsigned int reads_pending;
  unsigned int reads_cancelled;
  unsigned int reads_cancelling; /* cancelled, held by slow_cancel */
  unsigned int writes_started;
  unsigned int writes_pending;
  unsigned int frames_queued;    /* injected, not yet read */
  unsigned int frames_written;   /* collected from the product, waiting for the harness */
  unsigned int frames_lost;      /* written while the collect queue was full */
} TapStubStatus;

#endif
