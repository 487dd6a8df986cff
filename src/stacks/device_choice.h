// Which of its family's interfaces a stack takes when the client has named
// the audio device it uses: the one in the endpoint's container, else the
// one whose product string the endpoint's friendly name holds, else the last
// (the rule without a choice). Once a device was taken by the choice, it is
// the family's only device until the choice changes: while it is away the
// stack takes none. Every step goes to the diagnostic trace.
#ifndef QMHOST_STACKS_DEVICE_CHOICE_H
#define QMHOST_STACKS_DEVICE_CHOICE_H

#include <atomic>

#include "hid/container_id.h"
#include "qmhost/hid.h"
#include "support/audio_endpoints.h"
#include "support/owners.h"

namespace QM {

// The family's interfaces of one kind from one enumeration, in its order;
// past kMax the earliest go (the last one always stays).
struct CandidateList {
    static const int kMax = 32;
    const hid_device_info* items[kMax];
    int count = 0;
    void Add(const hid_device_info* info);
};

enum ChoiceRule {
    kRuleToday,        // no choice, or nothing matched: the last
    kRuleContainer,    // in the endpoint's container
    kRuleProductName,  // its product string is in the endpoint's name
    kRuleKept,         // the device the choice took before, back or still there
    kRuleAway,         // the device the choice took is away: none
};

// What is known of the endpoint the client named.
struct ChosenEndpoint {
    const wchar_t* text;  // as the client gave it
    bool found;           // Core Audio lists it: facts holds it
    qm::EndpointFacts facts;
};

struct ChoiceOutcome {
    int index;  // into the candidates; -1 for none
    ChoiceRule rule;
};

// The rule over given facts (no platform call), each step traced. With no
// candidate the index is -1. containers[i] belongs to candidates[i].
ChoiceOutcome ChooseByEndpoint(const void* stack, const hid_device_info* const* candidates,
                               const qm::ContainerId* containers, int count, const ChosenEndpoint& endpoint);

const char* RuleName(ChoiceRule rule);

// A stack's choice. Set and the queries on any thread; the rest on the
// enumerating thread only (Start's, then the reader's). Its lock is taken
// last and held around no call out.
class DeviceChoice {
public:
    DeviceChoice() = default;
    DeviceChoice(const DeviceChoice&) = delete;
    DeviceChoice& operator=(const DeviceChoice&) = delete;

    // Null or empty: the rule without a choice. A copy is kept; false (and
    // the choice unchanged) without memory for it.
    bool Set(const wchar_t* idOrName);
    bool Active() const;
    // Whether Set came since the last call, cleared.
    bool TakeChanged();
    // Container ids are read even without a choice (Revolabs: the capture
    // endpoint follows its device's container).
    void ReadContainersAlways() { m_readAlways = true; }

    // The telephony interface to take, or -1 for none; and in *vendorPick
    // the vendor interface to take with it: the last in the chosen device's
    // container when that is known, else the last; -1 for none. The
    // container ids of both lists are read in one walk.
    int Choose(const void* stack, const CandidateList& telephony, const CandidateList& vendor, int* vendorPick);
    // The interface Choose gave was opened (null: none is held now).
    void Took(const char* path);
    // Whether path is the interface taken last under the choice in force.
    bool Holds(const char* path) const;

    // Whether the interface held was taken by the choice in force.
    bool HoldsChosen() const;
    // The container of the interface held (unknown when not read).
    qm::ContainerId HeldContainer() const;

private:
    mutable qm::CriticalSection m_lock;
    // Under m_lock.
    qm::MallocPtr<wchar_t> m_text;
    unsigned m_generation = 0;
    bool m_changed = false;
    qm::MallocPtr<char> m_heldPath;
    bool m_heldByChoice = false;
    unsigned m_heldGeneration = 0;
    qm::ContainerId m_heldContainer = {};

    // The enumerating thread's.
    bool m_readAlways = false;
    unsigned m_keptGeneration = 0;
    bool m_kept = false;  // a device was taken by the choice of m_keptGeneration
    qm::ContainerId m_keptContainer = {};
    qm::MallocPtr<char> m_keptPath;  // its path, when its container is unknown
    // The last Choose's outcome.
    ChoiceRule m_lastRule = kRuleToday;
    unsigned m_lastGeneration = 0;
    qm::ContainerId m_lastContainer = {};

    int ChooseVendor(const void* stack, const CandidateList& vendor, const qm::ContainerId* containers, bool active);
};

}  // namespace QM

#endif  // QMHOST_STACKS_DEVICE_CHOICE_H
