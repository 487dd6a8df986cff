/* qmhost simulated-device kit: qmhost_sim.dll and its control interface.
 *
 * qmhost_sim.dll exports every function of qmhost.dll, built from the same
 * objects, plus the QMSim_ functions declared here. Under it, the Windows HID
 * stack and the audio capture endpoints are replaced by simulated devices
 * that a test attaches and plays: a client's test loads qmhost_sim.dll where
 * the client loads qmhost.dll (or links qmhost_sim.lib / libqmhost_sim.dll.a
 * instead of qmhost.lib / libqmhost.dll.a), drives the library through its
 * ordinary calls, and plays the user's side of each device with the buttons
 * and indicators below. No physical device is touched, and none is needed.
 * Only one of the two DLLs may be in a process.
 *
 *   QMSim_Begin();
 *   int dev = QMSim_AttachDevice(QMSimJabra, 0, 0, "Jabra SPEAK 810");
 *   IQMHost* host = CreateQMHost(&callback);
 *   host->SelectStack(kStackIdJabra);
 *   host->Control(HostItemCallState, &ringing);
 *   QMSim_WaitIndicator(dev, QMSimRinging, 1, 2000);   // the device rings
 *   QMSim_Press(dev, QMSimAnswer);                     // OnCallAction(answer)
 *   ...
 *   DestroyQMHost(host);
 *   QMSim_End();                                       // 0: nothing left open
 *
 * A public, versioned interface in plain C (stable across compilers and
 * both Windows ABIs): functions are only ever added, never changed or
 * removed, and each addition raises QMSIM_VERSION. Every function returns a
 * result and never throws; a bad argument gives the documented failure
 * value. All functions may be called from any thread, but not from inside a
 * callback of the library (some of them wait). testing-your-client.md
 * (share/doc/qmhost/ of the install tree, docs/ of the source tree) walks
 * through a whole test.
 */
#ifndef QMHOST_SIM_H
#define QMHOST_SIM_H

/* The interface version this header describes. */
#define QMSIM_VERSION 6  /* 3: QMSim_WaitFailed; 4: QMSim_GetContainerId, QMSim_AddAudioEndpoint;
                            5: QMSim_GetLed, QMSim_Sleep, QMSim_Resume;
                            6: QMSimFlash, QMSimHoldButton, QMSimRedial, QMSimHeld */

#ifndef QMSIM_CALL
#  if defined(_WIN32) && !defined(_WIN64)
#    define QMSIM_CALL __cdecl
#  else
#    define QMSIM_CALL
#  endif
#endif

/* Device families. Each comes as the library's stack for it expects: a
 * telephony interface (usage page 0x000B) and a vendor interface (usage page
 * 0xFF00) with the family's report lengths. */
enum QMSimFamily {
    QMSimJabra = 1,    /* vendor 0x0B0E, default product 0x0420, "Jabra SPEAK 810"; its
                          descriptor declares report 02 with Flash in bit 3 and the Hold LED
                          in bit 3 (since version 6) */
    QMSimLogitech = 2, /* vendor 0x046D, default product 0x0867, "Logi Group Speakerphone";
                          product 0x084C drives the indicators with one combined report; the
                          others' descriptor declares the reports 08 in, 09, 17, 18 and 20
                          (Hold) out, one LED each (since version 6) */
    QMSimRevolabs = 3, /* vendor 0x2ABF, default product 0x0001, "Revolabs FLX UC 500",
                          plus an audio capture endpoint "Microphone (<product>)" */
    /* Since version 2: devices for the telephony stack (kStackIdTelephony)
     * that describe their reports with the standard HID usages alone. */
    QMSimTelephonyHeadset = 4,      /* vendor 0x047F, default product 0xC056, "Headset": input
                                       report 1 Hook Switch bit 0, Phone Mute bit 1 (since
                                       version 6 also Flash bit 2, Redial bit 3, and report 3
                                       a Hold switch that latches, bit 0); output report 2 LED
                                       Mute bit 0, Off-Hook bit 1, Ring bit 2 (6: Hold bit 3) */
    QMSimTelephonySpeakerphone = 5  /* vendor 0x1395, default product 0x0A01, "Speakerphone",
                                       no report ids: input byte vendor bit 0, Hook Switch
                                       bit 1, Drop bit 2, Phone Mute bit 3; two output bytes
                                       LED Ring bit 4, Off-Hook bit 5, Mute bit 8 */
};

