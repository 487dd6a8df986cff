/* The test driver's side channel: IOCTLs on its control device, shared by the
 * driver (C, kernel mode) and the test programs (C++, user mode).
 *
 * Every request starts with the key of the device it is for: the "Key" value
 * the installer wrote into the device's registry key (its instance id). */
#ifndef QMTESTHID_CONTROL_H
#define QMTESTHID_CONTROL_H

#define QMT_CONTROL_NAME L"\\Device\\QmTestHidControl"
#define QMT_CONTROL_LINK L"\\DosDevices\\QmTestHidControl"
#define QMT_CONTROL_PATH L"\\\\.\\QmTestHidControl"

#define QMT_KEY_CHARS 128
#define QMT_MAX_REPORT 256
#define QMT_MAX_DESCRIPTOR 1024

#define QMT_CTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* in: QMT_REPORT_REQUEST: the device sends an input report. */
#define QMT_IOCTL_INJECT QMT_CTL(1)
/* in: QMT_KEY_REQUEST; out: the records (QMT_RECORD each, packed one after
 * the other) written to the device since the last fetch, which are dropped. */
#define QMT_IOCTL_FETCH QMT_CTL(2)
/* in: QMT_REPORT_REQUEST: the reply to feature reads of the report id in
 * data[0]; length 1 removes it. */
#define QMT_IOCTL_SET_FEATURE_REPLY QMT_CTL(3)
/* in: QMT_KEY_REQUEST; out: QMT_STATUS. */
#define QMT_IOCTL_STATUS QMT_CTL(4)
/* in: QMT_FIRMWARE_REQUEST: the device's firmware, in place of what it had
 * (no rules: none). */
#define QMT_IOCTL_SET_FIRMWARE QMT_CTL(5)

/* in: QMT_KEY_REQUEST; out: QMT_CREATES: the opens (IRP_MJ_CREATE) of the
 * device's HID interface that reached the driver since the device was added. */
#define QMT_IOCTL_CREATES QMT_CTL(6)

/* What a record carries. */
#define QMT_RECORD_OUTPUT 1   /* IOCTL_HID_WRITE_REPORT: WriteFile */
#define QMT_RECORD_SET_OUTPUT 2 /* IOCTL_HID_SET_OUTPUT_REPORT: HidD_SetOutputReport */
#define QMT_RECORD_SET_FEATURE 3 /* IOCTL_HID_SET_FEATURE: HidD_SetFeature */
#define QMT_RECORD_GET_FEATURE 4 /* IOCTL_HID_GET_FEATURE asked: data[0] the report id */

#pragma pack(push, 1)
typedef struct QMT_KEY_REQUEST {
    WCHAR key[QMT_KEY_CHARS];
} QMT_KEY_REQUEST;

typedef struct QMT_REPORT_REQUEST {
    WCHAR key[QMT_KEY_CHARS];
    ULONG length;
    UCHAR data[QMT_MAX_REPORT];
} QMT_REPORT_REQUEST;

/* Firmware with a pace of its own: when an output report written to the
 * device (WriteFile or HidD_SetOutputReport) of number reportId has
 * (data[byteIndex] & mask) == value, and the report of that number before it
 * had not, the device sends `reply` after delayMs (0: at once, before the
 * write completes). An auto-answer: the ring indicator set, the answer a
 * moment later; a hook that follows the Off-Hook indicator: two rules, on and
 * off, at once. */
#define QMT_MAX_RULES 4
#define QMT_MAX_REPLY 16
typedef struct QMT_RULE {
    UCHAR reportId;
    UCHAR byteIndex;
    UCHAR mask;
    UCHAR value;
    ULONG delayMs;
    ULONG length;
    UCHAR reply[QMT_MAX_REPLY];
} QMT_RULE;

typedef struct QMT_FIRMWARE_REQUEST {
    WCHAR key[QMT_KEY_CHARS];
    ULONG count;
    QMT_RULE rules[QMT_MAX_RULES];
} QMT_FIRMWARE_REQUEST;

/* A recorded report: its kind, its length, then the bytes. */
typedef struct QMT_RECORD {
    UCHAR kind;
    USHORT length;
    UCHAR data[1];
} QMT_RECORD;

typedef struct QMT_STATUS {
    ULONG started;          /* between IRP_MN_START_DEVICE and removal */
    ULONG readsPending;     /* IOCTL_HID_READ_REPORT requests held */
    ULONG inputQueued;      /* injected reports waiting for a read */
    ULONG recordsQueued;    /* records waiting for a fetch */
    ULONG recordsDropped;   /* records lost because the store was full */
} QMT_STATUS;
typedef struct QMT_CREATES {
    ULONG creates;          /* every open */
    ULONG readWrite;        /* those that asked to read or write data */
    ULONG accessUnknown;    /* those whose request carried no access rights */
} QMT_CREATES;
#pragma pack(pop)

#endif
