#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "disk/FileAccess.h"
#include "Fixtures.h"

namespace gptmend {
namespace {

using test::ReadBytes;
using test::TempDir;
using test::WriteBytes;

const std::vector<std::uint8_t> Old{'o', 'l', 'd'};
const std::vector<std::uint8_t> New{'n', 'e', 'w', '!'};

class FileAccessTest : public ::testing::Test {
protected:
    void TearDown() override { SetFaultInjector({}); }
    TempDir dir;
};

TEST_F(FileAccessTest, SharingBetweenHandlesOfOnePath) {
    const std::string path = dir / "f";
    WriteBytes(path, Old);
    {
        File a = File::OpenRead(path);
        File b = File::OpenRead(path);
        EXPECT_TRUE(a && b) << "readers share";
        File w = File::CreateWrite(path);
        EXPECT_FALSE(w) << "no writer while a reader is open";
        EXPECT_EQ(w.Error(), EBUSY);
    }
    {
        File w = File::CreateWrite(path);
        ASSERT_TRUE(w);
        EXPECT_FALSE(File::OpenRead(path)) << "no reader while a writer is open";
        EXPECT_FALSE(File::CreateWrite(path)) << "no second writer";
        // The same file through another name is the same file.
        EXPECT_FALSE(File::OpenRead((dir.path() / "." / "f").string()));
    }
    EXPECT_TRUE(File::OpenRead(path)) << "released on close";
    EXPECT_TRUE(File::CreateWrite(path)) << "released on close";
}

// A read handle turned into a write handle keeps the file held throughout; it can't be while another
// handle of the file is open, and either way the read handle is gone.
TEST_F(FileAccessTest, ReplaceHeldKeepsTheFileHeldFromReadToReplacement) {
    const std::string path = dir / "f";
    WriteBytes(path, Old);
    {
        File reader = File::OpenRead(path);
        ASSERT_TRUE(reader);
        File other = File::OpenRead(path);
        File refused = File::ReplaceHeld(std::move(reader));
        EXPECT_FALSE(refused) << "another reader is open";
        EXPECT_EQ(refused.Error(), EBUSY);
        EXPECT_FALSE(reader);
        other.Close();
        EXPECT_TRUE(File::CreateWrite(path)) << "the refused reader let go of its place";
    }
    File reader = File::OpenRead(path);
    ASSERT_TRUE(reader);
    File w = File::ReplaceHeld(std::move(reader));
    ASSERT_TRUE(w) << FileErrorText(w.Error());
    EXPECT_FALSE(File::OpenRead(path)) << "held as by a writer";
    EXPECT_EQ(File::CreateWrite(path).Error(), EBUSY);
    ASSERT_TRUE(w.Write(New.data(), New.size()));
    ASSERT_TRUE(w.Commit());
    w.Close();
    EXPECT_EQ(ReadBytes(path), New);
    EXPECT_TRUE(File::CreateWrite(path)) << "released on close";
    EXPECT_EQ(File::ReplaceHeld(File()).Error(), EBADF);
}

TEST_F(FileAccessTest, ReadWholeFileStopsAtItsLimit) {
    const std::string path = dir / "f";
    WriteBytes(path, New);
    int error = 0;
    EXPECT_EQ(ReadWholeFile(path, 4, error), std::optional<std::string>("new!"));
    EXPECT_EQ(ReadWholeFile(path, 3, error), std::nullopt);
    EXPECT_EQ(error, EFBIG);
    for (const char* device : {"/dev/zero", "/dev/null"}) {
        EXPECT_EQ(ReadWholeFile(device, 3, error), std::nullopt);
        EXPECT_EQ(error, NotRegularFile);
    }
}

TEST_F(FileAccessTest, ReadLeavesWhatTheFileDoesNotDeliver) {
    const std::string path = dir / "f";
    WriteBytes(path, Old);
    File f = File::OpenRead(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.Size(), 3u);
    std::uint8_t buffer[6] = {};
    ASSERT_TRUE(f.Seek(1));
    EXPECT_EQ(f.Read(buffer, sizeof buffer), 2u);
    EXPECT_EQ(buffer[0], 'l');
    EXPECT_EQ(buffer[1], 'd');
    EXPECT_EQ(buffer[2], 0);
}

TEST_F(FileAccessTest, ReadAtTellsTheEndOfTheFileFromAnError) {
    const std::string path = dir / "f";
    WriteBytes(path, Old);
    File f = File::OpenRead(path);
    ASSERT_TRUE(f);
    std::uint8_t buffer[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(f.ReadAt(1, buffer, sizeof buffer), std::optional<std::size_t>(2));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), (std::vector<std::uint8_t>{'l', 'd', 9}));
    EXPECT_EQ(f.ReadAt(100, buffer, sizeof buffer), std::optional<std::size_t>(0)) << "past the end: no error";
    SetFaultInjector([](FileOp op, const std::string&) { return op == FileOp::Read ? EIO : 0; });
    EXPECT_EQ(f.ReadAt(0, buffer, sizeof buffer), std::nullopt);
    EXPECT_EQ(f.Error(), EIO);
}

TEST_F(FileAccessTest, FdClosesWhatItOwnsOnce) {
    const int before = test::OpenDescriptorCount();
    {
        Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a);
        Fd b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_TRUE(b);
        Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        c = std::move(b);  // c's own descriptor is closed here
        EXPECT_EQ(test::OpenDescriptorCount(), before + 1);
        const int kept = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).Release();
        EXPECT_EQ(test::OpenDescriptorCount(), before + 2) << "released, not closed";
        ::close(kept);
    }
    EXPECT_EQ(test::OpenDescriptorCount(), before);
}