/* The device's buttons. What each press sends (the device's side, as the
 * library reads it). Since version 6 Flash, Hold and Redial too, sent only
 * by a device that has them (else the press sends nothing and returns 1):
 * the Jabra device's Flash (report 02 bit 3, with bit 0 set while its
 * Off-Hook light is lit), the Logitech separate style's Flash and Redial
 * (report 08 bits 2 and 3, with the hook bit as the Off-Hook light shows),
 * the telephony headset's Flash, Redial and Hold; a momentary control is
 * pressed and let go of, the headset's Hold switch moved. Each device's
 * descriptor declares what it has, so the library offers hold on it. The
 * telephony headset's hook follows its Off-Hook light while the call is
 * held (the library clears that light for a hold on it), so a hang-up then
 * lifts the hook first.
 *
 *   Jabra     answer 02 01 00, reject 02 10 00, mute 02 07 00; hang-up sends
 *             02 10 00 while the device rings, else 02 00 00, which the
 *             library ignores (it takes no hang-up from a Jabra device in an
 *             active call). The library acts on answer and reject while the
 *             call rings, on mute in an active call only.
 *   Logitech  input report 08, a flag byte: answer lifts the hook (bit 0),
 *             hang-up puts it down, reject sets bit 1, mute sets bit 4 with
 *             the hook as it is. Hang-up while the device rings is a reject.
 *             Product 0x084C: answer 08 03, reject and hang-up 08 82, mute
 *             08 10; the library acts on answer and hang-up only while the
 *             call rings. A mute press is acted on in any call state.
 *   Telephony answer lifts the hook (Hook Switch 1), hang-up puts it down
 *             (lifting it first if it was down), reject presses and lets go
 *             of Drop (the headset has none: nothing is sent), mute presses
 *             and lets go of Phone Mute with the hook as it is. Hang-up
 *             while the device rings is a reject.
 *   Revolabs  answer 02 04, hang-up and reject 02 01; mute toggles the
 *             device's own mute, 02 02 (muted) or 02 00 (live), which starts
 *             live and takes the capture endpoint's whenever the library
 *             changes that. Acted on in any call state.
 * A press is sent as soon as the library is reading the device (at most 1 s
 * after the call: after a failed read the library opens the device again,
 * and a report sent before that would be lost), never waiting for the
 * library's writes. The library takes the call state a Control
 * commands from the moment of the call, so a press right after it is taken
 * for what it means; the kit's own choice of reports (a hang-up while
 * ringing is a reject) follows the indicators written, so wait for the
 * indicator (QMSim_WaitIndicator) when the press depends on it. */
enum QMSimButton {
    QMSimAnswer = 0,
    QMSimReject = 1,
    QMSimHangUp = 2,
    QMSimMute = 3,
    QMSimFlash = 4,       /* since version 6 */
    QMSimHoldButton = 5,  /* since version 6 */
    QMSimRedial = 6       /* since version 6 */
};

/* What the device's indicators show, read from the reports the library
 * wrote to its telephony interface by the device's layout (Revolabs: muted
 * is the capture endpoint's mute, and the device shows no ringing or
 * off-hook). The library shows the state the client commanded: ringing
 * only while the call rings, off-hook in an active call, muted as the
 * mute; a held call (HostCallHeld) lights Hold and no ring, with Off-Hook
 * lit beside it on the Jabra and Logitech devices and dark on the
 * telephony headset; a device the library lets go of (DestroyQMHost, SelectStack of
 * another stack, a HostItemAudioDevice naming another device) shows all
 * three off.
 *   Jabra     report 02, byte 1, each report the whole state: bit 0
 *             off-hook, bit 1 muted, bit 2 ringing (bit 3 Hold, bit 4
 *             Microphone: QMSim_GetLed).
 *   Logitech  report 31 (product 0x084C): bit 0 muted, bit 1 off-hook,
 *             bit 2 ringing; else reports 09 (muted), 17 (off-hook) and
 *             18 (ringing), byte 1 01 on, 00 off.
 *   Telephony the LED Ring, Off-Hook and Mute bits of the output reports. */
enum QMSimIndicator {
    QMSimRinging = 0,
    QMSimOffHook = 1,
    QMSimMuted = 2,
    QMSimHeld = 3  /* since version 6: the Hold light (LED usage 0x20) */
};

/* The two interfaces of a device. */
enum QMSimInterface {
    QMSimTelephony = 0,
    QMSimVendor = 1
};

/* Operations that QMSim_FailNext makes fail. */
enum QMSimOperation {
    QMSimWrite = 0,
    QMSimRead = 1
};

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version the DLL implements (QMSIM_VERSION of the header it
 * was built with). A test built with a newer header checks it first. */
int QMSIM_CALL QMSim_GetVersion(void);

/* Replaces the platform under the library with the simulation: no device
 * yet, and no real HID interface or audio endpoint visible. Call it before
 * the library's other calls (CreateQMHost, hid_init, ...), on the thread
 * that will call QMSim_End. 1 on success; 0 when a simulation is running
 * already or memory ran out. */
int QMSIM_CALL QMSim_Begin(void);

