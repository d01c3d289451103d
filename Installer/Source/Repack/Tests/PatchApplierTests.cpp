// The patch applier: real bsdiff patches turned into the installer's forms by
// an independent converter (PatchFormatConverter.py) rebuild the new file
// byte for byte, as bspatch does from the originals; crafted patches break
// each rule of the header, the copy payload, the difference payload and the
// run-length code, and are refused without reading, writing or allocating
// past what the patch itself holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "Installer/Source/Repack/InstallerBSDiff.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/Memory.h"
#include "TestSupport/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tarvolin::Test::TempFolder;

// Handed to PTCApply as the patch's name and expected back in its messages; the patch bytes
// themselves come from memory.
constexpr const char* k_patchName = "Data\\Sound\\patch.bin";
// With the table empty, the key ErrorApplyingPatch%s shows in angle brackets with the patch name
// in place of %s. A full message is this prefix, a detail in parentheses and the suffix.
const std::string k_prefix = "<ErrorApplyingPatchData\\Sound\\patch.bin> ";
const std::string k_suffix = " <ContactTechSupport> (CMUpdate::PTCApply)";

// Appends v low byte first: 0x12345678 goes out as 78 56 34 12.
void PutU32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// 32-bit sign-magnitude.
uint32_t SignMagnitude(int64_t v)
{
    // The top bit is the sign and the low 31 bits the magnitude, so -12 becomes 0x8000000C and not
    // the two's complement 0xFFFFFFF4. A magnitude over 31 bits would run into the sign.
    return v < 0 ? 0x80000000u | uint32_t(-v) : uint32_t(v);
}

// An empty vector gives 0, the same value that Apply passes by default for "no CRC given".
uint32_t Crc(const Bytes& data)
{
    return uint32_t(crc32(0, data.data(), uInt(data.size())));
}

// Builds the 24-byte patch header: 16-bit header size, version byte, flags, then source CRC,
// source size and target size. The flags choose the payload: 1 is a plain copy, 2 a difference, 4
// a run-length packed difference; the tests use 8 as a kind that is refused.
Bytes Header(uint8_t flags, uint32_t crc, uint32_t sourceSize, uint32_t targetSize)
{
    Bytes out = {24, 0, 4, flags};
    PutU32(out, crc);
    PutU32(out, sourceSize);
    PutU32(out, targetSize);
    // Filler from byte 16 up to the declared 24. It is nonzero on purpose to the tests: patches
    // apply with it, and Unpack expects it to be carried over.
    out.insert(out.end(), 8, 0xCC);
    return out;
}

// The terminating zero is left out, so "abcd" gives 4 bytes.
Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// One control step: x bytes come from the diff block with source bytes added, then y bytes from
// the extra block as they are, then the source position, already moved on by x, moves by z, which
// may be negative.
struct Triple {
    int64_t x, y, z;
};

// A flags-2 patch from its parts; the fields default to what the parts say
// and can each be set to a lie.
struct DiffPatch {
    // Build takes the header's CRC and source size from this, so a patch fits its own source and
    // fails the checks on a different one.
    Bytes source;
    std::vector<Triple> control;
    Bytes diff;
    Bytes extra;
    // Goes into the header and, unless newSizeField is set, into the payload's own new size field;
    // a patch whose two sizes differ is refused.
    uint32_t targetSize = 0;
    // Raw 32-bit values, written as they stand; a negative length has to go through SignMagnitude
    // first.
    std::optional<uint32_t> controlField, diffField, newSizeField;
    Bytes controlTail; // bytes after the last whole triple
    std::string magic = "BSDIFF40";

    // Lays out the header (24 bytes), the magic (8), three length fields of 8 bytes each, then the
    // control, diff and extra blocks. The blocks start at 56, so one triple with 3 diff and 3
    // extra bytes makes 56 + 12 + 3 + 3 = 74 bytes. The extra block has no length field: it is
    // whatever follows the diff block.
    Bytes Build() const
    {
        Bytes out = Header(2, Crc(source), uint32_t(source.size()), targetSize);
        out.insert(out.end(), magic.begin(), magic.end());
        // A triple takes 12 bytes, half of the 24 in bsdiff's own format. The tail counts as well,
        // so that a cut triple is declared as part of the control block.
        const uint32_t controlLength = uint32_t(control.size() * 12 + controlTail.size());
        PutU32(out, controlField.value_or(controlLength));
        PutU32(out, 0xFFFFFFFF); // high halves are never read
        PutU32(out, diffField.value_or(uint32_t(diff.size())));
        PutU32(out, 0x12345678);
        PutU32(out, newSizeField.value_or(targetSize));
        PutU32(out, 0x80000000);
        for (const Triple& t : control) {
            PutU32(out, SignMagnitude(t.x));
            PutU32(out, SignMagnitude(t.y));
            PutU32(out, SignMagnitude(t.z));
        }
        out.insert(out.end(), controlTail.begin(), controlTail.end());
        out.insert(out.end(), diff.begin(), diff.end());
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }
};

