/*
 * Checks the machine identifier from its inputs to its result. ComputeIdentifier gets fixed fields
 * and is compared with the same hash made by Python, while GatherFields and GetMachineIdentifier
 * run against the real machine, where only stability and plausible values can be expected. The
 * network address search runs on an imitation interface folder, so its outcome does not depend on
 * the hardware of the test machine.
 */
#include "Shared/TRegCompat/MachineIdentifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Shared/TRegCompat/Tests/TRegTestSupport.h"

namespace {

namespace Id = Tarvolin::MachineIdentifier;

using Tarvolin::Test::Hex;

// Runs a program with an argument vector (no shell) and returns its
// standard output; empty when it could not be run or failed.
std::string RunProgram(const std::vector<std::string>& arguments)
{
    Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(arguments);
    return run.exitCode == 0 ? run.output : std::string();
}

TEST(MachineIdentifierTest, HashesTheFieldsInOrderAsLittleEndian)
{
    Id::Fields fields{};
    std::strcpy(fields.hostName, "build-host");
    const std::uint8_t address[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
    std::memcpy(fields.networkAddress, address, 6);
    fields.cpuSummary[0] = 1;
    fields.cpuSummary[1] = 0x1D6;
    fields.cpuSummary[2] = 4;
    fields.cpuSummary[3] = 8;
    fields.physicalMemory = 0x0000000400000000ull;
    fields.volumeSize = 0x0123456789ABCDEFull;
    std::uint8_t identifier[16];
    Id::ComputeIdentifier(fields, identifier);

    // The hashed input is 48 bytes: 10 of host name without its NUL, 6 of address, four 32-bit and
    // two 64-bit numbers. The '<' in the formats gives little-endian order with no padding. The
    // identifier is the first 16 bytes of the SHA-1 digest, hence the cut to 32 hexadecimal
    // digits.
    const char* script =
        "import hashlib,struct,sys\n"
        "d=b'build-host'+bytes.fromhex('001b2c3d4e5f')+struct.pack('<4I',1,0x1D6,4,8)"
        "+struct.pack('<QQ',0x400000000,0x0123456789ABCDEF)\n"
        "sys.stdout.write(hashlib.sha1(d).hexdigest()[:32])\n";
    std::string expected = RunProgram({"python3", "-c", script});
    if (expected.empty())
        GTEST_SKIP() << "python3 is not available";
    EXPECT_EQ(Hex(identifier, 16), expected);
}

TEST(MachineIdentifierTest, StableWithinAndAcrossRuns)
{
    // This style starts the test program anew for the child instead of only forking it, so the
    // child cannot inherit a result already computed here. It has to be set before EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::uint8_t first[16];
    std::uint8_t second[16];
    ASSERT_TRUE(GetMachineIdentifier(first));
    ASSERT_TRUE(GetMachineIdentifier(second));
    EXPECT_EQ(Hex(first, 16), Hex(second, 16));
    // A fresh process computes the same identifier.
    EXPECT_EXIT(
        {
            std::uint8_t child[16];
            GetMachineIdentifier(child);
            std::fprintf(stderr, "identifier=%s\n", Hex(child, 16).c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "identifier=" + Hex(first, 16));
}

TEST(MachineIdentifierTest, FieldsHaveTheirSources)
{
    Id::Fields fields;
    Id::GatherFields(&fields);
    char host[256];
    ASSERT_EQ(::gethostname(host, sizeof(host)), 0);
    EXPECT_STREQ(fields.hostName, host);
    EXPECT_EQ(fields.cpuSummary[0], 1u);
    // Sizes differ between machines, so the test asks only that they were found at all.
    EXPECT_GT(fields.physicalMemory, 0u);
    EXPECT_GT(fields.volumeSize, 0u);
}

TEST(MachineIdentifierTest, MachineNameIsCutToTheBuffer)
{
    char host[256];
    ASSERT_EQ(::gethostname(host, sizeof(host)), 0);
    char full[256];
    EXPECT_EQ(Tarvolin::System::GetMachineName(full, sizeof(full)), full);
    EXPECT_STREQ(full, host);
    char small[4] = {'x', 'x', 'x', 'x'};
    Tarvolin::System::GetMachineName(small, sizeof(small));
    // Four bytes hold three characters and the NUL, so "build-host" would come back as "bui". A
    // missing NUL would make the string read past the buffer.
    EXPECT_EQ(std::string(small), std::string(host).substr(0, 3));
    char untouched[2] = {'x', 'x'};
    // With size 0 there is no room even for a NUL, so the buffer must stay as it was.
    Tarvolin::System::GetMachineName(untouched, 0);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(Tarvolin::System::GetMachineName(nullptr, 10), nullptr);
}

class NetworkAddressTest : public ::testing::Test {
protected:
    void SetUp() override { m_net = TRegTest::MakeTempFolder("tarvolin-net-"); }
    void TearDown() override
    {
        TRegTest::RemoveTree(m_net);
    }

    // An interface folder as the kernel shows it: an address file and, for
    // a real interface, a device link.
    void AddInterface(const std::string& name, const std::string& address, bool real)
    {
        std::string folder = m_net + "/" + name;
        std::filesystem::create_directories(folder);
        TRegTest::WriteFile(folder + "/address", address + "\n");
        if (real) {
            // The link targets lie under the searched folder too, so the search also meets an
            // entry "devices", which has neither an address file nor a device link and must not
            // count.
            std::filesystem::create_directories(m_net + "/devices/" + name);
            std::filesystem::create_directory_symlink(m_net + "/devices/" + name, folder + "/device");
        }
    }

    // Gives the address as 12 hexadecimal digits, or "none" when the search answers false, so one
    // comparison covers both outcomes.
    std::string Find()
    {
        std::uint8_t address[6] = {};
        if (!Id::FindNetworkAddress(m_net.c_str(), address))
            return "none";
        return Hex(address, 6);
    }

    std::string m_net;
};

TEST_F(NetworkAddressTest, FirstRealInterfaceInNameOrder)
{
    AddInterface("lo", "00:00:00:00:00:00", false);
    AddInterface("wlan0", "aa:bb:cc:dd:ee:01", true);
    AddInterface("docker0", "02:42:ac:11:00:02", false);
    AddInterface("eth1", "aa:bb:cc:dd:ee:02", true);
    AddInterface("eth0", "00:00:00:00:00:00", true);   // no address: skipped
    AddInterface("enp0", "not an address", true);      // unreadable: skipped
    // In name order docker0 has no device link, enp0 and eth0 have no usable address, and eth1 is
    // the first to pass. wlan0 was created earlier but sorts later, so a search in creation order
    // would give the address ending in 01.
    EXPECT_EQ(Find(), "aabbccddee02");
}

TEST_F(NetworkAddressTest, NoRealInterface)
{
    // Each interface fails one condition alone: lo has the device link but an all-zero address,
    // br0 a good address but no link.
    AddInterface("lo", "00:00:00:00:00:00", true);
    AddInterface("br0", "aa:bb:cc:dd:ee:ff", false);
    EXPECT_EQ(Find(), "none");
    std::uint8_t address[6];
    // A folder that does not exist must give false like one without a match.
    EXPECT_FALSE(Id::FindNetworkAddress((m_net + "/missing").c_str(), address));
}

} // namespace
