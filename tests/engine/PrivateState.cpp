// Linked into every test program that writes a disk as root, and so makes or checks root's undo key
// (/var/lib/gptmend/undo.key): the program runs in a mount namespace of its own, where /var/lib is a
// fresh tmpfs that shows every entry of the machine's /var/lib but gptmend. The key the tests' writes
// make is theirs alone, gone with the program, and the machine's own key is neither read nor made.
// The programs under test (gptmend-cli, gptmend-helper) inherit the namespace and take the key from
// the one place they know. Set up before main, while the program has one thread: the kernel won't give
// a thread mounts of its own while others share them. As an ordinary user nothing is signed, and
// nothing is done here; in a chroot, whose "/" can't be made private, nothing is mounted either.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "tests: no private /var/lib for root's undo key (%s: %s); not running as root on the machine's own\n",
                 what, std::strerror(errno));
    std::_Exit(1);
}

bool PrivateVarLib() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) Fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // In a chroot, "/" is no mount point, and the mount that holds it can't be reached from here:
        // a mount made now might show in the host's namespace too. The chroot is the machine then,
        // and its own /var/lib holds the key.
        if (errno != EINVAL) Fail("mount --make-rprivate /");
        std::fprintf(stderr, "tests: in a chroot (\"/\" is no mount point): root's undo key is the chroot's own\n");
        return false;
    }
    // Opened in the new namespace: only its own mounts can be bound there.
    const int original = ::open("/var/lib", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (original < 0) Fail("open /var/lib");
    if (::mount("gptmend-tests", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) Fail("mount tmpfs /var/lib");
    // Every other entry of the machine's /var/lib, bound into its place as it is.
    DIR* dir = ::fdopendir(::dup(original));
    if (!dir) Fail("read /var/lib");
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "gptmend") continue;
        struct stat st {};
        if (::fstatat(original, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string from = "/proc/self/fd/" + std::to_string(original) + "/" + name;
        const std::string to = "/var/lib/" + name;
        if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlinkat(original, name.c_str(), target.data(), target.size());
            if (n > 0) ::symlink(target.substr(0, static_cast<std::size_t>(n)).c_str(), to.c_str());
            continue;
        }
        const int made = S_ISDIR(st.st_mode) ? ::mkdir(to.c_str(), 0755) : ::close(::open(to.c_str(), O_WRONLY | O_CREAT, 0644));
        if (made != 0 || ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Fail(to.c_str());
    }
    ::closedir(dir);
    ::close(original);
    return true;
}

[[maybe_unused]] const bool privateVarLib = PrivateVarLib();

}  // namespace