// Every test starts from an empty localisation table, so that keys show as
// <key>.
class PatchApplierTest : public ::testing::Test {
protected:
    void SetUp() override { InstallerLocalization.Clear(); }
    void TearDown() override { InstallerLocalization.Clear(); }

    // A sourceCRC of 0 makes PTCApply compute the CRC from the source bytes; another value is
    // compared with the header in its place. Calls within a test share m_out, so Output has to be
    // read before the next Apply.
    Result Apply(const Bytes& patch, const Bytes& source, uint32_t sourceCRC = 0)
    {
        return CMUpdate::PTCApply(k_patchName, patch.data(), uint32_t(patch.size()), m_out.get(), source.data(),
                                  uint32_t(source.size()), sourceCRC);
    }
    Bytes Output() const { return Bytes(m_out->GetData(), m_out->GetData() + m_out->GetSize()); }

    // Held through a pointer, since an object with a buffer of 4194304 bytes inside it could
    // overflow the thread's stack.
    std::unique_ptr<StackBuffer<4194304>> m_out = std::make_unique<StackBuffer<4194304>>();
};

// ---- header, copy payload and source checks ---------------------------------

TEST_F(PatchApplierTest, HeaderAndSourceChecksComeInOrderWithTheirMessages)
{
    const Bytes source = Text("the installed file");
    Bytes badSize = Header(1, 0, 0, 0);
    badSize[0] = 0xFE;
    badSize[1] = 0xFF; // -2 as a signed 16-bit value
    Bytes badVersion = Header(1, 0, 0, 0);
    badVersion[2] = 3;
    const Bytes full = Header(2, Crc(source), uint32_t(source.size()), 0);

    struct Case {
        const char* what;
        Bytes patch;
        Bytes source;
        uint32_t sourceCRC;
        std::string detail;
    };
    // The cases follow the order of the checks: header size and version, source size, source CRC,
    // then the payload. With no bytes or only one, size and version are reported as 0; with 23
    // bytes both are read and shown, and the header is still refused for the missing byte.
    const std::vector<Case> cases = {
        {"empty patch", {}, source, 0, "(Invalid header: size 0, version 0.)"},
        {"one byte", {24}, source, 0, "(Invalid header: size 0, version 0.)"},
        {"header cut short", Bytes(full.begin(), full.begin() + 23), source, 0,
         "(Invalid header: size 24, version 4.)"},
        {"negative header size", badSize, source, 0, "(Invalid header: size -2, version 4.)"},
        {"old version", badVersion, source, 0, "(Invalid header: size 24, version 3.)"},
        // The size check comes before the CRC, which is wrong here as well.
        {"source one byte longer", Header(2, 0x1234, uint32_t(source.size()) - 1, 0), source, 0,
         "(Invalid source file size: expected 17, actual 18.)"},
        {"computed CRC differs", Header(2, Crc(source) ^ 1, uint32_t(source.size()), 0), source, 0,
         FormatText("(CRC mismatch: expected 0x%08x, actual 0x%08x.)", Crc(source) ^ 1, Crc(source))},
        {"given CRC differs", Header(2, Crc(source), uint32_t(source.size()), 0), source, 0xDEADBEEF,
         FormatText("(CRC mismatch: expected 0x%08x, actual 0xdeadbeef.)", Crc(source))},
        {"unknown flags", [&] {
             // Size and CRC are right here, so that the patch gets as far as the test of its
             // flags.
             Bytes p = Header(8, Crc(source), uint32_t(source.size()), 4);
             p.insert(p.end(), {1, 2, 3, 4});
             return p;
         }(),
         source, 0, "(Unknown flags: 8.)"},
        {"truncated copy payload", [] {
             // A source size of 0 against an 18-byte source does no harm to a copy, which is not
             // checked against the source. What fails is the payload, one byte short of the
             // target.
             Bytes p = Header(1, 0, 0, 6);
             p.insert(p.end(), {1, 2, 3, 4, 5});
             return p;
         }(),
         source, 0, "(Truncated copy payload: target size 6, payload size 5.)"},
    };
    for (const Case& c : cases) {
        const Result r = Apply(c.patch, c.source, c.sourceCRC);
        EXPECT_EQ(r.GetSeverity(), Result::ERROR) << c.what;
        EXPECT_EQ(r.GetMessage(), k_prefix + c.detail + k_suffix) << c.what;
    }
}

