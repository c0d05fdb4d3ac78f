// Top-down directory walk in os.walk order, on opendir/readdir.
#include "core/walk.hpp"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace orvane::walk {

// An absolute second piece replaces the first; otherwise one '/' goes between them unless a is
// empty or already ends with '/': join("src", "a") is src/a, and join("src/", "/etc") is /etc.
std::string join(const std::string &a, const std::string &b) {
    if (!b.empty() && b[0] == '/')
        return b;
    if (a.empty() || a.back() == '/')
        return a + b;
    return a + "/" + b;
}

namespace {

// Closes the directory on every way out of its scope, including the continue statements in walk; d
// is null when opendir failed.
struct Dir {
    DIR *d;
    explicit Dir(const std::string &path) : d(::opendir(path.c_str())) {}
    ~Dir() {
        if (d)
            ::closedir(d);
    }
};

// DirEntry.is_dir(): follows symbolic links, and an error counts as "no".
bool entry_is_dir(const std::string &path, unsigned char type) {
    // DT_DIR needs no system call. A link, or a type the file system does not report, is settled
    // by stat, which follows links; a dangling link fails stat and counts as a file.
    if (type == DT_DIR)
        return true;
    if (type != DT_LNK && type != DT_UNKNOWN)
        return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow the link, so this tells a link to a folder apart from the folder itself.
bool is_link(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

void walk(const std::string &top, const Visitor &visit) {
    // An explicit stack, children pushed in reverse, gives the same pre-order
    // as recursion without depth limits.
    std::vector<std::string> stack{top};
    while (!stack.empty()) {
        std::string here = std::move(stack.back());
        stack.pop_back();
        std::vector<std::string> dirs, files;
        {
            // The directory closes at the end of this block, before the visitor runs and before
            // any subfolder is opened.
            Dir dir(here);
            if (!dir.d)
                continue;
            bool failed = false;
            for (;;) {
                // readdir returns null both at the end and on error, and only errno tells the two
                // apart, so it is cleared before each call.
                errno = 0;
                struct dirent *e = ::readdir(dir.d);
                if (!e) {
                    failed = errno != 0;
                    break;
                }
                const char *n = e->d_name;
                if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                    continue;
                std::string name(n);
                if (entry_is_dir(join(here, name), e->d_type))
                    dirs.push_back(std::move(name));
                else
                    files.push_back(std::move(name));
            }
            // A failed listing drops the folder entirely: it is neither visited nor descended
            // into.
            if (failed)
                continue;
        }
        // The visitor runs before any children are pushed, so names it erases from dirs are never
        // entered.
        visit(here, dirs, files);
        // Pushing in reverse makes the first-listed subfolder pop next, so its whole subtree is
        // walked before the next one: a and b are pushed as b then a.
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            std::string sub = join(here, *it);
            // Only children get the link check; top itself is entered even when it is a link.
            if (!is_link(sub))
                stack.push_back(std::move(sub));
        }
    }
}

}  // namespace orvane::walk
