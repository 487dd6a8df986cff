/*
 * Picks the interface a stack should open after an enumeration and remembers which one it opened.
 * Choose copies the client's text and the generation under the lock, reads container ids, then
 * either looks again for the device kept from earlier or lets ChooseByEndpoint match the
 * candidates; ChooseVendor then follows the container found. The outcome waits in the m_last
 * fields until Took copies it into the m_held fields, so Took must come after the Choose it
 * reports. Set raises the generation, which is how a kept or held device is known to belong to an
 * older choice.
 */
#include "stacks/device_choice.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "support/diag_trace.h"

namespace QM {
namespace {

// Text for the trace: UTF-8, cut to fit.
struct Utf8 {
    explicit Utf8(const wchar_t* text) {
        buffer[0] = 0;
        if (text && WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr) == 0) {
            // Too long: the part that fits, whole characters only.
            int length = static_cast<int>(wcslen(text));
            // Halving needs few tries but may cut well below the limit: 1000 ASCII characters fail
            // at 1000 and 500 and fit at 250, so 250 bytes are kept of the 383 available.
            while (length > 0 &&
                   WideCharToMultiByte(CP_UTF8, 0, text, length, buffer, sizeof(buffer) - 1, nullptr, nullptr) == 0)
                length /= 2;
            int written = WideCharToMultiByte(CP_UTF8, 0, text, length, buffer, sizeof(buffer) - 1, nullptr, nullptr);
            buffer[written > 0 ? written : 0] = 0;
        }
    }
    char buffer[384];
};

struct IdText {
    explicit IdText(const qm::ContainerId& id) { qm::FormatContainerId(id, text); }
    char text[40];
};

// Only A to Z are folded; accented and other letters must match exactly.
wchar_t FoldCase(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Whether `part` appears in `text`, letter case aside.
bool Contains(const wchar_t* text, const wchar_t* part) {
    const size_t n = wcslen(part);
    // An empty product string would otherwise be found in every name that is not empty.
    if (n == 0) return false;
    for (; *text; ++text) {
        size_t i = 0;
        while (i < n && text[i] && FoldCase(text[i]) == FoldCase(part[i])) ++i;
        if (i == n) return true;
    }
    return false;
}

wchar_t* CopyWide(const wchar_t* text) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    wchar_t* copy = static_cast<wchar_t*>(malloc(bytes));
    if (copy) memcpy(copy, text, bytes);
    return copy;
}

// The rules that count as the client's choice having found a device. The fallback kRuleToday is
// left out, so a device taken by it is neither kept nor reported by HoldsChosen.
bool ByChoice(ChoiceRule rule) { return rule == kRuleContainer || rule == kRuleProductName || rule == kRuleKept; }

}  // namespace

void CandidateList::Add(const hid_device_info* info) {
    // When full, item 0 is dropped and the rest move down one, so the order holds and the newest
    // is at the end. Only pointers are stored: the enumeration must outlive the list.
    if (count == kMax) {
        memmove(items, items + 1, sizeof(items[0]) * (kMax - 1));
        --count;
    }
    items[count++] = info;
}

const char* RuleName(ChoiceRule rule) {
    switch (rule) {
    case kRuleToday: return "the last, as without a choice";
    case kRuleContainer: return "in the endpoint's container";
    case kRuleProductName: return "its product string is in the endpoint's name";
    case kRuleKept: return "the device the choice took";
    case kRuleAway: return "the device the choice took is away";
    }
    return "?";
}

