// The streaming layer's points of contact before that layer exists.
#include <gtest/gtest.h>

#include <cstring>

#include "System/File/File.h"
#include "System/File/Streaming.h"

namespace {

// Ignores the name it is given and writes a fixed one, so the test can tell whether the resolver
// ran. strncpy leaves no terminator when it cuts the text, hence the explicit one.
void ToPartName(char* path, uint32_t size)
{
    std::strncpy(path, "x.part", size - 1);
    path[size - 1] = '\0';
}

TEST(StreamingContact, FlagsStartFalseAndPartNamesStayUnchanged)
{
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_FALSE(IsStreamingTrial());
    EXPECT_FALSE(Tarvolin::File::s_writeLockEnabled);
    char name[32] = "Data/a.kvr";
    GetStreamedFilePartName(name, sizeof name);
    EXPECT_STREQ(name, "Data/a.kvr");

    // A resolver acts only while streaming runs.
    SetStreamedFilePartNameResolver(ToPartName);
    GetStreamedFilePartName(name, sizeof name);
    EXPECT_STREQ(name, "Data/a.kvr");
    SetStreamingInitialized(true);
    SetStreamingTrial(true);
    EXPECT_TRUE(IsStreamingInitialized() && IsStreamingTrial());
    GetStreamedFilePartName(name, sizeof name);
    EXPECT_STREQ(name, "x.part");
    // The flags and the resolver outlive the test, so they are put back for whatever runs next in
    // the same process.
    SetStreamingInitialized(false);
    SetStreamingTrial(false);
    SetStreamedFilePartNameResolver(nullptr);
}

} // namespace
