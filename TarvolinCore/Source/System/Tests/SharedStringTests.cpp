#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "System/SharedString.h"

namespace {

using Tarvolin::SharedString;
namespace String = Tarvolin::String;

TEST(SharedString, OwnsACopyAndSharesItBetweenHandles)
{
    std::string source = "symbol";
    SharedString a(source.c_str());
    source[0] = 'X'; // the handle kept its own copy
    EXPECT_STREQ(a.CStr(), "symbol");
    EXPECT_TRUE(a.IsShared());
    EXPECT_EQ(a.UseCount(), 1u);
    {
        SharedString b(a);
        EXPECT_EQ(b.CStr(), a.CStr()); // the same characters, not a copy
        EXPECT_EQ(a.UseCount(), 2u);
        SharedString c;
        c = b;
        EXPECT_EQ(a.UseCount(), 3u);
    }
    EXPECT_EQ(a.UseCount(), 1u);
    EXPECT_STREQ(a.CStr(), "symbol");

    SharedString empty(nullptr);
    EXPECT_STREQ(empty.CStr(), "");
    EXPECT_TRUE(empty.IsShared());
}

TEST(SharedString, SelfAssignmentKeepsTheBlockAlive)
{
    SharedString a("only use");
    SharedString& alias = a;
    a = alias;
    EXPECT_EQ(a.UseCount(), 1u);
    EXPECT_STREQ(a.CStr(), "only use"); // a freed block would be caught here

    // Assigning over the last use of one block from a handle of another.
    SharedString b("other");
    const char* otherText = b.CStr();
    a = b;
    EXPECT_EQ(a.CStr(), otherText);
    EXPECT_EQ(b.UseCount(), 2u);
}

TEST(SharedString, BorrowedHandlesCopyNothing)
{
    std::string owner = "borrowed";
    SharedString borrowed = SharedString::BorrowFromString(owner);
    EXPECT_EQ(borrowed.CStr(), owner.c_str());
    EXPECT_FALSE(borrowed.IsShared());
    EXPECT_EQ(borrowed.UseCount(), 0u);

    // Copying a borrowed handle copies the pointer, still without a block.
    SharedString copy(borrowed);
    EXPECT_EQ(copy.CStr(), owner.c_str());
    EXPECT_FALSE(copy.IsShared());

    // Assigning a borrowed handle over a shared one releases the block.
    SharedString shared("x");
    shared = copy;
    EXPECT_FALSE(shared.IsShared());
    EXPECT_EQ(shared.CStr(), owner.c_str());

    EXPECT_EQ(SharedString::Borrow(nullptr).CStr(), nullptr);
}

TEST(SharedString, MoveTakesOverTheUse)
{
    SharedString a("moved");
    const char* text = a.CStr();
    SharedString b(std::move(a));
    EXPECT_EQ(b.CStr(), text);
    EXPECT_EQ(b.UseCount(), 1u);
    SharedString c("replaced");
    c = std::move(b);
    EXPECT_EQ(c.CStr(), text);
    EXPECT_EQ(c.UseCount(), 1u);
}

TEST(SharedString, KeysOfHashMapsAndOrderedMaps)
{
    // Symbol tables: stored under owning handles, looked up by borrowed ones
    // or plain texts without allocating.
    std::unordered_map<SharedString, int, String::Hasher, String::EqualTo> symbols;
    symbols[SharedString("ContactTechSupport")] = 1;
    symbols[SharedString("ProductCode")] = 2;
    std::string lookup = "ProductCode";
    EXPECT_EQ(symbols.count(SharedString::BorrowFromString(lookup)), 1u);
    EXPECT_EQ(symbols.at(SharedString::Borrow("ContactTechSupport")), 1);
    EXPECT_EQ(symbols.count(SharedString::Borrow("productcode")), 0u);
    EXPECT_EQ(String::Hasher()(SharedString("abc")), String::Hasher()("abc"));

    std::map<SharedString, int, String::LessNoCase> registry;
    registry[SharedString("Path")] = 1;
    registry[SharedString("PATH")] = 2;
    registry[SharedString("Version")] = 3;
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.find("path")->second, 2); // heterogeneous lookup by text
    EXPECT_EQ(registry.begin()->first.UseCount(), 1u);
}

} // namespace