ChoiceOutcome ChooseByEndpoint(const void* stack, const hid_device_info* const* candidates,
                               const qm::ContainerId* containers, int count, const ChosenEndpoint& endpoint) {
    if (endpoint.found) {
        qm::DiagTrace("device choice (stack %p): %s endpoint id %s, name \"%s\", container %s", stack,
                      endpoint.facts.capture ? "capture" : "render", Utf8(endpoint.facts.id).buffer,
                      Utf8(endpoint.facts.name).buffer, IdText(endpoint.facts.container).text);
    } else {
        qm::DiagTrace("device choice (stack %p): no active endpoint has the id or name \"%s\"; taken as a friendly name",
                      stack, Utf8(endpoint.text).buffer);
    }
    for (int i = 0; i < count; ++i) {
        qm::DiagTrace("device choice (stack %p): candidate %d %s, product \"%s\", container %s", stack, i,
                      candidates[i]->path, Utf8(candidates[i]->product_string).buffer, IdText(containers[i]).text);
    }
    if (count == 0) {
        qm::DiagTrace("device choice (stack %p): no interface of the family", stack);
        return {-1, kRuleToday};
    }

    if (endpoint.found && endpoint.facts.container.known) {
        // Walks from the end so that the last interface wins when several share the container. A
        // known container with no match still falls through to the name comparison below.
        for (int i = count - 1; i >= 0; --i) {
            if (qm::SameContainer(containers[i], endpoint.facts.container)) {
                qm::DiagTrace("device choice (stack %p): took candidate %d, %s", stack, i, RuleName(kRuleContainer));
                return {i, kRuleContainer};
            }
        }
        qm::DiagTrace("device choice (stack %p): no candidate is in the endpoint's container", stack);
    } else if (endpoint.found) {
        qm::DiagTrace("device choice (stack %p): the endpoint's container id cannot be read", stack);
    }

    // The longest product string that appears is the most particular one;
    // among equals, the last.
    const wchar_t* name = endpoint.found ? endpoint.facts.name : endpoint.text;
    int best = -1;
    size_t bestLength = 0;
    int matches = 0;
    for (int i = 0; name && i < count; ++i) {
        const wchar_t* product = candidates[i]->product_string;
        if (!product || !Contains(name, product)) continue;
        ++matches;
        const size_t length = wcslen(product);
        // Equal length replaces too, which gives the last among equals: products of 3, 7 and 7
        // characters that all appear leave best at 0, then 1, then 2.
        if (length >= bestLength) {
            best = i;
            bestLength = length;
        }
    }
    if (best >= 0) {
        qm::DiagTrace("device choice (stack %p): took candidate %d, %s%s", stack, best, RuleName(kRuleProductName),
                      matches > 1 ? " (several appear: the longest, the last among equals)" : "");
        return {best, kRuleProductName};
    }
    qm::DiagTrace("device choice (stack %p): no product string appears in the name: took candidate %d, %s", stack,
                  count - 1, RuleName(kRuleToday));
    return {count - 1, kRuleToday};
}

bool DeviceChoice::Set(const wchar_t* idOrName) {
    // Copied before the lock is taken, so a failed allocation returns with the old choice,
    // generation and changed flag untouched.
    qm::MallocPtr<wchar_t> copy;
    if (idOrName && idOrName[0]) {
        copy = qm::MallocPtr<wchar_t>(CopyWide(idOrName));
        if (!copy) return false;
    }
    qm::ScopedLock lock(m_lock);
    m_text = std::move(copy);
    // Raised even when the text is the same, so setting a choice again releases the kept device at
    // the next Choose.
    ++m_generation;
    m_changed = true;
    return true;
}

bool DeviceChoice::Active() const {
    qm::ScopedLock lock(m_lock);
    return m_text.Get() != nullptr;
}

bool DeviceChoice::TakeChanged() {
    qm::ScopedLock lock(m_lock);
    return std::exchange(m_changed, false);
}

