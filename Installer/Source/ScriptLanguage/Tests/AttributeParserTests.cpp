// Attribute and element tables: binding names to members, applying an
// attribute list in order and merging the results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/AttributeParser.h"

namespace {

// Drives AttributeParser tables with targets that record what was done to them. Each setter adds a
// line to the log in Base, so a test can compare which members ran, in what order and with what
// value, next to the Result that Parse or ParseOne returned. The attribute lists are name and
// value pairs closed by a null pointer. Later tests cover tables whose handler takes the whole
// attribute list, tables cut short by a null name, and the largest table that can be built.
class Base {
public:
    virtual ~Base() = default;
    Result SetName(const char* value)
    {
        log.push_back(std::string("name=") + value);
        return Result();
    }
    // The text differs from the "mode=" of the override, so a log shows which of the two bodies
    // ran.
    virtual Result SetMode(const char* value)
    {
        log.push_back(std::string("base mode=") + value);
        return Result();
    }
    std::vector<std::string> log;
};

class Target : public Base {
public:
    // The value picks the severity: "bad" gives an error, "odd" a warning, anything else success.
    // The log line comes first, so calls that fail are recorded too.
    Result SetMode(const char* value) override
    {
        log.push_back(std::string("mode=") + value);
        if (std::string(value) == "bad")
            return Result(Result::ERROR, "bad mode");
        if (std::string(value) == "odd")
            return Result(Result::WARNING, "odd mode");
        return Result();
    }
    Result SetPath(const char* value)
    {
        log.push_back(std::string("path=") + value);
        return Result();
    }
    // An empty list starts with the null pointer, which must not reach std::string, so "-" is
    // logged instead.
    Result OnElement(const char** attributes)
    {
        log.push_back(std::string("element ") + (attributes[0] ? attributes[0] : "-"));
        return Result(Result::MESSAGE, "element");
    }
};

const AttributeParser<Target>& Table()
{
    // The first entry points to a member of Base, so a table for Target has to accept inherited
    // members as well as its own.
    static const AttributeParser<Target> s_table = {
        {"name", &Base::SetName},
        {"mode", &Target::SetMode},
        {"path", &Target::SetPath},
    };
    return s_table;
}

Result Unrecognized(const char* name)
{
    return Result(Result::ERROR,
                  std::string("Unrecognized attribute \"") + name + "\". (AttributeParser::Parse)");
}

} // namespace

TEST(AttributeParserTest, AppliesAttributesInOrderAndMergesTheirResults)
{
    struct Case {
        const char* label;
        std::vector<const char*> attributes; // pairs, the terminating null added below
        std::vector<std::string> log;
        Result result;
    };
    // Parsing goes on after an error: "path" is still applied after "bogus". A later result
    // replaces an earlier one of the same or lower severity, so "two" wins over "one", while the
    // closing "odd" warning leaves "bad mode" in place.
    const Case cases[] = {
        {"no attributes", {}, {}, Result()},
        {"all known, base and virtual members",
         {"name", "n", "mode", "m", "path", "p"},
         {"name=n", "mode=m", "path=p"},
         Result()},
        {"unknown before a valid one", {"bogus", "1", "path", "p"}, {"path=p"}, Unrecognized("bogus")},
        {"two unknown: the second is named", {"one", "1", "path", "p", "two", "2"}, {"path=p"},
         Unrecognized("two")},
        {"letter case matters", {"Path", "p"}, {}, Unrecognized("Path")},
        {"a warning then an error then a warning: the error stays",
         {"mode", "odd", "mode", "bad", "mode", "odd"},
         {"mode=odd", "mode=bad", "mode=odd"},
         Result(Result::ERROR, "bad mode")},
        {"an error then an unknown name: the later error's text",
         {"mode", "bad", "zz", "1"},
         {"mode=bad"},
         Unrecognized("zz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The case holds only the pairs and is const, so the closing null goes on a copy. With no
        // pairs the list is that null alone.
        std::vector<const char*> attributes = c.attributes;
        attributes.push_back(nullptr);
        Target target;
        EXPECT_EQ(Table().Parse(&target, attributes.data()), c.result);
        EXPECT_EQ(target.log, c.log);
    }
}

TEST(AttributeParserTest, ElementTablesAndEmptyTables)
{
    // These handlers receive the whole attribute list instead of one value. Three entries are
    // written, but the null name ends the table, so the count is 1.
    static const AttributeParser<Target, const char**> s_elements = {
        {"thing", &Target::OnElement},
        {nullptr, nullptr},
        {"never", &Target::OnElement}, // after the end marker: not bound
    };
    EXPECT_EQ(s_elements.GetCount(), 1u);
    Target target;
    const char* attributes[] = {"a", "1", nullptr};
    EXPECT_EQ(s_elements.ParseOne(&target, "thing", attributes), Result(Result::MESSAGE, "element"));
    EXPECT_EQ(target.log, std::vector<std::string>{"element a"});
    // An unbound element is reported with the attribute text, naming it.
    EXPECT_EQ(s_elements.ParseOne(&target, "never", attributes), Unrecognized("never"));
    EXPECT_FALSE(s_elements.Contains("never"));

    static const AttributeParser<Target> s_empty = {{nullptr, nullptr}};
    const char* one[] = {"name", "n", nullptr};
    EXPECT_EQ(s_empty.Parse(&target, one), Unrecognized("name"));
    EXPECT_EQ(s_empty.GetCount(), 0u);
}

// Tables built from a generated list of names "n0", "n1", ...
namespace {

struct GeneratedTable {
    // The names vector gets its full size before the loop. Growing it step by step could move the
    // strings and leave the c_str() pointers in the bindings dangling.
    explicit GeneratedTable(size_t count) : names(count)
    {
        for (size_t i = 0; i < count; ++i) {
            names[i] = "n" + std::to_string(i);
            bindings.push_back({names[i].c_str(), &Target::SetPath});
        }
    }
    std::vector<std::string> names;
    std::vector<AttributeParser<Target>::Binding> bindings;
};

} // namespace

TEST(AttributeParserDeathTest, ATableHoldsAtMost1023Names)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        // Looking up "n1022" before "n0" reaches both ends of a full table and shows that calls
        // follow the attribute list, not the table.
        const GeneratedTable largest(1023);
        const AttributeParser<Target> table(largest.bindings.data(), largest.bindings.size());
        EXPECT_EQ(table.GetCount(), 1023u);
        Target target;
        const char* attributes[] = {"n1022", "last", "n0", "first", nullptr};
        EXPECT_EQ(table.Parse(&target, attributes), Result());
        EXPECT_EQ(target.log, (std::vector<std::string>{"path=last", "path=first"}));
    }
    EXPECT_DEATH(
        {
            const GeneratedTable tooMany(1024);
            const AttributeParser<Target> table(tooMany.bindings.data(), tooMany.bindings.size());
        },
        "index < k_maximumAttributes.*index = 1024");
}