TEST_F(FileAccessTest, OpenRefusesWhatIsNoRegularFileWithoutBlocking) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string loop = dir / "loop";
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {fifo, NotRegularFile},         {"/dev/null", NotRegularFile}, {"/dev/zero", NotRegularFile},
        {dir.path().string(), EISDIR},  {dir / "missing", ENOENT},     {"", ENOENT},
        {loop, ELOOP},
    };
    for (const auto& c : cases) {
        File f = File::OpenRead(c.path);
        EXPECT_FALSE(f) << c.path;
        EXPECT_EQ(f.Error(), c.error) << c.path;
    }
    EXPECT_EQ(File::CreateWrite(dir.path().string()).Error(), EISDIR);
    EXPECT_EQ(File::CreateWrite(fifo).Error(), NotRegularFile);
    EXPECT_EQ(File::CreateWrite(dir / "no" / "such").Error(), ENOENT);
}

TEST_F(FileAccessTest, WriteTakesEffectOnlyOnCommit) {
    const std::string path = dir / "f";
    WriteBytes(path, Old);
    {
        File w = File::CreateWrite(path);
        ASSERT_TRUE(w);
        ASSERT_TRUE(w.Write(New.data(), New.size()));
        EXPECT_EQ(ReadBytes(path), Old) << "nothing replaced before commit";
    }
    EXPECT_EQ(ReadBytes(path), Old) << "an uncommitted write leaves the file";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"f"}) << "and no temporary file";
    {
        File w = File::CreateWrite(path);
        ASSERT_TRUE(w.Write(New.data(), New.size()));
        ASSERT_TRUE(w.Commit());
    }
    EXPECT_EQ(ReadBytes(path), New);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"f"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

// A link at the target (a -Fix name pointing at a file of the system, made by whoever could write the
// folder) is refused: neither the file it points to nor the link changes, and nothing is left behind.
TEST_F(FileAccessTest, WriteThroughALinkIsRefusedAndTheLinkedFileKept) {
    const std::string target = dir / "target";
    const std::string link = dir / "disk.img-Fix";
    WriteBytes(target, Old);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = dir / "dangling-Fix";
    ASSERT_EQ(::symlink((dir / "made-by-the-write").c_str(), dangling.c_str()), 0);
    for (const bool replace : {true, false}) {
        File w = File::CreateWrite(link, replace);
        EXPECT_FALSE(w) << replace;
        EXPECT_EQ(w.Error(), replace ? IsSymlink : EEXIST);
        File d = File::CreateWrite(dangling, replace);
        EXPECT_FALSE(d) << replace;
    }
    EXPECT_EQ(ReadBytes(target), Old);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"dangling-Fix", "disk.img-Fix", "target"}));
}

