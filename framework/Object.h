// The root of the class tree and its run-time class information: a class
// that declares DECLARE_DYNAMIC can be asked for its name and whether it
// derives from another such class, without C++ RTTI.
#pragma once

#include <windows.h>

struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;  // NULL for CObject

    // True when this class is `base` or derives from it.
    bool IsDerivedFrom(const CRuntimeClass* base) const;
};

#define RUNTIME_CLASS(theClass) (&theClass::class##theClass)

#define DECLARE_DYNAMIC(theClass)                             \
public:                                                       \
    static const CRuntimeClass class##theClass;               \
    const CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(theClass, baseClass)                \
    const CRuntimeClass theClass::class##theClass = {         \
        #theClass, RUNTIME_CLASS(baseClass)};                 \
    const CRuntimeClass* theClass::GetRuntimeClass() const {  \
        return RUNTIME_CLASS(theClass);                       \
    }

class CObject {
public:
    static const CRuntimeClass classCObject;

    virtual const CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;

    bool IsKindOf(const CRuntimeClass* cls) const;

protected:
    CObject() = default;
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
};
