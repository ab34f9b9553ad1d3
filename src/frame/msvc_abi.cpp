// Visual C++ hosts call a constructor and expect the object back in the
// return register; GCC's constructors return nothing. The .def binds the
// Visual C++ constructor names to these instead. Every other member follows
// the same convention in both compilers (thiscall on 32-bit, the x64
// convention on 64-bit), so the .def binds those names directly.
#include <new>

#include "frame/frame.h"

// GCC warns that thiscall is meant for members, yet applies it: ECX carries
// the object and the callee pops the rest, as a Visual C++ host expects.
#pragma GCC diagnostic ignored "-Wattributes"

extern "C" CPelmora* PELMORA_THISCALL pelmora_msvc_construct(CPelmora* self)
{
    return new (self) CPelmora();
}

extern "C" CPelmora* PELMORA_THISCALL pelmora_msvc_copy_construct(CPelmora* self, const CPelmora* other)
{
    return new (self) CPelmora(*other);
}
