/* qmtesthid.sys: a HID minidriver for tests. Each device it drives takes its
 * ids, strings and report descriptor from its own registry key (written by
 * the installer before the driver is installed on it), and is driven by a
 * test program through the driver's control device: input reports to send,
 * the output and feature reports written to it, the replies to feature
 * reads.
 *
 * Written from the Windows Driver Kit's HID minidriver interface. hidclass
 * owns the driver object's dispatch table once the driver registers; the
 * control device's requests are taken out in front of it (see Dispatch). */
#include <ntddk.h>
#include <hidusage.h>
#include <hidclass.h>

#include "control.h"

/* mingw's hidclass.h gives the minidriver requests placeholder values. */
#undef IOCTL_HID_GET_DEVICE_DESCRIPTOR
#undef IOCTL_HID_GET_REPORT_DESCRIPTOR
#undef IOCTL_HID_READ_REPORT
#undef IOCTL_HID_WRITE_REPORT
#undef IOCTL_HID_GET_STRING
#undef IOCTL_HID_GET_DEVICE_ATTRIBUTES
/* The values hidclass sends to a minidriver, which InternalControl's switch compares with; the
   numbers must agree with hidclass's own or the requests fall through to STATUS_NOT_SUPPORTED. */
#define IOCTL_HID_GET_DEVICE_DESCRIPTOR HID_CTL_CODE(0)
#define IOCTL_HID_GET_REPORT_DESCRIPTOR HID_CTL_CODE(1)
#define IOCTL_HID_READ_REPORT HID_CTL_CODE(2)
#define IOCTL_HID_WRITE_REPORT HID_CTL_CODE(3)
#define IOCTL_HID_GET_STRING HID_CTL_CODE(4)
#define IOCTL_HID_ACTIVATE_DEVICE HID_CTL_CODE(7)
#define IOCTL_HID_DEACTIVATE_DEVICE HID_CTL_CODE(8)
#define IOCTL_HID_GET_DEVICE_ATTRIBUTES HID_CTL_CODE(9)
#define IOCTL_HID_SEND_IDLE_NOTIFICATION_REQUEST HID_CTL_CODE(10)

/* String ids of IOCTL_HID_GET_STRING: the Driver Kit's, and Wine 8's. */
#define STRING_ID_MANUFACTURER 14
#define STRING_ID_PRODUCT 15
#define STRING_ID_SERIAL 16

/* Handed to HidRegisterMinidriver, which reads it by layout: the order and sizes of the fields
   must stay as the Driver Kit has them. */
typedef struct _HID_MINIDRIVER_REGISTRATION {
    ULONG Revision;
    PDRIVER_OBJECT DriverObject;
    PUNICODE_STRING RegistryPath;
    ULONG DeviceExtensionSize;
    BOOLEAN DevicesArePolled;
    UCHAR Reserved[3];
} HID_MINIDRIVER_REGISTRATION, *PHID_MINIDRIVER_REGISTRATION;

/* The start of every HID device object's extension, laid out and filled by hidclass. The driver
   reads its three pointers and owns just the memory behind MiniDeviceExtension. */
typedef struct _HID_DEVICE_EXTENSION {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    PVOID MiniDeviceExtension;
} HID_DEVICE_EXTENSION, *PHID_DEVICE_EXTENSION;

typedef struct _HID_DEVICE_ATTRIBUTES {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} HID_DEVICE_ATTRIBUTES, *PHID_DEVICE_ATTRIBUTES;

#pragma pack(push, 1)
/* Goes out byte for byte, hence the packing: 1+1+2+1+1+3 makes 9 bytes, the value bLength carries.
   With natural alignment the inner USHORT would shift and the size would become 10. */
typedef struct _HID_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;
    struct {
        UCHAR bReportType;
        USHORT wReportLength;
    } DescriptorList[1];
} HID_DESCRIPTOR, *PHID_DESCRIPTOR;
#pragma pack(pop)

NTSTATUS NTAPI HidRegisterMinidriver(PHID_MINIDRIVER_REGISTRATION registration);

#define kPoolTag 0x51746d51 /* "Qmtq" */
#define STRING_CHARS 128
/* The two ring stores lose data differently when full: the input queue drops its oldest report
   (SendInput), the record store refuses the newest and counts it (Record). */
#define INPUT_SLOTS 32
#define RECORD_SLOTS 128
#define FEATURE_SLOTS 16

/* A report with its length, at most QMT_MAX_REPORT bytes. The length counts the report number in
   data[0] when the device uses numbers. */
typedef struct REPORT {
    ULONG length;
    UCHAR data[QMT_MAX_REPORT];
} REPORT;

/* The form a record has in memory. Fetch turns it into the packed QMT_RECORD stream the test
   program reads. */
typedef struct STORED_RECORD {
    UCHAR kind;
    REPORT report;
} STORED_RECORD;

struct DEVICE_CONTEXT;

/* One firmware rule and its timer. */
typedef struct RULE_STATE {
    QMT_RULE rule;
    BOOLEAN matched;  /* the last report of its number met it */
    /* One slot for each rule: a rule met again before its timer fires overwrites it, so RuleDue
       copies it under the device lock. */
    REPORT due;       /* the reply its timer sends */
    KTIMER timer;
    KDPC dpc;
    struct DEVICE_CONTEXT *device;
} RULE_STATE;

/* Lives in the memory hidclass allocates with the device object (DeviceExtensionSize in
   DriverEntry) and goes with it. Apart from link and listed, which g_listLock guards, the fields
   above lock are written in AddDevice before the device is listed and only read afterwards, so
   they need no lock. */
