// The repack operation as the script makes it: its 80 attribute names,
// paths and channels, MD5 and size texts, the converter keywords, the
// validation, the disk and duration figures, the passes that go to the
// target, and what happens to an output its converter did not finish.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/FileOperations/Repack.h"
#include "Installer/Source/FileOperations/Tests/RepackTestSupport.h"

namespace {

using RepackTest::FakeTarget;

// The helpers here cover the two ways to get a repack: through the script parser, which leaves it
// in List(), and straight from Repack::Create, which hands it to the caller. UseTarget supplies
// the current target that the later passes need.
class RepackOperationTest : public RepackTest::RepackFixture {
protected:
    // The one repack of a script.
    Repack* Parse(const std::string& element, Result* result = nullptr)
    {
        // The load result is copied out before the search, so a caller can examine a failed load
        // and still get the repack: an element with a bad attribute stays in the list.
        const Result parsed = Load(element);
        if (result != nullptr)
            *result = parsed;
        // The list holds FileOperation pointers of differing kinds, so the cast picks out the
        // repack. The first one wins, which is enough as the tests pass one element at a time.
        for (FileOperation* operation : List())
            if (auto* repack = dynamic_cast<Repack*>(operation))
                return repack;
        // ADD_FAILURE records the failure but does not leave the test, so the null pointer does
        // reach the caller, which has to stop before using it.
        ADD_FAILURE() << "no repack in " << element;
        return nullptr;
    }
    // Repack::Create over an attribute list.
    static std::unique_ptr<Repack> Create(const char** attributes, Result* result = nullptr)
    {
        // Starting from null matters when nothing is made: dynamic_cast of a null pointer is null,
        // and the caller gets an empty unique_ptr instead of a stray address.
        FileOperation* made = nullptr;
        // The list is flat: name, value, name, value, closed by a nullptr. Unlike XML it can hold
        // the same name twice, which some tests below depend on.
        const Result created = Repack::Create(&made, attributes);
        if (result != nullptr)
            *result = created;
        return std::unique_ptr<Repack>(dynamic_cast<Repack*>(made));
    }
    // Makes a fake target current (owned by the engine state).
    FakeTarget* UseTarget(bool incremental = true)
    {
        // The returned pointer is for setting answers and reading calls only. It is good until
        // ReleaseRepackTarget, and a test that wants a second target has to release the first, as
        // only one can be open.
        auto* target = new FakeTarget(incremental);
        EXPECT_TRUE(::InstallerState.SetRepackTarget(target).IsOK());
        return target;
    }
};

TEST_F(RepackOperationTest, TheAttributeTableHoldsEightyNames)
{
    const AttributeParser<Repack>& table = Repack::GetAttributeTable();
    // The count and the lookups work together: 80 entries, and 80 distinct names each found, leave
    // no room for an extra name in the table.
    EXPECT_EQ(table.GetCount(), Repack::k_attributeCount);
    std::vector<std::string> names = {"type", "from", "input0", "input1", "md5", "to", "size", "options"};
    // Each of the 8 inputs pairs with each of the 8 channels, which gives 64 names from
    // input0_channel0 to input7_channel7. With the 8 plain names above and the 8 digest names
    // below that makes 80.
    for (int m = 0; m < 8; ++m)
        for (int n = 0; n < 8; ++n)
            names.push_back("input" + std::to_string(n) + "_channel" + std::to_string(m));
    for (int n = 0; n < 8; ++n)
        names.push_back("md5_input" + std::to_string(n));
    ASSERT_EQ(names.size(), 80u);
    for (const std::string& name : names)
        EXPECT_TRUE(table.Contains(name.c_str())) << name;
    // Near misses: an index of 8 is one past the end, "Type" differs only in case, and "input2"
    // has no bare form, since only inputs 0 and 1 can be named without a channel.
    for (const char* other : {"input8", "input0_channel8", "md5_input8", "Type", "input2", "channel"})
        EXPECT_FALSE(table.Contains(other)) << other;
}

TEST_F(RepackOperationTest, PathsAndChannels)
{
    struct Case {
        const char* attributes;
        uint32_t input;
        const char* path;
        uint32_t channel;
    };
    // The bare names carry a channel of their own: "from" and "input0" mean input 0 on channel 0,
    // and "input1" means input 1 on channel 1. That is why input1='q' after input1_channel6='p'
    // moves the channel from 6 back to 1.
    const Case cases[] = {
        {"from='a\\b.txt'", 0, "a\\b.txt", 0},
        {"input0='x'", 0, "x", 0},
        {"input1='y'", 1, "y", 1},
        {"input5_channel2='z'", 5, "z", 2},
        {"input7_channel7='w'", 7, "w", 7},
        // The last naming of an input decides its path and its channel.
        {"from='a' input0_channel3='b'", 0, "b", 3},
        {"input0_channel3='b' from='a'", 0, "a", 0},
        {"input1_channel6='p' input1='q'", 1, "q", 1},
        // Paths pass through the run-time symbols.
        {"input2_channel4='{Folder}\\f.bin'", 2, "Data\\f.bin", 4},
    };
    ::Symbols.Set("Folder", "Data");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Result result;
        Repack* repack = Parse(std::string("<repack ") + c.attributes + "/>", &result);
        ASSERT_NE(repack, nullptr);
        // A default Result stands for success with no message, so this also rules out a warning
        // from the parser.
        EXPECT_EQ(result, Result());
        EXPECT_EQ(repack->GetPaths()[c.input], c.path);
        EXPECT_EQ(repack->GetChannels()[c.input], c.channel);
    }
}

