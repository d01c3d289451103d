// The version conditions of the patch command file: a patch only fits the
// version it was made for. FileVersion... and ProductVersion... lines name a
// file of the installed game and the version it must have (or must not
// have); ComponentVersion... lines name a component of the component
// blueprints instead. A failed condition is an ERROR naming both versions.
//
// Versions are four signed 32-bit parts compared from the first; the first
// part that differs decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Shared/Version/VersionNumber.h"

// Fills a version from what lies at a full path; false when it cannot read
// one (Version::FileVersionReader, Version::ProductVersionReader).
using VersionReader = bool (*)(const char* path, Version::VersionNumber* version);

// One of the three tests below: name is what the message calls the file.
using VersionTest = Result (*)(const char* name, const Version::VersionNumber& have,
                               const Version::VersionNumber& expected);

// SUCCESS when have < expected, else ERROR
// "{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}" (name, the
// expected parts, the parts had).
Result CompareVersionLessThan(const char* name, const Version::VersionNumber& have,
                              const Version::VersionNumber& expected);
// SUCCESS when have = expected, else ERROR
// "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}" or
// "...ExactlyButYouHaveNewer..." with the same values.
Result CompareVersionEqualTo(const char* name, const Version::VersionNumber& have,
                             const Version::VersionNumber& expected);
// SUCCESS when have differs from expected, else ERROR
// "{%sNotExpectingVersion%d.%d.%d.%d}" (name, the parts had).
Result CompareVersionNotEqualTo(const char* name, const Version::VersionNumber& have,
                                const Version::VersionNumber& expected);

// The fields of a FileVersion... or ProductVersion... value: a path in
// double quotes (at most 255 characters, blanks allowed) or one word, then
// the expected version and the mask, each four parts "a.b.c.d" of at most 31
// characters each. False unless all nine fields are there.
struct VersionConditionFields {
    std::string path;
    std::string expected[4];
    std::string mask[4];
};
bool ParseVersionCondition(const std::string& value, VersionConditionFields* fields);

// A part of a version condition as an unsigned 32-bit number in C notation
// (decimal, "0x" hexadecimal, a leading 0 octal; leading white space and a
// sign accepted, a value beyond 32 bits held at 0xFFFFFFFF, a minus sign
// negating modulo 2^32), 0 when there is no number.
uint32_t ReadVersionPart(const std::string& text);

// A FileVersion... or ProductVersion... line:
//   1. the fields, else ERROR "Unrecognized version parameters: \"%s\".
//      {ContactTechSupport}" quoting the value;
//   2. name = the path without a leading "$(InstallPath)\\"; full path =
//      installPath, a back slash ensured, then name;
//   3. have = reader(full path), else ERROR "{ErrorReading%s}
//      {ContactTechSupport} (CompareVersion)" with the full path in slash
//      notation;
//   4. each part of have is ANDed with the mask's part (the expected
//      version is not masked); OldVersionText = the masked version;
//   5. test(name, have, expected).
Result CompareVersion(const std::string& installPath, const std::string& value, VersionReader reader,
                      VersionTest test);

// A ComponentVersion... line, "product.name number": the words at blanks;
// the first word without its double quotes, split at "." into the product
// and the component name ("{Platform}" stands for "Mac"); the expected
// version's first part is the last "."-piece of the second word (atoi), its
// other parts 0. The component's version (the leading number of its
// version text, as the first part) comes from the first blueprint of the
// game's family with both codes, 0.0.0.0 when no blueprint has them; a
// blueprint that finds no component gives ERROR "{ErrorReading%s}
// {ContactTechSupport} (CompareVersion)" with the install path in slash
// notation. The blueprint registry is destroyed after every use. The test's
// message names the install path.
Result CompareComponentVersion(const std::string& installPath, const std::string& value, VersionTest test);

// Appends the non-empty pieces of text between separators, in order, to
// pieces; returns the vector's size.
size_t SplitString(const std::string& text, char separator, std::vector<std::string>& pieces);
