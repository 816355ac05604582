/*
 * Writes the engine's file name, NUL included, over whatever follows the last backslash, in the
 * caller's own buffer, which stays untouched unless both length checks pass.
 */
#include "ci/engine_path.h"

namespace {

const WCHAR kEngineFile[] = ZUVI_W("HalvaneEngine.dll");

}  // namespace

bool EnginePathFromExecutable(WCHAR (&path)[kEnginePathChars], DWORD length) {
    if (length == 0 || length >= kEnginePathChars) return false;  // failed or cut short
    // Stays 0 without a backslash, so the bare file name results.
    DWORD cut = 0;
    for (DWORD i = 0; i < length; ++i) {
        if (path[i] == ZUVI_W('\\')) cut = i + 1;
    }
    const DWORD fileChars = sizeof kEngineFile / sizeof kEngineFile[0];  // with its NUL
    if (cut + fileChars > kEnginePathChars) return false;
    for (DWORD i = 0; i < fileChars; ++i) path[cut + i] = kEngineFile[i];
    return true;
}
