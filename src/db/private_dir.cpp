#include "db/private_dir.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/log.h"

namespace mx {

Status make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);  // mkdir reports what matters
    if (::mkdir(dir.c_str(), 0700) != 0) {
        int e = errno;
        struct stat st {};
        if (e != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return err(os_error_text(e));
        // Another program may have made it first, open to all (WebKit makes the key file's
        // folder for the web views' data). What it holds is owner-only in any case, so a
        // folder that stays open does not stop its use.
        if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
            logf("[setup] Could not make {} private: {}", dir.string(), os_error_text(errno));
    }
    return {};
}

}  // namespace mx
