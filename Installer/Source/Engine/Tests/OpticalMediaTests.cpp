// Optical media: drive names, which mounts count as discs, the label from
// udev's links, from the ISO 9660 volume identifier of images made by
// xorriso, or from the mount folder; the walk over discs, the volume of a
// path and ejection over a test table; and, where this machine lets a test
// mount, an image loop-mounted in a private mount namespace and found by
// its label (skipped otherwise).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "TestSupport/TestSupport.h"

namespace {

class ListSource : public OpticalMediaSource {
public:
    std::vector<MountEntry> MountTable() override { return table; }
    std::string Label(const MountEntry& volume) override { return MountPointLabel(volume); }
    bool Eject(const std::string& device) override
    {
        ejected.push_back(device);
        return device != "/dev/sr9"; // a failure is ignored
    }
    static std::string MountPointLabel(const MountEntry& volume)
    {
        return volume.mountPoint.substr(volume.mountPoint.rfind('/') + 1);
    }
    std::vector<MountEntry> table;
    std::vector<std::string> ejected;
};

// An ISO 9660 image of a folder with a volume identifier, made by xorriso.
bool MakeImage(const std::string& folder, const std::string& identifier, const std::string& image)
{
    return Tarvolin::Test::RunToExit({"xorriso", "-as", "mkisofs", "-quiet", "-V", identifier, "-o", image,
                                      folder}) == 0;
}

TEST(OpticalMedia, DrivesAndDiscMounts)
{
    const struct {
        const char* device;
        bool optical;
    } devices[] = {{"/dev/sr0", true}, {"/dev/sr12", true}, {"/dev/sr", false}, {"/dev/sr0p1", false},
                   {"/dev/sda1", false}, {"sr0", false}, {"", false}, {"/tmp/sr0", false}};
    for (const auto& row : devices)
        EXPECT_EQ(IsOpticalBSDDevice(row.device), row.optical) << row.device;

    const struct {
        MountEntry volume;
        bool optical;
    } mounts[] = {
        {{"/media/a", "iso9660", "/dev/loop3"}, true}, // an image: its file system tells
        {{"/media/b", "udf", ""}, true},
        {{"/media/c", "vfat", "/dev/sr1"}, true},      // a disc of another file system: its drive tells
        {{"/", "ext4", "/dev/sda1"}, false},
        {{"/proc", "proc", "proc"}, false},
    };
    for (const auto& row : mounts)
        EXPECT_EQ(IsOpticalMount(row.volume), row.optical) << row.volume.mountPoint;
    EXPECT_EQ(GetVolumeMountPath({"/media/a", "iso9660", ""}), "/media/a/");
    EXPECT_EQ(GetVolumeMountPath({"", "iso9660", ""}), "");
}

TEST(OpticalMedia, WalkPathsAndEjectionOverATable)
{
    ListSource source;
    source.table = {
        {"/", "ext4", "/dev/sda1"},
        {"/media/user/DISC ONE", "iso9660", "/dev/sr0"},
        {"/media/user/DISC ONE/inner", "ext4", "/dev/sdb1"}, // a mount inside the disc's folder
        {"/media/user/TWO", "udf", "/dev/sr9"},
        {"/media/user/THREE", "iso9660", "/dev/sr0"},         // the same drive once more
        {"/media/user/img", "iso9660", "/dev/loop0"},         // an image: no drive to eject
    };
    OpticalMediaSource* previous = InstallerSetOpticalMediaSource(&source);

    std::vector<std::string> walked;
    EnumerateOpticalVolumes(
        [](const MountEntry&, const std::string& name, void* context) {
            auto* names = static_cast<std::vector<std::string>*>(context);
            names->push_back(name);
            return name == "THREE";
        },
        &walked);
    EXPECT_EQ(walked, (std::vector<std::string>{"DISC ONE", "TWO", "THREE"}));

    const struct {
        const char* path;
        bool optical;
    } paths[] = {
        {"/media/user/DISC ONE/Data/a.kvr", true},
        {"/media/user/DISC ONE", true},
        {"/media/user/DISC ONE/inner/x", false}, // the inner mount holds it
        {"/media/user/DISC ONEx/file", false},   // a longer name is another folder
        {"/media/user/img/file", true},
        {"/home/user/file", false},
        {"relative/path", false},
    };
    for (const auto& row : paths)
        EXPECT_EQ(IsPathOnOpticalMedia(row.path), row.optical) << row.path;

    // Every drive once, failures ignored, images left alone.
    EjectOpticalVolumes();
    EXPECT_EQ(source.ejected, (std::vector<std::string>{"/dev/sr0", "/dev/sr9"}));

    // The disc finder uses the same source: by label and file.
    EXPECT_EQ(InstallerFindCDVolume("disc one", ""), "\\media\\user\\DISC ONE\\");
    EXPECT_EQ(InstallerFindCDVolume("", ""), "\\media\\user\\DISC ONE\\");
    EXPECT_EQ(InstallerFindCDVolume("FOUR", ""), "");
    InstallerSetOpticalMediaSource(previous);
}

TEST(OpticalMedia, LabelsComeFromTheLinksTheImageOrTheMountFolder)
{
    if (!Tarvolin::Test::HaveProgram("xorriso"))
        GTEST_SKIP() << "xorriso is not installed";
    Tarvolin::Test::TempFolder folder("tarvolin-optical-");
    const std::string content = folder.Path("content");
    std::filesystem::create_directories(content);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(content + "/check.dat", "disc"));
    const std::string image = folder.Path("disc.iso");
    ASSERT_TRUE(MakeImage(content, "GAME_DISC_2", image));
    EXPECT_EQ(ReadISO9660VolumeId(image), "GAME_DISC_2");
    // Not an image: no identifier.
    EXPECT_EQ(ReadISO9660VolumeId(content + "/check.dat"), "");
    EXPECT_EQ(ReadISO9660VolumeId(folder.Path("missing.iso")), "");

