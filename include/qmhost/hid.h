// The exported HID access family over the Windows HID stack. Integer results
// are -1 on failure; a failed open returns null. A device whose driver does
// not end a cancelled operation within about a second is dead: from then on
// every call on it returns -1 at once.
#ifndef QMHOST_HID_H
#define QMHOST_HID_H

#include <stddef.h>
#include <wchar.h>

#include "qmhost/qmhost.h"  // QMHOST_CALL

extern "C" {

// One HID device interface. Read in place by clients: field order and
// positions are part of the interface (40 bytes on 32-bit Windows, 72 on
// 64-bit).
struct hid_device_info {
    char* path;                     // device interface path (ANSI)
    unsigned short vendor_id;
    unsigned short product_id;
    wchar_t* serial_number;         // null when the device gave none
    unsigned short release_number;
    wchar_t* manufacturer_string;   // null when the device gave none
    wchar_t* product_string;        // null when the device gave none
    unsigned short usage_page;      // 0 when the capabilities cannot be read
    unsigned short usage;
    int interface_number;           // from "&mi_" in the path, or -1
    unsigned short input_report_length;   // report-number byte included
    unsigned short output_report_length;  // report-number byte included
    struct hid_device_info* next;
};

// Opaque handle of an opened interface.
typedef struct hid_device_ hid_device;

// 0 when the binding to hid.dll is in place, -1 when it cannot be made.
int QMHOST_CALL hid_init(void);
// Drops the hold that hid_init took; always 0.
int QMHOST_CALL hid_exit(void);
// Every present interface matching the ids (0 matches any); null when none.
struct hid_device_info* QMHOST_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id);
// Releases a list from hid_enumerate; null does nothing.
void QMHOST_CALL hid_free_enumeration(struct hid_device_info* devs);

// First interface with exactly these ids (and serial, when given); null if none.
hid_device* QMHOST_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                 const wchar_t* serial_number);
// Null when the path cannot be opened.
hid_device* QMHOST_CALL hid_open_path(const char* path);
// Bytes written (short reports are filled up with zeros), or -1 after at most
// about 1 s (2 s when the cancellation lags). Lengths above INT_MAX - 1 fail
// with -1 in this call and in both feature calls.
int QMHOST_CALL hid_write(hid_device* device, const unsigned char* data, size_t length);
// Bytes delivered (a leading 0 report number is dropped), 0 on time-out, -1.
int QMHOST_CALL hid_read_timeout(hid_device* device, unsigned char* data, size_t length,
                                 int milliseconds);
// hid_read_timeout, blocking or not as hid_set_nonblocking chose.
int QMHOST_CALL hid_read(hid_device* device, unsigned char* data, size_t length);
// Always 0.
int QMHOST_CALL hid_set_nonblocking(hid_device* device, int nonblock);
// length, or -1 (bounded as hid_write). The report may be in read-only memory.
int QMHOST_CALL hid_send_feature_report(hid_device* device, const unsigned char* data, size_t length);
// Bytes received plus the report-number byte, or -1 (bounded as hid_write).
int QMHOST_CALL hid_get_feature_report(hid_device* device, unsigned char* data, size_t length);
// Cancels a pending read and releases the device; null does nothing. Waits
// at most about 1 s for the read's end (not at all on a dead device).
void QMHOST_CALL hid_close(hid_device* device);
// 0, or -1. On success the string is NUL-terminated within maxlen characters.
int QMHOST_CALL hid_get_manufacturer_string(hid_device* device, wchar_t* string, size_t maxlen);
int QMHOST_CALL hid_get_product_string(hid_device* device, wchar_t* string, size_t maxlen);
int QMHOST_CALL hid_get_serial_number_string(hid_device* device, wchar_t* string, size_t maxlen);
int QMHOST_CALL hid_get_indexed_string(hid_device* device, int string_index, wchar_t* string,
                                       size_t maxlen);
// Text of the device's latest error, owned by the device; null if none, and
// for a null device.
const wchar_t* QMHOST_CALL hid_error(hid_device* device);

}  // extern "C"

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(hid_device_info) == 40, "hid_device_info is 40 bytes on i686");
static_assert(offsetof(hid_device_info, release_number) == 12, "release_number at 12");
static_assert(offsetof(hid_device_info, manufacturer_string) == 16, "manufacturer_string at 16");
static_assert(offsetof(hid_device_info, usage_page) == 24, "usage_page at 24");
static_assert(offsetof(hid_device_info, interface_number) == 28, "interface_number at 28");
static_assert(offsetof(hid_device_info, input_report_length) == 32, "input_report_length at 32");
static_assert(offsetof(hid_device_info, output_report_length) == 34, "output_report_length at 34");
static_assert(offsetof(hid_device_info, next) == 36, "next at 36");
#elif defined(_WIN64)
// The same order with the natural alignment of 8-byte pointers.
static_assert(sizeof(hid_device_info) == 72, "hid_device_info is 72 bytes on x86_64");
static_assert(offsetof(hid_device_info, serial_number) == 16, "serial_number at 16");
static_assert(offsetof(hid_device_info, release_number) == 24, "release_number at 24");
static_assert(offsetof(hid_device_info, manufacturer_string) == 32, "manufacturer_string at 32");
static_assert(offsetof(hid_device_info, usage_page) == 48, "usage_page at 48");
static_assert(offsetof(hid_device_info, interface_number) == 52, "interface_number at 52");
static_assert(offsetof(hid_device_info, input_report_length) == 56, "input_report_length at 56");
static_assert(offsetof(hid_device_info, output_report_length) == 58, "output_report_length at 58");
static_assert(offsetof(hid_device_info, next) == 64, "next at 64");
#endif

#endif  // QMHOST_HID_H
