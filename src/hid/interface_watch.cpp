#include "hid/interface_watch.h"

namespace qm {
namespace hid {

InterfaceWatch::InterfaceWatch() : m_state(nullptr) {}
InterfaceWatch::~InterfaceWatch() { Stop(); }

bool InterfaceWatch::Start(HANDLE) { return false; }

void InterfaceWatch::Stop() {}

}  // namespace hid
}  // namespace qm