TEST_F(RepackOperationTest, DigestTexts)
{
    // The letters come in both cases on purpose. The digest is compared as bytes printed in lower
    // case, so the case of the text must not matter.
    const std::string digest = "00112233445566778899AaBbCcDdEeFf";
    struct Case {
        std::string attributes;
        uint32_t input;
        std::string expected; // hex of the digest
    };
    const std::string none(32, '0');
    // A text counts only when it is exactly 32 characters long; otherwise the digest keeps what it
    // had. So 'abc' after a good md5 leaves the good one, and '{Digest}', 8 characters as written,
    // leaves zeros even though the symbol holds a full digest.
    const Case cases[] = {
        {"md5='" + digest + "'", 0, "00112233445566778899aabbccddeeff"},
        {"md5_input3='" + digest + "'", 3, "00112233445566778899aabbccddeeff"},
        {"md5='" + digest.substr(1) + "'", 0, none},                  // 31 characters
        {"md5='" + digest + "0'", 0, none},                           // 33 characters
        {"md5='0g112233445566778899aabbccddeeff'", 0, "00112233445566778899aabbccddeeff"}, // g counts as 0
        {"md5='" + digest + "' md5_input0='abc'", 0, "00112233445566778899aabbccddeeff"}, // kept
        // Not substituted.
        {"md5='{Digest}'", 0, none},
    };
    ::Symbols.Set("Digest", "00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Repack* repack = Parse("<repack from='a' " + c.attributes + "/>");
        ASSERT_NE(repack, nullptr);
        const MD5Digest& parsed = repack->GetDigests()[c.input];
        EXPECT_EQ(Tarvolin::Test::Hex(parsed.data(), parsed.size()), c.expected);
    }
    // All zero is no digest at all.
    EXPECT_TRUE(IsEmptyDigest(Parse("<repack from='a' md5='" + none + "'/>")->GetDigests()[0]));
}