typedef struct DEVICE_CONTEXT {
    LIST_ENTRY link; /* in g_devices while listed */
    /* Lets Unlist run on a device that is not in the list without unlinking an entry that was
       never linked. */
    BOOLEAN listed;
    WCHAR key[QMT_KEY_CHARS];
    USHORT vendorId, productId, versionNumber;
    WCHAR strings[3][STRING_CHARS]; /* manufacturer, product, serial */
    BOOLEAN hasString[3];
    UCHAR descriptor[QMT_MAX_DESCRIPTOR];
    ULONG descriptorLength;

    /* Everything below is guarded by lock. */
    KSPIN_LOCK lock;
    /* Only reported through QMT_IOCTL_STATUS; what refuses reads and input is the removed flag. */
    BOOLEAN started;
    BOOLEAN removed;
    /* Held reads, oldest first. A read is held only while no input is queued, and input is queued
       only when no held read can take it, so apart from reads being cancelled one of the two is
       empty. */
    LIST_ENTRY pendingReads;
    ULONG readsPending;
    REPORT input[INPUT_SLOTS];
    /* A ring: the oldest report is at inputHead, the next free slot at (inputHead + inputCount) %
       INPUT_SLOTS. The records below work the same way. */
    ULONG inputHead, inputCount;
    STORED_RECORD records[RECORD_SLOTS];
    ULONG recordHead, recordCount, recordsDropped;
    REPORT features[FEATURE_SLOTS]; /* length 0: free */
    QMT_CREATES creates;
    RULE_STATE rules[QMT_MAX_RULES];
    ULONG ruleCount;
} DEVICE_CONTEXT;

/* g_listLock guards g_devices; it is taken before a device's own lock. */
static KSPIN_LOCK g_listLock;
static LIST_ENTRY g_devices;
/* Dispatch tells the control device's requests from hidclass's by this pointer. While it is NULL,
   every request goes to hidclass. */
static PDEVICE_OBJECT g_control;
/* hidclass's dispatch table as it stood after registration; Dispatch forwards through it. */
static PDRIVER_DISPATCH g_hidclass[IRP_MJ_MAXIMUM_FUNCTION + 1];
static PDRIVER_UNLOAD g_hidclassUnload;

/* For hidclass's device objects only: the control device is created with an extension of size 0
   and has no context. */
static DEVICE_CONTEXT *Context(PDEVICE_OBJECT fdo) {
    return (DEVICE_CONTEXT *)((PHID_DEVICE_EXTENSION)fdo->DeviceExtension)->MiniDeviceExtension;
}

static PDEVICE_OBJECT NextDevice(PDEVICE_OBJECT fdo) {
    return ((PHID_DEVICE_EXTENSION)fdo->DeviceExtension)->NextDeviceObject;
}

/* Ends the request and hands the status back, so that a dispatch routine can return the call's
   result directly. The IRP may be freed by the completion and must not be touched afterwards. */
static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* ---- settings from the device's registry key ---- */

static NTSTATUS QueryValue(HANDLE key, const WCHAR *name, ULONG type, void *out, ULONG size, ULONG *length) {
    /* Reads into a temporary buffer and copies to the caller only when the type matches and the
       data fits, so a failure leaves out and length as they were. Uses paged pool and the
       registry, so it must run at PASSIVE_LEVEL with no spin lock held. */
    UNICODE_STRING valueName;
    ULONG bufferSize = sizeof(KEY_VALUE_PARTIAL_INFORMATION) + size;
    PKEY_VALUE_PARTIAL_INFORMATION info;
    ULONG returned = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&valueName, name);
    info = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, bufferSize, kPoolTag);
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, bufferSize, &returned);
    if (NT_SUCCESS(status)) {
        /* The structure's size already includes a data byte and padding, so the buffer holds
           slightly more than size bytes and the query can succeed for a value too long for out.
           The length has to be checked again here. */
        if (info->Type != type || info->DataLength > size) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        } else {
            RtlCopyMemory(out, info->Data, info->DataLength);
            if (length) *length = info->DataLength;
        }
    }
    ExFreePoolWithTag(info, kPoolTag);
    return status;
}

/* Keeps the low 16 bits of a REG_DWORD. A value that is absent or of another type gives 0, so the
   ids are optional settings. */
static USHORT QueryWord(HANDLE key, const WCHAR *name) {
    ULONG value = 0;
    QueryValue(key, name, REG_DWORD, &value, sizeof(value), NULL);
    return (USHORT)value;
}

/* A string value, terminated within its buffer; FALSE when there is none. */
static BOOLEAN QueryString(HANDLE key, const WCHAR *name, WCHAR *out, ULONG chars) {
    ULONG length = 0;
    /* Zeroing first terminates a value stored without its terminator. The query is given one
       character less than the buffer: with 128 characters it accepts up to 254 bytes, a stored
       terminator included, and a longer value counts as none. */
    RtlZeroMemory(out, chars * sizeof(WCHAR));
    if (!NT_SUCCESS(QueryValue(key, name, REG_SZ, out, (chars - 1) * sizeof(WCHAR), &length))) return FALSE;
    out[chars - 1] = 0;
    return TRUE;
}

/* Fills the context from the device's registry key. Key and a non-empty ReportDescriptor are
   required, since without them the device could be neither found nor described; ids default to 0
   and strings to none. An error here makes AddDevice fail. */
static NTSTATUS ReadSettings(PDEVICE_OBJECT pdo, DEVICE_CONTEXT *device) {
    HANDLE key;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        DbgPrint("qmtesthid: no device key (%08lx)\n", status);
        return status;
    }
    if (!QueryString(key, L"Key", device->key, QMT_KEY_CHARS)) status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (NT_SUCCESS(status))
        status = QueryValue(key, L"ReportDescriptor", REG_BINARY, device->descriptor, sizeof(device->descriptor),
                            &device->descriptorLength);
    if (NT_SUCCESS(status) && device->descriptorLength == 0) status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (NT_SUCCESS(status)) {
        device->vendorId = QueryWord(key, L"VendorId");
        device->productId = QueryWord(key, L"ProductId");
        device->versionNumber = QueryWord(key, L"VersionNumber");
        device->hasString[0] = QueryString(key, L"Manufacturer", device->strings[0], STRING_CHARS);
        device->hasString[1] = QueryString(key, L"Product", device->strings[1], STRING_CHARS);
        device->hasString[2] = QueryString(key, L"SerialNumber", device->strings[2], STRING_CHARS);
    }
    ZwClose(key);
    if (!NT_SUCCESS(status)) DbgPrint("qmtesthid: incomplete settings (%08lx)\n", status);
    return status;
}