    // udev's link (its escapes decoded) names the device first.
    const std::string links = folder.Path("by-label");
    std::filesystem::create_directories(links);
    std::filesystem::create_symlink(image, links + "/Game\\x20Disc\\x202");
    const MountEntry volume{folder.Path("media/folder name"), "iso9660", image};
    EXPECT_EQ(SystemVolumeLabel(volume, links), "Game Disc 2");
    EXPECT_EQ(SystemVolumeLabel(volume, folder.Path("no-links")), "GAME_DISC_2");
    EXPECT_EQ(SystemVolumeLabel({folder.Path("media/folder name"), "iso9660", "server:/share"}, links),
              "folder name");
    EXPECT_EQ(SystemVolumeLabel({folder.Path("media/folder name"), "iso9660", ""}, links), "folder name");
    // Only images and devices are read.
    EXPECT_EQ(SystemVolumeLabel({folder.Path("media/x"), "iso9660", content}, folder.Path("no-links")), "x");
}

// The part that runs inside the private mount namespace (started by the
// test below with the image, the mount folder and a result file).
TEST(OpticalMedia, LoopMountedImageInsideThePrivateNamespace)
{
    const char* arguments = std::getenv("TARVOLIN_OPTICAL_CHILD");
    if (arguments == nullptr)
        GTEST_SKIP() << "runs only inside the namespace of the test below";
    const std::string all = arguments;
    const size_t a = all.find('|');
    const size_t b = all.find('|', a + 1);
    const std::string image = all.substr(0, a), mountPoint = all.substr(a + 1, b - a - 1),
                      result = all.substr(b + 1);
    if (Tarvolin::Test::RunToExit({"mount", "-o", "loop,ro", "-t", "iso9660", image, mountPoint}) != 0) {
        Tarvolin::Test::WriteFile(result, "no-mount");
        return;
    }
    const std::string found = InstallerFindCDVolume("game_disc_2", "check.dat");
    const bool optical = IsPathOnOpticalMedia(mountPoint + "/check.dat");
    Tarvolin::Test::RunToExit({"umount", mountPoint});
    Tarvolin::Test::WriteFile(result, "found=" + found + " optical=" + (optical ? "1" : "0"));
}

TEST(OpticalMedia, AnImageMountedByLabelIsFound)
{
    if (!Tarvolin::Test::HaveProgram("xorriso") || !Tarvolin::Test::HaveProgram("unshare") || geteuid() != 0)
        GTEST_SKIP() << "needs xorriso, unshare and the right to mount";
    Tarvolin::Test::TempFolder folder("tarvolin-optical-");
    const std::string content = folder.Path("content");
    std::filesystem::create_directories(content);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(content + "/check.dat", "disc"));
    const std::string image = folder.Path("disc.iso");
    ASSERT_TRUE(MakeImage(content, "GAME_DISC_2", image));
    const std::string mountPoint = folder.Path("mnt");
    std::filesystem::create_directories(mountPoint);
    const std::string result = folder.Path("result.txt");
    setenv("TARVOLIN_OPTICAL_CHILD", (image + "|" + mountPoint + "|" + result).c_str(), 1);
    const int status = Tarvolin::Test::RunToExit(
        {"unshare", "--mount", "--propagation", "private", Tarvolin::Test::SelfExecutable(),
         "--gtest_filter=OpticalMedia.LoopMountedImageInsideThePrivateNamespace"});
    unsetenv("TARVOLIN_OPTICAL_CHILD");
    const std::string outcome = Tarvolin::Test::ReadFile(result);
    if (status != 0 || outcome.empty() || outcome == "no-mount")
        GTEST_SKIP() << "this machine cannot loop-mount an ISO 9660 image in a private namespace";
    EXPECT_EQ(outcome, "found=" + SlashesToBackslashes(mountPoint) + "\\ optical=1");
}

} // namespace