// The folder is looked up once: renamed (or replaced by a link elsewhere) between the create and the
// commit, the file still lands in the folder that was found, never in whatever has the name now.
TEST_F(FileAccessTest, TheFolderIsHeldFromCreateToCommit) {
    std::filesystem::create_directory(dir / "a");
    std::filesystem::create_directory(dir / "elsewhere");
    File w = File::CreateWrite(dir / "a" / "undo", false, 0600);
    ASSERT_TRUE(w);
    std::filesystem::rename(dir / "a", dir / "moved");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "a");
    ASSERT_TRUE(w.Write(New.data(), New.size()) && w.Commit());
    w.Close();
    EXPECT_EQ(ReadBytes(dir / "moved" / "undo"), New);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// A mode asked for is the mode the file gets, whatever the umask: an undo file holds what a disk held.
TEST_F(FileAccessTest, ANewFileGetsTheModeAskedForWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    File w = File::CreateWrite(dir / "undo", false, 0600);
    const bool written = w && w.Write(New.data(), New.size()) && w.Commit();
    w.Close();
    ::umask(previous);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "undo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileAccessTest, InjectedFaultsLeaveTheFileAndNoTemporary) {
    const std::string path = dir / "f";
    for (FileOp op : {FileOp::Create, FileOp::Write, FileOp::Sync, FileOp::Rename}) {
        for (int error : {EACCES, ENOSPC, EIO, EROFS}) {
            WriteBytes(path, Old);
            SetFaultInjector([&](FileOp at, const std::string&) { return at == op ? error : 0; });
            const int descriptors = test::OpenDescriptorCount();
            {
                File w = File::CreateWrite(path);
                const bool done = w && w.Write(New.data(), New.size()) && w.Commit();
                EXPECT_FALSE(done) << static_cast<int>(op) << " " << error;
            }
            EXPECT_EQ(ReadBytes(path), Old);
            EXPECT_EQ(dir.Names(), std::vector<std::string>{"f"});
            EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
            SetFaultInjector({});
        }
    }
}

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

// Root follows a link only where only root could have put it. The user's folder holds a link to a
// root-owned file and another to a root-owned folder: every way of reaching a file through them is
// refused, and nothing in root's folder is read, made or changed. A link in a folder of root's own that
// no one else may write is followed (as /etc's are), and what came through it counts as private.
TEST_F(FileAccessTest, RootFollowsNoLinkAUserCouldHavePut) {
    if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    const auto rootOnly = dir / "root";
    std::filesystem::create_directory(rootOnly);
    WriteBytes(rootOnly / "secret", Old);
    ASSERT_EQ(::chmod((rootOnly / "secret").c_str(), 0600), 0);
    const auto user = dir / "user";
    std::filesystem::create_directory(user);
    ASSERT_EQ(::chown(user.c_str(), Nobody, NoGroup), 0);
    std::filesystem::create_symlink(rootOnly / "secret", user / "dump.img-Fix");
    std::filesystem::create_directory_symlink(rootOnly, user / "w3");

    const struct {
        std::string path;
        LastLink last;
        int error;
    } reads[] = {
        {user / "dump.img-Fix", LastLink::Follow, UntrustedLink},
        {user / "dump.img-Fix", LastLink::Refuse, IsSymlink},
        {user / "w3" / "secret", LastLink::Follow, UntrustedLink},
        {user / "w3" / "secret", LastLink::Refuse, UntrustedLink},
        {user / "w3" / ".." / "root" / "secret", LastLink::Follow, UntrustedLink},
    };
    for (const auto& r : reads) {
        File f = File::OpenRead(r.path, r.last);
        EXPECT_FALSE(f) << r.path;
        EXPECT_EQ(f.Error(), r.error) << r.path;
    }
    int error = 0;
    EXPECT_EQ(ReadWholeFile(user / "w3" / "secret", 100, error), std::nullopt);
    EXPECT_EQ(error, UntrustedLink);
    EXPECT_FALSE(OpenPinned(user / "w3" / "secret", error));
    EXPECT_EQ(error, UntrustedLink);
    for (const char* name : {"sdX-undo", "secret"}) {
        File w = File::CreateWrite(user / "w3" / name, false, 0600);
        EXPECT_FALSE(w) << name;
        EXPECT_EQ(w.Error(), UntrustedLink) << name;
    }
    EXPECT_EQ(File::CreateWrite(user / "dump.img-Fix").Error(), IsSymlink);
    EXPECT_EQ(ReadBytes(rootOnly / "secret"), Old);
    EXPECT_EQ(std::filesystem::directory_iterator(rootOnly)->path().filename(), "secret");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rootOnly), std::filesystem::directory_iterator()), 1);

    // root's own link, in a folder no one else may write: followed, and private.
    std::filesystem::create_directory_symlink(rootOnly, dir / "alias");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    File through = File::OpenRead(dir / "alias" / "secret");
    ASSERT_TRUE(through) << FileErrorText(through.Error());
    EXPECT_TRUE(through.Private());
    through.Close();
    File plain = File::OpenRead(rootOnly / "secret");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain.Private()) << "root asked, and root may read it";
    plain.Close();
    // The same link in a folder that its group may write is no longer root's alone.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);
    EXPECT_EQ(File::OpenRead(dir / "alias" / "secret").Error(), UntrustedLink);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