/* ---- held reads ---- */

static void NTAPI CancelRead(PDEVICE_OBJECT fdo, PIRP irp) {
    /* Runs when a held read is cancelled. It owns the IRP from here on, because TakeRead gives up
       an IRP whose cancel routine has been claimed. */
    DEVICE_CONTEXT *device = Context(fdo);
    KIRQL irql;
    /* The system-wide cancel lock is let go before the device lock is taken, so the two are never
       nested here. */
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&device->lock, &irql);
    /* A taker that lost the race re-initialised the entry: removing is harmless. */
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    /* TakeRead puts the count back when it loses an IRP to this routine, so each held read is
       subtracted once: with one read held, the taker goes 1, 0, 1 and this line makes it 0. */
    if (device->readsPending) device->readsPending--;
    KeReleaseSpinLock(&device->lock, irql);
    Complete(irp, STATUS_CANCELLED, 0);
}

/* The oldest held read that can still be completed, or NULL; lock held. */
static PIRP TakeRead(DEVICE_CONTEXT *device) {
    while (!IsListEmpty(&device->pendingReads)) {
        PLIST_ENTRY entry = RemoveHeadList(&device->pendingReads);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        device->readsPending--;
        /* A non-NULL result means the cancel routine can no longer start, so the caller owns the
           IRP. NULL means CancelRead has been claimed and is on its way to the device lock. */
        if (IoSetCancelRoutine(irp, NULL)) return irp;
        /* Its cancel routine runs and will remove the entry itself. */
        InitializeListHead(entry);
        /* The read is still outstanding until CancelRead has finished with it, and that routine
           does the subtracting. */
        device->readsPending++;
    }
    return NULL;
}

/* Copies the report cut to the read's buffer and returns the bytes copied, which become the IRP's
   information. The caller must own the IRP. */
static ULONG FillRead(PIRP irp, const REPORT *report) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG size = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG length = report->length < size ? report->length : size;
    RtlCopyMemory(irp->UserBuffer, report->data, length);
    return length;
}

/* Answers a read from the queue if a report waits there, and otherwise holds it until SendInput,
   CancelRead or FailReads ends it. */
static NTSTATUS ReadReport(DEVICE_CONTEXT *device, PIRP irp) {
    KIRQL irql;
    KeAcquireSpinLock(&device->lock, &irql);
    if (device->removed) {
        KeReleaseSpinLock(&device->lock, irql);
        return Complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    if (device->inputCount) {
        REPORT *report = &device->input[device->inputHead];
        ULONG length = FillRead(irp, report);
        device->inputHead = (device->inputHead + 1) % INPUT_SLOTS;
        device->inputCount--;
        KeReleaseSpinLock(&device->lock, irql);
        return Complete(irp, STATUS_SUCCESS, length);
    }
    /* The cancel routine is set before the flag is tested, so a cancel that came earlier is not
       missed. If the second IoSetCancelRoutine returns NULL, CancelRead already has the IRP and
       waits for the device lock; the read is then listed all the same, so that CancelRead finds an
       entry to remove and a count to lower. */
    IoSetCancelRoutine(irp, CancelRead);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        KeReleaseSpinLock(&device->lock, irql);
        return Complete(irp, STATUS_CANCELLED, 0);
    }
    /* Must come before the lock is released: from then on another thread may complete the IRP, and
       this one may not touch it again. */
    IoMarkIrpPending(irp);
    InsertTailList(&device->pendingReads, &irp->Tail.Overlay.ListEntry);
    device->readsPending++;
    KeReleaseSpinLock(&device->lock, irql);
    return STATUS_PENDING;
}

/* The device sends a report: to the oldest held read, which is handed back
 * filled for the caller to complete outside every lock, or else queued (the
 * oldest queued report is dropped when the queue is full). */
static PIRP SendInput(DEVICE_CONTEXT *device, const UCHAR *data, ULONG length, NTSTATUS *status) {
    /* The length must not exceed QMT_MAX_REPORT. ControlRequest checks it for injected reports,
       and SetFirmware cuts replies to QMT_MAX_REPLY. The device lock must not be held by the
       caller, as it is taken here. */
    KIRQL irql;
    PIRP held = NULL;
    REPORT report;
    report.length = length;
    RtlCopyMemory(report.data, data, length);
    *status = STATUS_SUCCESS;
    KeAcquireSpinLock(&device->lock, &irql);
    if (device->removed) {
        *status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
        held = TakeRead(device);
        if (!held) {
            ULONG slot;
            if (device->inputCount == INPUT_SLOTS) {
                /* Full: moving the head past the oldest report frees its slot, which is the one
                   the new report then takes. With the head at 5 and 32 reports, the head becomes
                   6, the count 31, and the slot (6 + 31) % 32 = 5. */
                device->inputHead = (device->inputHead + 1) % INPUT_SLOTS;
                device->inputCount--;
            }
            slot = (device->inputHead + device->inputCount) % INPUT_SLOTS;
            device->input[slot] = report;
            device->inputCount++;
        }
    }
    KeReleaseSpinLock(&device->lock, irql);
    /* The read is off the list and can no longer be cancelled, so it is filled without the lock.
       The caller completes it, since completion may bring the next read straight back into
       ReadReport, which takes the device lock. */
    if (held) {
        held->IoStatus.Status = STATUS_SUCCESS;
        held->IoStatus.Information = FillRead(held, &report);
    }
    return held;
}

/* ---- firmware ---- */

static void NTAPI RuleDue(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    /* The timer's DPC for a delayed reply. The context is the rule's state, whose device pointer
       leads back to the device. */
    RULE_STATE *state = (RULE_STATE *)context;
    DEVICE_CONTEXT *device = state->device;
    REPORT reply;
    KIRQL irql;
    NTSTATUS status;
    PIRP held;
    (void)dpc;
    (void)argument1;
    (void)argument2;
    /* RunFirmware may write a new reply into due at the same moment, so it is copied under the
       lock. The lock is released before SendInput, which takes it itself. On a removed device
       SendInput sends nothing. */
    KeAcquireSpinLock(&device->lock, &irql);
    reply = state->due;
    KeReleaseSpinLock(&device->lock, irql);
    held = SendInput(device, reply.data, reply.length, &status);
    if (held) IoCompleteRequest(held, IO_NO_INCREMENT);
}

