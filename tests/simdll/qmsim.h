// Control functions of qmhost_simbus.dll, the test build of the library with
// the simulated device bus under its platform seam. A client loads that DLL
// instead of qmhost.dll, calls qmsim_Begin, adds devices, drives the library
// through its ordinary exports and plays the devices' side with these.
// Plain C types only: Visual C++-ABI clients include this too.
//
// A device is two interfaces: qmsim_AddDevice returns the index of its
// telephony interface, and the index after it is its vendor interface.
#ifndef QMHOST_TESTS_SIMDLL_QMSIM_H
#define QMHOST_TESTS_SIMDLL_QMSIM_H

#include "qmhost/qmhost.h"  // QMHOST_CALL

// The vendor ids that qmsim_AddDevice knows.
enum QMSimFamily {
    QMSimJabra = 0x0B0E,
    QMSimLogitech = 0x046D,
    QMSimRevolabs = 0x2ABF,
    // Devices described by their HID telephony and LED usages alone, for the
    // telephony stack, of vendors outside the three (the product id is
    // free): report 1 in (Hook Switch bit 0, Phone Mute bit 1) and report 2
    // out (Mute, Off-Hook, Ring in bits 0-2); or no report ids, one input
    // byte (vendor bit 0, Hook Switch, Drop, Phone Mute in bits 1-3) and two
    // output bytes (Ring bit 4, Off-Hook bit 5, Mute bit 8).
    QMSimTelephonyHeadset = 0x10000,
    QMSimTelephonySpeakerphone = 0x10001,
};

extern "C" {

// Installs a bus (and a fake Core Audio) over the library's platform table.
// 0 when one is installed already or no memory is left, else 1.
int QMHOST_CALL qmsim_Begin(void);
// Removes them, once every library thread has ended. 0 when nothing was left
// open or misused (qmsim_Leaks then is ""), 1 otherwise, -1 without a bus.
int QMHOST_CALL qmsim_End(void);
// Adds a device of a known family with its telephony interface's product id.
// Revolabs devices come with a capture endpoint. The telephony interface's
// index, or -1 for an unknown family or without a bus.
int QMHOST_CALL qmsim_AddDevice(int family, int productId);
// The device sends an input report on that interface. 0 for a bad index.
int QMHOST_CALL qmsim_Push(int index, const unsigned char* bytes, int size);
// Output reports written to that interface so far; -1 for a bad index.
int QMHOST_CALL qmsim_WriteCount(int index);
// 1 once at least n reports were written, 0 on time-out or a bad index.
int QMHOST_CALL qmsim_WaitWrites(int index, int n, unsigned timeoutMs);
// Copies the i-th written report; its length (possibly above capacity, then
// cut), or -1 when there is none.
int QMHOST_CALL qmsim_GetWrite(int index, int i, unsigned char* buffer, int capacity);
// The calling thread joins or leaves a single-threaded apartment of the fake
// COM, as a client's UI thread has one; the library's endpoint mute needs it.
// 1 on success.
int QMHOST_CALL qmsim_EnterApartment(void);
int QMHOST_CALL qmsim_LeaveApartment(void);
// The capture endpoint of the device at index: 1 muted, 0 live, -1 none.
int QMHOST_CALL qmsim_CaptureMuted(int index);
// What is left open or was misused, as text ("2 events, 1 library"); after
// qmsim_End, what was left then. Returns the text's full length and copies
// as much as fits, NUL-terminated, when capacity > 0.
int QMHOST_CALL qmsim_Leaks(char* buffer, int capacity);

}  // extern "C"

typedef int(QMHOST_CALL* PFN_qmsim_Begin)(void);
typedef int(QMHOST_CALL* PFN_qmsim_End)(void);
typedef int(QMHOST_CALL* PFN_qmsim_AddDevice)(int, int);
typedef int(QMHOST_CALL* PFN_qmsim_Push)(int, const unsigned char*, int);
typedef int(QMHOST_CALL* PFN_qmsim_WriteCount)(int);
typedef int(QMHOST_CALL* PFN_qmsim_WaitWrites)(int, int, unsigned);
typedef int(QMHOST_CALL* PFN_qmsim_GetWrite)(int, int, unsigned char*, int);
typedef int(QMHOST_CALL* PFN_qmsim_EnterApartment)(void);
typedef int(QMHOST_CALL* PFN_qmsim_LeaveApartment)(void);
typedef int(QMHOST_CALL* PFN_qmsim_CaptureMuted)(int);
typedef int(QMHOST_CALL* PFN_qmsim_Leaks)(char*, int);

#endif  // QMHOST_TESTS_SIMDLL_QMSIM_H