// What root read is private when the user who asked (sudo's SUDO_UID) could not have read it: by the
// file's mode, or because a folder on the way is closed to that user.
TEST_F(FileAccessTest, PrivateIsWhatTheUserWhoAskedCouldNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root reads for another user";
    // Every folder above, "/" too (a chroot's may be closed).
    for (auto up = dir.path().parent_path();; up = up.parent_path()) {
        if ((std::filesystem::status(up).permissions() & std::filesystem::perms::others_exec) == std::filesystem::perms::none)
            GTEST_SKIP() << "other users can't reach " << up;
        if (up == up.parent_path()) break;
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir / "closed");
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
    const struct {
        std::string path;
        mode_t mode;
        uid_t owner;
        bool isPrivate;
    } cases[] = {
        {dir / "open", 0644, 0, false},
        {dir / "others", 0600, 12345, true},
        {dir / "own", 0600, Nobody, false},
        {dir / "closed" / "open", 0644, 0, true},
    };
    ASSERT_EQ(::setenv("SUDO_UID", std::to_string(Nobody).c_str(), 1), 0);
    EXPECT_EQ(AskingUser(), Nobody);
    for (const auto& c : cases) {
        WriteBytes(c.path, Old);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, 0), 0);
        File f = File::OpenRead(c.path);
        ASSERT_TRUE(f) << c.path;
        EXPECT_EQ(f.Private(), c.isPrivate) << c.path;
        bool isPrivate = !c.isPrivate;
        int error = 0;
        f.Close();
        EXPECT_TRUE(ReadWholeFile(c.path, 100, error, &isPrivate)) << c.path;
        EXPECT_EQ(isPrivate, c.isPrivate) << c.path;
    }
    ::unsetenv("SUDO_UID");
    EXPECT_FALSE(File::OpenRead(dir / "others").Private()) << "root asked";
}

// What InChild reports when the unprivileged user can't reach the folder by its full path (a root
// folder of mode 0700, as in some chroots); the file layer works with full paths.
constexpr const char* Unreachable = "unreachable";

// Runs body in a child process inside folder, as an unprivileged user unless asRoot: nobody when this
// process is root (root passes every permission check), otherwise as this user. The child enters the
// folder first, so the body works with names relative to it even where nobody could not walk the path
// to it. Returns what the body found wrong, or "".
std::string InChild(const std::filesystem::path& folder, bool asRoot, const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string found;
        if (::chdir(folder.c_str()) != 0)
            found = "could not enter the folder";
        else if (!asRoot && ::geteuid() == 0 &&
                 (::setgroups(0, nullptr) != 0 || ::setresgid(NoGroup, NoGroup, NoGroup) != 0 ||
                  ::setresuid(Nobody, Nobody, Nobody) != 0))
            found = "could not become nobody";
        else if (::access(folder.c_str(), X_OK) != 0)
            found = Unreachable;
        else
            found = body();
        if (!found.empty() && ::write(pipeFds[1], found.data(), found.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string found;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) found.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) found += " (child ended badly)";
    return found;
}