TEST_F(PatchApplierTest, TheErrorPrefixAndDetailAreLocalised)
{
    InstallerLocalization.SetPermanent("ErrorApplyingPatch%s", "Could not apply %s:");
    InstallerLocalization.SetPermanent("ContactTechSupport", "Please contact support.");
    // The source has 4 bytes where the header says 5. With both strings in the table the angle
    // brackets disappear, and the detail and function name follow as before.
    const Result r = Apply(Header(2, 0, 5, 0), Text("four"));
    EXPECT_EQ(r.GetMessage(), "Could not apply Data\\Sound\\patch.bin: (Invalid source file size: expected 5, "
                              "actual 4.) Please contact support. (CMUpdate::PTCApply)");
}

TEST_F(PatchApplierTest, CopyPayloadsIgnoreTheSource)
{
    // Neither the CRC nor the source size fits the source passed in, and the patch still has to
    // apply.
    Bytes patch = Header(1, 0xFFFFFFFF, 1000, 5);
    patch.insert(patch.end(), {'h', 'e', 'l', 'l', 'o', 'X', 'X'}); // bytes after the target are not used
    ASSERT_TRUE(Apply(patch, Text("unrelated")).IsSuccess());
    EXPECT_EQ(Output(), Text("hello"));

    // A copy of size 0 needs no payload, and it has to clear the five bytes the call above left in
    // m_out.
    ASSERT_TRUE(Apply(Header(1, 7, 7, 0), {}).IsSuccess());
    EXPECT_EQ(m_out->GetSize(), 0u);
}

TEST_F(PatchApplierTest, AGivenCRCStandsForTheSourceBytes)
{
    // The archive's recorded CRC is trusted: the bytes are not read again.
    const Bytes source = Text("abcd");
    // The patch is made for "wxyz" and applied to another source of equal length, so the size
    // check passes. With x = 4 and diff bytes of 0 the output repeats the source that was really
    // read.
    DiffPatch d;
    d.source = Text("wxyz");
    d.targetSize = 4;
    d.control = {{4, 0, 0}};
    d.diff = {0, 0, 0, 0};
    const Bytes patch = d.Build();
    ASSERT_TRUE(Apply(patch, source, Crc(d.source)).IsSuccess());
    EXPECT_EQ(Output(), source);
    // Without it the computed CRC catches the wrong source.
    EXPECT_EQ(Apply(patch, source).GetSeverity(), Result::ERROR);
}

