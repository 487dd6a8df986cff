// Placeholder until the HID family lands.
#include "qmhost/hid.h"

extern "C" {
// Reports failure, so a caller that checks it stops before trying to open a device.
int QMHOST_CALL hid_init(void) { return -1; }
int QMHOST_CALL hid_exit(void) { return 0; }
// The same answer as for a system with no matching interface, so callers walking the list simply
// find it empty.
hid_device_info* QMHOST_CALL hid_enumerate(unsigned short, unsigned short) { return nullptr; }
// Has nothing to free, as hid_enumerate above hands out only null.
void QMHOST_CALL hid_free_enumeration(hid_device_info*) {}
hid_device* QMHOST_CALL hid_open(unsigned short, unsigned short, const wchar_t*) { return nullptr; }
hid_device* QMHOST_CALL hid_open_path(const char*) { return nullptr; }
int QMHOST_CALL hid_write(hid_device*, const unsigned char*, size_t) { return -1; }
// Returns -1 rather than 0, which a reader would take for "no report yet" and wait on.
int QMHOST_CALL hid_read_timeout(hid_device*, unsigned char*, size_t, int) { return -1; }
int QMHOST_CALL hid_read(hid_device*, unsigned char*, size_t) { return -1; }
int QMHOST_CALL hid_set_nonblocking(hid_device*, int) { return 0; }
int QMHOST_CALL hid_send_feature_report(hid_device*, const unsigned char*, size_t) { return -1; }
int QMHOST_CALL hid_get_feature_report(hid_device*, unsigned char*, size_t) { return -1; }
// Both open functions above return null, so no device exists to close.
void QMHOST_CALL hid_close(hid_device*) {}
int QMHOST_CALL hid_get_manufacturer_string(hid_device*, wchar_t*, size_t) { return -1; }
int QMHOST_CALL hid_get_product_string(hid_device*, wchar_t*, size_t) { return -1; }
int QMHOST_CALL hid_get_serial_number_string(hid_device*, wchar_t*, size_t) { return -1; }
int QMHOST_CALL hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) { return -1; }
const wchar_t* QMHOST_CALL hid_error(hid_device*) { return nullptr; }
}