std::optional<std::string> Xattr(const std::string& path, const char* name) {
    char value[1024];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

struct ReplaceCase {
    const char* title;
    mode_t mode;
    bool asRoot = false;        // runs with this process's rights, and only when that is root
    bool otherOwner = false;    // the file belongs to nobody:nogroup
    bool hardLink = false;      // the file has a second name
    bool extended = false;      // the file carries an ACL and a user attribute
    std::size_t nameLength = 1; // bytes in the file's name
    int error = 0;              // what CreateWrite must fail with; 0 when the replacement must succeed
};

class ReplaceTest : public FileAccessTest, public ::testing::WithParamInterface<ReplaceCase> {};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.title; }

TEST_P(ReplaceTest, KeepsWhatTheOwnerSet) {
    const ReplaceCase& c = GetParam();
    if (c.asRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string name(c.nameLength, 'f');
    const std::string path = dir / name;
    WriteBytes(path, Old);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), Nobody, NoGroup), 0);
    }
    if (c.otherOwner || (::geteuid() == 0 && !c.asRoot)) {
        ASSERT_EQ(::chown(path.c_str(), Nobody, NoGroup), 0);
    }
    if (c.hardLink) {
        ASSERT_EQ(::link(path.c_str(), (dir / "second").c_str()), 0);
    }

    // Runs inside the folder: every path below is relative to it.
    const auto check = [&c, path = name]() -> std::string {
        std::string found;
        const auto expect = [&found](bool ok, const std::string& what) { if (!ok) found += what + "; "; };
        if (::chmod(path.c_str(), c.mode) != 0) return "chmod failed";
        if (c.extended) {
            if (::setxattr(path.c_str(), "user.origin", "dd", 2, 0) != 0 ||
                test::Shell("setfacl -m u:0:r '" + path + "'") != 0)
                return "";  // this file system keeps no attributes or ACLs: nothing to lose
        }
        struct stat before {};
        ::stat(path.c_str(), &before);
        const auto acl = Xattr(path, "system.posix_acl_access");
        const int descriptors = test::OpenDescriptorCount();
        {
            File w = File::CreateWrite(path);
            expect(w.Error() == c.error, "create error " + std::to_string(w.Error()));
            if (c.error == 0) expect(w.Write(New.data(), New.size()) && w.Commit(), "write and commit");
        }
        expect(test::OpenDescriptorCount() == descriptors, "descriptor leak");
        expect(ReadBytes(path) == (c.error ? Old : New), "content");
        struct stat after {};
        ::stat(path.c_str(), &after);
        expect((after.st_mode & 07777) == c.mode, "mode " + std::to_string(after.st_mode & 07777));
        expect(after.st_uid == before.st_uid && after.st_gid == before.st_gid, "owner");
        expect(after.st_nlink == before.st_nlink, "links");
        if (c.hardLink) expect(ReadBytes("second") == Old, "second name");
        if (c.extended) {
            expect(Xattr(path, "user.origin") == "dd", "user attribute");
            expect(Xattr(path, "system.posix_acl_access") == acl, "ACL");
        }
        const auto names = std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator());
        expect(names == (c.hardLink ? 2 : 1), "a temporary file is left");
        return found;
    };
    const std::string found = InChild(dir.path(), c.asRoot, check);
    if (found == Unreachable) GTEST_SKIP() << "an unprivileged user can't reach " << dir.path();
    EXPECT_EQ(found, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceTest,
    ::testing::Values(ReplaceCase{"ReadOnlyIsRefused", 0444, false, false, false, false, 1, EACCES},
                      ReplaceCase{"Private", 0600},
                      ReplaceCase{"GroupReadable", 0640},
                      ReplaceCase{"RootKeepsModeAndOwner", 0444, true, true},
                      ReplaceCase{"RootKeepsGroupWritable", 0664, true, true},
                      ReplaceCase{"HardLinkIsRefused", 0644, false, false, true, false, 1, HasHardLinks},
                      ReplaceCase{"AclAndAttributes", 0640, false, false, false, true},
                      ReplaceCase{"LongestName", 0644, false, false, false, false, 255}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace gptmend