/* Lock held. Timers of rules that go are stopped; a reply already due may
 * still come. */
static void StopRules(DEVICE_CONTEXT *device) {
    ULONG i;
    for (i = 0; i < device->ruleCount; ++i) KeCancelTimer(&device->rules[i].timer);
    device->ruleCount = 0;
}

static void SetFirmware(DEVICE_CONTEXT *device, const QMT_FIRMWARE_REQUEST *request) {
    KIRQL irql;
    /* A count above QMT_MAX_RULES is cut to it, so further rules are ignored; 0 leaves the device
       without firmware. */
    ULONG i, count = request->count < QMT_MAX_RULES ? request->count : QMT_MAX_RULES;
    KeAcquireSpinLock(&device->lock, &irql);
    /* The old timers are stopped before their rule states are overwritten, as the new rules reuse
       the same slots. */
    StopRules(device);
    for (i = 0; i < count; ++i) {
        RULE_STATE *state = &device->rules[i];
        state->rule = request->rules[i];
        if (state->rule.length > QMT_MAX_REPLY) state->rule.length = QMT_MAX_REPLY;
        /* New rules start as not met, so the first write that meets one triggers its reply even if
           an earlier write had set the same bits. */
        state->matched = FALSE;
    }
    device->ruleCount = count;
    KeReleaseSpinLock(&device->lock, irql);
}

/* An output report reached the device: the replies of the rules it meets,
 * those due at once sent before the write completes, the others on their
 * timers. */
static void RunFirmware(DEVICE_CONTEXT *device, const UCHAR *data, ULONG length) {
    /* Replies due at once are gathered here and sent after the lock is released. ruleCount never
       exceeds QMT_MAX_RULES, so the array is large enough. */
    REPORT now[QMT_MAX_RULES];
    ULONG i, count = 0;
    KIRQL irql;
    if (!length) return;
    KeAcquireSpinLock(&device->lock, &irql);
    for (i = 0; i < device->ruleCount; ++i) {
        RULE_STATE *state = &device->rules[i];
        const QMT_RULE *rule = &state->rule;
        BOOLEAN meets;
        /* Reports of another number, or too short to hold the byte, leave the rule's matched state
           alone. byteIndex counts from the report number at 0. */
        if (rule->reportId != data[0] || rule->byteIndex >= length) continue;
        meets = (data[rule->byteIndex] & rule->mask) == rule->value;
        /* A rule answers on the change to met, not on each write that meets it. With report 2,
           byte 1, mask and value 0x04: writing 02 04 sends the reply, 02 04 again sends nothing,
           02 00 re-arms the rule, and the next 02 04 sends it again. A rule with an empty reply
           sends nothing. */
        if (meets && !state->matched && rule->length) {
            if (rule->delayMs == 0) {
                now[count].length = rule->length;
                RtlCopyMemory(now[count].data, rule->reply, rule->length);
                ++count;
            } else {
                LARGE_INTEGER due;
                state->due.length = rule->length;
                RtlCopyMemory(state->due.data, rule->reply, rule->length);
                /* A negative due time is relative, in units of 100 ns: 250 ms becomes -2500000.
                   The cast comes first because negating the unsigned delay would wrap. */
                due.QuadPart = -(LONGLONG)rule->delayMs * 10000;
                /* Setting a timer that is still running restarts it, so a rule met twice within
                   its delay sends one reply, counted from the second time. */
                KeSetTimer(&state->timer, due, &state->dpc);
            }
        }
        state->matched = meets;
    }
    KeReleaseSpinLock(&device->lock, irql);
    /* Replies go out in the order of the rules, and before the write is completed by
       InternalControl. */
    for (i = 0; i < count; ++i) {
        NTSTATUS status;
        PIRP held = SendInput(device, now[i].data, now[i].length, &status);
        if (held) IoCompleteRequest(held, IO_NO_INCREMENT);
    }
}

