// The process user's account.
#include "nt_internal.h"

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" KORVID_EXPORT int nt_get_my_homedir(char *buffer, size_t size)
{
    if (!buffer || size < 261)
        return 0;
    size_t length = 0;
    if (nt_getenv("HOME", buffer, size, &length) && buffer[0]) {
        if (length > size)
            return 0; // cut: not a usable directory
        return 1;
    }
    struct passwd pw;
    struct passwd *found = nullptr;
    const size_t scratch_size = 16384;
    char *scratch = static_cast<char *>(malloc(scratch_size)); // no exception leaves a C call
    if (!scratch)
        return 0;
    int result = 0;
    if (getpwuid_r(geteuid(), &pw, scratch, scratch_size, &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0]) {
        size_t n = strlen(found->pw_dir);
        if (n + 1 <= size) {
            memcpy(buffer, found->pw_dir, n + 1);
            result = 1;
        }
    }
    free(scratch);
    return result;
}