/* Ends the simulation once every library thread has ended (destroy every
 * host object first; waits up to 5 s for their threads), and checks that
 * nothing was left open or misused: HID handles, events, threads, libraries,
 * device lists, COM objects. 0 when clean, 1 when something was left
 * (QMSim_GetLeaks tells what; a thread still running keeps the simulation
 * in place), -1 without a simulation. */
int QMSIM_CALL QMSim_End(void);

/* What is left open or was misused now, or after QMSim_End what was left
 * then, as text ("2 events, 1 library"; "" when clean). Returns the text's
 * full length and copies as much as fits, NUL-terminated, when
 * capacity > 0; -1 on failure. */
int QMSIM_CALL QMSim_GetLeaks(char* buffer, int capacity);

/* Attaches a device of a family (QMSimFamily): present from now on, found by
 * the next enumeration (a stack selected afterwards, or hid_enumerate).
 * vendorId and productId 0 take the family's; product (UTF-8, at most 126
 * characters) null takes the family's name. A stack takes only its own
 * vendor's devices; the Revolabs stack mutes the capture endpoint whose name
 * contains "Revolabs". The device's number (0, 1, ...), or -1 for an unknown
 * family, a bad product string, without a simulation, or out of memory. */
int QMSIM_CALL QMSim_AttachDevice(int family, int vendorId, int productId, const char* product);

/* The user presses a button (QMSimButton) of the device: sends the input
 * report(s) given above, as soon as the library reads the device, waiting at
 * most 1 s for that. 1 when sent, whether or not a stack reads the device:
 * on a device no running stack holds (another family's, or one the device
 * choice passed over) it returns 1 after that second, and no callback
 * follows. 0 for a bad device or button, or an unplugged device. */
int QMSIM_CALL QMSim_Press(int device, int button);

/* The device sends an input report of `size` bytes (report id first) on one
 * of its interfaces (QMSimInterface), at once. 1 when sent, else 0. */
int QMSIM_CALL QMSim_SendReport(int device, int iface, const unsigned char* report, int size);

/* What an indicator (QMSimIndicator) of the device shows: 1 on, 0 off, -1
 * not known yet (no report has set it), not shown by the device, or a bad
 * argument. */
int QMSIM_CALL QMSim_GetIndicator(int device, int indicator);

/* Waits until the indicator shows state (0 or 1); 1 when it does within
 * timeoutMs, else 0. */
int QMSIM_CALL QMSim_WaitIndicator(int device, int indicator, int state, unsigned timeoutMs);

/* Since version 5: any LED of the device's layout (a usage of the HID LED
 * page: 0x17 Off-Hook, 0x09 Mute, 0x18 Ring, 0x20 Hold, 0x21 Microphone,
 * ...), read as QMSim_GetIndicator reads its three: 1 on, 0 off, -1 not
 * known yet, not an LED of the device (Revolabs: none), or a bad argument. */
int QMSIM_CALL QMSim_GetLed(int device, int usage);

/* Since version 5: the system goes to sleep (QMSim_Sleep) and resumes
 * (QMSim_Resume), as the library hears it from Windows: on the resume each
 * running stack shows its device the call and mute state again, with no
 * callback. failingDevice >= 0 makes that device's I/O fail at the resume,
 * as when it lost power during the sleep: the library closes it, tells of a
 * removal and an arrival (OnStatusChanged(device)), and shows it the state.
 * -1: no device fails. Each returns when the library has been told, not when
 * it has written (wait with QMSim_WaitIndicator). 1 on success, 0 without a
 * simulation or for a bad device. */
int QMSIM_CALL QMSim_Sleep(void);
int QMSIM_CALL QMSim_Resume(int failingDevice);

/* The raw output reports the library wrote to an interface of the device,
 * in order. QMSim_GetReportCount: how many so far, -1 for a bad argument.
 * QMSim_WaitReports: 1 once at least n were written within timeoutMs, else
 * 0. QMSim_GetReport: copies report `index` (0 the first) into buffer as far
 * as capacity allows; its full length, or -1 when there is none. */
int QMSIM_CALL QMSim_GetReportCount(int device, int iface);
int QMSIM_CALL QMSim_WaitReports(int device, int iface, int n, unsigned timeoutMs);
int QMSIM_CALL QMSim_GetReport(int device, int iface, int index, unsigned char* buffer, int capacity);

