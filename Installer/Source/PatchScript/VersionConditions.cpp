/*
 * Decides whether an installed file or component has the version that a patch condition asks for.
 * CompareVersion scans a file condition, lets the given reader fill the installed version and
 * masks it; CompareComponentVersion looks a component up among the blueprints and compares a
 * single number. Both end in the test function they were passed, which turns the order of the two
 * versions into success or a localized error. Two pieces of state are shared: OldVersionText,
 * which a file condition overwrites, and the blueprint registry, which a component condition
 * destroys once it has looked through it.
 */
#include "Installer/Source/PatchScript/VersionConditions.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Installer/Source/FileOperations/AttributeNumber.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Shared/Version/Component.h"

namespace {

// The prefix a condition's path may start with: the install folder.
constexpr const char* k_installPathPrefix = "$(InstallPath)\\";
// Has to equal the length of the literal above: 2 for "$(", 11 for the name, 1 for ")" and 1 for
// the back slash.
constexpr size_t k_installPathPrefixLength = 15;

// Removes the prefix once, at the start and in this exact spelling. A path shorter than the prefix
// compares as different and comes back unchanged.
std::string WithoutInstallPathPrefix(const std::string& path)
{
    if (path.compare(0, k_installPathPrefixLength, k_installPathPrefix) == 0)
        return path.substr(k_installPathPrefixLength);
    return path;
}

} // namespace

// --- the tests -----------------------------------------------------------------------------

Result CompareVersionLessThan(const char* name, const Version::VersionNumber& have,
                              const Version::VersionNumber& expected)
{
    // Strictly below: equal versions compare as 0 and end in the error, which then shows the same
    // version twice.
    if (have.Compare(expected) < 0)
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", name,
                                  expected[0], expected[1], expected[2], expected[3], have[0], have[1],
                                  have[2], have[3]));
}

Result CompareVersionEqualTo(const char* name, const Version::VersionNumber& have,
                             const Version::VersionNumber& expected)
{
    // The sign is kept because the error has two wordings, one for an older and one for a newer
    // installed version.
    const int32_t order = have.Compare(expected);
    if (order == 0)
        return Result();
    if (order < 0)
        return Result(Result::ERROR,
                      FormatLocalized("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}",
                                      name, expected[0], expected[1], expected[2], expected[3], have[0],
                                      have[1], have[2], have[3]));
    return Result(Result::ERROR,
                  FormatLocalized("{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}", name,
                                  expected[0], expected[1], expected[2], expected[3], have[0], have[1],
                                  have[2], have[3]));
}

Result CompareVersionNotEqualTo(const char* name, const Version::VersionNumber& have,
                                const Version::VersionNumber& expected)
{
    if (have.Compare(expected) != 0)
        return Result();
    // Both versions are equal here, so naming one of them is enough.
    return Result(Result::ERROR, FormatLocalized("{%sNotExpectingVersion%d.%d.%d.%d}", name, have[0],
                                                 have[1], have[2], have[3]));
}

// --- the line ------------------------------------------------------------------------------

bool ParseVersionCondition(const std::string& value, VersionConditionFields* fields)
{
    char path[256] = {};
    // The first four are the expected version, the last four the mask. Each holds 31 characters
    // and the closing NUL, matching the widths in the scan formats.
    char parts[8][32] = {};
    int read = 0;
    // The widths keep every field inside its buffer; a NUL byte in the value
    // ends it, as the text the scan sees.
    if (!value.empty() && value[0] == '"')
        read = std::sscanf(value.c_str() + 1,
                           "%255[^\"]\" %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s", path,
                           parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                           parts[7]);
    else
        read = std::sscanf(value.c_str(), "%255s %31[^.].%31[^.].%31[^.].%31s %31[^.].%31[^.].%31[^.].%31s",
                           path, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                           parts[7]);
    if (read != 9)
        return false;
    if (fields != nullptr) {
        fields->path = path;
        for (int i = 0; i < 4; ++i) {
            fields->expected[i] = parts[i];
            fields->mask[i] = parts[4 + i];
        }
    }
    return true;
}

uint32_t ReadVersionPart(const std::string& text)
{
    // As a 32-bit strtoul(text, 0, 0): the magnitude is read first and held
    // at the largest value on overflow; a minus sign negates it modulo 2^32.
    const char* p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // strtoull would itself skip blanks and take a second sign. Asking for a digit here makes
    // "--1" and "- 1" count as no number.
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return 0;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise look like an overflow.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    const uint32_t value = static_cast<uint32_t>(magnitude);
    // "-1" becomes 0xFFFFFFFF, a mask that keeps every bit. Values too large have already returned
    // above, whatever their sign.
    return negative ? 0u - value : value;
}

