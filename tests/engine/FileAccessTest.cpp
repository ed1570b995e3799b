#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "FileAccess.h"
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

TEST_F(FileAccessTest, WriteThroughALinkReplacesTheLinkedFile) {
    const std::string target = dir / "target";
    const std::string link = dir / "link";
    WriteBytes(target, Old);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    File w = File::CreateWrite(link);
    ASSERT_TRUE(w.Write(New.data(), New.size()) && w.Commit());
    w.Close();
    EXPECT_EQ(ReadBytes(target), New);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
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

}  // namespace
}  // namespace gptmend
