// A rebuild killed at any step leaves either the earlier FixImage or the complete new one.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "disk/FileAccess.h"
#include "Fixtures.h"
#include "workers/Save.h"

namespace gptmend {
namespace {

TEST(Crash, RebuildKilledAtEachStepNeverLeavesAMix) {
    test::TempDir dir;
    const std::string path = dir / "disk.img";
    auto image = test::EmptyImage();
    test::WriteBytes(path, image);
    const std::vector<std::uint8_t> earlier(ImageSize, 0x42);

    // Killed as the step begins; "none" lets the run end normally.
    const struct {
        const char* step;
        std::optional<FileOp> at;
    } cases[] = {{"create", FileOp::Create}, {"write", FileOp::Write}, {"sync", FileOp::Sync},
                 {"rename", FileOp::Rename}, {"none", std::nullopt}};
    for (const auto& c : cases) {
        test::WriteBytes(path + "-Fix", earlier);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetFaultInjector([&c](FileOp op, const std::string&) {
                if (c.at && op == *c.at) ::kill(::getpid(), SIGKILL);
                return 0;
            });
            auto sink = std::make_shared<test::RecordingSink>();
            sink->rowsToHand = std::vector<PartitionRow>{{"1", "34", "99", "", ""}};
            Tsave(sink, path).Execute();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WIFSIGNALED(status), c.at.has_value()) << c.step;

        const auto fix = test::ReadBytes(path + "-Fix");
        const bool isEarlier = fix == earlier;
        const bool isNew = fix.size() == ImageSize && Load64(fix.data() + EntryArrayOffset + EndingLBAField) == 99;
        EXPECT_TRUE(isEarlier || isNew) << c.step;
        EXPECT_EQ(isNew, !c.at.has_value()) << c.step << ": only a finished run replaces the file";
        // A killed process can't remove its temporary file; it never carries the FixImage's name.
        for (const auto& name : dir.Names())
            if (name != "disk.img" && name != "disk.img-Fix") {
                EXPECT_EQ(name.rfind(".disk.img-Fix.", 0), 0u) << name;
            }
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().front() == '.') std::filesystem::remove(entry.path());
    }
}

}  // namespace
}  // namespace gptmend
