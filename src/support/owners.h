// One small owner per kind of platform resource, so every error path is a
// plain return. All releases go through the platform seam.
#ifndef QMHOST_SUPPORT_OWNERS_H
#define QMHOST_SUPPORT_OWNERS_H

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "support/platform.h"

namespace qm {

// A kernel handle (file, event, thread). Null and INVALID_HANDLE_VALUE are
// both "no handle".
class UniqueHandle {
public:
    UniqueHandle() = default;
    // Takes over h as it is. CreateFile reports failure as INVALID_HANDLE_VALUE and CreateEvent as
    // null, so test with Valid, not against one of them.
    explicit UniqueHandle(HANDLE h) : m_handle(h) {}
    ~UniqueHandle() { Reset(); }
    // The source is left null, so just one of the two closes the handle.
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle && m_handle != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return Valid(); }
    // Gives the handle up without closing it; the caller must close it from then on.
    HANDLE Release() { return std::exchange(m_handle, nullptr); }
    // h must not be the handle already held: it would be stored and then closed.
    void Reset(HANDLE h = nullptr) {
        HANDLE old = std::exchange(m_handle, h);
        if (old && old != INVALID_HANDLE_VALUE) Api().CloseHandle(old);
    }

private:
    HANDLE m_handle = nullptr;
};

// A module from LoadLibraryA.
class UniqueModule {
public:
    UniqueModule() = default;
    // m must carry a load reference of its own, since Reset gives one back. A handle from
    // GetModuleHandle carries none and does not belong here.
    explicit UniqueModule(HMODULE m) : m_module(m) {}
    ~UniqueModule() { Reset(); }
    UniqueModule(UniqueModule&& other) noexcept : m_module(other.Release()) {}
    UniqueModule& operator=(UniqueModule&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueModule(const UniqueModule&) = delete;
    UniqueModule& operator=(const UniqueModule&) = delete;

    HMODULE Get() const { return m_module; }
    explicit operator bool() const { return m_module != nullptr; }
    HMODULE Release() { return std::exchange(m_module, nullptr); }
    // Once the last reference is gone the module is unmapped, so function pointers taken from it
    // must not outlive this owner.
    void Reset(HMODULE m = nullptr) {
        HMODULE old = std::exchange(m_module, m);
        if (old) Api().FreeLibrary(old);
    }

private:
    HMODULE m_module = nullptr;
};

// Memory that the system allocated and LocalFree releases (message texts).
template <typename T>
class LocalPtr {
public:
    LocalPtr() = default;
    // p must come from the LocalAlloc family. T only types the pointer: no destructor of T runs.
    explicit LocalPtr(T* p) : m_ptr(p) {}
    ~LocalPtr() { Reset(); }
    LocalPtr(LocalPtr&& other) noexcept : m_ptr(other.Release()) {}
    LocalPtr& operator=(LocalPtr&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    LocalPtr(const LocalPtr&) = delete;
    LocalPtr& operator=(const LocalPtr&) = delete;

    T* Get() const { return m_ptr; }
    T* Release() { return std::exchange(m_ptr, nullptr); }
    void Reset(T* p = nullptr) {
        T* old = std::exchange(m_ptr, p);
        if (old) Api().LocalFree(old);
    }

private:
    T* m_ptr = nullptr;
};

// A COM reference.
template <typename T>
class ComPtr {
public:
    // No constructor takes a raw pointer and nothing here calls AddRef: the owner is filled
    // through Put or PutVoid and takes over the reference which that call returned.
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(ComPtr&& other) noexcept : m_ptr(other.Release()) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        // The guard matters here: on a self-move, Reset would drop the reference and leave null
        // behind.
        if (this != &other) {
            Reset();
            m_ptr = other.Release();
        }
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    // Lends the pointer without AddRef; it is good only while this owner holds its reference.
    T* Get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    // For out-parameters: releases what is held first.
    T** Put() {
        Reset();
        return &m_ptr;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    // Not COM's Release: the count stays as it is and the reference passes to the caller, as when
    // an out-parameter is filled.
    T* Release() { return std::exchange(m_ptr, nullptr); }
    void Reset() {
        // The member is null before the object's Release runs, so code reached from there finds
        // this owner empty.
        T* old = std::exchange(m_ptr, nullptr);
        if (old) old->Release();
    }

private:
    T* m_ptr = nullptr;
};

// A PROPVARIANT that a call fills; cleared through the seam however it ends.
class PropVariant {
public:
    // Starts as VT_EMPTY, so the destructor can clear it even when the call failed or was never
    // made.
    PropVariant() { PropVariantInit(&m_value); }
    ~PropVariant() { Api().PropVariantClear(&m_value); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;

    // Strings reached through this belong to the value and go when it is cleared.
    const PROPVARIANT& Get() const { return m_value; }
    // Clears nothing first, unlike ComPtr::Put, so use one object per fill.
    PROPVARIANT* Put() { return &m_value; }

private:
    PROPVARIANT m_value;
};

// A block from malloc or calloc.
template <typename T>
class MallocPtr {
public:
    MallocPtr() = default;
    // The block is only cast, with no constructor or destructor of T run, so T must be a plain
    // type.
    explicit MallocPtr(void* p) : m_ptr(static_cast<T*>(p)) {}
    ~MallocPtr() { free(m_ptr); }
    MallocPtr(MallocPtr&& other) noexcept : m_ptr(other.Release()) {}
    MallocPtr& operator=(MallocPtr&& other) noexcept {
        // Without this test a self-move would free the block and then keep the pointer to it.
        if (this != &other) {
            free(m_ptr);
            m_ptr = other.Release();
        }
        return *this;
    }
    MallocPtr(const MallocPtr&) = delete;
    MallocPtr& operator=(const MallocPtr&) = delete;