TEST_F(RepackOperationTest, SizeTexts)
{
    struct Case {
        const char* text;
        uint32_t size;
        bool estimate;
    };
    const Case cases[] = {
        {"12", 12, false},
        {"1?", 1, true},
        {"?", 0, true},
        {"12abc", 12, false},
        {"  42", 42, false},
        {"+7", 7, false},
        {"-1", 0xFFFFFFFF, false},
        {"-1?", 0xFFFFFFFF, true},
        {"", 0, false},
        {"4294967295", 0xFFFFFFFF, false},
        {"-0", 0, false},
        {"{Size}?", 100, true},
        // No size: unknown (Validate names them), never cut to 32 bits.
        {"-5", 0xFFFFFFFF, false},
        {"-5?", 0xFFFFFFFF, true},
        {"-4294967291", 0xFFFFFFFF, false},
        {"4294967296", 0xFFFFFFFF, false},
        {"4294967297?", 0xFFFFFFFF, true},
        {"99999999999999999999", 0xFFFFFFFF, false},
        {"abc", 0xFFFFFFFF, false},
        {"  ", 0xFFFFFFFF, false},
        {"??", 0xFFFFFFFF, true},
    };
    ::Symbols.Set("Size", "100");
    // 0xFFFFFFFF is the unknown size. Cutting to 32 bits would instead turn "-4294967291" into 5,
    // "4294967296" into 0 and "4294967297?" into 1, all of which look like real sizes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Repack* repack = Parse(std::string("<repack from='a' size='") + c.text + "'/>");
        ASSERT_NE(repack, nullptr);
        EXPECT_EQ(repack->GetSize(), c.size);
        EXPECT_EQ(repack->IsEstimate(), c.estimate);
    }
    // Once an estimate, always one (an attribute list as the parser could
    // not give it: XML allows no name twice).
    const char* twice[] = {"from", "a", "size", "5?", "size", "6", nullptr};
    std::unique_ptr<Repack> repack = Create(twice);
    EXPECT_TRUE(repack->IsEstimate());
    // The two parts of a size text behave differently on repetition: the number is replaced, 5 by
    // 6, while the estimate mark set by "5?" stays.
    EXPECT_EQ(repack->GetSize(), 6u);
    // Leaving the attribute out is not the same as size='', which reads as 0 in the table above.
    EXPECT_EQ(Parse("<repack from='a'/>")->GetSize(), k_unknownRepackSize);
}

