/*
 * Checks the text helpers in String by running tables of inputs and expected answers through them,
 * then adds single checks for null pointers, zero sizes and other edges. Most tables pass each row
 * to several related functions, so a change to one that breaks its agreement with the others shows
 * up at once. Tests that write to memory first fill the buffer with a marker byte and look at what
 * lies past the stated size. The known-length comparison is held to the plain one by fixed rows
 * and by random texts. Apart from the repair list pointer, which its test sets back to null, the
 * tests share no changing state.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "System/String.h"

namespace {

using namespace Tarvolin;

// --- comparisons ---------------------------------------------------------------

struct CompareCase {
    // Either side may be null; a null sorts before every non-null text in the table, even the
    // empty one.
    const char* a;
    const char* b;
    // Not the same as compare == 0: two nulls compare as 0 but do not count as equal.
    bool equal;
    bool equalNoCase;
    int compare;       // sign
    int compareNoCase; // sign
};

TEST(StringCompare, TableOfPairs)
{
    // Passing one array for both sides guarantees identical addresses, which two equal literals do
    // not. Equal must still answer true here, though it answers false for two nulls, whose
    // addresses also match.
    static const char k_same[] = "same";
    // The "_" rows show which way case is folded. '_' is 0x5F, above 'A' (0x41) but below 'a'
    // (0x61), so "_" against "A" gives 1 in the plain order and -1 once 'A' has become 'a'.
    const CompareCase cases[] = {
        {nullptr, nullptr, false, false, 0, 0},
        {nullptr, "", false, false, -1, -1},
        {"", nullptr, false, false, 1, 1},
        {k_same, k_same, true, true, 0, 0},
        {"", "", true, true, 0, 0},
        {"abc", "abc", true, true, 0, 0},
        {"abc", "ABC", false, true, 1, 0},
        {"abc", "abd", false, false, -1, -1},
        {"ab", "abc", false, false, -1, -1},
        {"b", "A", false, false, 1, 1},
        {"_", "a", false, false, -1, -1}, // case folds to lower, as strcasecmp
        {"_", "A", false, false, 1, -1},
        {"\xE9", "a", false, false, 1, 1}, // bytes compare unsigned
        {"\xC9", "\xE9", false, false, -1, -1}, // no case folding beyond ASCII
    };
    for (const CompareCase& c : cases) {
        // A null pointer must not reach std::string, so the trace shows a placeholder for it.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(String::Equal(c.a, c.b), c.equal);
        EXPECT_EQ(String::EqualNoCase(c.a, c.b), c.equalNoCase);
        // The exact values -1, 0 and 1 are expected, so returning a raw byte difference would fail
        // here even with the right sign.
        EXPECT_EQ(String::Compare(c.a, c.b), c.compare);
        EXPECT_EQ(String::CompareNoCase(c.a, c.b), c.compareNoCase);
        EXPECT_EQ(String::EqualTo()(c.a, c.b), c.equal);
        // Checking the functor on the null rows too matters because an ordered container needs
        // null and "" to be distinct, consistently ordered keys.
        EXPECT_EQ(String::LessNoCase()(c.a, c.b), c.compareNoCase < 0);
    }
}

TEST(StringCompare, BoundedFormsLookAtNBytesOnly)
{
    // The texts share "abc" and part at the fourth byte, 'd' against 'x', so n of 3 and 4 lie on
    // either side of the difference.
    EXPECT_TRUE(String::EqualN("abcdef", "abcxyz", 3));
    EXPECT_FALSE(String::EqualN("abcdef", "abcxyz", 4));
    // A count beyond both texts is allowed: the comparison ends at the NUL they share.
    EXPECT_TRUE(String::EqualN("abc", "abc", 100));
    // Null is never equal, even when there are no bytes to compare, so the null test has to come
    // before the count.
    EXPECT_FALSE(String::EqualN(nullptr, nullptr, 0));
    EXPECT_TRUE(String::EqualNoCaseN("ABCdef", "abcXYZ", 3));
    EXPECT_FALSE(String::EqualNoCaseN("ABCdef", "abcXYZ", 4));
    EXPECT_TRUE(String::EqualNoCaseN("ab", "AB", 10));
    // The third byte decides: the NUL of "ab" against 'C'. A text that is only a prefix of the
    // other is not equal while n reaches past its end.
    EXPECT_FALSE(String::EqualNoCaseN("ab", "ABC", 10));
    EXPECT_EQ(String::CompareN("abcdef", "abcxyz", 3), 0);
    EXPECT_EQ(String::CompareN("abcdef", "abcxyz", 4), -1);
    EXPECT_EQ(String::CompareN(nullptr, "a", 4), -1);
    EXPECT_EQ(String::CompareN("a", nullptr, 4), 1);
    EXPECT_EQ(String::Length(nullptr), 0u);
    EXPECT_EQ(String::Length("four"), 4u);
}

TEST(StringCompare, LessNoCaseOrdersAMapWithANullKey)
{
    // The map holds the pointers and not the text, so every key must outlive it; string literals
    // do.
    std::map<const char*, int, String::LessNoCase> map;
    map["beta"] = 1;
    map["Alpha"] = 2;
    map[nullptr] = 3;
    map["ALPHA"] = 4; // the same key as "Alpha"
    map["gamma"] = 5;
    ASSERT_EQ(map.size(), 4u);
    auto it = map.begin();
    EXPECT_EQ(it->first, nullptr);
    EXPECT_EQ(it->second, 3);
    ++it;
    // The assignment through "ALPHA" found the existing entry and changed only its value, so the
    // key is still the pointer to "Alpha" while the value is now 4.
    EXPECT_STREQ(it->first, "Alpha");
    EXPECT_EQ(it->second, 4);
    EXPECT_EQ(map.count("aLpHa"), 1u);
    // Standard strings work as keys of the same functor.
    std::set<std::string, String::LessNoCase> names{"b", "A", "a", "B"};
    // "A" and "a" are one key and so are "b" and "B", which leaves two of the four names.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.count("B"), 1u);
}

// The known-length form against the plain one: each text is copied into a
// buffer of exactly its length and a NUL, so a read past that is caught by
// the address checker.
int KnownLengthOrder(const std::string& a, const std::string& b)
{
    std::vector<char> left(a.begin(), a.end());
    std::vector<char> right(b.begin(), b.end());
    // The NUL sits at index size(), just past the length handed over. Bytes after a NUL inside the
    // text are copied as well, so the comparison has to stop at the first NUL by itself.
    left.push_back('\0');
    right.push_back('\0');
    return String::CompareNoCaseKnownLength(left.data(), a.size(), right.data(), b.size());
}

// Sends each pair through the plain form, the known-length form in both directions and the functor
// over std::string. All must give one order, since a container sorted by one form may be searched
// with another.
TEST(StringCompare, KnownLengthFormAnswersAsCompareNoCase)
{
    using namespace std::string_literals;
    struct KnownLengthCase {
        // A std::string keeps bytes after an embedded NUL and counts them in size(), which a plain
        // literal pointer could not pass on.
        std::string a;
        std::string b;
        int order; // sign
    };
    // The rows place the first difference, the end of the text or a NUL at different spots in and
    // around eight-byte words. In "abc\0defgh" against "abcd" the sizes are 9 and 4, yet the
    // answer is -1, because at index 3 the NUL is less than 'd'. A length must therefore never
    // decide the order before the bytes do.
    const KnownLengthCase cases[] = {
        {"", "", 0},
        {"", "a", -1},
        {"abc", "ABC", 0},
        {"abcdefgh", "ABCDEFGH", 0},                         // one whole word
        {"abcdefghijklmnop", "abcdefghIJKLMNOP", 0},         // case differs in the second word only
        {"Data0/Part1/file1.bin", "data0/part1/FILE1.BIN", 0},
        {"Data0/Part1/file1.bin", "Data0/Part1/file2.bin", -1}, // differs past the first words
        {"abcdefghijklmnoq", "abcdefghijklmnop", 1},
        {"abcdefgh", "abcdefghi", -1},                       // the shorter one ends at a word's end
        {"abcdefghijk", "abcdefgh", 1},
        {"abcdefg", "abcdefgh", -1},                         // ends one byte into the word
        {"_bcdefgh", "Abcdefgh", -1},                        // folded to lower, as strcasecmp
        {"abcdefgh\xE9", "abcdefgh\xC9", 1},                 // no folding beyond ASCII, bytes unsigned
        {"ab\0cd"s, "ab\0xy"s, 0},                           // the text ends at its first NUL
        {"abcdefgh\0ijklmnop"s, "ABCDEFGH\0zzzzzzzz"s, 0},   // a NUL inside a later word
        {"abc\0defgh"s, "abc"s, 0},
        {"abc\0defgh"s, "abcd"s, -1},
        {"abcdefghijklmnopqrstuvw\0x"s, "ABCDEFGHIJKLMNOPQRSTUVW\0y"s, 0},
        {"abcdefgh\0"s, "abcdefgh"s, 0},
    };
    for (const KnownLengthCase& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b + " (lengths " + std::to_string(c.a.size()) + ", " +
                     std::to_string(c.b.size()) + ")");
        // c_str() makes the plain form stop at the first NUL, which is the meaning the
        // known-length form has to share.
        EXPECT_EQ(String::CompareNoCase(c.a.c_str(), c.b.c_str()), c.order);
        EXPECT_EQ(KnownLengthOrder(c.a, c.b), c.order);
        // Swapping the sides must flip the sign exactly. This catches code that treats its left
        // and right text differently, for instance when only one of them ends early.
        EXPECT_EQ(KnownLengthOrder(c.b, c.a), -c.order);
        EXPECT_EQ(String::LessNoCase()(c.a, c.b), c.order < 0);
        EXPECT_EQ(String::LessNoCase()(c.b, c.a), c.order > 0);
    }
    // A null with length 0 sorts before a text, as it does in the plain form.
    EXPECT_EQ(String::CompareNoCaseKnownLength(nullptr, 0, "a", 1), -1);
    EXPECT_EQ(String::CompareNoCaseKnownLength("a", 1, nullptr, 0), 1);
}

TEST(StringCompare, KnownLengthFormAgreesOnRandomTexts)
{
    // Few letters in both cases, a NUL and bytes above ASCII, and texts that
    // share a long beginning, so that most pairs agree for a while.
    const char alphabet[] = {'a', 'A', 'b', 'B', '/', '_', '\0', '\xC9', '\xE9'};
    // The fixed seed gives the same sequence in every run, so the round number in a failure
    // message is enough to reproduce it.
    std::mt19937 random(56);
    // Makes a text from a random-length beginning of start followed by 0 to 19 random letters.
    // Calling it twice on one base gives two texts that usually agree for some bytes and then
    // part.
    const auto text = [&](const std::string& start) {
        // The + 1 allows the whole of start to be kept and avoids a modulo by zero when start is
        // empty.
        std::string t = start.substr(0, random() % (start.size() + 1));
        const size_t more = random() % 20;
        for (size_t i = 0; i < more; ++i)
            t += alphabet[random() % sizeof(alphabet)];
        return t;
    };
    for (int round = 0; round < 20000; ++round) {
        // The base is at most 29 a's plus 19 letters, 48 bytes, and each text made from it can add
        // 19 more. Lengths thus run from 0 to 67 and cover many positions around word ends.
        const std::string base = text(std::string(random() % 30, 'a'));
        std::string a = text(base);
        std::string b = text(base);
        // In every third round the small ASCII letters of the second text become capitals, so that
        // the agreeing part often differs in case and only folding can get past it.
        if (round % 3 == 0)
            for (char& c : b)
                c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        // The plain form supplies the expected answer, so this test proves agreement between the
        // two forms; the fixed tables are what pin the order itself.
        const int expected = String::CompareNoCase(a.c_str(), b.c_str());
        ASSERT_EQ(KnownLengthOrder(a, b), expected) << "round " << round;
        ASSERT_EQ(KnownLengthOrder(b, a), -expected) << "round " << round;
    }
}

TEST(StringCompare, HashMapFunctorsOverCStrings)
{
    // Hasher and EqualTo both have to read the text. With the standard functors for const char*
    // the set would compare addresses, and the lookup through second would miss.
    std::unordered_set<const char*, String::Hasher, String::EqualTo> set;
    std::string first = "key";
    std::string second = "key"; // same text, another pointer
    // The set keeps the pointer into first, so first must stay alive and unchanged while the set
    // is searched.
    set.insert(first.c_str());
    EXPECT_EQ(set.count(second.c_str()), 1u);
    EXPECT_EQ(set.count("Key"), 0u);
}

// --- copy and append ---------------------------------------------------------

struct CopyCase {
    const char* src;
    // Counts the NUL, so at most capacity - 1 bytes of text are stored: "hello" with 5 stores
    // "hell" and returns 4.
    uint32_t capacity;
    // The length actually stored, not that of the source, so a result below strlen(src) means the
    // text was cut.
    uint32_t result;
    const char* stored;
};

TEST(StringCopy, TableOfCapacities)
{
    const CopyCase cases[] = {
        {"hello", 1, 0, ""},      // only the NUL
        {"hello", 2, 1, "h"},
        {"hello", 5, 4, "hell"},  // cut: less than strlen
        {"hello", 6, 5, "hello"}, // exact fit
        {"hello", 16, 5, "hello"},
        {"", 10, 0, ""},
        {nullptr, 10, 0, ""},     // null source empties dst
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.src ? c.src : "(null)") << " cap " << c.capacity);
        char buffer[16];
        // The marker makes every byte that was not written recognisable, including the one just
        // past the capacity.
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(String::Copy(buffer, c.src, c.capacity), c.result);
        EXPECT_STREQ(buffer, c.stored);
        // With a capacity of 16 the buffer is full-sized and has no byte behind it to look at.
        if (c.capacity < sizeof(buffer)) {
            EXPECT_EQ(buffer[c.capacity], '#') << "wrote beyond capacity";
        }
    }
}

TEST(StringCopy, NullDestinationOrZeroCapacityWritesNothing)
{
    // The array holds no NUL on purpose. Only single bytes may be compared here, since a string
    // comparison would run off its end.
    char buffer[4] = {'x', 'y', 'z', 'w'};
    EXPECT_EQ(String::Copy(buffer, "abc", 0), 0u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(String::Copy(nullptr, "abc", 10), 0u);
    EXPECT_EQ(String::Append(buffer, "abc", 0), 0u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(String::Append(nullptr, "abc", 10), 0u);
}

struct AppendCase {
    const char* initial; // nullptr: the buffer holds no NUL within capacity
    const char* src;
    // The whole size of the buffer, including the text already in it and the NUL, not the room
    // that is left.
    uint32_t capacity;
    // The length of the joined text after the call. The one exception is a buffer without a NUL,
    // where the capacity itself comes back.
    uint32_t result;
    const char* stored; // nullptr: the buffer must be untouched
};

TEST(StringAppend, TableOfCases)
{
    // With "abc" and "def" in 6 bytes, one byte goes to the NUL and three are taken, so two more
    // fit: "abcde", length 5.
    const AppendCase cases[] = {
        {"abc", "def", 16, 6, "abcdef"},
        {"abc", "def", 6, 5, "abcde"},   // cut, terminated
        {"abc", "def", 7, 6, "abcdef"},  // exact fit
        {"abcde", "xyz", 6, 5, "abcde"}, // full to capacity - 1: nothing appended
        {"", "xyz", 3, 2, "xy"},
        {"abc", nullptr, 16, 3, "abc"},  // null source: the length found
        {"abc", "", 16, 3, "abc"},
        {nullptr, "xyz", 8, 8, nullptr}, // no NUL inside capacity: capacity
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.initial ? c.initial : "(no NUL)") << " + "
                                          << (c.src ? c.src : "(null)") << " cap " << c.capacity);
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        // Without an initial text the buffer stays all markers, so the search for its end finds no
        // NUL within the capacity.
        if (c.initial)
            std::strcpy(buffer, c.initial);
        // The copy is the reference for two checks: that an unterminated buffer is left alone, and
        // that nothing changes past the capacity.
        char before[16];
        std::memcpy(before, buffer, sizeof(buffer));
        EXPECT_EQ(String::Append(buffer, c.src, c.capacity), c.result);
        if (c.stored) {
            EXPECT_STREQ(buffer, c.stored);
        } else {
            // Compared as raw bytes, because a buffer without a NUL cannot be compared as a
            // string.
            EXPECT_EQ(0, std::memcmp(before, buffer, sizeof(buffer)));
        }
        for (uint32_t i = c.capacity; i < sizeof(buffer); ++i)
            EXPECT_EQ(buffer[i], before[i]) << "wrote beyond capacity at " << i;
    }
}

TEST(StringCopy, DuplicateGivesAnOwnedCopy)
{
    const char original[] = "duplicate me";
    char* copy = String::Duplicate(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    EXPECT_STREQ(copy, original);
    // The caller owns the duplicate and hands it back through Memory::Free.
    Memory::Free(copy);
    EXPECT_EQ(String::Duplicate(nullptr), nullptr);
}

// --- ReplaceAll -----------------------------------------------------------------

struct ReplaceCase {
    const char* text;
    const char* needle;
    const char* replacement;
    // The room in dest, NUL included. It limits only the output; the text may be longer.
    uint32_t size;
    const char* expected; // nullptr: the text itself comes back, dest untouched
};

TEST(StringReplaceAll, TableOfCases)
{
    // "12XY345" takes 8 bytes with its NUL, so size 8 still holds it whole and size 7 loses the
    // last '5'. At size 4 there is room for three characters, "12" and the first half of "XY".
    // Output is cut at a byte, even in the middle of a replacement.
    const ReplaceCase cases[] = {
        {"%I64d and %I64u", "%I64", "%ll", 64, "%lld and %llu"},
        {"no needle here", "%I64", "%ll", 64, nullptr},
        {"aaaa", "aa", "b", 64, "bb"},            // without overlap
        {"aaa", "aa", "b", 64, "ba"},
        {"abab", "ab", "abab", 64, "abababab"},   // the replacement is not searched again
        {"xay", "a", nullptr, 64, "xy"},          // null replacement counts as empty
        {"text", nullptr, "z", 64, nullptr},      // null needle: empty, never found
        {"text", "", "z", 64, nullptr},
        {"12a345", "a", "XY", 9, "12XY345"},      // exact fit with the NUL
        {"12a345", "a", "XY", 8, "12XY345"},      // rest cut to the room left
        {"12a345", "a", "XY", 7, "12XY34"},
        {"12a345", "a", "XY", 4, "12X"},          // before first, then part of replacement
        {"12a345", "a", "XY", 3, "12"},
        {"12a345", "a", "XY", 2, "1"},
        {"12a345", "a", "XY", 1, ""},
        {"a1a2a3", "a", "XY", 6, "XY1XY"},        // a later occurrence that does not fit
        {"a", "a", "", 1, ""},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " / " << (c.needle ? c.needle : "(null)")
                                          << " size " << c.size);
        char dest[64];
        std::memset(dest, '#', sizeof(dest));
        const char* result = String::ReplaceAll(c.text, dest, c.size, c.needle, c.replacement);
        if (!c.expected) {
            // Compares addresses, not text. When nothing is replaced, dest is not even terminated,
            // so callers must go on with the returned pointer and never with dest.
            EXPECT_EQ(result, c.text);
            EXPECT_EQ(dest[0], '#');
        } else {
            EXPECT_EQ(result, dest);
            EXPECT_STREQ(dest, c.expected);
            for (uint32_t i = c.size; i < sizeof(dest); ++i)
                ASSERT_EQ(dest[i], '#') << "wrote beyond size at " << i;
        }
    }
}

TEST(StringReplaceAll, NullTextOrDestWritesNothing)
{
    char dest[8] = "keep";
    // Null text comes back as null and, as in the not-found case, dest keeps what it held.
    EXPECT_EQ(String::ReplaceAll(nullptr, dest, sizeof(dest), "a", "b"), nullptr);
    EXPECT_STREQ(dest, "keep");
    const char* text = "a";
    // Without a dest the original text is returned, so the caller still has something to read.
    EXPECT_EQ(String::ReplaceAll(text, nullptr, 8, "a", "b"), text);
}

// --- formatting -------------------------------------------------------------------

TEST(StringFormat, I64IsReadAsLongLong)
{
    char buffer[128];
    // A format built at run time, the way callers hand in text-table formats.
    std::string format = "%I64d|%I64u|%I64x|%d";
    // The casts fix the width of the variadic arguments, which must match what the rewritten
    // "%lld" and "%llu" take. The plain %d at the end shows that the arguments after the 64-bit
    // ones are still read from the right place.
    String::Format(buffer, sizeof(buffer), format.c_str(), static_cast<long long>(LLONG_MIN),
                   static_cast<unsigned long long>(ULLONG_MAX), 0x123456789ABCDEFull, 7);
    EXPECT_STREQ(buffer, "-9223372036854775808|18446744073709551615|123456789abcdef|7");
    char fixed[40];
    // FormatFixed is given no size; it works with that of the array. The text is 22 characters up
    // to the number plus one digit, which makes 23.
    EXPECT_EQ(String::FormatFixed(fixed, "m_installThreadBusy = %d", 1), 23);
    EXPECT_STREQ(fixed, "m_installThreadBusy = 1");
}

TEST(StringFormat, CutOutputStillReportsTheFullLength)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    // "abcdef-42" is 9 characters, of which size 5 keeps four and the NUL. A result equal to or
    // above the size tells the caller that the text was cut.
    EXPECT_EQ(String::Format(buffer, 5, "%s-%d", "abcdef", 42), 9u);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(buffer[5], '#');

    char tiny[3];
    EXPECT_EQ(String::FormatFixed(tiny, "%d", 12345), 5);
    EXPECT_STREQ(tiny, "12");
}

// VFormat takes a va_list, which only a variadic function can make, so this wrapper supplies one.
// It returns VFormat's own result, and holds it in a variable because va_end must run before the
// return.
int CallVFormat(char* dest, uint32_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = String::VFormat(dest, size, format, arguments);
    va_end(arguments);
    return result;
}

TEST(StringFormat, NothingStoredWithoutRoom)
{
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // Format answers 0 when the size is 0 or dest is null, whereas VFormat below returns the full
    // length. Only VFormat can therefore be used to measure a text.
    EXPECT_EQ(String::Format(buffer, 0, "%d", 123), 0u);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(String::Format(nullptr, 10, "%d", 123), 0u);
    // VFormat with size 0 stores nothing but still measures the text.
    EXPECT_EQ(CallVFormat(buffer, 0, "%d", 12345), 5);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(CallVFormat(nullptr, 10, "%s", "abc"), 3);
}

TEST(StringFormat, NullFormatEmptiesDest)
{
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(CallVFormat(buffer, sizeof(buffer), nullptr), 0);
    EXPECT_EQ(buffer[0], '\0');
    // Puts the marker back, so that the NUL checked below can only come from Format and not from
    // the call before it.
    buffer[0] = 'x';
    // Called through a pointer: the compiler's format check would refuse a
    // null format, which is exactly the case under test.
    uint32_t (*format)(char*, uint32_t, const char*, ...) = &String::Format;
    EXPECT_EQ(format(buffer, sizeof(buffer), nullptr), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(StringFormat, OverlongRewrittenFormatIsCutAtTheWorkBuffer)
{
    // Rewritten, "%I64d" and 3000 x's is 3004 bytes: the 2048-byte work
    // buffer keeps "%lld" and 2043 x's.
    const std::string format = "%I64d" + std::string(3000, 'x');
    // The output buffer is larger than either result, so any cut seen here comes from the
    // rewritten format and not from dest.
    std::string buffer(4096, '#');
    const int length = CallVFormat(buffer.data(), 4096, format.c_str(), 5LL);
    // "%lld", 2043 x's and the NUL fill the 2048 bytes. The 5 prints as one character, and the
    // length reported is that of the cut format, so this cut is not visible in the result.
    EXPECT_EQ(length, 1 + 2043);
    EXPECT_EQ(std::string(buffer.c_str()), "5" + std::string(2043, 'x'));
    // A format without "%I64" is used where it stands, whatever its length.
    const std::string plain = "%d" + std::string(3000, 'y');
    // One digit and 3000 y's. The format is longer than the work buffer, so the full length shows
    // that it was not copied there.
    EXPECT_EQ(CallVFormat(buffer.data(), 4096, plain.c_str(), 5), 3001);
}

TEST(StringFormat, HexDigits)
{
    const std::string digits = "0123456789ABCDEF";
    // Only the low four bits choose the digit: 0x2B gives 'B'. Callers can pass a whole byte
    // without masking it.
    for (int v = 0; v < 256; ++v)
        ASSERT_EQ(String::HexDigit(static_cast<uint8_t>(v)), digits[v & 0xF]) << v;
    // The counter is an int so that it can reach 128 and end the loop; a char could not where it
    // is signed.
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        // Any character that is no hex digit must give 0, the same as '0', so a caller has to
        // check validity some other way.
        int expected = 0;
        if (ch >= '0' && ch <= '9')
            expected = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            expected = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            expected = ch - 'A' + 10;
        ASSERT_EQ(String::HexDigitValue(ch), expected) << c;
    }
}

// --- searching ----------------------------------------------------------------------

constexpr const char* k_null = nullptr;

TEST(StringSearch, CharWithinTheFirstNBytes)
{
    const char* text = "a/b/c";
    EXPECT_EQ(String::FindChar(text, '/', String::k_wholeText), text + 1);
    EXPECT_EQ(String::FindLastChar(text, '/', String::k_wholeText), text + 3);
    // The first three bytes are "a/b", so the slash at index 3 lies outside and the one at index 1
    // is the last.
    EXPECT_EQ(String::FindLastChar(text, '/', 3), text + 1);
    EXPECT_EQ(String::FindChar(text, '/', 1), nullptr);
    EXPECT_EQ(String::FindChar(text, '/', 0), nullptr);
    EXPECT_EQ(String::FindChar(text, 'z', String::k_wholeText), nullptr);
    // The terminator is never a match, unlike with strchr, which would return a pointer to it.
    EXPECT_EQ(String::FindChar(text, '\0', String::k_wholeText), nullptr);
    EXPECT_EQ(String::FindLastChar(text, '\0', String::k_wholeText), nullptr);
    EXPECT_EQ(String::FindChar(k_null, 'a', 10), nullptr);
    EXPECT_EQ(String::FindLastChar(k_null, 'a', 10), nullptr);
    EXPECT_EQ(String::FindCharInline(text, 'c', 100), text + 4);
    EXPECT_EQ(String::FindLastCharInline(text, 'a', 100), text);
    // The search stops at the NUL even when n reaches past it.
    const char stopped[] = {'x', '\0', 'y', '\0'};
    EXPECT_EQ(String::FindChar(stopped, 'y', 4), nullptr);
    EXPECT_EQ(String::FindChar(stopped, static_cast<uint8_t>(0xE9), 4), nullptr);
    const char* high = "a\xE9";
    // The byte is negative where char is signed, so it must be compared as unsigned to match 0xE9.
    EXPECT_EQ(String::FindChar(high, 0xE9, 10), high + 1);
}

struct FindCase {
    const char* text;
    const char* sub;
    // The match has to lie wholly within the first n bytes; starting inside them is not enough.
    uint32_t n;
    int at;       // -1: not found
    int atNoCase; // -1: not found
};

TEST(StringSearch, SubstringWindow)
{
    // "world" covers indexes 6 to 10, so a window of 11 holds it and one of 10 cuts its last
    // letter. In "aaab" the try at index 0 fails on its third byte and the search has to go on
    // from index 1, not from where it failed.
    const FindCase cases[] = {
        {"hello world", "world", String::k_wholeText, 6, 6},
        {"hello world", "World", String::k_wholeText, -1, 6},
        {"hello world", "world", 11, 6, 6}, // wholly inside the window
        {"hello world", "world", 10, -1, -1}, // straddles the window's end
        {"hello", "", String::k_wholeText, 0, 0},
        {"", "", String::k_wholeText, 0, 0},
        {"", "a", String::k_wholeText, -1, -1},
        {"abc", "abcd", String::k_wholeText, -1, -1},
        {"aaab", "aab", String::k_wholeText, 1, 1},
        {"xABx", "ab", 3, -1, 1},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " / " << c.sub << " n " << c.n);
        const char* found = String::Find(c.text, c.sub, c.n);
        const char* foundNoCase = String::FindNoCase(c.text, c.sub, c.n);
        // Turns the pointer into an offset that the table can state, with -1 for null because null
        // cannot be subtracted from.
        EXPECT_EQ(found ? found - c.text : -1, c.at);
        EXPECT_EQ(foundNoCase ? foundNoCase - c.text : -1, c.atNoCase);
    }
    EXPECT_EQ(String::Find(k_null, "a", 10), nullptr);
    EXPECT_EQ(String::Find("a", nullptr, 10), nullptr);
    // Null text wins over the empty-needle rule: there is no position to return.
    EXPECT_EQ(String::FindNoCase(k_null, "", 10), nullptr);
}

// --- paths ---------------------------------------------------------------------------

struct PathCase {
    const char* path;
    const char* fileName;
    const char* extension;
};

TEST(StringPath, FileNameAndExtension)
{
    // Both kinds of slash end a folder name. The extension begins after the last dot of the file
    // name, so ".hidden" has the extension "hidden" and "name." has an empty one.
    const PathCase cases[] = {
        {"a\\b/c", "c", ""},
        {"dir.old/name", "name", ""}, // a dot in a folder name does not count
        {"a.b.c", "a.b.c", "c"},
        {"name.", "name.", ""},
        {".hidden", ".hidden", "hidden"},
        {"folder/file.txt", "file.txt", "txt"},
        {"C:\\Games\\Data\\Setup.KVR", "Setup.KVR", "KVR"},
        {"trailing/", "", ""},
        {"plain", "plain", ""},
        {"", "", ""},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        const char* name = String::FindFileName(c.path);
        EXPECT_STREQ(name, c.fileName);
        // For "folder/file.txt" this is 15 - 8, offset 7. An empty result must point at the path's
        // own NUL and not at some other empty string, so that callers can do pointer arithmetic
        // with it.
        EXPECT_EQ(name, c.path + std::strlen(c.path) - std::strlen(c.fileName)); // points into the path
        const char* extension = String::FindExtension(c.path);
        EXPECT_STREQ(extension, c.extension);
        EXPECT_EQ(extension, c.path + std::strlen(c.path) - std::strlen(c.extension));

        std::string copy = c.path;
        // data() on a non-const string gives a char*, so these calls take the form for writable
        // paths.
        EXPECT_STREQ(String::FindFileName(copy.data()), c.fileName);
        EXPECT_STREQ(String::FindExtension(copy.data()), c.extension);
    }
    // A null path gives an empty text instead of null, so the result can be read without a check.
    EXPECT_STREQ(String::FindFileName(static_cast<const char*>(nullptr)), "");
    EXPECT_STREQ(String::FindExtension(static_cast<const char*>(nullptr)), "");
    EXPECT_STREQ(String::FindFileName(static_cast<char*>(nullptr)), "");
}

TEST(StringPath, LastSeparatorWithinN)
{
    const char* path = "a/b\\c/d";
    EXPECT_EQ(String::FindLastSeparator(path, String::k_wholeText), path + 5);
    // Five bytes reach up to 'c', which leaves the slash at index 5 outside and makes the
    // backslash at 3 the last one.
    EXPECT_EQ(String::FindLastSeparator(path, 5), path + 3);
    EXPECT_EQ(String::FindLastSeparator(path, 1), nullptr);
    EXPECT_EQ(String::FindLastSeparator("none", 100), nullptr);
    EXPECT_EQ(String::FindLastSeparator(static_cast<const char*>(nullptr), 100), nullptr);
}

struct SeparatorCase {
    const char* source;
    // Signed, so zero and negative sizes can be passed; both must write nothing.
    int32_t size;
    const char* unixForm;
    const char* windowsForm;
};

TEST(StringPath, MakeUnixAndWindowsPaths)
{
    const SeparatorCase cases[] = {
        {"a\\b/c\\d", 64, "a/b/c/d", "a\\b\\c\\d"},
        {"a\\b/c\\d", 4, "a/b", "a\\b"},
        {"a\\b", 1, "", ""},
        {nullptr, 8, "", ""},
        {"", 8, "", ""},
    };
    for (const SeparatorCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.source ? c.source : "(null)") << " size " << c.size);
        char buffer[64];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(String::MakeUnixPath(c.source, buffer, c.size), buffer);
        EXPECT_STREQ(buffer, c.unixForm);
        // With size 64 there is no byte behind the buffer, and indexing it would be out of bounds.
        if (c.size < 64) {
            EXPECT_EQ(buffer[c.size], '#') << "wrote beyond size";
        }
        EXPECT_EQ(String::MakeWindowsPath(c.source, buffer, c.size), buffer);
        EXPECT_STREQ(buffer, c.windowsForm);
    }
    char untouched[4] = {'x', 'x', 'x', 'x'};
    // Not even a NUL is stored when there is no room, so a caller cannot rely on the buffer being
    // terminated.
    EXPECT_EQ(String::MakeUnixPath("a\\b", untouched, 0), untouched);
    EXPECT_EQ(String::MakeWindowsPath("a/b", untouched, -5), untouched);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(String::MakeUnixPath("a\\b", nullptr, 10), nullptr);
    // In place works: each byte is read before it is written.
    char inPlace[] = "x\\y\\z";
    // sizeof counts the NUL, which gives exactly the room that the unchanged length needs.
    String::MakeUnixPath(inPlace, inPlace, sizeof(inPlace));
    EXPECT_STREQ(inPlace, "x/y/z");
}

// --- hashing ----------------------------------------------------------------------

TEST(StringHash, PublishedFnv1aValues)
{
    // Null and the empty text both leave the starting value unchanged, so the hash alone cannot
    // tell them apart.
    const struct {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {nullptr, 0x811C9DC5u},
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"foobar", 0xBF9CF968u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(String::Hash(c.text), c.hash) << (c.text ? c.text : "(null)");
    EXPECT_NE(String::Hash("Key"), String::Hash("key")); // case-sensitive
    // Bytes above 0x7F are hashed as unsigned bytes.
    uint32_t h = 0x811C9DC5u;
    // One round worked by hand: xor with the byte, then multiply modulo 2^32. Read as a signed
    // char the byte would widen to 0xFFFFFFFF and give another hash.
    h = (h ^ 0xFFu) * 16777619u;
    EXPECT_EQ(String::Hash("\xFF"), h);
}

TEST(StringRepairList, KeepsThePointer)
{
    // The comparison below is by address: the pointer is stored without copying the text, so the
    // text must outlive its use as the repair list. The static array does.
    static const char k_path[] = "patch/repair.lst";
    File::SetRepairList(k_path);
    EXPECT_EQ(File::GetRepairList(), k_path);
    // Null is accepted and clears the entry, which also leaves nothing set for tests that run
    // later.
    File::SetRepairList(nullptr);
    EXPECT_EQ(File::GetRepairList(), nullptr);
}

} // namespace