    T* Get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    T* Release() { return std::exchange(m_ptr, nullptr); }

private:
    T* m_ptr = nullptr;
};

// A heap copy of a NUL-terminated string; empty when no memory is left.
inline MallocPtr<char> CopyString(const char* text) {
    // The terminator is counted and copied: "abc" takes 4 bytes. text must not be null.
    size_t size = strlen(text) + 1;
    MallocPtr<char> copy(malloc(size));
    if (copy) memcpy(copy.Get(), text, size);
    return copy;
}

// A SetupAPI device information set.
class DeviceInfoSet {
public:
    // Takes over the set, which may be INVALID_HANDLE_VALUE from a failed SetupDiGetClassDevs; the
    // destructor then does nothing.
    explicit DeviceInfoSet(HDEVINFO set) : m_set(set) {}
    ~DeviceInfoSet() {
        if (Valid()) Api().SetupDiDestroyDeviceInfoList(m_set);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    HDEVINFO Get() const { return m_set; }
    bool Valid() const { return m_set && m_set != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO m_set;
};

// A re-entrant critical section, spin count 0.
class CriticalSection {
public:
    // The system requires a section to stay at one address, hence neither copy nor move.
    CriticalSection() { InitializeCriticalSectionAndSpinCount(&m_section, 0); }
    ~CriticalSection() { DeleteCriticalSection(&m_section); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // The owning thread may enter again, but each Enter needs its own Leave before another thread
    // gets in.
    void Enter() { EnterCriticalSection(&m_section); }
    void Leave() { LeaveCriticalSection(&m_section); }
    CRITICAL_SECTION* Native() { return &m_section; }

private:
    CRITICAL_SECTION m_section;
};

// Holds the section until the end of the scope, on every return. Locals declared after it are
// destroyed first, still under the lock. The section must outlive it.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~ScopedLock() { m_section.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& m_section;
};

}  // namespace qm

#endif  // QMHOST_SUPPORT_OWNERS_H