int DeviceChoice::Choose(const void* stack, const CandidateList& telephony, const CandidateList& vendor,
                         int* vendorPick) {
    qm::MallocPtr<wchar_t> text;
    unsigned generation;
    {
        // Text and generation are read under one lock so that they belong to the same Set; a Set
        // that comes during the work below then shows as a newer generation.
        qm::ScopedLock lock(m_lock);
        generation = m_generation;
        if (m_text) text = qm::MallocPtr<wchar_t>(CopyWide(m_text.Get()));
        // Without memory for the copy the choice is as good as unknown now.
    }
    const int count = telephony.count;
    m_lastGeneration = generation;
    m_lastContainer.known = false;
    if (m_kept && m_keptGeneration != generation) {
        m_kept = false;
        m_keptPath = qm::MallocPtr<char>();
    }
    // Telephony interfaces first, then the vendor ones, in one walk.
    qm::ContainerId containers[2 * CandidateList::kMax];
    const char* paths[2 * CandidateList::kMax];
    for (int i = 0; i < count; ++i) paths[i] = telephony.items[i]->path;
    for (int i = 0; i < vendor.count; ++i) paths[count + i] = vendor.items[i]->path;
    // Without a choice and without m_readAlways the ids are not read, and the containers array
    // must not be looked at.
    const bool read = text || m_readAlways;
    if (read) qm::hid::ReadContainerIds(paths, count + vendor.count, containers);
    const qm::ContainerId* vendorContainers = containers + count;

    if (!text) {
        m_lastRule = kRuleToday;
        if (count > 0 && m_readAlways) m_lastContainer = containers[count - 1];
        *vendorPick = read ? ChooseVendor(stack, vendor, vendorContainers, false) : vendor.count - 1;
        return count - 1;
    }

    ChoiceOutcome outcome;
    if (m_kept) {
        outcome = {-1, kRuleAway};
        for (int i = count - 1; i >= 0; --i) {
            const bool same = m_keptContainer.known ? qm::SameContainer(containers[i], m_keptContainer)
                                                    : m_keptPath && strcmp(paths[i], m_keptPath.Get()) == 0;
            if (same) {
                outcome = {i, kRuleKept};
                break;
            }
        }
        qm::DiagTrace("device choice (stack %p): the device the choice took (%s%s) %s", stack,
                      m_keptContainer.known ? "container " : "", m_keptContainer.known ? IdText(m_keptContainer).text
                                                                                        : m_keptPath.Get(),
                      outcome.index >= 0 ? "is there" : "is away: no other of the family is taken");
        // The vendor choice below still looks for the absent device's container when it is known,
        // so another device's vendor interface is not taken in its place.
        if (outcome.index < 0) m_lastContainer = m_keptContainer;
    } else if (count == 0) {
        qm::DiagTrace("device choice (stack %p): no interface of the family", stack);
        outcome = {-1, kRuleToday};
    } else {
        ChosenEndpoint endpoint;
        endpoint.text = text.Get();
        endpoint.found = qm::FindAudioEndpoint(text.Get(), endpoint.facts);
        outcome = ChooseByEndpoint(stack, telephony.items, containers, count, endpoint);
        // A fallback is not kept, so the next Choose matches afresh and can take a fitting device
        // that arrives later.
        if (ByChoice(outcome.rule)) {
            m_kept = true;
            m_keptGeneration = generation;
            m_keptContainer = containers[outcome.index];
            if (!m_keptContainer.known) m_keptPath = qm::CopyString(paths[outcome.index]);
        }
    }
    m_lastRule = outcome.rule;
    if (outcome.index >= 0) m_lastContainer = containers[outcome.index];
    *vendorPick = ChooseVendor(stack, vendor, vendorContainers, true);
    return outcome.index;
}

// Reads m_lastContainer, so Choose must have set it for this round. The containers passed are the
// vendor part of the shared array, indexed as the vendor list.
int DeviceChoice::ChooseVendor(const void* stack, const CandidateList& vendor, const qm::ContainerId* containers,
                               bool active) {
    const int count = vendor.count;
    if (count == 0) return -1;
    if (!m_lastContainer.known) return count - 1;
    for (int i = count - 1; i >= 0; --i) {
        if (qm::SameContainer(containers[i], m_lastContainer)) return i;
    }
    // Under a choice another device's vendor interface is not taken.
    qm::DiagTrace("device choice (stack %p): no vendor interface in container %s%s", stack,
                  IdText(m_lastContainer).text, active ? ": none taken" : ": the last taken");
    return active ? -1 : count - 1;
}

void DeviceChoice::Took(const char* path) {
    qm::MallocPtr<char> copy = path ? qm::CopyString(path) : qm::MallocPtr<char>();
    qm::ScopedLock lock(m_lock);
    m_heldPath = std::move(copy);
    m_heldByChoice = path && ByChoice(m_lastRule);
    m_heldGeneration = m_lastGeneration;
    m_heldContainer = m_lastContainer;
    // With no interface held, the container left from the last Choose must not be given out by
    // HeldContainer.
    if (!path) m_heldContainer.known = false;
}

bool DeviceChoice::Holds(const char* path) const {
    qm::ScopedLock lock(m_lock);
    return path && m_heldPath && strcmp(path, m_heldPath.Get()) == 0;
}

// The generation test makes this false as soon as Set is called: an interface taken at generation
// 3 no longer counts once Set makes it 4, until Took records one taken under 4.
bool DeviceChoice::HoldsChosen() const {
    qm::ScopedLock lock(m_lock);
    return m_text && m_heldPath && m_heldByChoice && m_heldGeneration == m_generation;
}

qm::ContainerId DeviceChoice::HeldContainer() const {
    qm::ScopedLock lock(m_lock);
    return m_heldContainer;
}

}  // namespace QM