/* Ends every held read: the device has gone. */
static void FailReads(DEVICE_CONTEXT *device) {
    for (;;) {
        /* Takes one read per round, because each must be completed outside the lock. The removed
           flag is set in the same hold of the lock, so ReadReport refuses any read that arrives
           meanwhile and the loop comes to an end. Running it again, on removal after a surprise
           removal, finds nothing left to do. */
        KIRQL irql;
        PIRP irp;
        KeAcquireSpinLock(&device->lock, &irql);
        device->removed = TRUE;
        device->started = FALSE;
        StopRules(device);
        irp = TakeRead(device);
        KeReleaseSpinLock(&device->lock, irql);
        if (!irp) break;
        Complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
}

/* ---- reports written to the device ---- */

static void Record(DEVICE_CONTEXT *device, UCHAR kind, const UCHAR *data, ULONG length) {
    /* Stores what was written, in the order of arrival, until Fetch takes it out. Data beyond
       QMT_MAX_REPORT is cut. */
    KIRQL irql;
    STORED_RECORD *record;
    if (length > QMT_MAX_REPORT) length = QMT_MAX_REPORT;
    KeAcquireSpinLock(&device->lock, &irql);
    if (device->recordCount == RECORD_SLOTS) {
        /* Full: the new record is lost and the older ones stay; the test program sees the loss in
           QMT_STATUS.recordsDropped. */
        device->recordsDropped++;
    } else {
        record = &device->records[(device->recordHead + device->recordCount) % RECORD_SLOTS];
        record->kind = kind;
        record->report.length = length;
        if (length) RtlCopyMemory(record->report.data, data, length);
        device->recordCount++;
    }
    KeReleaseSpinLock(&device->lock, irql);
}

/* The bytes of a transfer packet as the device sees them: the report id first.
 * hidclass leaves the id out of the buffer for a device without ids. */
static ULONG PacketBytes(const HID_XFER_PACKET *packet, UCHAR *out) {
    ULONG length = packet->reportBufferLen;
    if (length > QMT_MAX_REPORT) length = QMT_MAX_REPORT;
    if (length) RtlCopyMemory(out, packet->reportBuffer, length);
    return length;
}

/* Answers a feature read with the reply the test program set for that report id, and fails the
   read if there is none. The request is recorded either way, as a record holding just the id. */
static NTSTATUS GetFeature(DEVICE_CONTEXT *device, PIRP irp) {
    HID_XFER_PACKET *packet = (HID_XFER_PACKET *)irp->UserBuffer;
    KIRQL irql;
    ULONG i, length = 0;
    BOOLEAN found = FALSE;
    UCHAR id;
    if (!packet || !packet->reportBuffer || !packet->reportBufferLen) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    id = packet->reportId;
    /* Record takes the device lock, which cannot be taken twice, so this comes before the lock is
       acquired below. */
    Record(device, QMT_RECORD_GET_FEATURE, &id, 1);
    KeAcquireSpinLock(&device->lock, &irql);
    for (i = 0; i < FEATURE_SLOTS; ++i) {
        REPORT *reply = &device->features[i];
        if (!reply->length || reply->data[0] != id) continue;
        length = reply->length < packet->reportBufferLen ? reply->length : packet->reportBufferLen;
        RtlCopyMemory(packet->reportBuffer, reply->data, length);
        found = TRUE;
        break;
    }
    KeReleaseSpinLock(&device->lock, irql);
    /* A found reply has at least one byte, since neither the stored length nor the buffer is 0, so
       the subtraction below cannot wrap. A 5-byte reply read into a 5-byte buffer is reported as
       4. */
    if (!found) return Complete(irp, STATUS_UNSUCCESSFUL, 0);
    /* Wine's hidclass gives the caller this count as it is; Windows leaves
     * the report id's byte out of it. */
    return Complete(irp, STATUS_SUCCESS, length - 1);
}

static void SetFeatureReply(DEVICE_CONTEXT *device, const UCHAR *data, ULONG length) {
    KIRQL irql;
    /* Looks for the slot that already holds this report id, and failing that the first free one.
       The search goes on past a free slot, because the id may still be held further along and
       would otherwise be stored twice. */
    ULONG i, slot = FEATURE_SLOTS;
    KeAcquireSpinLock(&device->lock, &irql);
    for (i = 0; i < FEATURE_SLOTS; ++i) {
        if (device->features[i].length && device->features[i].data[0] == data[0]) {
            slot = i;
            break;
        }
        if (!device->features[i].length && slot == FEATURE_SLOTS) slot = i;
    }
    /* With all slots taken by other ids the reply is not stored, and the request still succeeds. */
    if (slot < FEATURE_SLOTS) {
        REPORT *reply = &device->features[slot];
        /* A length of 1 carries the id alone and means removal: length 0 marks the slot free for
           SetFeatureReply and is passed over by GetFeature. */
        reply->length = length > 1 ? length : 0;
        RtlCopyMemory(reply->data, data, length);
    }
    KeReleaseSpinLock(&device->lock, irql);
}

static NTSTATUS GetString(DEVICE_CONTEXT *device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    /* The pointer field carries a number here, not an address: the string id in the low 16 bits,
       the language in the high ones. The language is not looked at. */
    ULONG_PTR request = (ULONG_PTR)stack->Parameters.DeviceIoControl.Type3InputBuffer;
    ULONG size = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG index, bytes;
    const WCHAR *text;
    switch (request & 0xFFFF) {
    case HID_STRING_ID_IMANUFACTURER: case STRING_ID_MANUFACTURER: index = 0; break;
    case HID_STRING_ID_IPRODUCT: case STRING_ID_PRODUCT: index = 1; break;
    case HID_STRING_ID_ISERIALNUMBER: case STRING_ID_SERIAL: index = 2; break;
    default: return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (!device->hasString[index]) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    text = device->strings[index];
    /* The count includes the terminator: a text of 12 characters takes 26 bytes. QueryString has
       terminated the text within its buffer, so wcslen stays inside it. */
    bytes = (ULONG)(wcslen(text) + 1) * sizeof(WCHAR);
    /* Cut to the buffer without a terminator, as a device's string is. */
    if (bytes > size) bytes = size & ~1UL;
    RtlCopyMemory(irp->UserBuffer, text, bytes);
    return Complete(irp, STATUS_SUCCESS, bytes);
}

/* ---- the minidriver's requests from hidclass ---- */

static NTSTATUS NTAPI InternalControl(PDEVICE_OBJECT fdo, PIRP irp) {
    /* hidclass calls this through the copy of the dispatch table it took at registration. Results
       go to irp->UserBuffer, or, for the requests that transfer a report, that field points to a
       HID_XFER_PACKET. */
    DEVICE_CONTEXT *device = Context(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG size = stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    UCHAR bytes[QMT_MAX_REPORT] = {0};
    ULONG length;

    switch (code) {
    case IOCTL_HID_GET_DEVICE_DESCRIPTOR: {
        PHID_DESCRIPTOR descriptor = (PHID_DESCRIPTOR)irp->UserBuffer;
        if (size < sizeof(HID_DESCRIPTOR)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlZeroMemory(descriptor, sizeof(HID_DESCRIPTOR));
        descriptor->bLength = sizeof(HID_DESCRIPTOR);
        descriptor->bDescriptorType = 0x21; /* HID */
        descriptor->bcdHID = 0x0111;
        descriptor->bNumDescriptors = 1;
        descriptor->DescriptorList[0].bReportType = 0x22; /* report */
        /* The descriptor is at most QMT_MAX_DESCRIPTOR bytes, so the length fits in 16 bits. It
           must equal what IOCTL_HID_GET_REPORT_DESCRIPTOR returns. */
        descriptor->DescriptorList[0].wReportLength = (USHORT)device->descriptorLength;
        return Complete(irp, STATUS_SUCCESS, sizeof(HID_DESCRIPTOR));
    }
    case IOCTL_HID_GET_REPORT_DESCRIPTOR:
        /* A descriptor is not delivered in part: a short buffer is an error. */
        if (size < device->descriptorLength) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(irp->UserBuffer, device->descriptor, device->descriptorLength);
        return Complete(irp, STATUS_SUCCESS, device->descriptorLength);
    case IOCTL_HID_GET_DEVICE_ATTRIBUTES: {
        PHID_DEVICE_ATTRIBUTES attributes = (PHID_DEVICE_ATTRIBUTES)irp->UserBuffer;
        if (size < sizeof(HID_DEVICE_ATTRIBUTES)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlZeroMemory(attributes, sizeof(HID_DEVICE_ATTRIBUTES));
        attributes->Size = sizeof(HID_DEVICE_ATTRIBUTES);
        attributes->VendorID = device->vendorId;
        attributes->ProductID = device->productId;
        attributes->VersionNumber = device->versionNumber;
        return Complete(irp, STATUS_SUCCESS, sizeof(HID_DEVICE_ATTRIBUTES));
    }
    case IOCTL_HID_GET_STRING:
        return GetString(device, irp);
    case IOCTL_HID_READ_REPORT:
        return ReadReport(device, irp);
    case IOCTL_HID_WRITE_REPORT:
    case IOCTL_HID_SET_OUTPUT_REPORT:
    case IOCTL_HID_SET_FEATURE: {
        HID_XFER_PACKET *packet = (HID_XFER_PACKET *)irp->UserBuffer;
        /* The kind keeps apart the ways a report can reach the device, so a test can tell
           WriteFile from HidD_SetOutputReport for the same bytes. */
        UCHAR kind = code == IOCTL_HID_WRITE_REPORT ? QMT_RECORD_OUTPUT
                     : code == IOCTL_HID_SET_FEATURE ? QMT_RECORD_SET_FEATURE
                                                     : QMT_RECORD_SET_OUTPUT;
        if (!packet || !packet->reportBuffer) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        length = PacketBytes(packet, bytes);
        /* Recorded before the firmware runs, so a test that receives an immediate reply finds the
           write that caused it already in the store. Feature reports are recorded but do not
           trigger rules. */
        Record(device, kind, bytes, length);
        if (kind != QMT_RECORD_SET_FEATURE) RunFirmware(device, bytes, length);
        /* With one byte more than the device took, Wine's hidclass gives
         * the caller the whole report's length, its number included, as
         * Windows does (with the device's own count it gives one less for a
         * device with report ids). */
        return Complete(irp, STATUS_SUCCESS, packet->reportBufferLen + (code == IOCTL_HID_WRITE_REPORT ? 1 : 0));
    }
    case IOCTL_HID_GET_FEATURE:
        return GetFeature(device, irp);
    case IOCTL_HID_ACTIVATE_DEVICE:
    case IOCTL_HID_DEACTIVATE_DEVICE:
        return Complete(irp, STATUS_SUCCESS, 0);
    default:
        return Complete(irp, STATUS_NOT_SUPPORTED, 0);
    }
}

/* ---- plug and play ---- */

static void Unlist(DEVICE_CONTEXT *device) {
    /* Waiting for g_listLock also waits for a ControlRequest that is using the device. Once this
       returns, no new request can find it. */
    KIRQL irql;
    KeAcquireSpinLock(&g_listLock, &irql);
    if (device->listed) {
        RemoveEntryList(&device->link);
        device->listed = FALSE;
    }
    KeReleaseSpinLock(&g_listLock, irql);
}

static NTSTATUS NTAPI Pnp(PDEVICE_OBJECT fdo, PIRP irp) {
    DEVICE_CONTEXT *device = Context(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    KIRQL irql;
    switch (stack->MinorFunction) {
    /* Clears removed as well, so the device accepts reads and input after a start that follows a
       removal. */
    case IRP_MN_START_DEVICE:
        KeAcquireSpinLock(&device->lock, &irql);
        device->started = TRUE;
        device->removed = FALSE;
        KeReleaseSpinLock(&device->lock, irql);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        FailReads(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        /* hidclass detaches and deletes the device object itself. */
        FailReads(device);
        /* The context is part of the device object, so it has to leave g_devices before the
           request goes on and the object is deleted; otherwise the list would point into freed
           memory. */
        Unlist(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    /* Other requests go down with their status as it came, as the Plug and Play rules ask of a
       driver that does not handle them. */
    default:
        break;
    }
    /* No completion routine is set, so the next driver can be given this driver's own stack
       location. */
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(NextDevice(fdo), irp);
}

static NTSTATUS NTAPI Power(PDEVICE_OBJECT fdo, PIRP irp) {
    /* Has to be called while the IRP's current stack location is still this driver's, so before
       the skip. */
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(NextDevice(fdo), irp);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT fdo) {
    PHID_DEVICE_EXTENSION extension = (PHID_DEVICE_EXTENSION)fdo->DeviceExtension;
    DEVICE_CONTEXT *device = (DEVICE_CONTEXT *)extension->MiniDeviceExtension;
    NTSTATUS status;
    KIRQL irql;
    (void)driver;
    /* The lock, the list of reads and the timers are initialised before anything can fail or be
       looked up, and zeroing leaves listed FALSE until the device is really in the list. */
    RtlZeroMemory(device, sizeof(*device));
    KeInitializeSpinLock(&device->lock);
    InitializeListHead(&device->pendingReads);
    {
        ULONG i;
        for (i = 0; i < QMT_MAX_RULES; ++i) {
            /* The DPC is given only the rule's state, so each state needs its own way back to the
               device. */
            device->rules[i].device = device;
            KeInitializeTimer(&device->rules[i].timer);
            KeInitializeDpc(&device->rules[i].dpc, RuleDue, &device->rules[i]);
        }
    }
    status = ReadSettings(extension->PhysicalDeviceObject, device);
    if (!NT_SUCCESS(status)) return status;
    /* Listing comes last: from here ControlRequest and CountCreate can find the device, and they
       expect its settings to be complete. */
    KeAcquireSpinLock(&g_listLock, &irql);
    InsertTailList(&g_devices, &device->link);
    device->listed = TRUE;
    KeReleaseSpinLock(&g_listLock, irql);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/* ---- the control device ---- */

/* The listed device with this key; g_listLock held. */
static DEVICE_CONTEXT *FindDevice(const WCHAR *key) {
    /* Compares without regard to case, as instance ids are not case-sensitive. The key must be
       terminated, which ControlRequest sees to. The result is valid only while g_listLock is held. */
    PLIST_ENTRY entry;
    for (entry = g_devices.Flink; entry != &g_devices; entry = entry->Flink) {
        DEVICE_CONTEXT *device = CONTAINING_RECORD(entry, DEVICE_CONTEXT, link);
        if (_wcsicmp(device->key, key) == 0) return device;
    }
    return NULL;
}

/* Copies out and drops as many whole records as fit. */
static ULONG Fetch(DEVICE_CONTEXT *device, UCHAR *out, ULONG size) {
    ULONG used = 0;
    KIRQL irql;
    KeAcquireSpinLock(&device->lock, &irql);
    while (device->recordCount) {
        STORED_RECORD *record = &device->records[device->recordHead];
        /* Three header bytes (the kind, then the length with its low byte first) and the data, as
           the packed QMT_RECORD lays them out. An output report 02 04 00 comes out as 01 03 00 02
           04 00, six bytes. */
        ULONG need = 3 + record->report.length;
        /* The record stays for the next fetch. A result of 0 bytes therefore means an empty store
           or a buffer too small for the first record, which can need up to 259 bytes. */
        if (used + need > size) break;
        out[used] = record->kind;
        out[used + 1] = (UCHAR)(record->report.length & 0xFF);
        out[used + 2] = (UCHAR)(record->report.length >> 8);
        RtlCopyMemory(out + used + 3, record->report.data, record->report.length);
        used += need;
        device->recordHead = (device->recordHead + 1) % RECORD_SLOTS;
        device->recordCount--;
    }
    KeReleaseSpinLock(&device->lock, irql);
    return used;
}

static NTSTATUS ControlRequest(PIRP irp) {
    /* Serves the test program's IOCTLs. They are buffered, so input and output share one system
       buffer: the key and the data must be used before an answer is written over them. */
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void *buffer = irp->AssociatedIrp.SystemBuffer;
    QMT_REPORT_REQUEST *request;
    DEVICE_CONTEXT *device;
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    PIRP held = NULL;

    if (inSize < sizeof(QMT_KEY_REQUEST) || !buffer) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    /* Only the key may be read through this pointer so far: the size check above covers no more
       than that. The fields behind it are checked below for the two codes that use them. */
    request = (QMT_REPORT_REQUEST *)buffer;
    /* The key comes from the caller and may fill the whole array; this makes it a terminated
       string for FindDevice. */
    request->key[QMT_KEY_CHARS - 1] = 0;
    if (code == QMT_IOCTL_INJECT || code == QMT_IOCTL_SET_FEATURE_REPLY) {
        if (inSize < sizeof(QMT_REPORT_REQUEST) || request->length == 0 || request->length > QMT_MAX_REPORT)
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    }

    /* The list lock keeps the device from going while it is used. */
    KeAcquireSpinLock(&g_listLock, &irql);
    device = FindDevice(request->key);
    if (!device) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        switch (code) {
        case QMT_IOCTL_INJECT:
            /* A held read that takes the report comes back here and is completed further down,
               once the list lock is released. */
            held = SendInput(device, request->data, request->length, &status);
            break;
        case QMT_IOCTL_SET_FIRMWARE:
            if (inSize < sizeof(QMT_FIRMWARE_REQUEST)) status = STATUS_INVALID_PARAMETER;
            else SetFirmware(device, (const QMT_FIRMWARE_REQUEST *)buffer);
            break;
        case QMT_IOCTL_FETCH:
            /* Writes over the request, which is no longer needed: the device has already been
               found by its key. */
            information = Fetch(device, (UCHAR *)buffer, outSize);
            break;
        case QMT_IOCTL_SET_FEATURE_REPLY:
            SetFeatureReply(device, request->data, request->length);
            break;
        case QMT_IOCTL_CREATES: {
            KIRQL deviceIrql;
            if (outSize < sizeof(QMT_CREATES)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            /* A device's lock is taken inside the list lock, in the order stated at g_listLock;
               the opposite order elsewhere could deadlock. */
            KeAcquireSpinLock(&device->lock, &deviceIrql);
            RtlCopyMemory(buffer, &device->creates, sizeof(QMT_CREATES));
            KeReleaseSpinLock(&device->lock, deviceIrql);
            information = sizeof(QMT_CREATES);
            break;
        }
        case QMT_IOCTL_STATUS: {
            QMT_STATUS result;
            KIRQL deviceIrql;
            if (outSize < sizeof(QMT_STATUS)) {
                status = STATUS_BUFFER_TOO_SMALL;
                break;
            }
            /* One hold of the lock for all the fields, so the counts belong to the same moment. */
            KeAcquireSpinLock(&device->lock, &deviceIrql);
            result.started = device->started;
            result.readsPending = device->readsPending;
            result.inputQueued = device->inputCount;
            result.recordsQueued = device->recordCount;
            result.recordsDropped = device->recordsDropped;
            KeReleaseSpinLock(&device->lock, deviceIrql);
            RtlCopyMemory(buffer, &result, sizeof(result));
            information = sizeof(result);
            break;
        }
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
    }
    KeReleaseSpinLock(&g_listLock, irql);
    /* Completed with no lock held, as the reader may send its next read at once. The injecting
       request ends after the read it has satisfied. */
    if (held) IoCompleteRequest(held, IO_NO_INCREMENT);
    return Complete(irp, status, information);
}

/* Whether a HID child's hardware id ("HID\\VID_..&PID_..&MI_..\\0000") names the
 * device of this key ("ROOT\\VID_..&PID_..&MI_..\\0000"): hidclass names
 * its child after the root device. */
static BOOLEAN NamesDevice(const WCHAR *hardwareId, const WCHAR *key) {
    /* Compares what lies between the first and the last backslash of the key. The key
       ROOT\VID_1&PID_2\0000 gives VID_1&PID_2, 11 characters, and matches HID\VID_1&PID_2\0000. It
       does not match HID\VID_1&PID_20\0000, where the character after those 11 is a 0 and not the
       end or a backslash. */
    const WCHAR *id = wcschr(hardwareId, L'\\');
    const WCHAR *middle = wcschr(key, L'\\');
    const WCHAR *end = wcsrchr(key, L'\\');
    size_t length;
    /* A key with a single backslash has no middle part: its first and last backslash are the same,
       and nothing matches it. */
    if (!id || !middle || !end || end <= middle) return FALSE;
    ++id;
    ++middle;
    length = (size_t)(end - middle);
    return _wcsnicmp(id, middle, length) == 0 && (id[length] == 0 || id[length] == L'\\');
}

/* An open of a HID interface: counted for the device it names, with the
 * access it asks for, before hidclass serves it. PASSIVE_LEVEL. */
static void CountCreate(PDEVICE_OBJECT object, PIO_STACK_LOCATION stack) {
    WCHAR hardwareId[256];
    ULONG size = 0;
    PLIST_ENTRY entry;
    KIRQL irql;
    PIO_SECURITY_CONTEXT security = stack->Parameters.Create.SecurityContext;
    const ACCESS_MASK access = security ? security->DesiredAccess : 0;
    /* The rights that count as reading or writing data. An open that asks for attributes alone, or
       for no access at all, is counted in creates but not in readWrite. */
    const ACCESS_MASK data = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ | GENERIC_WRITE |
                             GENERIC_ALL;
    /* Zeroed and queried one character short, so the text is terminated. The property is a list of
       strings, and the comparison sees its first. */
    RtlZeroMemory(hardwareId, sizeof(hardwareId));
    /* Asked before the list lock is taken, because the call needs PASSIVE_LEVEL and a spin lock
       raises the level. A device object without the property is not counted. */
    if (!NT_SUCCESS(IoGetDeviceProperty(object, DevicePropertyHardwareID, sizeof(hardwareId) - sizeof(WCHAR),
                                        hardwareId, &size)))
        return;
    KeAcquireSpinLock(&g_listLock, &irql);
    for (entry = g_devices.Flink; entry != &g_devices; entry = entry->Flink) {
        DEVICE_CONTEXT *device = CONTAINING_RECORD(entry, DEVICE_CONTEXT, link);
        KIRQL deviceIrql;
        if (!NamesDevice(hardwareId, device->key)) continue;
        KeAcquireSpinLock(&device->lock, &deviceIrql);
        device->creates.creates++;
        if (access & data) device->creates.readWrite++;
        /* Without a security context access is 0, so such an open appears here and not in
           readWrite. */
        if (!security) device->creates.accessUnknown++;
        KeReleaseSpinLock(&device->lock, deviceIrql);
        break;
    }
    KeReleaseSpinLock(&g_listLock, irql);
}

/* Every request comes here: the control device's are handled, the rest go
 * to hidclass as it registered them. */
static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT object, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (object != g_control) {
        /* Counted on the way in, so opens that hidclass then refuses are included. */
        if (stack->MajorFunction == IRP_MJ_CREATE) CountCreate(object, stack);
        return g_hidclass[stack->MajorFunction](object, irp);
    }
    switch (stack->MajorFunction) {
    /* The control device keeps nothing per handle: every request names its device by key, so
       opening and closing need no work. */
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
        return ControlRequest(irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static void NTAPI Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, QMT_CONTROL_LINK);
    /* hidclass does not know the control device, so its link and the device object are deleted
       here. */
    IoDeleteSymbolicLink(&link);
    if (g_control) IoDeleteDevice(g_control);
    g_control = NULL;
    if (g_hidclassUnload) g_hidclassUnload(driver);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    HID_MINIDRIVER_REGISTRATION registration;
    UNICODE_STRING name, link;
    NTSTATUS status;
    int i;

    /* Ready before registration, since AddDevice, CountCreate and ControlRequest all rely on the
       list and its lock. */
    KeInitializeSpinLock(&g_listLock);
    InitializeListHead(&g_devices);

    /* Must be set before HidRegisterMinidriver, which keeps these routines for its own calls and
       puts its own entries in the table. */
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;

    RtlZeroMemory(&registration, sizeof(registration));
    registration.Revision = HID_REVISION;
    registration.DriverObject = driver;
    registration.RegistryPath = registryPath;
    /* hidclass allocates this much for each device; it is the DEVICE_CONTEXT that Context returns. */
    registration.DeviceExtensionSize = sizeof(DEVICE_CONTEXT);
    /* Not polled: a read may stay pending until the device has something to send, which is how
       ReadReport holds it. */
    registration.DevicesArePolled = FALSE;
    status = HidRegisterMinidriver(&registration);
    if (!NT_SUCCESS(status)) {
        DbgPrint("qmtesthid: HidRegisterMinidriver failed (%08lx)\n", status);
        return status;
    }

    /* The table is hidclass's now: keep it and put Dispatch in front. */
    for (i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        /* Covers the whole table, the internal requests included: those pass through Dispatch to
           hidclass, which calls InternalControl itself. */
        g_hidclass[i] = driver->MajorFunction[i];
        driver->MajorFunction[i] = Dispatch;
    }
    /* The control device goes first, then hidclass's own unload runs. */
    g_hidclassUnload = driver->DriverUnload;
    driver->DriverUnload = Unload;

    RtlInitUnicodeString(&name, QMT_CONTROL_NAME);
    status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_control);
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&link, QMT_CONTROL_LINK);
        status = IoCreateSymbolicLink(&link, &name);
        g_control->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    /* Without its control device the driver still loads and its HID devices work, but a test
       program cannot reach them through the side channel. */
    if (!NT_SUCCESS(status)) DbgPrint("qmtesthid: no control device (%08lx)\n", status);
    return STATUS_SUCCESS;
}
