// Loading and unloading do no work: all state is made on first use and torn
// down by ReleasePelmora.
#include "platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
