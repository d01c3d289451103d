// AttributeParser<T>: a table that binds XML names to member functions of T.
//
// An attribute table binds each attribute name an element accepts to a
// setter of the object the attributes fill (Result (T::*)(const char*
// value)); an element table binds element names to handlers that take the
// element's attribute list (AttributeParser<T, const char**>). A member of
// a base of T may be bound (it is called on that base part) and may be
// virtual.
//
// Tables are function-local statics of the code that uses them: built once
// by the first call that needs them (the language's thread-safe one-time
// initialisation) and destroyed at exit.
//
//   static const AttributeParser<OpenBasePath> s_attributes = {
//       {"path", &OpenBasePath::SetPath},
//   };
//   return s_attributes.Parse(operation, attributes);
//
// Lookups compare the whole name exactly and case-sensitively. A table
// holds at most k_maximumAttributes - 1 names: binding the 1024th is an
// assertion failure. The list ends at its end or at the first null name,
// whichever comes first; a name bound twice keeps its later member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "System/Assert.h"
#include "System/SharedString.h"
#include "System/String.h"

// The fixed text for a name that a table does not bind.
Result MakeUnrecognizedAttributeResult(const char* name);

template <class T, class Argument = const char*>
class AttributeParser {
public:
    static constexpr uint32_t k_maximumAttributes = 1024;

    using Member = Result (T::*)(Argument);

    struct Binding {
        const char* name;
        Member member;
    };

    AttributeParser(std::initializer_list<Binding> bindings)
        : AttributeParser(bindings.begin(), bindings.size())
    {
    }

    // The same over count bindings at bindings (tables built by code).
    AttributeParser(const Binding* bindings, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            const Binding& binding = bindings[i];
            if (binding.name == nullptr)
                break;
            if (m_entries.empty())
                m_entries.reserve(k_maximumAttributes);
            const uint32_t index = static_cast<uint32_t>(m_entries.size());
            m_entries.push_back(binding.member);
            m_index[Tarvolin::SharedString(binding.name)] = index;
            // The count of stored entries must stay below the capacity: the
            // 1024th name stops the program.
            const uint32_t stored = index + 1;
            if (!(stored < k_maximumAttributes)) {
                char detail[64];
                Tarvolin::String::FormatFixed(detail, "index = %d", static_cast<int>(stored));
                ::Tarvolin::Debug::Assert("index < k_maximumAttributes", detail, __FILE__, __LINE__);
            }
        }
        m_entries.shrink_to_fit();
    }

    AttributeParser(const AttributeParser&) = delete;
    AttributeParser& operator=(const AttributeParser&) = delete;

    // Whether name is bound.
    bool Contains(const char* name) const
    {
        return name && m_index.find(Tarvolin::SharedString::Borrow(name)) != m_index.end();
    }

    // Calls the member bound to name with argument, or gives ERROR
    // "Unrecognized attribute \"<name>\". (AttributeParser::Parse)".
    Result ParseOne(T* object, const char* name, Argument argument) const
    {
        const auto found =
            name ? m_index.find(Tarvolin::SharedString::Borrow(name)) : m_index.end();
        if (found == m_index.end())
            return MakeUnrecognizedAttributeResult(name);
        return (object->*m_entries[found->second])(argument);
    }

    // Applies every name and value pair of expat's attribute list (ended by
    // a null name, or a null list) in document order and merges the
    // results: an unknown or failing attribute does not stop the loop, and
    // of several errors the last one's text is returned.
    Result Parse(T* object, const char** attributes) const
    {
        static_assert(std::is_same_v<Argument, const char*>,
                      "Parse applies attribute values; element tables use ParseOne");
        Result result;
        if (attributes == nullptr)
            return result;
        for (const char** pair = attributes; pair[0] != nullptr; pair += 2)
            result.Merge(ParseOne(object, pair[0], pair[1]));
        return result;
    }

    uint32_t GetCount() const { return static_cast<uint32_t>(m_entries.size()); }

private:
    std::unordered_map<Tarvolin::SharedString, uint32_t, Tarvolin::String::Hasher,
                       Tarvolin::String::EqualTo>
        m_index;
    std::vector<Member> m_entries;
};