Result CompareVersion(const std::string& installPath, const std::string& value, VersionReader reader,
                      VersionTest test)
{
    VersionConditionFields fields;
    if (!ParseVersionCondition(value, &fields))
        return Result(Result::ERROR,
                      FormatLocalized("Unrecognized version parameters: \"%s\". {ContactTechSupport}",
                                      value.c_str()));
    const std::string name = WithoutInstallPathPrefix(fields.path);
    // The reader gets the path with its back slashes; only the error message converts them. The
    // test is given the shorter name instead.
    const std::string fullPath = EnsureTrailingChar(installPath, '\\') + name;

    Version::VersionNumber have;
    if (reader == nullptr || !reader(fullPath.c_str(), &have))
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                      BackslashesToSlashes(fullPath).c_str()));

    Version::VersionNumber expected(0, 0, 0, 0);
    for (int32_t i = 0; i < Version::VersionNumber::k_size; ++i) {
        expected[i] = static_cast<int32_t>(ReadVersionPart(fields.expected[i]));
        const uint32_t mask = ReadVersionPart(fields.mask[i]);
        // The AND is done on unsigned values so that all 32 bits take part, then stored back as
        // signed. A mask of 0xFFFF turns 70000 into 4464.
        have[i] = static_cast<int32_t>(static_cast<uint32_t>(have[i]) & mask);
    }
    // Set before the test runs, so the version is there even when the condition fails. The error
    // returns above leave the earlier text in place.
    OldVersionText = FormatText("%d.%d.%d.%d", have[0], have[1], have[2], have[3]);
    return test(name.c_str(), have, expected);
}

Result CompareComponentVersion(const std::string& installPath, const std::string& value, VersionTest test)
{
    std::vector<std::string> tokens;
    SplitString(value, ' ', tokens);
    Version::VersionNumber expected(0, 0, 0, 0);
    std::string product;
    std::string name;
    if (!tokens.empty()) {
        std::string word = tokens[0];
        std::vector<std::string> unquoted;
        // A word made of quotes only yields no piece and is kept as it is; it holds no dot, so it
        // names no component either.
        if (SplitString(word, '"', unquoted) > 0)
            word = unquoted[0];
        std::vector<std::string> codes;
        // Pieces after the second are ignored: "Ovn.Game.extra" gives Ovn and Game. With fewer
        // than two, both codes stay empty.
        if (SplitString(word, '.', codes) >= 2) {
            product = codes[0];
            name = codes[1];
        }
    }
    if (tokens.size() >= 2) {
        std::vector<std::string> pieces;
        if (SplitString(tokens[1], '.', pieces) >= 1)
            expected[0] = ReadAttributeNumber(pieces.back());
    }
    if (name == "{Platform}")
        name = "Mac";
    const Version::FourCC productCode(product);
    const Version::FourCC nameCode(name);

    Version::VersionNumber have(0, 0, 0, 0);
    const Version::BlueprintRegistry& registry = GetBlueprintRegistry();
    for (const Version::ComponentBlueprint& blueprint : registry.Blueprints()) {
        if (blueprint.Product() != productCode || blueprint.Name() != nameCode)
            continue;
        std::unique_ptr<Version::Component> found;
        if (!blueprint.FindComponent(found) || found == nullptr) {
            // This return needs its own Destroy, since it skips the one after the loop.
            Version::BlueprintRegistry::Destroy();
            return Result(Result::ERROR,
                          FormatLocalized("{ErrorReading%s} {ContactTechSupport} (CompareVersion)",
                                          BackslashesToSlashes(installPath).c_str()));
        }
        // The number is copied out while the registry still exists. The first blueprint with both
        // codes decides, and later ones are not asked.
        have[0] = ReadAttributeNumber(found->version);
        break;
    }
    // The next use builds the blueprints anew (what is installed may change).
    Version::BlueprintRegistry::Destroy();
    return test(installPath.c_str(), have, expected);
}

size_t SplitString(const std::string& text, char separator, std::vector<std::string>& pieces)
{
    size_t start = 0;
    // At start == size the rest is empty and is skipped, and start then moves past the end, which
    // stops the loop. The result counts what the vector held before, so a caller that reads it as
    // a number of pieces has to pass an empty vector.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces.size();
}