TEST_F(RepackOperationTest, ConverterKeywords)
{
    // The index into accepts is the number of inputs, so {false, false, true} means exactly two
    // are needed, as a patch does.
    struct Case {
        const char* type;
        const char* converter; // class name, "" for none
        float disk, duration;
        std::vector<bool> accepts; // for 0, 1, 2 inputs
    };
    const Case cases[] = {
        {"raw", "PassthroughConverter", 1.0f, 1.0f, {false, true, false}},
        {"emptyfile", "EmptyFileConverter", 1.0f, 1.0f, {true, false, false}},
        {"kvrcopy", "KivraCopyConverter", 1.0f, 0.2f, {false, true, false}},
        {"deletemarker", "DeleteMarkerConverter", 1.0f, 1.0f, {true, false, false}},
        {"ogg", "OggConverter", 1.9f, 18.0f, {false, true, false}},
        {"patch", "PatchConverter", 1.0f, 1.5f, {false, false, true}},
        {"copypatch", "CopyPatchConverter", 1.0f, 1.0f, {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Result result;
        // No input is named, yet the load must succeed even for keywords that need one. Input
        // counts are checked in Validate, not while attributes are read.
        Repack* repack = Parse(std::string("<repack type='") + c.type + "'/>", &result);
        ASSERT_NE(repack, nullptr);
        EXPECT_EQ(result, Result());
        Converter* converter = repack->GetConverter();
        ASSERT_NE(converter, nullptr);
        // typeid names are implementation-defined and may be decorated, so the class name is
        // searched for as a part. "PatchConverter" is also found inside "CopyPatchConverter"; the
        // accepted counts keep those two apart.
        EXPECT_NE(std::string(typeid(*converter).name()).find(c.converter), std::string::npos);
        // Exact comparison is intended: the factors must be the same floats as the literals in the
        // table, not merely close to them.
        EXPECT_EQ(converter->GetDiskSpaceFactor(), c.disk);
        EXPECT_EQ(converter->GetDurationFactor(), c.duration);
        for (uint32_t n = 0; n < 3; ++n)
            EXPECT_EQ(converter->AcceptsInputCount(n), c.accepts[n]) << n;
    }
    // The nearest floats.
    float kvrcopy = 0.2f, ogg = 1.9f;
    uint32_t bits = 0;
    // Neither 0.2 nor 1.9 has an exact binary form, so the bits pin which float the literals give.
    // memcpy reads them without breaking the aliasing rules.
    std::memcpy(&bits, &kvrcopy, 4);
    EXPECT_EQ(bits, 0x3E4CCCCDu);
    std::memcpy(&bits, &ogg, 4);
    EXPECT_EQ(bits, 0x3FF33333u);
}

TEST_F(RepackOperationTest, KeywordMistakes)
{
    Result result;
    // The first converter stays.
    const char* twice[] = {"type", "ogg", "from", "a", "type", "raw", nullptr};
    // The second "type" is refused with an error, but the object is still handed out, with the ogg
    // converter it got first.
    std::unique_ptr<Repack> first = Create(twice, &result);
    EXPECT_EQ(result, Result(Result::ERROR, "Can't set multiple converters on a single repack operation! "
                                            "(Repack::SetConverterTo)"));
    EXPECT_NE(dynamic_cast<OggConverter*>(first->GetConverter()), nullptr);

    Repack* repack = nullptr;

    repack = Parse("<repack type='copy' from='a' size='1'/>", &result);
    // For an unknown keyword the message quotes the value "copy", although its wording speaks of
    // an attribute.
    EXPECT_EQ(result, Result(Result::ERROR, "Unrecognized attribute \"copy\". (AttributeParser::Parse)"));
    EXPECT_EQ(repack->GetConverter(), nullptr);
    // The failed keyword left no converter, and Validate fills that gap with a raw one. So the
    // error from loading is the only trace of the mistake; validation by itself reports success.
    EXPECT_EQ(repack->Validate(), Result());
    EXPECT_NE(dynamic_cast<PassthroughConverter*>(repack->GetConverter()), nullptr);

    // Keywords are matched as written.
    ::Symbols.Set("Kind", "raw");
    // The symbol is set to a keyword that does exist, so the error can only come from the braces
    // being taken literally.
    Parse("<repack type='{Kind}' from='a'/>", &result);
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    Parse("<repack type='Raw' from='a'/>", &result);
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);

    // An unknown attribute does not stop the others.
    repack = Parse("<repack colour='red' from='a' to='b'/>", &result);
    EXPECT_EQ(result, Result(Result::ERROR, "Unrecognized attribute \"colour\". (AttributeParser::Parse)"));
    // "to" comes after the bad attribute, so this shows that reading goes on past the error and
    // does not just keep what came earlier.
    EXPECT_EQ(repack->GetTo(), "b");
}

TEST_F(RepackOperationTest, Validation)
{
    struct Case {
        const char* attributes;
        Result expected;
    };
    // Messages show the path with forward slashes, and a refused size as it was written, including
    // its "?". The input named in them is input 0, so a repack without one is reported as "".
    const Case cases[] = {
        {"from='Data\\a.txt'", Result(Result::WARNING, "No size was given for \"Data/a.txt\". (Repack::Validate)")},
        {"from='Data\\a.txt' size='3'", Result()},
        {"from='Data\\a.txt' size='-5'",
         Result(Result::WARNING, "The size \"-5\" given for \"Data/a.txt\" is not a number of bytes; it counts as "
                                 "not given. (Repack::Validate)")},
        {"from='Data\\a.txt' size='lots?'",
         Result(Result::WARNING, "The size \"lots?\" given for \"Data/a.txt\" is not a number of bytes; it counts "
                                 "as not given. (Repack::Validate)")},
        {"type='emptyfile' to='e' size='0'", Result()},
        {"type='emptyfile' from='x' to='e' size='0'",
         Result(Result::ERROR, "Converter for \"x\" cannot take 1 input(s). (Repack::Validate)")},
        {"type='deletemarker' to='e' size='0'", Result()},
        // Inputs 2 to 7 are not counted.
        {"type='patch' input0='s' input2_channel0='p' size='1'",
         Result(Result::ERROR, "Converter for \"s\" cannot take 1 input(s). (Repack::Validate)")},
        {"type='patch' input0='s' input1='p' input2_channel0='q' size='1'", Result()},
        {"type='raw' input1='only' size='1'", Result()},
        {"type='raw' size='1'", Result(Result::ERROR, "Converter for \"\" cannot take 0 input(s). (Repack::Validate)")},
        // The count is checked before the size.
        {"type='ogg' from='a' input1='b'", Result(Result::ERROR, "Converter for \"a\" cannot take 2 input(s). (Repack::Validate)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // Each case loads a new repack because Validate changes it: it can fill in the converter
        // and the output path, which would carry over into the next case.
        Repack* repack = Parse(std::string("<repack ") + c.attributes + "/>");
        ASSERT_NE(repack, nullptr);
        EXPECT_EQ(repack->Validate(), c.expected);
    }
    // "to" defaults to input 0's path; a raw converter is made.
    Repack* repack = Parse("<repack from='Data\\a.txt'/>");
    // The result is left unchecked because it is the missing-size warning already covered above.
    // What counts here is that the defaults are filled in despite it.
    repack->Validate();
    // The default output path keeps the backslash of the script; only the messages turn it around.
    EXPECT_EQ(repack->GetTo(), "Data\\a.txt");
    EXPECT_NE(dynamic_cast<PassthroughConverter*>(repack->GetConverter()), nullptr);
    repack = Parse("<repack from='Data\\a.txt' to='b.txt'/>");
    repack->Validate();
    EXPECT_EQ(repack->GetTo(), "b.txt");
}

TEST_F(RepackOperationTest, DiskAndDurationFigures)
{
    struct Case {
        const char* attributes;
        float targetDisk, targetDuration;
        uint32_t bytes;
        float weight;
    };
    // Disk is size times converter factor times target factor, and the weight uses the duration
    // factors likewise. For kvrcopy with 1000 bytes: 1000 * 1.0 * 0.5 = 500 bytes, and a weight of
    // 1000 * 0.2 * 6 = 1200.
    const Case cases[] = {
        // Unknown size: one byte and weight 1 whatever the factors.
        {"type='ogg' from='a'", 0.5f, 6.0f, 1, 1.0f},
        {"from='a' size='1000'", 1.0f, 1.0f, 1000, 1000.0f},
        {"type='ogg' from='a' size='1000'", 1.0f, 1.0f, 1900, 18000.0f},
        {"type='kvrcopy' from='a' size='1000'", 0.5f, 6.0f, 500, 1000.0f * 0.2f * 6.0f},
        // 4,000,000,000 times more than 1.08 passes 32 bits.
        {"type='ogg' from='a' size='4000000000'", 1.0f, 1.0f, 0xFFFFFFFF, 4000000000.0f * 18.0f},
        {"from='a' size='4000000000'", 1.08f, 1.0f, 0xFFFFFFFF, 4000000000.0f},
        {"from='a' size='4000000000'", 1.07f, 1.0f, static_cast<uint32_t>(4000000000.0f * 1.07f), 4000000000.0f},
        // A negative product counts as nothing.
        {"from='a' size='100'", -2.0f, 1.0f, 0, 100.0f},
        {"from='a' size='4294967295?'", 1.0f, 1.0f, 1, 1.0f}, // the unknown size, even as an estimate
        // A size that is none reserves what an unknown one does, not
        // 4,294,967,291 bytes.
        {"from='a' size='-5'", 1.0f, 1.0f, 1, 1.0f},
        {"from='a' size='4294967296'", 1.0f, 1.0f, 1, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        Repack* repack = Parse(std::string("<repack ") + c.attributes + "/>");
        ASSERT_NE(repack, nullptr);
        // A new target for each case, since the factors belong to the target. They have to be set
        // before the pass, which reads them while it calculates.
        FakeTarget* target = UseTarget();
        target->diskFactor = c.targetDisk;
        target->durationFactor = c.targetDuration;
        EXPECT_EQ(repack->CalculateDiskSpaceAndInstallDuration(), Result());
        // A product past 32 bits stops at 0xFFFFFFFF instead of wrapping: 4000000000 * 1.08 is
        // 4,320,000,000 and is capped, while 1.07 gives about 4,280,000,000 and fits. The expected
        // value is computed in float too, because floats of this magnitude lie 256 apart.
        EXPECT_EQ(repack->m_diskSpace, c.bytes);
        // The weight is a product of three floats, so the order of multiplying may change the last
        // bits. EXPECT_FLOAT_EQ allows for that.
        EXPECT_FLOAT_EQ(repack->m_duration, c.weight);
        ::InstallerState.ReleaseRepackTarget();
    }
}

TEST_F(RepackOperationTest, PassesGoToTheTargetAndNeedOne)
{
    Repack* repack = Parse("<repack from='a' to='out' size='1'/>");
    ASSERT_NE(repack, nullptr);
    // Each name is paired with its member function because the error text ends in the name of the
    // pass. The same loop body then checks both the refusal and the wording.
    const std::pair<const char*, Result (Repack::*)()> passes[] = {
        {"CalculateDiskSpaceAndInstallDuration", &Repack::CalculateDiskSpaceAndInstallDuration},
        {"ConflictCheck", &Repack::ConflictCheck},
        {"Preflight", &Repack::Preflight},
        {"Execute", &Repack::Execute},
        {"Postflight", &Repack::Postflight},
    };
    // This loop has to run before UseTarget below: the refusals depend on no target being current.
    for (const auto& [name, pass] : passes) {
        EXPECT_EQ((repack->*pass)(),
                  Result(Result::ERROR, std::string("Repack target was unspecified. (Repack::") + name + ")"));
    }
    // The two that need none.
    EXPECT_EQ(repack->Validate(), Result());
    EXPECT_EQ(repack->Preload(), Result());

    FakeTarget* target = UseTarget();
    target->conflictAnswer = Result(Result::WARNING, "registered with a note");
    target->preflightAnswer = Result(Result::CANCEL, "stopped");
    // The target's answer comes back unchanged whatever its severity, here a WARNING and then a
    // CANCEL, so the repack adds no judgement of its own.
    EXPECT_EQ(repack->ConflictCheck(), target->conflictAnswer);
    EXPECT_EQ(repack->Preflight(), target->preflightAnswer);
    EXPECT_EQ(repack->Postflight(), Result());
    // The target is given the output path "out" and not the input "a". The calls are also in order
    // and without repeats.
    EXPECT_EQ(target->calls, (std::vector<std::string>{"ConflictCheck out", "Preflight out", "Postflight out"}));
}

TEST_F(RepackOperationTest, AnUnfinishedOutputIsDiscarded)
{
    // The input is missing on disk: nothing is opened and the output goes.
    ::InstallerState.AssignString(InstallerState::k_sourcePath, m_folder.Path("") + "/");
    Repack* repack = Parse("<repack from='missing.bin' to='out' size='1'/>");
    FakeTarget* target = UseTarget();
    const Result result = repack->Execute();
    EXPECT_EQ(result.GetSeverity(), Result::ERROR) << result.GetMessage();
    // The target saw no Open, so the input was checked before the output was started. The discard
    // still happens, as it depends on the output not being finished, not on its having been
    // opened.
    EXPECT_EQ(target->calls, std::vector<std::string>{"Discard out"});

    // A target that aborts what it was given (an Open WARNING makes an
    // output built in memory be dropped): discarded too, though the result
    // is only the WARNING.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("in.bin"), "abc"));
    repack = Parse("<repack type='copypatch' from='in.bin' to='out' size='1'/>");
    ::InstallerState.ReleaseRepackTarget();
    target = UseTarget();
    // "abc" is refused before the target is opened, so the call list again has the discard alone.
    EXPECT_EQ(repack->Execute().GetSeverity(), Result::ERROR); // not a patch that needs no source
    EXPECT_EQ(target->calls, std::vector<std::string>{"Discard out"});

    ::InstallerState.ReleaseRepackTarget();
    // This patch carries its whole output, "pcm", so copypatch can run it without a source. The 3
    // in the Open calls below is the length of that output, not the size='1' of the script.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("sound.bin"),
                                          RepackTest::ToText(RepackTest::MakeCarryingPatch(RepackTest::ToBytes("pcm")))));
    repack = Parse("<repack type='copypatch' from='sound.bin' to='out' size='1'/>");
    target = UseTarget();
    target->openAnswer = Result(Result::WARNING, "codes refused");
    EXPECT_EQ(repack->Execute(), Result(Result::WARNING, "codes refused"));
    // Abort comes from the write that was given up, and Discard follows from the repack. An Open
    // that answers WARNING therefore ends the output, while the caller still gets the target's own
    // words.
    EXPECT_EQ(target->OutputCalls(), (std::vector<std::string>{"Open out sound.bin 3 ", "Abort", "Discard out"}));

    // A finished output stays.
    ::InstallerState.ReleaseRepackTarget();
    target = UseTarget();
    // The same repack runs a second time, now with a target that accepts. Nothing of the aborted
    // run may linger in the operation, and the new target starts with an empty call list.
    EXPECT_EQ(repack->Execute(), Result());
    EXPECT_EQ(target->OutputCalls(), (std::vector<std::string>{"Open out sound.bin 3 ", "Close"}));
    EXPECT_EQ(RepackTest::ToText(target->written), "pcm");
}

TEST_F(RepackOperationTest, TargetNotesReachTheLogWhenALaterResultReplacesThem)
{
    // Ten bytes, so size='12' below is a mismatch and size='10' is not. That choice decides
    // whether the note survives as the result.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("in.bin"), "0123456789"));
    ::InstallerState.AssignString(InstallerState::k_sourcePath, m_folder.Path("") + "/");
    const Result note(Result::MESSAGE, "<FinderInfoOfoutNotKept> (InstallerFile::SetTypeAndCreator)");

    // The size mismatch replaces the note in the result: the note is
    // logged on its own.
    Repack* repack = Parse("<repack from='in.bin' to='out' size='12'/>");
    FakeTarget* target = UseTarget();
    // A MESSAGE from Open does not stop the output, unlike the WARNING in the test above; the
    // bytes are still written and the size still compared.
    target->openAnswer = note;
    Result result = repack->Execute();
    EXPECT_EQ(result.GetSeverity(), Result::WARNING) << result.GetMessage();
    // The note contains angle brackets, and the log holds it escaped, so the expected line is
    // escaped as well.
    EXPECT_EQ(LogLines(), std::vector<std::string>{XMLEscape(note.GetMessage())});

    // When the result is the note itself, the pass logs it (once).
    ::InstallLog.Clear();
    ::InstallerState.ReleaseRepackTarget();
    repack = Parse("<repack from='in.bin' to='out' size='10'/>");
    target = UseTarget();
    target->openAnswer = note;
    EXPECT_EQ(repack->Execute(), note);
    // Execute is called directly here, with no pass loop around it. An empty log shows that the
    // repack leaves a note it returns to its caller; logging it here too would give the line
    // twice.
    EXPECT_TRUE(LogLines().empty());

    // Through the pass loop inside a nonfatal block, a failure after the
    // note: the note and the failure, now a MESSAGE, are both in the log.
    ::InstallLog.Clear();
    ::InstallerState.ReleaseRepackTarget();
    ASSERT_EQ(Load("<nonfatal><repack from='in.bin' to='out' size='10'/></nonfatal>"), Result());
    target = UseTarget();
    target->openAnswer = note;
    // The write is refused after Open has already given its note, so the failure takes the note's
    // place in the result.
    target->failWriteAt = 0;
    ResultList errors;
    // The nonfatal block turns the error into a message, so the pass as a whole succeeds.
    EXPECT_TRUE(Run(EngineTest::k_execute, &errors));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{XMLEscape(note.GetMessage()), "write refused"}));
}