/* Since version 4: the device's audio side, for a client that names its
 * audio device (HostItemAudioDevice). Every attached device is a container
 * of its own: its two interfaces carry one container id
 * (DEVPKEY_Device_ContainerId), which QMSim_GetContainerId gives as
 * "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (its full length, copying as much
 * as fits, NUL-terminated, when capacity > 0; -1 for a bad device).
 * QMSim_AddAudioEndpoint gives the device an active audio endpoint in that
 * container: a capture endpoint (capture non-zero) or a render one, with the
 * id IMMDevice::GetId gives (UTF-8, at most 255 characters; null: the kit
 * makes one, "{0.0.1.00000000}.{qmsim-D-N}", "{0.0.0..." for render) and the
 * friendly name (UTF-8, at most 255 characters). The endpoint comes and goes
 * with its device (QMSim_Unplug, QMSim_Plug). The endpoint's number (0, 1,
 * ... in the order endpoints were made, Revolabs devices' own included), or
 * -1 for a bad device or string. A Revolabs
 * device's own capture endpoint is in its container from version 4 on. */
int QMSIM_CALL QMSim_GetContainerId(int device, char* buffer, int capacity);
int QMSIM_CALL QMSim_AddAudioEndpoint(int device, int capture, const char* endpointId, const char* friendlyName);

/* The device is pulled out: both interfaces and its capture endpoint go,
 * the library's reads and writes on it fail as on Windows
 * (ERROR_DEVICE_NOT_CONNECTED), and no enumeration finds it. QMSim_Plug puts
 * it back: enumerated and openable again, and the running stack picks it up
 * and sends its indicators again. 1 on success, 0 for a bad device or when
 * it is already out (in). */
int QMSIM_CALL QMSim_Unplug(int device);
int QMSIM_CALL QMSim_Plug(int device);

/* The library's next write to (QMSimWrite) or read from (QMSimRead) the
 * device's interfaces fails with ERROR_DEVICE_NOT_CONNECTED, as when the
 * device went away in that moment; the device stays attached and later
 * operations work. A read the library already has waiting for the device's
 * next report is not affected: the read after it fails. 1 on success, 0 for
 * a bad argument. */
int QMSIM_CALL QMSim_FailNext(int device, int operation);

/* Waits until the failures QMSim_FailNext armed on the device have been
 * used: the library writes on a thread of its own, after Control returned.
 * 1 when they were within timeoutMs, else 0. */
int QMSIM_CALL QMSim_WaitFailed(int device, unsigned timeoutMs);

/* The calling thread enters (leaves) a single-threaded COM apartment of the
 * simulation, as a client's UI thread has one: the Revolabs stack sets the
 * capture endpoint's mute on a thread of its own, whatever apartment the
 * caller is in. 1 on success, else 0. */
int QMSIM_CALL QMSim_EnterApartment(void);
int QMSIM_CALL QMSim_LeaveApartment(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

/* For clients that bind qmhost_sim.dll with GetProcAddress. */
typedef int(QMSIM_CALL* PFN_QMSim_GetVersion)(void);
typedef int(QMSIM_CALL* PFN_QMSim_Begin)(void);
typedef int(QMSIM_CALL* PFN_QMSim_End)(void);
typedef int(QMSIM_CALL* PFN_QMSim_GetLeaks)(char*, int);
typedef int(QMSIM_CALL* PFN_QMSim_AttachDevice)(int, int, int, const char*);
typedef int(QMSIM_CALL* PFN_QMSim_Press)(int, int);
typedef int(QMSIM_CALL* PFN_QMSim_SendReport)(int, int, const unsigned char*, int);
typedef int(QMSIM_CALL* PFN_QMSim_GetIndicator)(int, int);
typedef int(QMSIM_CALL* PFN_QMSim_WaitIndicator)(int, int, int, unsigned);
typedef int(QMSIM_CALL* PFN_QMSim_GetReportCount)(int, int);
typedef int(QMSIM_CALL* PFN_QMSim_WaitReports)(int, int, int, unsigned);
typedef int(QMSIM_CALL* PFN_QMSim_GetReport)(int, int, int, unsigned char*, int);
typedef int(QMSIM_CALL* PFN_QMSim_Unplug)(int);
typedef int(QMSIM_CALL* PFN_QMSim_Plug)(int);
typedef int(QMSIM_CALL* PFN_QMSim_FailNext)(int, int);
typedef int(QMSIM_CALL* PFN_QMSim_WaitFailed)(int, unsigned);
typedef int(QMSIM_CALL* PFN_QMSim_EnterApartment)(void);
typedef int(QMSIM_CALL* PFN_QMSim_LeaveApartment)(void);
typedef int(QMSIM_CALL* PFN_QMSim_GetContainerId)(int, char*, int);
typedef int(QMSIM_CALL* PFN_QMSim_AddAudioEndpoint)(int, int, const char*, const char*);
typedef int(QMSIM_CALL* PFN_QMSim_GetLed)(int, int);
typedef int(QMSIM_CALL* PFN_QMSim_Sleep)(void);
typedef int(QMSIM_CALL* PFN_QMSim_Resume)(int);

#endif /* QMHOST_SIM_H */