TEST_F(PatchApplierTest, HeaderOnlyPatchesGiveTheEmptyFileOrFail)
{
    const Bytes source = Text("old");
    const uint32_t crc = Crc(source);
    ASSERT_TRUE(Apply(Header(2, crc, 3, 0), source).IsSuccess());
    EXPECT_EQ(m_out->GetSize(), 0u);
    // Flags 4 otherwise call for a raw length after the header; for an empty target the bare
    // header is enough.
    ASSERT_TRUE(Apply(Header(4, crc, 3, 0), source).IsSuccess());
    EXPECT_EQ(m_out->GetSize(), 0u);

    // A target of some size with nothing to fill it is no success.
    for (uint8_t flags : {2, 4}) {
        // Size and CRC match, so the failure comes from the payload: 5 bytes are wanted and none
        // are there.
        const Result r = Apply(Header(flags, crc, 3, 5), source);
        EXPECT_EQ(r.GetMessage(), k_prefix + "(PTCApply_BSDiff flunked.)" + k_suffix) << int(flags);
    }
    EXPECT_EQ(Apply(Header(8, crc, 3, 5), source).GetMessage(), k_prefix + "(Unknown flags: 8.)" + k_suffix);
    // The source checks still come first.
    EXPECT_EQ(Apply(Header(2, crc ^ 1, 3, 5), source).GetMessage(),
              k_prefix + FormatText("(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc ^ 1, crc) + k_suffix);
}

// ---- the difference payload ---------------------------------------------------

TEST_F(PatchApplierTest, DifferenceBytesAddToTheSourceWhereItHasBytes)
{
    struct Case {
        const char* what;
        DiffPatch patch;
        Bytes expected;
    };
    // The expected bytes are worked out by hand from new[i] = diff[i] + old[position]. The
    // position moves on with each diff byte even while it lies outside the source.
    std::vector<Case> cases;
    {
        // x = 5 with the source position on its last byte: only the first
        // new byte gets a source byte added.
        DiffPatch d;
        d.source = {10, 20, 30};
        d.targetSize = 5;
        d.control = {{0, 0, 2}, {5, 0, 0}};
        d.diff = {1, 2, 3, 4, 5};
        cases.push_back({"x past the source end", d, {31, 2, 3, 4, 5}});
    }
    {
        // A negative z moves back (here before the start): nothing is added
        // until the position is inside again.
        DiffPatch d;
        d.source = {100, 101, 102, 103};
        d.targetSize = 9;
        d.control = {{2, 1, -4}, {6, 0, 0}};
        d.diff = {1, 1, 0, 0, 0, 0, 0, 0};
        d.extra = {0xEE};
        // new[0..1] = 1 + old[0..1]; new[2] = extra; old position 2 - 4 = -2;
        // new[3..4] add nothing, new[5..8] = old[0..3].
        cases.push_back({"negative z", d, {101, 102, 0xEE, 0, 0, 100, 101, 102, 103}});
    }
    {
        // Sums wrap modulo 256; an empty source adds nothing.
        DiffPatch d;
        d.source = {0xFF, 0x80};
        d.targetSize = 3;
        d.control = {{2, 1, 0}};
        d.diff = {0x02, 0x80};
        d.extra = {7};
        cases.push_back({"bytes wrap", d, {0x01, 0x00, 7}});
    }
    {
        DiffPatch d;
        d.targetSize = 4;
        // The first step takes "ab" from the diff block and the second "cd" from the extra block;
        // a step may have x or y of 0.
        d.control = {{2, 0, 0}, {0, 2, 0}};
        d.diff = {'a', 'b'};
        d.extra = {'c', 'd'};
        cases.push_back({"empty source", d, Text("abcd")});
    }
    {
        // The empty target from an empty payload.
        DiffPatch d;
        d.source = Text("gone");
        // The patch is just the 56 bytes up to the blocks, with control, diff and new size all 0.
        cases.push_back({"empty target", d, {}});
    }
    for (const Case& c : cases) {
        const Result r = Apply(c.patch.Build(), c.patch.source);
        ASSERT_TRUE(r.IsSuccess()) << c.what << ": " << r.GetMessage();
        EXPECT_EQ(Output(), c.expected) << c.what;
    }
}

TEST_F(PatchApplierTest, MalformedDifferencePayloadsFlunk)
{
    // The valid base for the cases below: diff bytes of 0 keep the first 3 source bytes, "sou",
    // and the extra block adds "xyz". It is applied first, so that a later refusal must come from
    // the change made to it.
    DiffPatch good;
    good.source = Text("source bytes");
    good.targetSize = 6;
    good.control = {{3, 3, 0}};
    good.diff = {0, 0, 0};
    good.extra = {'x', 'y', 'z'};
    ASSERT_TRUE(Apply(good.Build(), good.source).IsSuccess());
    ASSERT_EQ(Output(), Text("souxyz"));

    struct Case {
        const char* what;
        std::function<void(DiffPatch&)> change;
    };
    // Where needed, a change adjusts the other parts so that the named rule is the one broken. For
    // "x past the new size" the diff block grows to 7 bytes, leaving only the target size of 6
    // exceeded; for "x past the diff block" 4 + 2 still makes 6, but the block holds 3. A diff
    // length of 7 claims 12 + 7 = 19 bytes where 18 follow the fields. All three blocks must be
    // used up exactly when the target is full.
    const std::vector<Case> cases = {
        {"wrong magic", [](DiffPatch& d) { d.magic = "BSDIFF41"; }},
        {"new size differs from the header", [](DiffPatch& d) { d.newSizeField = 7; }},
        {"negative control length", [](DiffPatch& d) { d.controlField = SignMagnitude(-12); }},
        {"negative diff length", [](DiffPatch& d) { d.diffField = SignMagnitude(-3); }},
        {"control and diff past the patch end", [](DiffPatch& d) { d.diffField = 7; }},
        {"control block past the patch end", [](DiffPatch& d) { d.controlField = 0x7FFFFFFF; }},
        {"negative x", [](DiffPatch& d) { d.control = {{-3, 3, 0}}; }},
        {"negative y", [](DiffPatch& d) { d.control = {{3, 0, 0}, {0, -3, 0}}; }},
        {"x past the new size", [](DiffPatch& d) { d.control = {{7, 0, 0}}; d.diff.resize(7); d.extra.clear(); }},
        {"y past the new size", [](DiffPatch& d) { d.control = {{3, 4, 0}}; d.extra.push_back('!'); }},
        {"x past the diff block", [](DiffPatch& d) { d.control = {{4, 2, 0}}; d.extra.resize(2); }},
        {"y past the extra block", [](DiffPatch& d) { d.control = {{2, 4, 0}}; d.diff.resize(2); d.extra.resize(3); }},
        {"triple cut short", [](DiffPatch& d) { d.control = {{3, 0, 0}}; d.controlTail = {3, 0, 0, 0, 0, 0, 0, 0}; }},
        {"control runs out", [](DiffPatch& d) { d.control = {{3, 2, 0}}; d.extra.resize(2); }},
        {"control bytes left over", [](DiffPatch& d) { d.control.push_back({0, 0, 0}); }},
        {"diff bytes left over", [](DiffPatch& d) { d.diff.push_back(0); }},
        {"extra bytes left over", [](DiffPatch& d) { d.extra.push_back('!'); }},
        {"target larger than diff and extra", [](DiffPatch& d) { d.targetSize = 0x7FFFFFF0; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps the changes from adding up. Build then derives the CRC,
        // sizes and lengths again, apart from the fields set by hand.
        DiffPatch d = good;
        c.change(d);
        const Result r = Apply(d.Build(), d.source);
        EXPECT_EQ(r.GetMessage(), k_prefix + "(PTCApply_BSDiff flunked.)" + k_suffix) << c.what;
    }
}

TEST_F(PatchApplierTest, LyingTargetSizesAllocateNothing)
{
    // Headers that ask for gigabytes on a patch of a few bytes: every payload
    // kind refuses them before the output grows.
    const Bytes source = Text("src");
    Bytes copy = Header(1, 0, 0, 0xFFFFFFFF);
    copy.insert(copy.end(), 100, 'a');
    // A difference whose new size field agrees with the header but whose
    // blocks are empty.
    Bytes diff = Header(2, Crc(source), 3, 0x7FFFFFFF);
    diff.insert(diff.end(), {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'});
    // Control and diff lengths of 0, 8 bytes each; the new size 0x7FFFFFFF follows, low byte
    // first.
    diff.insert(diff.end(), 16, 0);
    diff.insert(diff.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
    // The same packed: the unpacked header is read without unpacking.
    Bytes packed = Header(4, Crc(source), 3, 0x7FFFFFFF);
    // 56 is the header's 24 bytes plus 32 for the magic and the length fields. The code gives
    // exactly those 32: 0x87 copies 8 bytes, 0x0F makes 16 zeros, 0x83 copies 4 and 0x03 makes 4
    // zeros.
    PutU32(packed, 56);
    packed.insert(packed.end(), {0x87, 'B', 'S', 'D', 'I', 'F', 'F', '4', '0', 0x0F, 0x83, 0xFF, 0xFF, 0xFF, 0x7F, 0x03});
    // A raw length beyond what the code can give (128 bytes a code byte).
    Bytes packedRaw = Header(4, Crc(source), 3, 1000);
    // The 11 code bytes below can give at most 11 * 128 = 1408 bytes, so arithmetic alone shows
    // this length to be false, with no need to allocate it first.
    PutU32(packedRaw, 0xFFFFFFFF);
    packedRaw.insert(packedRaw.end(), {0x87, 'B', 'S', 'D', 'I', 'F', 'F', '4', '0', 0x7F, 0x7F});
    for (const Bytes* patch : {&copy, &diff, &packed, &packedRaw}) {
        EXPECT_EQ(Apply(*patch, source).GetSeverity(), Result::ERROR);
        EXPECT_EQ(m_out->GetSize(), 0u);
        // A size of 0 would also fit a buffer that had grown and been emptied again, so the place
        // of its storage is checked too.
        EXPECT_TRUE(m_out->IsInline());
    }
}

// ---- the run-length code --------------------------------------------------------

struct Unpacked {
    // Needed beside bytes, because a successful expansion to nothing leaves bytes as empty as a
    // refusal does.
    bool ok = false;
    Bytes bytes;
};

// Puts the code behind a flags-4 header and the raw length, and runs PTCUnpackRLE on it. raw
// counts the 24 header bytes as well: 30 means 6 bytes of expanded payload. The header of the
// result is checked here and left out of the returned bytes.
Unpacked Unpack(uint32_t raw, const Bytes& code)
{
    Bytes patch = Header(4, 1, 2, 3);
    PutU32(patch, raw);
    patch.insert(patch.end(), code.begin(), code.end());
    // Goes in as the size of the packed patch and comes back as the size of the unpacked block.
    uint32_t length = uint32_t(patch.size());
    uint8_t* block = PTCUnpackRLE(patch.data(), &length);
    Unpacked out;
    if (block == nullptr) {
        EXPECT_EQ(length, patch.size()) << "a refusal leaves the length";
        return out;
    }
    out.ok = true;
    EXPECT_EQ(length, raw);
    // CRC, sizes and filler are carried over and only the flags change, from 4 to 2, so the block
    // reads as an ordinary difference patch.
    EXPECT_EQ(Bytes(block, block + 24), Header(2, 1, 2, 3)) << "the header, with flags 2";
    out.bytes.assign(block + 24, block + length);
    // The caller owns the block and has to give it back to the allocator it came from; its bytes
    // were copied out above.
    Tarvolin::Memory::Free(block);
    return out;
}

TEST(PatchRunLengthCode, ExpandsZeroRunsAndLiterals)
{
    struct Case {
        const char* what;
        uint32_t raw;
        Bytes code;
        std::optional<Bytes> expected; // nullopt: refused
    };
    // A code byte below 0x80 makes its value plus 1 zeros; with the top bit set, the low 7 bits
    // plus 1 literal bytes follow. So 0x05 makes 6 zeros and 0x81 copies 2 bytes. Expansion stops
    // when raw is reached, cutting the last run if need be, but code that ends too early is
    // refused: raw 31 wants 7 bytes where 0x05 makes 6.
    const std::vector<Case> cases = {
        {"zero run", 30, {0x05}, Bytes(6, 0)},
        {"literal run", 30, {0x85, 1, 2, 3, 4, 5, 6}, Bytes{1, 2, 3, 4, 5, 6}},
        {"mixed", 29, {0x81, 9, 8, 0x02}, Bytes{9, 8, 0, 0, 0}},
        {"largest runs", 24 + 256, {0x7F, 0x7F}, [] {
             Bytes b(128, 0);
             b.insert(b.end(), 128, 0);
             return b;
         }()},
        {"nothing to expand", 24, {}, Bytes{}},
        {"run cut to the room left", 27, {0x05}, Bytes(3, 0)},
        {"literal cut to the room left", 26, {0x83, 1, 2, 0x00, 0x00}, Bytes{1, 2}},
        {"raw below the header", 23, {0x05}, std::nullopt},
        {"raw beyond what the code can give", 24 + 128 * 2 + 1, {0x7F, 0x7F}, std::nullopt},
        {"literal run past the end", 30, {0x85, 1, 2, 3}, std::nullopt},
        {"code ends before the block is full", 31, {0x05}, std::nullopt},
        {"no code at all", 25, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const Unpacked u = Unpack(c.raw, c.code);
        EXPECT_EQ(u.ok, c.expected.has_value()) << c.what;
        if (u.ok && c.expected) {
            EXPECT_EQ(u.bytes, *c.expected) << c.what;
        }
    }
    // Too short for the raw length field.
    Bytes shortPatch = Header(4, 0, 0, 0);
    // Gives 27 bytes, one less than the 24 of the header and the 4 of the raw length.
    shortPatch.insert(shortPatch.end(), {30, 0, 0});
    uint32_t length = uint32_t(shortPatch.size());
    EXPECT_EQ(PTCUnpackRLE(shortPatch.data(), &length), nullptr);
}

TEST_F(PatchApplierTest, PackedPatchesApplyLikeTheirUnpackedForm)
{
    // The last diff byte is 1, turning the "u" of "sou" into "v", so the result shows that the
    // diff bytes were added after unpacking.
    DiffPatch d;
    d.source = Text("source bytes");
    d.targetSize = 6;
    d.control = {{3, 3, 0}};
    d.diff = {0, 0, 1};
    d.extra = {'x', 'y', 'z'};
    const Bytes plain = d.Build();
    // Literal runs of the whole payload.
    Bytes packed(plain.begin(), plain.begin() + 24);
    // Byte 3 holds the flags; the rest of the header is the same in both forms.
    packed[3] = 4;
    PutU32(packed, uint32_t(plain.size()));
    // One code byte covers at most 128 literals and holds the count less 1. Here the payload is 74
    // - 24 = 50 bytes, so a single run does, led by 0x80 | 49 = 0xB1.
    for (size_t at = 24; at < plain.size(); at += 128) {
        const size_t n = std::min<size_t>(128, plain.size() - at);
        packed.push_back(uint8_t(0x80 | (n - 1)));
        packed.insert(packed.end(), plain.begin() + long(at), plain.begin() + long(at + n));
    }
    ASSERT_TRUE(Apply(packed, d.source).IsSuccess());
    EXPECT_EQ(Output(), Text("sovxyz"));

    // A packed patch that does not unpack flunks.
    Bytes broken = packed;
    // The run still announces 50 literals, but only 49 are left.
    broken.pop_back();
    EXPECT_EQ(Apply(broken, d.source).GetMessage(), k_prefix + "(PTCApply_BSDiff flunked.)" + k_suffix);

    // The lower-level entry points on their own.
    Bytes target(6);
    // Takes the packed form directly and writes into a plain buffer of just the target size,
    // without PTCApply's source checks being called for here.
    EXPECT_TRUE(PTCApply_BSDiff(packed.data(), uint32_t(packed.size()), target.data(), 6, d.source.data(),
                                uint32_t(d.source.size())));
    EXPECT_EQ(target, Text("sovxyz"));
    // 31 bytes end one short of the magic, which runs to 24 + 8 = 32.
    EXPECT_FALSE(PTCApply_BSDiff(plain.data(), 31, target.data(), 6, d.source.data(), 12));
    EXPECT_FALSE(PTCApplyBSDiff40(packed.data(), uint32_t(packed.size()), target.data(), 6, d.source.data(), 12))
        << "flags 4 is not an unpacked patch";
}

// ---- real patches -------------------------------------------------------------

std::string ConverterPath()
{
    return std::string(TARVOLIN_SOURCE_DIR) + "/Installer/Source/Repack/Tests/PatchFormatConverter.py";
}

// Repeatable on any platform: the standard fixes the sequence of std::mt19937, and the words are
// picked with % rather than a distribution, whose results may differ between libraries.
Bytes MakeText(uint32_t seed, int lines)
{
    static const char* words[] = {"archive", "sector", "patch", "install", "file", "sound", "table", "block"};
    std::mt19937 random(seed);
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += "line " + std::to_string(i) + ":";
        for (int w = 0; w < 8; ++w)
            text += std::string(" ") + words[random() % 8];
        text += "\n";
    }
    return Bytes(text.begin(), text.end());
}

Bytes Random(size_t size, uint32_t seed)
{
    Bytes b(size);
    std::mt19937 random(seed);
    for (uint8_t& v : b)
        v = uint8_t(random());
    return b;
}

struct FilePair {
    const char* what;
    Bytes oldFile;
    Bytes newFile;
};

std::vector<FilePair> RealPairs()
{
    std::vector<FilePair> pairs;
    {
        // A text and its edit: changed words, a block moved, lines inserted
        // and removed.
        Bytes old = MakeText(1, 800);
        // A line has at least 48 bytes, so 800 of them reach past 38400 and the offsets used below
        // stay inside old. Bytes 9000 to 13999 come back after the block that followed them, and
        // 30000 to 31999 are dropped.
        Bytes edited(old.begin(), old.begin() + 9000);
        const Bytes inserted = MakeText(2, 30);
        edited.insert(edited.end(), inserted.begin(), inserted.end());
        edited.insert(edited.end(), old.begin() + 14000, old.begin() + 30000);
        edited.insert(edited.end(), old.begin() + 9000, old.begin() + 14000);
        edited.insert(edited.end(), old.begin() + 32000, old.end());
        for (size_t i = 100; i < edited.size(); i += 997)
            edited[i] = 'X';
        pairs.push_back({"text and its edit", old, edited});
    }
    // Two builds of a program from one source package.
    pairs.push_back({"two program builds", Tarvolin::Test::ReadBytes("/usr/bin/bsdiff"),
                     Tarvolin::Test::ReadBytes("/usr/bin/bspatch")});
    {
        Bytes old = Random(70000, 3);
        Bytes changed = old;
        std::mt19937 random(4);
        // The value XORed in runs from 1 to 255, so no hit leaves its byte as it was.
        for (int i = 0; i < 300; ++i)
            changed[random() % changed.size()] ^= uint8_t(1 + random() % 255);
        const Bytes noise = Random(3000, 5);
        // The removal counts its offsets after this insertion. The result has 70000 + 3000 - 2000
        // = 71000 bytes.
        changed.insert(changed.begin() + 20000, noise.begin(), noise.end());
        changed.erase(changed.begin() + 50000, changed.begin() + 52000);
        pairs.push_back({"random data with edits", old, changed});
    }
    pairs.push_back({"unrelated random data", Random(20000, 6), Random(25000, 7)});
    pairs.push_back({"empty source", {}, MakeText(8, 50)});
    pairs.push_back({"empty target", MakeText(9, 10), {}});
    return pairs;
}

TEST_F(PatchApplierTest, RealBsdiffPatchesRebuildTheNewFile)
{
    ASSERT_TRUE(Tarvolin::Test::HaveProgram("bsdiff") && Tarvolin::Test::HaveProgram("bspatch") &&
                Tarvolin::Test::HaveProgram("python3"))
        << "bsdiff, bspatch and python3 are needed (scripts/install-deps.sh)";
    for (const FilePair& pair : RealPairs()) {
        SCOPED_TRACE(pair.what);
        ASSERT_FALSE(pair.oldFile.empty() && pair.newFile.empty());
        TempFolder folder("tarvolin-patch-");
        ASSERT_FALSE(folder.Folder().empty());
        const std::string oldPath = folder.Path("old"), newPath = folder.Path("new");
        const std::string bsdiffPath = folder.Path("patch.bsdiff");
        ASSERT_TRUE(Tarvolin::Test::WriteFile(oldPath, pair.oldFile));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(newPath, pair.newFile));
        // bsdiff cannot map an empty file; the converter writes the plain
        // patch for those pairs in bsdiff's form.
        if (pair.oldFile.empty() || pair.newFile.empty())
            ASSERT_EQ(Tarvolin::Test::RunToExit({"python3", ConverterPath(), "--trivial", newPath, bsdiffPath}), 0);
        else
            ASSERT_EQ(Tarvolin::Test::RunToExit({"bsdiff", oldPath, newPath, bsdiffPath}), 0);

        // bspatch agrees on the original.
        ASSERT_EQ(Tarvolin::Test::RunToExit({"bspatch", oldPath, folder.Path("bspatched"), bsdiffPath}), 0);
        // Settles that the bsdiff patch itself is good, so that a later mismatch points to the
        // converter or the applier.
        EXPECT_EQ(Tarvolin::Test::ReadBytes(folder.Path("bspatched")), pair.newFile);

        ASSERT_EQ(Tarvolin::Test::RunToExit({"python3", ConverterPath(), oldPath, bsdiffPath, folder.Path("diff"),
                                             folder.Path("packed")}),
                  0);
        for (const char* form : {"diff", "packed"}) {
            const Bytes patch = Tarvolin::Test::ReadBytes(folder.Path(form));
            // 28 bytes are the header and one 32-bit field, the least that a packed patch with a
            // payload can have.
            ASSERT_GE(patch.size(), 28u) << form;
            // One round has the CRC computed and one has it given. For an empty old file the CRC
            // is itself 0, so both rounds compute it.
            for (const uint32_t crc : {0u, Crc(pair.oldFile)}) {
                const Result r = Apply(patch, pair.oldFile, crc);
                ASSERT_TRUE(r.IsSuccess()) << form << ": " << r.GetMessage();
                EXPECT_TRUE(Output() == pair.newFile) << form << " does not rebuild the new file";
            }
            // The same patch on the new file (another source) is refused.
            if (!pair.newFile.empty() && pair.newFile.size() != pair.oldFile.size()) {
                // The sizes differ, so the source size check is enough to refuse it; a pair of
                // equal size would depend on the CRC.
                EXPECT_EQ(Apply(patch, pair.newFile).GetSeverity(), Result::ERROR) << form;
            }
        }
    }
}

} // namespace