TEST_F(RepackOperationTest, DeprecatedElementsBecomeRepacks)
{
    // The warning is about the old element name; the operation is made all the same and carries
    // the same attributes.
    ASSERT_EQ(Load("<copy from='a.txt' to='b.txt' size='4'/>").GetSeverity(), Result::WARNING);
    Repack* repack = nullptr;
    for (FileOperation* operation : List())
        if ((repack = dynamic_cast<Repack*>(operation)) != nullptr)
            break;
    ASSERT_NE(repack, nullptr);
    EXPECT_EQ(repack->GetPaths()[0], "a.txt");
    EXPECT_EQ(repack->GetTo(), "b.txt");
    EXPECT_EQ(repack->GetSize(), 4u);

    ASSERT_EQ(Load("<move from='a.txt' to='b.txt'/>").GetSeverity(), Result::WARNING);
    // Cleared so that a list with no operations could not let the pointer from the first script
    // pass the ASSERT.
    repack = nullptr;
    for (FileOperation* operation : List())
        if ((repack = dynamic_cast<Repack*>(operation)) != nullptr)
            break;
    ASSERT_NE(repack, nullptr);
    // A move without a size counts as an estimated single byte, as size='1?' would, whereas a
    // repack without one has the unknown size.
    EXPECT_EQ(repack->GetSize(), 1u);
    EXPECT_TRUE(repack->IsEstimate());
}

} // namespace
